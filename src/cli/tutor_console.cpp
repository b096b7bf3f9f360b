/*
 * Runs an AI tutoring dialogue over archived notes at the console. The menu scans the notes,
 * numbers them across categories and passes the chosen path and title pairs to the session, which
 * reads a line at a time and either runs a command or sends the line to the model. The session
 * owns the conversation history: questions extend it and a saved rewrite empties it. End of input
 * counts as a refusal or as quitting at the prompts inside a session, but at the note choice it
 * passes on to the caller.
 */
#include "cli/tutor_console.hpp"

#include "cli/console_io.hpp"
#include "cli/menu_kit.hpp"
#include "cli/settings_question.hpp"
#include "core/globals.hpp"
#include "corvane_bot/kb_search.hpp"
#include "services/knowledge_tutor.hpp"
#include "utils/async.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "utils/web_launcher.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace mirawen::cli {
namespace {

using Note = std::pair<std::string, std::string>;  // path, title

// Counts turns, and a question and its reply are two, so 20 keeps ten exchanges. An even number
// keeps the pairs whole when the oldest turns are dropped.
constexpr std::size_t kHistoryLimit = 20;
// Characters between the two side borders. A row is padded to one less, because the blank after
// the left border takes the remaining place.
constexpr std::size_t kBoxWidth = 56;

// A final newline adds no empty line, while blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line indented by two blanks.
void print_indented(const std::string& text, std::size_t max_lines = std::string::npos) {
  const auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size() && i < max_lines; ++i) print("  " + lines[i]);
}

// End of input counts as Enter here; any other exception goes on to the caller.
awaitable<void> pause_for_enter() {
  try {
    co_await ask_on_pool("按回车返回...");
  } catch (const InputClosed&) {
  }
}

void print_session_box(const std::vector<Note>& notes) {
  std::vector<std::string> rows;
  if (notes.size() == 1) {
    rows.push_back("📖 " + utils::cp_cut(notes[0].second, 40));
  } else {
    rows.push_back("📚 多文件辅导 (" + std::to_string(notes.size()) + "个文件)");
    for (std::size_t i = 0; i < notes.size(); ++i) {
      rows.push_back("  " + std::to_string(i + 1) + ". " + utils::cp_cut(notes[i].second, 45));
    }
  }
  const std::string rule = utils::cp_pad_right("", kBoxWidth, U'═');
  std::string box = "╔" + rule + "╗";
  for (const auto& row : rows) box += "\n║ " + utils::cp_pad_right(row, kBoxWidth - 1) + "║";
  print(box + "\n╚" + rule + "╝", Colour::kCyan);
}

void print_help(std::size_t count) {
  const bool several = count > 1;
  print("AI导师已就绪！你可以：", Colour::kGreen);
  print("  • 直接提问 → AI讲解知识点" + (several ? "（跨" + std::to_string(count) + "个文件综合分析）" : std::string()));
  struct Row {
    const char* command;
    const char* text;
    bool several_only;
  };
  // These rows are display text only. The commands are matched in _tutor_session, so a new command
  // or a renamed one needs a change in both places.
  static constexpr Row kRows[] = {
      {":rewrite", "→ AI二次创作（优化改写）", false},
      {":rewrite N", "→ 改写第N个文件（如 :rewrite 2）", true},
      {":rewrite [要求]", "→ 带自定义要求的改写", false},
      {":html", "→ 生成HTML可视化网页", false},
      {":html dark/light/modern", "→ 指定风格生成HTML", false},
      {":view", "→ 查看原始文件内容", false},
      {":view N", "→ 查看第N个文件（如 :view 2）", true},
      {":quit", "→ 退出辅导", false},
  };
  for (const Row& row : kRows) {
    if (row.several_only && !several) continue;
    print(std::string("  • 输入 ") + row.command + " " + row.text);
  }
  print("");
}

