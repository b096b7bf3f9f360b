/*
 * Runs three console dialogues around the deep-dive service: a dive, a research run and the export
 * of a saved report. The first two check for a model, fill an options struct question by question,
 * await the service and read its JSON result. Their questions run on the blocking pool, while the
 * export dialogue asks on the calling thread. Unusable answers to the numbered choices mostly fall
 * back to a default instead of being asked again; an empty topic ends the dialogue.
 */
#include "cli/deep_dive_menu.hpp"

#include "cli/console_io.hpp"
#include "core/globals.hpp"
#include "services/deep_dive.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace mirawen::cli {
namespace {

struct FormatRow {
  // A single character, since formats_of searches the answer for it; a key of two digits could not
  // be told from two choices.
  char key;
  const char* label;
  const char* format;
};
constexpr FormatRow kDiveFormats[] = {
    {'1', "HTML", "html"}, {'2', "Word(docx)", "docx"}, {'3', "PDF", "pdf"}, {'4', "PPT风格HTML", "ppt"}, {'5', "思维导图HTML", "mindmap"},
};

struct SortRow {
  const char* key;
  const char* label;
  const char* value;
};
constexpr SortRow kSorts[] = {
    {"1", "📊 综合排序（默认）", "default"}, {"2", "🆕 最新发布", "newest"}, {"3", "🔥 最多播放（热度最高）", "most_played"},
    {"4", "⭐ 最多收藏", "most_faved"},     {"5", "💬 最多弹幕", "most_danmaku"},
};

// Accepts the text only when it is a number from end to end: "12a" stops at the a and gives
// nothing, as do "", "+5" and a value too large for long long. A leading minus is accepted, so
// callers check the range themselves.
std::optional<long long> deep_dive_number(std::string_view text) {
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Blank or unreadable answers take the fallback, numbers are pulled into the range. With 10, 1 and
// 50: "" and "abc" give 10, "80" gives 50, "-3" gives 1. The clamp works on long long, so the cast
// to int cannot cut off a large number.
int clamped_count(std::string_view answer, int fallback, int low, int high) {
  if (answer.empty()) return fallback;
  auto n = deep_dive_number(answer);
  return n ? static_cast<int>(std::clamp<long long>(*n, low, high)) : fallback;
}

void deep_dive_box(const std::string& title, std::size_t width) {
  print(std::string(width, '='), Colour::kCyan);
  print(title, Colour::kCyan);
  print(std::string(width, '='), Colour::kCyan);
}

void show_format_rows() {
  for (const auto& f : kDiveFormats) print("  " + std::string(1, f.key) + ". " + f.label);
}

// Every format whose key occurs anywhere in the answer, in the table's order.
std::vector<std::string> formats_of(std::string_view answer) {
  // Going through the table instead of the answer drops repeats and unknown characters: "51x5"
  // gives html and mindmap, once each.
  std::vector<std::string> out;
  for (const auto& f : kDiveFormats)
    if (answer.find(f.key) != std::string_view::npos) out.emplace_back(f.format);
  return out;
}

void show_paths(const Json& paths) {
  // A value that is no string is shown as its JSON text, because get<std::string>() would throw on
  // it.
  for (const auto& [format, path] : paths.items())
    print("  " + format + ": " + (path.is_string() ? path.get<std::string>() : path.dump()));
}

// Report files named deepdive_*.md directly in `folder`, newest first.
std::vector<fs::path> reports_in(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  // With the error code, a folder that does not exist or cannot be opened gives an empty range
  // instead of an exception, so the result is simply an empty list.
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file(ec) && name.starts_with("deepdive_") && name.ends_with(".md"))
      found.emplace_back(e.last_write_time(ec), e.path());
  }
  // Equal times are ordered by path, so the numbers in the export menu do not depend on the order
  // in which the folder was read.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<fs::path> out;
  for (auto& [time, path] : found) out.push_back(std::move(path));
  return out;
}

// Without a model no dive can run: said before the first question rather than after the last.
bool model_configured() {
  const std::string missing = services::missing_model_settings();
  if (missing.empty()) return true;
  print("[ERROR] " + missing, Colour::kRed);
  return false;
}

}  // namespace

