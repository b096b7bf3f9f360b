/*
 * Turns notes or a video into mind-map pages, with services::export_mindmap as the last step on
 * every path. Notes are exported straight from the knowledge-base folder, all of them or one
 * picked by number. A video is first resolved to a BV id, then its subtitles are fetched, the
 * model condenses description and subtitles into an outline, and that outline goes to the exporter
 * as a temporary file. Each action waits for Enter after its outcome, except when the choice of a
 * note is cancelled.
 */
#include "cli/menu_mindmap.hpp"

#include "api/subtitles.hpp"
#include "brain/agent_brain.hpp"
#include "cli/console_entry.hpp"
#include "cli/console_io.hpp"
#include "cli/manual_analysis.hpp"
#include "cli/menu_kit.hpp"
#include "cli/settings_state.hpp"
#include "cli/video_agent.hpp"
#include "core/config.hpp"
#include "services/_services_ai.hpp"
#include "services/doc_export.hpp"
#include "utils/async.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/hosts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace mirawen::cli {
namespace fs = std::filesystem;
namespace {

using utils::text_of;

// The outline has to begin at the second heading level because _mindmap_from_video_input writes
// the single first-level heading, the video title, itself. Keep the two in step when changing
// either.
constexpr std::string_view kOutlineSystem =
    "你是一名擅长知识梳理的助手。请把给定视频的简介和字幕归纳为结构化的思维导图大纲。\n"
    "硬性要求：\n"
    "1. 只输出 Markdown，从二级标题开始（## 主分支 / ### 子分支），不要输出一级标题。\n"
    "2. 用标题层级表达结构，子分支下用 \"- \" 列出要点。\n"
    "3. 按主题归类合并，保留核心观点、事实和论证脉络；删去寒暄、口误、重复和口水话。\n"
    "4. 不要输出代码块标记，不要输出大纲以外的任何文字。\n"
    "5. 材料较少时也至少给出 3-5 个主分支。";

// Every ".md" file below the knowledge-base folder, hidden folders included, sorted by path.
std::vector<fs::path> list_notes(const fs::path& root) {
  std::vector<fs::path> notes;
  std::error_code ec;
  // A step that fails ends the walk quietly with the notes found so far, and a missing root gives
  // an empty list. An error from the file test inside the loop skips just that entry, since
  // increment sets the code anew.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".md") notes.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives the numbered list the same order each time for
  // the same files.
  std::sort(notes.begin(), notes.end());
  return notes;
}

// Keeps the last message in view, as the menu is drawn again right after the action returns. The
// answer itself is dropped.
void wait_for_enter() { ask("按回车返回..."); }

void export_all() {
  const auto notes = list_notes(core::KNOWLEDGE_BASE_DIR());
  if (notes.empty()) {
    print("[INFO] 知识库为空，无法导出", Colour::kYellow);
    return wait_for_enter();
  }
  print("[INFO] 正在批量导出 " + std::to_string(notes.size()) + " 个文件...", Colour::kCyan);
  int ok = 0, failed = 0;
  for (const fs::path& note : notes) {
    // The try sits inside the loop, so a note that cannot be exported is counted and the rest
    // still get their turn.
    try {
      const fs::path page = services::export_mindmap(note, std::nullopt, &config());
      print("  ✓ " + page.string(), Colour::kGreen);
      ++ok;
    } catch (const std::exception& e) {
      print("  ✗ " + note.string() + ": " + utils::failure_words(e), Colour::kRed);
      ++failed;
    }
  }
  print("[OK] 批量思维导图完成：成功 " + std::to_string(ok) + "，失败 " + std::to_string(failed), Colour::kGreen);
  wait_for_enter();
}

void export_one() {
  const fs::path root = core::KNOWLEDGE_BASE_DIR();
  const auto notes = list_notes(root);
  if (notes.empty()) {
    print("[INFO] 知识库为空", Colour::kYellow);
    return wait_for_enter();
  }
  print("知识库文件 (共 " + std::to_string(notes.size()) + " 个):");
  for (std::size_t i = 0; i < notes.size(); ++i) {
    print("  " + std::to_string(i + 1) + "." + notes[i].lexically_relative(root).string());
  }
  const std::string answer = ask("输入编号 (0=取消): ");
  // Cancelling has no message to read, so it goes back without the wait for Enter.
  if (answer.empty() || answer == "0") return;
  const auto n = parse_whole(answer);
  // The range is checked before the cast and the step from number to index: with 5 notes, 5 picks
  // index 4, while 0 was taken as cancel above and 6 or -1 is refused.
  if (!n || *n < 1 || *n > static_cast<long long>(notes.size())) {
    print("[ERROR] 无效编号", Colour::kRed);
    return wait_for_enter();
  }
  try {
    const fs::path page = services::export_mindmap(notes[static_cast<std::size_t>(*n - 1)], std::nullopt, &config());
    print("[OK] 思维导图已生成: " + page.string(), Colour::kGreen);
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 导出失败: ") + utils::failure_words(e), Colour::kRed);
  }
  wait_for_enter();
}

// `api.<key>` of the document, else the console's settings variable.
std::string api_value(const Json& cfg, const char* key, std::string_view variable) {
  // Each level is tested for being an object, because value() throws on other types. The key is
  // tested too: reading a missing key from a const object is undefined behaviour.
  const Json api = cfg.is_object() ? cfg.value("api", Json::object()) : Json::object();
  std::string value = api.is_object() && api.contains(key) ? text_of(api[key]) : "";
  // A value of blanks alone counts as unset, so "  " under the key still leads to the settings
  // variable.
  if (utils::strip(value).empty()) value = setting_text(variable);
  return std::string(utils::strip(value));
}

// The arguments are taken by value, so they live in the coroutine's frame and stay valid across
// the wait for the model. An empty result means no outline; an exception from the model call
// passes on to from_video.
awaitable<std::optional<std::string>> _ai_summarize_subs_to_outline(std::string title, std::string uploader,
                                                                     std::string description, std::string subtitles,
                                                                     Json cfg) {
  const std::string model = api_value(cfg, "model_brain", "MODEL_BRAIN");
  // Key and base URL are checked for presence alone, before any request is made; of the three
  // settings just the model name is handed on in the options.
  if (api_value(cfg, "unified_api_key", "UNIFIED_API_KEY").empty() ||
      api_value(cfg, "unified_base_url", "UNIFIED_BASE_URL").empty() || model.empty()) {
    print("  [WARN] 未配置 AI（密钥/地址/模型缺失），无法生成思维导图", Colour::kYellow);
    co_return std::nullopt;
  }
  std::vector<std::string> parts;
  if (auto d = utils::strip(description); !d.empty()) parts.push_back("【视频简介】\n" + std::string(d));
  if (auto s = utils::strip(subtitles); !s.empty()) parts.push_back("【视频字幕】\n" + std::string(s));
  // With neither description nor subtitles there is nothing to condense, and the model is not
  // asked to work from the title alone.
  if (parts.empty()) co_return std::nullopt;
  // The description comes first, so the cut takes the end of the subtitles. A description part of
  // 500 characters, heading included, plus the two line breaks leaves 8498 for the subtitle part.
  const std::string material = utils::cp_cut(utils::join(parts, "\n\n"), 9000);

  const std::string user = "视频标题：" + title + "\nUP主：" + (uploader.empty() ? std::string("未知") : uploader) +
                           "\n\n" + material;
  Json messages = Json::array({{{"role", "system"}, {"content", kOutlineSystem}}, {{"role", "user"}, {"content", user}}});
  services::AiCallOptions options;
  options.model = model;
  options.temperature = 0.3;
  options.timeout = 120.0;
  options.verbose = false;
  const std::string reply(utils::strip(co_await services::call_ai(std::move(messages), options)));
  if (reply.empty()) co_return std::nullopt;
  co_return reply;
}

// The outline document under a name of its own in the temporary folder, removed with this object.
class OutlineFile {
 public:
  explicit OutlineFile(const std::string& text) {
    std::string name = (fs::temp_directory_path() / "mm_video_XXXXXX.md").string();
    // mkstemps replaces the six X in place and creates the file under that new name; 3 is the
    // length of the ".md" suffix it must leave alone. Only the name is needed, so the descriptor
    // is closed and the stream opens the file again.
    const int fd = ::mkstemps(name.data(), 3);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "临时大纲文件创建失败");
    ::close(fd);
    path_ = name;
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the test that follows also sees a write that failed at the
    // very end, such as on a full disk.
    out.close();
    if (!out) {
      // A constructor that throws never gets its destructor run, so the file is removed by hand.
      remove();
      throw std::runtime_error("临时大纲文件写入失败: " + path_.string());
    }
  }
  ~OutlineFile() { remove(); }
  // A copy would remove the same file a second time, or while the other object still needs it.
  OutlineFile(const OutlineFile&) = delete;
  OutlineFile& operator=(const OutlineFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  void remove() {
    // The error code keeps the removal from throwing, which matters in the destructor while
    // another exception may be under way.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  fs::path path_;
};

// Resolves the input, completes title and uploader, fetches subtitles, asks the model and exports,
// in that order. A missing title, uploader or subtitle text does not stop it; a missing video id
// or outline does, with a line of its own.
awaitable<void> _mindmap_from_video_input(Json cfg) {
  print_box({"🧠 思维导图 - 输入视频生成"}, Colour::kCyan);
  print("[INFO] 支持: B站视频链接 | BV号 | 视频标题 | UP主名字", Colour::kGrey);
  print("[INFO] 此模式会抓取视频字幕并直接生成思维导图（不写入知识库）", Colour::kGrey);
  const std::string input = co_await ask_on_pool("请输入视频链接/标题/UP主名字: ");
  if (input.empty()) {
    print("[WARN] 输入为空，已取消", Colour::kYellow);
    co_return;
  }

  auto agent = std::make_unique<brain::AgentBrain>();
  agent->bili.credential = agent->bili._load_credential();
  // Only this install's cookie file: another install's account is never borrowed.
  load_cookies(*agent);

  ChosenVideo video;
  // A typed id fills in nothing but bvid, so title and uploader are looked up further down; other
  // input is treated as search text.
  if (auto bvid = co_await typed_bvid(input)) {
    video.bvid = *bvid;
  } else {
    std::optional<ChosenVideo> chosen;
    // The words are carried out of the handler because co_await is not allowed inside a catch
    // block. The cancellation check then runs before the red line, so a cancelled run is not
    // reported as a failed search.
    std::string error;
    try {
      chosen = co_await search_and_choose(*agent, input);
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    if (!error.empty()) {
      co_await utils::throw_if_caller_cancelled();
      print("[ERROR] 搜索失败: " + error, Colour::kRed);
      co_return;
    }
    if (!chosen) co_return;
    video = *chosen;
  }
  if (!video.bvid.empty() && (video.title.empty() || video.uploader.empty())) {
    try {
      const Json data = co_await agent_view_data(*agent, video.bvid);
      if (video.title.empty()) video.title = text_of(data.value("title", Json("")));
      const Json owner = data.value("owner", Json::object());
      if (video.uploader.empty()) {
        video.uploader = owner.is_object() && owner.contains("name") ? text_of(owner["name"]) : "未知";
      }
    } catch (const std::exception&) {
      // The title and uploader only decorate the outline: the flow goes on without them.
    }
    // The handler above swallows whatever was thrown, so a cancellation has to be looked for here,
    // after it.
    co_await utils::throw_if_caller_cancelled();
  }
  if (video.bvid.empty()) {
    print("[ERROR] 无法解析视频 BV 号", Colour::kRed);
    co_return;
  }
  // The id stands in for the title, so the page's top heading is never empty.
  if (video.title.empty()) video.title = video.bvid;

  print("获取视频信息 + 字幕...", Colour::kCyan);
  std::optional<Json> cookies;
  if (agent->cookies) cookies = *agent->cookies;
  api::SubtitleFetchResult fetched;
  std::string error;
  try {
    fetched = co_await api::fetch_bilibili_subtitles(video.bvid, cookies, video.title);
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (!error.empty()) {
    co_await utils::throw_if_caller_cancelled();
    print("[ERROR] 字幕获取失败: " + error, Colour::kRed);
    co_return;
  }
  std::string subtitles = fetched.text;
  // A fetch that succeeded with blank text is handled like a failed one. Clearing the text makes
  // sure that the model gets the description alone.
  if (!fetched.success || utils::strip(subtitles).empty()) {
    print("[WARN] 未获取到字幕，将仅用视频简介生成思维导图", Colour::kYellow);
    subtitles.clear();
  }

  std::string document = "# " + video.title + "\n\n- 视频链接: " + std::string(vidkit::MAIN_HOST) + "/video/" +
                         video.bvid + "\n";
  if (!video.uploader.empty()) document += "- UP主: @" + video.uploader + "\n";
  print("[AI] 正在用 AI 归纳思维导图大纲...", Colour::kCyan);
  const auto outline =
      co_await _ai_summarize_subs_to_outline(video.title, video.uploader, fetched.description, subtitles, cfg);
  if (!outline) {
    print("[ERROR] AI 未成功生成大纲，已停止生成思维导图。请先配置可用的 AI 密钥/地址/模型。", Colour::kRed);
    co_return;
  }
  // The blank line ends the list of link and uploader before the model's first "##" heading.
  document += "\n" + *outline + "\n";

  // The exporter may run a model step on a loop of its own, so it works off this loop's thread.
  const fs::path page = co_await utils::run_blocking([document, cfg] {
    // The file object lives in the worker's own scope: it exists until the export has returned or
    // thrown and is removed straight after.
    const OutlineFile file(document);
    return services::export_mindmap(file.path(), std::nullopt, &cfg);
  });
  print("[OK] 思维导图已生成: " + page.string(), Colour::kGreen);
}

void from_video() {
  try {
    _run_async(_mindmap_from_video_input(config()));
  } catch (const Interrupted&) {
    // An interruption stops this one video and leads back to the menu, unlike InputClosed, which
    // is passed on.
    print("[WARN] 用户中断", Colour::kYellow);
  } catch (const InputClosed&) {
    throw;
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 生成失败: ") + utils::failure_words(e), Colour::kRed);
  }
  wait_for_enter();
}

}  // namespace

void show_mindmap_menu() {
  while (true) {
    print_box({"🧠 思维导图导出"}, Colour::kCyan);
    print("把已学知识/输入视频导出为可交互思维导图（浏览器打开，可折叠/缩放）");
    print("  1. 整个知识库 → 批量思维导图 (全部 .md)");
    print("  2. 选择单个已学视频 → 导出该视频思维导图");
    print("  3. 🆕 输入视频 (链接/BV/标题/UP主) → 抓取字幕并生成思维导图");
    print("  0. 返回主菜单");
    const std::string choice = ask("请选择: ");
    if (choice == "0") return;
    if (choice == "1") {
      export_all();
    } else if (choice == "2") {
      export_one();
    } else if (choice == "3") {
      from_video();
    } else {
      print("[INFO] 无效选项", Colour::kYellow);
    }
  }
}

}  // namespace mirawen::cli