// The position a typed number from 1 to `count` names.
std::optional<std::size_t> position_of(std::string_view text, std::size_t count) {
  const auto n = parse_whole(text);
  // The test for less than 1 comes before the cast, so a negative number is never turned into a
  // large unsigned one. With a count of 3, "2" gives position 1 and "4" gives nothing.
  if (!n || *n < 1 || static_cast<std::size_t>(*n) > count) return std::nullopt;
  return static_cast<std::size_t>(*n - 1);
}

// Which note a command is about, asked when the session has several; nothing for an answer out of
// range or the end of input.
awaitable<std::optional<std::size_t>> ask_which(const std::vector<Note>& notes) {
  print("请选择要操作的文件:");
  for (std::size_t i = 0; i < notes.size(); ++i) {
    print("  " + std::to_string(i + 1) + ". " + utils::cp_cut(notes[i].second, 50));
  }
  std::string answer;
  try {
    answer = co_await ask_on_pool("输入编号 (1-" + std::to_string(notes.size()) + "): ");
  } catch (const InputClosed&) {
    // The command is dropped without a message and the session loop goes back to its own prompt,
    // where end of input means quitting.
    co_return std::nullopt;
  }
  co_return position_of(answer, notes.size());
}

// The note a command names: the only one, the one numbered by `number` (when given and in range),
// else the one the user picks.
awaitable<std::optional<std::size_t>> target_note(const std::vector<Note>& notes, std::string_view number) {
  // With a single note the number is not looked at, so ":view 9" shows that note.
  if (notes.size() == 1) co_return 0;
  if (auto at = position_of(number, notes.size())) co_return at;
  co_return co_await ask_which(notes);
}

void view_note(const Note& note) {
  print("── 文件原始内容: " + utils::cp_cut(note.second, 40) + " ──", Colour::kCyan);
  // The file is read again on each call, so a rewrite saved earlier in the session is what
  // appears. The limit of 80 stands in the loop, the test and the message, which must change
  // together.
  const auto lines = lines_of(services::read_md_file(note.first));
  for (std::size_t i = 0; i < lines.size() && i < 80; ++i) print("  " + lines[i]);
  if (lines.size() > 80) print("... (共 " + std::to_string(lines.size()) + " 行，仅显示前80行) ...", Colour::kGrey);
  print("");
}

// The reference parameters must outlive every suspension; that holds because the session awaits
// this call at once and owns the tutor, the notes and the history. The history is passed in so
// that a saved rewrite can clear it.
awaitable<void> rewrite_note(const services::KnowledgeTutor& tutor, const Note& note, std::string instructions,
                             std::vector<services::ChatTurn>& history) {
  print("✍️ AI正在二次创作: " + utils::cp_cut(note.second, 40) + "...", Colour::kCyan);
  const auto rewritten = co_await tutor.rewrite_file(note.first, std::move(instructions));
  const std::string& summary = rewritten.first;
  const std::string& text = rewritten.second;
  print("📝 修改说明:", Colour::kGreen);
  print_indented(summary);
  // Without a rewritten text only the summary is shown, and the question about saving is skipped.
  if (!text.empty()) {
    print("── 改写后的内容（前40行预览）──", Colour::kCyan);
    print_indented(text, 40);
    if (const auto count = lines_of(text).size(); count > 40) {
      print("... (共 " + std::to_string(count) + " 行) ...", Colour::kGrey);
    }
    std::string answer;
    try {
      answer = co_await ask_on_pool("是否保存改写结果到文件？(y/N): ");
    } catch (const InputClosed&) {
    }
    // Only a single "y" in either case saves. At end of input the answer is still empty, so the
    // file stays as it was.
    if (utils::ascii_lower(answer) == "y") {
      if (co_await utils::run_blocking([&] { return services::write_md_file(note.first, text); })) {
        // The index call receives just the note's path, not the new text, so the write must have
        // succeeded first.
        co_await corvane_bot::index_note(services::knowledge_base_note_path(note.first));
        print("[OK] 文件已更新！（原文件已备份为 .md.bak）", Colour::kGreen);
        // The next question starts over on the new text.
        history.clear();
      } else {
        print("[ERROR] 保存失败", Colour::kRed);
      }
    }
  }
  print("");
}

