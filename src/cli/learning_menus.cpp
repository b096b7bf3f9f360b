/*
 * Drives the console dialogues for deep dives and quizzes: it asks questions, turns the answers
 * into a request text or an options object, hands that to the services and prints what comes back.
 * The two mode choosers take one answer and pass control to one dialogue. In agent mode a session
 * is either created from a first request or loaded from the list, and both ways end in the same
 * chat loop, which works on the caller's session object by reference. Exceptions from a prompt are
 * not caught here.
 */
#include "cli/learning_menus.hpp"

#include "cli/console_io.hpp"
#include "cli/deep_dive_menu.hpp"
#include "cli/quiz_menu.hpp"
#include "services/multi_dive.hpp"
#include "services/quiz_generator.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace mirawen::cli {
namespace {

// The parentheses matter: braces would pick the character-list constructor and give the two
// characters "<=" instead of sixty signs.
const std::string kRule60(60, '=');

// Accepts text only when from_chars consumes all of it: "12" gives 12 and "-3" gives -3, while
// "12a", " 12", "+12", empty text and a number too large for long long give nothing. Range checks
// are left to the callers.
std::optional<long long> learning_number(std::string_view text) {
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

void box(const std::string& title, Colour colour = Colour::kCyan) {
  print(kRule60, colour);
  print(title, colour);
  print(kRule60, colour);
}

void show_reply(const std::string& reply) {
  print(kRule60, Colour::kGreen);
  print(reply);
  print(kRule60, Colour::kGreen);
}

// The chooser rows: keys in green, "0." in red.
void print_menu_row(const std::string& key, const std::string& label) {
  print("  " + key + ". " + label, key == "0" ? Colour::kRed : Colour::kGreen);
}

std::string learning_upper(std::string s) {
  // The cast to unsigned char is required: toupper is undefined for most negative values, and
  // bytes of Chinese input can be negative as plain char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The first input of a new quiz session, or nothing when the user backs out.
awaitable<std::optional<std::string>> quiz_request() {
  print("请选择题目的内容来源：");
  print("  1. 📹 指定 B站视频（BV号）");
  print("  2. 📚 从知识库中选择");
  const std::string source = co_await ask_on_pool("请选择 (1/2): ");
  if (source == "1") {
    // Compiled once, on first use. The pattern is searched for anywhere in the answer, so a pasted
    // link that contains the id works too, and only the matched part enters the request.
    static const utils::Regex bv("BV[0-9A-Za-z]{10}");
    auto m = bv.search(co_await ask_on_pool("请输入 BV 号: "));
    if (!m) {
      print("[ERROR] 无效的 BV 号格式", Colour::kRed);
      co_return std::nullopt;
    }
    std::string difficulty = co_await ask_on_pool("难度 (easy/medium/hard, 默认medium): ");
    std::string count = co_await ask_on_pool("题目数量 (默认5): ");
    if (difficulty.empty()) difficulty = "medium";
    if (count.empty()) count = "5";
    co_return "请从B站视频 " + std::string(m->str()) + " 的字幕内容中，生成 " + count + " 道" + difficulty + "难度的考题。";
  }
  if (source == "2") {
    const auto files = services::scan_kb_files();
    if (files.empty()) {
      print("[INFO] 知识库为空", Colour::kYellow);
      co_return std::nullopt;
    }
    print("知识库文件列表：");
    for (std::size_t i = 0; i < files.size() && i < 20; ++i) {
      char index[8];
      std::snprintf(index, sizeof index, "%2zu", i + 1);
      print("  " + std::string(index) + ". [" + files[i].category_path + "] " + utils::cp_cut(files[i].name, 60));
    }
    auto n = learning_number(co_await ask_on_pool("选择编号: "));
    // The range is that of the whole list, not of the 20 rows printed, so 25 is accepted when
    // there are 30 files. The test for below 1 must precede the cast, since a negative number
    // would become a huge size_t.
    if (!n || *n < 1 || static_cast<std::size_t>(*n) > files.size()) co_return std::nullopt;
    const auto& f = files[static_cast<std::size_t>(*n - 1)];
    co_return "请从知识库文件 " + f.name + " 中生成考题。文件路径: " + f.file_path;
  }
  co_return std::nullopt;
}

// Gathers the first request, runs the first turn and stays in the chat loop. The session object is
// created only once the request is complete, so backing out of a question creates none. It lives
// in this coroutine's frame, which keeps the loop's reference valid.
awaitable<void> new_session(const std::string& type) {
  std::string input;
  if (type == "deep_dive") {
    const std::string topic = co_await ask_on_pool("请输入想了解的主题（支持多个，用逗号分隔）: ");
    if (topic.empty()) {
      print("[ERROR] 主题不能为空", Colour::kRed);
      co_return;
    }
    const std::string note = co_await ask_on_pool("补充说明（可选）: ");
    input = "深入了解：" + topic + (note.empty() ? "" : "\n补充说明：" + note);
  } else {
    auto request = co_await quiz_request();
    if (!request) co_return;
    input = *request;
  }
  services::LearningAgentSession session("", type);
  print("[AGENT] 新建会话: " + session.session_id, Colour::kGreen);
  print("[AGENT] 正在处理...", Colour::kCyan);
  show_reply(co_await services::run_learning_agent(session, input, 8, true));
  print("💡 会话ID: " + session.session_id + " — 可以继续对话或重新编辑");
  co_await _continue_chat_loop(session);
}

// Joins the id to the folder without checking it, so an id typed by the user must pass
// is_session_id before the path is used.
fs::path session_file(const std::string& id) { return services::SESSION_DIR() / (id + ".json"); }

void delete_session(const std::string& id) {
  // Only an id that names a file directly in the sessions folder: "../config" would otherwise
  // remove Data/config.json.
  std::error_code ec;
  const fs::path file = session_file(id);
  // The id is tested first and && stops there, so a rejected id never reaches the disk. The
  // error_code overloads do not throw on a file system error, so a failed removal ends in the same
  // message as a missing file.
  if (services::is_session_id(id) && fs::is_regular_file(file, ec) && fs::remove(file, ec)) {
    print("[OK] 已删除会话: " + id, Colour::kGreen);
  } else {
    print("[INFO] 会话不存在", Colour::kYellow);
  }
}

}  // namespace

// Runs turns until the user types "done" in any letter case; empty input just asks again. The
// session is used across suspensions, so the caller must keep it alive until this returns.
awaitable<void> _continue_chat_loop(services::LearningAgentSession& session) {
  for (;;) {
    print("--- Agent 对话中 (会话: " + session.session_id + ") ---", Colour::kCyan);
    print("  输入消息继续对话 / 输入 'done' 结束 / 输入 'retry' 重新最后一次");
    const std::string text = co_await ask_on_pool("✏️ > ");
    if (text.empty()) continue;
    const std::string command = utils::ascii_lower(text);
    if (command == "done") {
      // Every turn saves the session except one stopped by a missing API key, so the file tells
      // whether anything was saved.
      std::error_code ec;
      if (fs::is_regular_file(session_file(session.session_id), ec)) {
        print("[AGENT] 会话已保存，会话ID: " + session.session_id, Colour::kGreen);
      } else if (session.messages().empty()) {
        print("[AGENT] 会话未保存：还没有完成任何一轮对话（请先配置 API），会话ID: " + session.session_id, Colour::kYellow);
      } else {
        print("[AGENT] 会话未保存：会话文件已不存在（可能已被删除），会话ID: " + session.session_id, Colour::kYellow);
      }
      co_return;
    }
    if (command == "retry") {
      Json& messages = session.messages();
      if (!messages.is_array() || messages.size() < 2) continue;
      // Removed in memory only: the file changes with the next turn's save.
      if (messages.back().value("role", "") == "assistant") {
        // Only the reply goes; the question before it stays. A history of user, assistant, user,
        // assistant becomes user, assistant, user, and a second "retry" then finds a user message
        // last and changes nothing.
        messages.erase(messages.size() - 1);
        print("[AGENT] 已回退最后一条回复，请重新输入", Colour::kYellow);
      }
      continue;
    }
    show_reply(co_await services::run_learning_agent(session, text, 8, true));
  }
}

// Takes the type by value so the coroutine owns the text while suspended. The session list is read
// again on each pass, so it reflects sessions created or deleted in the pass before.
awaitable<void> learning_agent_menu_cli(std::string type) {
  const bool deep_dive = type == "deep_dive";
  const std::string label = deep_dive ? "🔬 深入了解" : "📝 出题考试";
  for (;;) {
    box("  🤖 " + label + " — Agent 模式");
    const auto sessions = services::LearningAgentSession::list_sessions(type);
    if (!sessions.empty()) {
      print("📋 已有会话：", Colour::kYellow);
      for (std::size_t i = 0; i < sessions.size() && i < 10; ++i) {
        const auto& s = sessions[i];
        print("  " + std::to_string(i + 1) + ". [" + s.session_id + "] " + utils::cp_cut(s.topic, 40) + " (" +
              std::to_string(s.msg_count) + "条消息, " + utils::cp_cut(s.updated_at, 16) + ")");
      }
    }
    print("选择操作：");
    print("  N. 新建会话");
    if (!sessions.empty()) print("  C. 继续已有会话（输入编号）");
    print(deep_dive ? "  M. 🚀 多Agent协调（仅深入了解）" : "");
    print("  D. 删除会话");
    print("  0. ↩️ 返回上一级");
    const std::string choice = learning_upper(co_await ask_on_pool("请选择: "));
    if (choice == "0") co_return;
    if (choice == "N") {
      co_await new_session(type);
    } else if (choice == "C" && !sessions.empty()) {
      auto n = learning_number(co_await ask_on_pool("输入会话编号: "));
      // Numbers follow the list read at the top of this pass, counted from 1: entering 3 loads
      // sessions[2]. A bad number redraws the menu.
      if (!n || *n < 1 || static_cast<std::size_t>(*n) > sessions.size()) continue;
      auto session = services::LearningAgentSession::load(sessions[static_cast<std::size_t>(*n - 1)].session_id);
      if (!session) {
        print("[ERROR] 会话加载失败", Colour::kRed);
        continue;
      }
      print("[AGENT] 已加载会话: " + session->session_id);
      print("  主题: " + utils::cp_cut(session->topic, 60));
      print("  历史消息: " + std::to_string(session->messages().size()) + " 条");
      co_await _continue_chat_loop(*session);
    } else if (choice == "M" && deep_dive) {
      co_await _multi_agent_menu_cli();
    } else if (choice == "D") {
      // Deletion asks for the id shown in square brackets, not the row number.
      delete_session(co_await ask_on_pool("输入要删除的会话ID: "));
    } else {
      print("[INFO] 无效选项", Colour::kYellow);
    }
  }
}

awaitable<void> _multi_agent_menu_cli() {
  box("  🚀 多Agent协调 — 并行深入了解多个主题");
  std::vector<std::string> topics;
  for (const auto& part : utils::split(co_await ask_on_pool("请输入多个主题（逗号分隔，如：机器学习,深度学习,强化学习）: "), ","))
    if (auto t = utils::strip(part); !t.empty()) topics.emplace_back(t);
  // Blank parts were dropped above, so "a, ,b" gives two topics and input made only of commas ends
  // the dialogue here.
  if (topics.empty()) co_return;
  if (topics.size() > 10) {
    print("[WARN] 最多10个主题，已截取前10个", Colour::kYellow);
    topics.resize(10);
  }
  print("将并行探索 " + std::to_string(topics.size()) + " 个主题：" + utils::join(topics, ", "));

  services::MultiDiveOptions o;
  print("搜索模式：");
  print("  1. 🔍 联网搜索（推荐）");
  print("  2. 📺 B站视频搜索");
  if (co_await ask_on_pool("请选择 (1/2, 默认1): ") == "2") {
    o.mode = "bilibili";
    print("排序方式：");
    print("  1. 综合排序（默认）");
    print("  2. 最新发布");
    print("  3. 最多播放");
    print("  4. 最多收藏");
    const std::string sort = co_await ask_on_pool("请选择 (1-4, 默认1): ");
    o.sort_by = sort == "2" ? "newest" : sort == "3" ? "most_played" : sort == "4" ? "most_faved" : "default";
  }
  const std::string count = co_await ask_on_pool("每个主题的视频/来源数量 (默认8): ");
  auto n = learning_number(count);
  // Clamped while still a long long, so narrowing to int cannot overflow: 1 becomes 2, 500 becomes
  // 20, and Enter or "abc" gives 8.
  o.video_count = n ? static_cast<int>(std::clamp<long long>(*n, 2, 20)) : 8;
  o.additional_context = co_await ask_on_pool("补充说明（可选）: ");

  print("[MULTI-AGENT] 开始并行学习...", Colour::kCyan);
  const Json result = co_await services::run_multi_agent_deep_dive(topics, o);
  const std::string saved = result.value("saved_path", "");
  box("  ✅ 多Agent完成！", Colour::kGreen);
  print("  成功: " + std::to_string(result.value("success_count", 0)) + "/" + std::to_string(result.value("total", 0)),
        Colour::kGreen);
  print("  综合报告: " + (saved.empty() ? std::string("N/A") : saved), Colour::kGreen);
  const std::string comparison = result.value("combined_report", "");
  if (!comparison.empty()) {
    print("【综合对比报告预览】");
    print(utils::cp_cut(comparison, 2000));
    // Uses the same limit as the cut above, so the hint appears only when the preview is
    // incomplete.
    if (utils::cp_len(comparison) > 2000) print("... (完整报告见保存文件)");
  }
  co_await ask_on_pool("按 Enter 继续...");
}

// Takes one answer and returns when the chosen dialogue ends, without showing this chooser again.
awaitable<void> deep_dive_with_mode() {
  box("  🔬 深入了解 — 选择学习模式");
  print_menu_row("1", "⚡ 一次性对话 — 输入主题→搜索→AI生成报告（适合简单快速查询）");
  print_menu_row("2", "🤖 Agent 模式 — 多轮对话、工具调用、可继续编辑（适合长任务/深入探索）");
  print_menu_row("3", "🚀 多Agent协调 — 并行探索多个主题（适合对比学习）");
  print_menu_row("4", "🔎 深研计划 — 多来源证据链、分歧分析、来源快照与后续验证项");
  print_menu_row("0", "↩️ 返回");
  const std::string choice = co_await ask_on_pool("请选择 (1/2/3/4/0): ");
  if (choice == "1") co_return co_await deep_dive_menu_cli();
  if (choice == "2") co_return co_await learning_agent_menu_cli("deep_dive");
  if (choice == "3") co_return co_await _multi_agent_menu_cli();
  if (choice == "4") co_return co_await deep_research_menu_cli();
  if (choice != "0") print("[INFO] 无效选项", Colour::kYellow);
}

// Works like deep_dive_with_mode, but passing "quiz" makes the session menu leave out the
// multi-topic row and treat M as an invalid option.
awaitable<void> quiz_with_mode() {
  box("  📝 出题考试 — 选择出题模式");
  print_menu_row("1", "⚡ 一次性对话 — 选择来源→配置→AI生成考题（适合快速出题）");
  print_menu_row("2", "🤖 Agent 模式 — 多轮对话、可调整题目、继续编辑（适合反复打磨）");
  print_menu_row("0", "↩️ 返回");
  const std::string choice = co_await ask_on_pool("请选择 (1/2/0): ");
  if (choice == "1") co_return co_await quiz_menu_cli();
  if (choice == "2") co_return co_await learning_agent_menu_cli("quiz");
  if (choice != "0") print("[INFO] 无效选项", Colour::kYellow);
}

}  // namespace mirawen::cli