awaitable<void> deep_dive_menu_cli() {
  deep_dive_box("  🔬 深入了解 — AI 深度学习助手", 50);
  if (!model_configured()) co_return;
  services::DeepDiveOptions o;
  o.topic = co_await ask_on_pool("请输入你想了解的主题: ");
  // The answer arrives trimmed, so a topic of blanks ends here too.
  if (o.topic.empty()) {
    print("[ERROR] 主题不能为空", Colour::kRed);
    co_return;
  }
  print("请选择学习模式：");
  print("  1. 🔍 联网搜索模式（推荐）— 搜索网页摘要后一次性生成综合报告");
  print("  2. 📺 B站视频模式（较慢）— 搜索视频 → 逐个请求字幕 → 汇总给 AI 生成报告");
  // Only an exact "2" switches the mode; any other answer keeps the value the options started
  // with.
  if (co_await ask_on_pool("请选择 (1/2, 默认1): ") == "2") {
    o.mode = "bilibili";
    print("[WARN] B站模式慢的原因：每个视频都要搜索、请求 view/player 字幕接口、失败重试，再统一交给 AI 生成长报告。",
          Colour::kYellow);
    print("排序方式：");
    for (const auto& s : kSorts) print("  " + std::string(s.key) + ". " + s.label);
    const std::string sort = co_await ask_on_pool("请选择 (1-5, 默认1): ");
    // An answer that matches no key, such as a blank one, leaves sort_by as it was.
    for (const auto& s : kSorts)
      if (sort == s.key) o.sort_by = s.value;
  }
  o.video_count = clamped_count(co_await ask_on_pool("搜索/观看数量 (默认10): "), 10, 1, 50);
  o.additional_context = co_await ask_on_pool("补充说明（可选，如入门级别、需要代码示例）: ");
  o.custom_prompt = co_await ask_on_pool("自定义报告提示词（可选，如更技术/更口语/输出表格）: ");
  print("保存方式：");
  print("  1. 合并保存为一个 Markdown（默认）");
  print("  2. 每个来源单独保存");
  print("  3. 合并 + 单独都保存");
  const std::string save = co_await ask_on_pool("请选择 (1/2/3, 默认1): ");
  // "2" and "3" are the only answers that change anything; blank or mistyped ones mean the
  // combined file.
  o.save_mode = save == "2" ? "separate" : save == "3" ? "both" : "combined";
  print("附加导出格式（可多选，默认只保存 md）：");
  show_format_rows();
  o.export_formats = formats_of(co_await ask_on_pool("请选择，如 1245 / 直接回车跳过: "));
  // Video mode sets the policy to ask and the other mode to continue; the callback below gives the
  // service the means to put its question on this console.
  o.shortage_policy = o.mode == "bilibili" ? "ask" : "continue";
  // ask_on_pool takes its prompt by value, so the string moves into that coroutine and outlives
  // this lambda's call.
  o.ask = [](std::string prompt) { return ask_on_pool(std::move(prompt)); };

  print("[DEEP DIVE] 开始学习...", Colour::kGreen);
  print("  主题: " + o.topic);
  print(std::string("  模式: ") + (o.mode == "bilibili" ? "B站视频" : "联网搜索"));
  print("  数量: " + std::to_string(o.video_count));
  print("  保存方式: " + o.save_mode);
  print("  附加导出: " + (o.export_formats.empty() ? std::string("无") : utils::join(o.export_formats, ", ")));

  const Json r = co_await services::run_deep_dive(o);
  // A result without the key counts as a failure. The same defaults let the optional parts below
  // stay silent when their keys are absent.
  if (r.value("success", false)) {
    print(std::string(60, '='), Colour::kGreen);
    print(r.value("report", ""));
    print(std::string(60, '='), Colour::kGreen);
    print("[OK] 学习报告已保存至: " + r.value("saved_path", ""), Colour::kGreen);
    if (r.value("shortage", false))
      print("[WARN] 本次要求 " + std::to_string(r.value("requested_count", 0)) + " 个来源，实际找到 " +
                std::to_string(r.value("found_count", 0)) + " 个。",
            Colour::kYellow);
    if (const Json separate = r.value("separate_paths", Json::array()); !separate.empty())
      print("[OK] 已单独保存 " + std::to_string(separate.size()) + " 个来源文件。", Colour::kGreen);
    if (const Json extra = r.value("extra_paths", Json::object()); !extra.empty()) {
      print("附加导出结果:");
      show_paths(extra);
    }
  } else {
    // Fetched as Json rather than as a string: value() with a string default throws when the key
    // is there but holds null.
    const Json error = r.value("error", Json());
    print("[ERROR] " + (error.is_string() ? error.get<std::string>() : std::string()), Colour::kRed);
  }
  // The answer is dropped; the question only holds the dialogue open until the user has seen the
  // result.
  co_await ask_on_pool("按 Enter 继续...");
}