awaitable<void> write_page(const services::KnowledgeTutor& tutor, const std::vector<Note>& notes, std::string style) {
  // Anything but the three known styles, an empty text included, becomes "dark". The style is also
  // part of the file name, so it has to be settled before the name is built.
  if (style != "light" && style != "modern") style = "dark";
  const bool several = notes.size() > 1;
  const std::string label = several ? std::to_string(notes.size()) + "个文件" : notes[0].second;
  print("🎨 正在生成HTML网页 [" + label + "] (风格: " + style + ")...", Colour::kCyan);
  print("[INFO] 这可能需要30-60秒，请耐心等待...", Colour::kGrey);
  std::vector<fs::path> paths;
  for (const auto& note : notes) paths.emplace_back(note.first);
  const std::string html = co_await tutor.generate_html(std::move(paths), style);

  utils::FileNameRule rule;
  rule.refused = utils::FileNameRule::Refused::replace_each;
  rule.trim_blanks = false;
  rule.max_chars = 40;
  // Several notes are named by their number alone: three notes in dark style go to
  // multi_3files_dark.html, and another set of three in that style uses the same name. A single
  // note uses its cleaned title.
  const std::string stem =
      several ? "multi_" + std::to_string(notes.size()) + "files" : utils::clean_file_name(notes[0].second, rule);
  const fs::path file = core::FROZEN_KNOWLEDGE_BASE_DIR() / ".html_exports" / (stem + "_" + style + ".html");
  try {
    // The folder is created before the write that needs it, and one that already exists is no
    // error. A failure here ends this command only; the session goes on.
    co_await utils::run_blocking([&] {
      fs::create_directories(file.parent_path());
      utils::atomic_write_file(file, html);
    });
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 保存HTML失败: ") + utils::failure_words(e), Colour::kRed);
    print("");
    co_return;
  }
  print("[OK] HTML已保存到: " + file.string(), Colour::kGreen);
  print("正在尝试打开HTML文件...", Colour::kGrey);
  // The path is made absolute because a file URL does not resolve against the working directory.
  // If opening fails, the page is already saved and its path is printed for opening by hand.
  const bool opened =
      co_await utils::run_blocking([&] { return utils::open_in_browser("file://" + fs::absolute(file).string()); });
  if (opened) {
    print("[OK] 已用默认浏览器打开", Colour::kGreen);
  } else {
    print("[INFO] 无法自动打开，请手动用浏览器打开: " + file.string(), Colour::kGrey);
  }
  print("");
}

// The length is that of the matched command, 5 for ":view" and 8 for ":rewrite", and the input
// must be at least that long, which the prefix test before each call ensures. No blank is
// required, so ":view2" yields "2". The result points into the input and must not outlive it.
std::string_view after(std::string_view input, std::size_t command_length) {
  return utils::strip(input.substr(command_length));
}

}  // namespace