awaitable<void> deep_research_menu_cli() {
  deep_dive_box("  🔎 深研计划 — 多来源证据链研究", 60);
  if (!model_configured()) co_return;
  services::DeepResearchOptions o;
  o.topic = co_await ask_on_pool("研究主题: ");
  if (o.topic.empty()) {
    print("[ERROR] 主题不能为空", Colour::kRed);
    co_return;
  }
  o.mode = co_await ask_on_pool("资料来源（1.联网搜索 / 2.B站视频，默认1）: ") == "2" ? "bilibili" : "search";
  // The range is narrower than for a dive: "5" becomes 12, "100" becomes 40, and a blank answer
  // 24.
  o.source_count = clamped_count(co_await ask_on_pool("来源数量（12-40，默认24）: "), 24, 12, 40);
  o.additional_context = co_await ask_on_pool("研究范围或约束（可选）: ");
  o.custom_prompt = co_await ask_on_pool("自定义研究要求（可选）: ");
  print("[RESEARCH] 正在收集 " + std::to_string(o.source_count) + " 个来源并生成证据链报告...", Colour::kGreen);
  const Json r = co_await services::run_deep_research(o);
  if (r.value("success", false)) {
    print("[OK] 深研报告: " + r.value("saved_path", ""), Colour::kGreen);
    print("[OK] 来源清单: " + r.value("research_manifest_path", ""), Colour::kGreen);
    show_paths(r.value("extra_paths", Json::object()));
  } else {
    const Json error = r.value("error", Json());
    // An error that is empty or no string still gets a general message, so the user does not see a
    // bare [ERROR].
    print("[ERROR] " + (error.is_string() && !error.get<std::string>().empty() ? error.get<std::string>()
                                                                              : std::string("深研失败")),
          Colour::kRed);
  }
  co_await ask_on_pool("按 Enter 继续...");
}

void export_deep_dive_menu_cli() {
  std::vector<fs::path> candidates;
  // Holds resolved paths, so a report reached through both folders or through a link is offered
  // once, under the folder searched first.
  std::set<fs::path> seen;
  for (const fs::path& folder : {services::REPORT_EXPORT_DIR(), core::FROZEN_KNOWLEDGE_BASE_DIR() / "深入学习"}) {
    for (auto& path : reports_in(folder)) {
      std::error_code ec;
      if (seen.insert(fs::weakly_canonical(path, ec)).second) candidates.push_back(std::move(path));
    }
  }
  if (candidates.empty()) {
    print("[WARN] 暂无已保存的深入学习 Markdown 文件", Colour::kYellow);
    return;
  }
  print("请选择要再导出的深入学习文件：");
  // The list stops at 30 entries, newest first within each folder, while the choice below is
  // checked against all candidates: with 40 of them, "35" picks the 35th.
  for (std::size_t i = 0; i < candidates.size() && i < 30; ++i)
    print("  " + std::to_string(i + 1) + ". " + candidates[i].filename().string() + "  (" +
          candidates[i].parent_path().string() + ")");
  const std::string answer = ask("编号，或直接输入 md 文件路径: ");
  if (answer.empty()) return;
  fs::path chosen;
  // Numbers start at 1, so "2" picks index 1. Whatever is no number in range, "0" included, is
  // taken as a path.
  if (auto n = deep_dive_number(answer); n && *n >= 1 && static_cast<std::size_t>(*n) <= candidates.size()) {
    chosen = candidates[static_cast<std::size_t>(*n - 1)];
  } else {
    // A path pasted with double quotes around it works as well.
    chosen = std::string(utils::strip(answer, "\""));
  }
  print("选择导出格式（可多选）：");
  show_format_rows();
  const std::vector<std::string> formats = formats_of(ask("请选择，如 12345: "));
  if (formats.empty()) {
    print("[INFO] 未选择格式，已取消", Colour::kCyan);
    return;
  }
  // Starts after the last question on purpose: InputClosed is a std::exception too, and inside the
  // try it would be reported as a failed export instead of reaching the caller.
  try {
    const Json paths = services::export_deep_dive_file(chosen, formats);
    print("[OK] 导出完成:", Colour::kGreen);
    show_paths(paths);
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 导出失败: ") + utils::failure_words(e), Colour::kRed);
  }
}

}  // namespace mirawen::cli