// The notes are taken by value so that the coroutine owns them while it is suspended.
awaitable<void> _tutor_session(std::vector<Note> notes) {
  // Later code relies on at least one note: write_page takes the first title whenever there are
  // not several.
  if (notes.empty()) co_return;
  const services::KnowledgeTutor tutor;
  std::vector<services::ChatTurn> history;
  print_session_box(notes);
  print_help(notes.size());
  for (;;) {
    std::string input;
    try {
      input = co_await ask_on_pool("💬 你: ");
    } catch (const InputClosed&) {
      // End of input and an interrupt at this prompt leave through the same branch as a typed
      // ":quit". An interrupt raised inside a command is not caught here and reaches the menu.
      input = ":quit";
    } catch (const Interrupted&) {
      input = ":quit";
    }
    if (input.empty()) continue;
    // The lowered copy is for matching commands only; questions and rewrite instructions keep the
    // case as typed. A line that begins with none of the commands, even one starting with a colon,
    // is sent as a question.
    const std::string lower = utils::ascii_lower(input);
    if (lower == ":quit") {
      print("[INFO] 退出辅导", Colour::kGrey);
      co_return;
    }
    if (lower.starts_with(":view")) {
      if (const auto at = co_await target_note(notes, after(input, 5))) view_note(notes[*at]);
    } else if (lower.starts_with(":rewrite")) {
      std::string instructions(after(input, 8));
      // Position 0 stands for the only note, whose instructions are then the whole text, digits
      // included. With several notes the first word may be a number: ":rewrite 2 more examples"
      // picks the second note and leaves "more examples". If it is no valid number, the user is
      // asked and the text stays whole.
      std::optional<std::size_t> at = 0;
      if (notes.size() > 1) {
        const auto words = utils::split_ws(instructions);
        at = words.empty() ? std::nullopt : position_of(words[0], notes.size());
        if (at) {
          // Cutting by the length of the first word works because the instructions were stripped
          // before, so that word starts at offset 0.
          instructions = std::string(utils::strip(std::string_view(instructions).substr(words[0].size())));
        } else {
          at = co_await ask_which(notes);
        }
      }
      if (at) co_await rewrite_note(tutor, notes[*at], std::move(instructions), history);
    } else if (lower.starts_with(":html")) {
      co_await write_page(tutor, notes, utils::ascii_lower(after(input, 5)));
    } else {
      print("🤔 AI思考中...", Colour::kGrey);
      std::vector<fs::path> paths;
      for (const auto& note : notes) paths.emplace_back(note.first);
      const std::string reply = co_await tutor.chat_about_file(std::move(paths), input, history);
      // Both turns are added only after the reply has arrived, so the history sent along holds
      // earlier exchanges and does not repeat the question passed beside it.
      history.push_back({"user", input});
      history.push_back({"assistant", reply});
      // Drops turns from the front: 20 stored turns plus a new pair make 22, so the oldest two go.
      if (history.size() > kHistoryLimit) history.erase(history.begin(), history.end() - kHistoryLimit);
      print("🎓 AI导师:", Colour::kGreen);
      print_indented(reply);
      print("");
    }
  }
}

awaitable<void> show_knowledge_tutor_menu() {
  print_box({"🎓 知识辅导 - AI讲解/问答/二次创作"}, Colour::kCyan);
  const auto files = co_await utils::run_blocking([] { return services::scan_md_files(); });
  if (files.empty()) {
    print("[WARN] 知识库中没有找到学习归档文件！", Colour::kYellow);
    print("[INFO] 请先让机器人学习一些视频，或手动分析视频并归档", Colour::kGrey);
    co_await pause_for_enter();
    co_return;
  }
  // Serves only the availability check; the session creates its own tutor.
  const services::KnowledgeTutor tutor;
  if (!tutor.is_available()) {
    print("[ERROR] AI 接口不可用，请先配置 API Key！", Colour::kRed);
    co_await pause_for_enter();
    co_return;
  }

  // Numbers run on across the categories, in the order shown.
  std::map<std::string, std::vector<const services::NoteFileInfo*>> by_category;
  // The lists hold pointers into files, which is const and lives until this coroutine ends, so
  // they stay valid across the prompts. The map puts the categories in sorted order.
  for (const auto& file : files) by_category[file.category_path].push_back(&file);
  std::vector<const services::NoteFileInfo*> numbered;
  print("共找到 " + std::to_string(files.size()) + " 个知识文件，分布在 " + std::to_string(by_category.size()) +
            " 个分类:",
        Colour::kGreen);
  print("");
  for (const auto& [category, list] : by_category) {
    print("[" + category + "] (" + std::to_string(list.size()) + "个)", Colour::kYellow);
    for (const auto* file : list) {
      // The printed number is the size after adding, so number n belongs to index n - 1. With two
      // notes in the first category, the second category starts at 3.
      numbered.push_back(file);
      std::string row = utils::cp_pad_left(std::to_string(numbered.size()), 3) + ". " + utils::cp_cut(file->title, 45);
      if (!file->up_name.empty()) row += " @" + file->up_name;
      print(row + " (" + utils::readable_size(file->size_bytes) + ")");
    }
    print("");
  }
  print("  0. 返回主菜单");
  print("[提示] 支持多选: 逗号分隔(1,3,7) / 范围(1-5) / 全部(all)", Colour::kGrey);

  // Carries the message out of the handler, because co_await is not allowed inside a catch block
  // and the error path has to wait for Enter.
  std::optional<std::string> failure;
  try {
    const std::string choice =
        co_await ask_on_pool("请选择要辅导的知识文件 (1-" + std::to_string(numbered.size()) + "): ");
    if (choice.empty() || choice == "0") {
      print("[INFO] 已取消", Colour::kGrey);
      co_return;
    }
    const auto chosen = _parse_multi_choice(choice, static_cast<int>(numbered.size()));
    if (chosen.empty()) {
      print("[ERROR] 无效选项", Colour::kRed);
      co_return;
    }
    print("已选择 " + std::to_string(chosen.size()) + " 个文件:", Colour::kGreen);
    std::vector<Note> notes;
    for (int n : chosen) {
      const auto* file = numbered[static_cast<std::size_t>(n - 1)];
      std::string row = "  • " + utils::cp_cut(file->title, 45) + "  [" + file->category_path + "] (" +
                        utils::readable_size(file->size_bytes) + ")";
      if (!file->up_name.empty()) row += " @" + file->up_name;
      print(row);
      notes.emplace_back(file->file_path, file->title);
    }
    co_await _tutor_session(std::move(notes));
  } catch (const InputClosed&) {
    // Stands before the std::exception handler, so that end of input is passed on and not reported
    // as a tutoring failure.
    throw;
  } catch (const Interrupted&) {
    print("[WARN] 用户中断", Colour::kYellow);
  } catch (const std::exception& e) {
    failure = utils::failure_words(e);
  }
  if (failure) {
    // Comes before the message and the pause, so a cancelled caller gets its cancellation instead
    // of a prompt waiting for Enter.
    co_await utils::throw_if_caller_cancelled();
    print("[ERROR] 辅导异常: " + *failure, Colour::kRed);
    co_await pause_for_enter();
  }
}

std::vector<int> _parse_multi_choice(std::string_view text, int highest) {
  const std::string input = utils::ascii_lower(utils::strip(text));
  std::vector<int> all;
  // Accepted only as the whole input; in "all,2" the word is treated as a number, which fails and
  // makes the result empty.
  if (input == "all") {
    for (int i = 1; i <= highest; ++i) all.push_back(i);
    return all;
  }
  // The set sorts and removes repeats: "5,1-3,2" becomes 1, 2, 3, 5.
  std::set<int> chosen;
  for (const std::string& raw : utils::split(input, ",")) {
    const std::string_view part = utils::strip(raw);
    // Empty parts are skipped, so "1,,3," means 1 and 3. A lone comma selects nothing, which the
    // menu reports like an invalid choice.
    if (part.empty()) continue;
    if (const auto dash = part.find('-'); dash != std::string_view::npos) {
      const auto start = parse_whole(part.substr(0, dash));
      const auto end = parse_whole(part.substr(dash + 1));
      // Checked before the loop, so a huge end costs nothing and the casts to int stay in range.
      // With 10 notes "8-12" is refused, not shortened, and so is "5-3". Returning here also
      // discards numbers already collected from earlier parts.
      if (!start || !end || *start < 1 || *start > *end || *end > highest) return {};
      for (auto i = *start; i <= *end; ++i) chosen.insert(static_cast<int>(i));
    } else {
      const auto n = parse_whole(part);
      if (!n || *n < 1 || *n > highest) return {};
      chosen.insert(static_cast<int>(*n));
    }
  }
  return {chosen.begin(), chosen.end()};
}

}  // namespace mirawen::cli
