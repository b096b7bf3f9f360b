/*
 * Runs a deep dive for each topic, side by side or one after another, and builds one report from
 * the outcomes. results[i] belongs to topics[i] from start to end, while sections gathers just the
 * successful reports, so its size is both the success count and the test for asking the model to
 * compare. one_dive turns exceptions into result maps, so a failing topic is carried along as data
 * into the returned map.
 */
#include "services/multi_dive.hpp"

#include "services/_services_ai.hpp"
#include "services/deep_dive.hpp"
#include "services/learning_agent.hpp"
#include "services/quiz_generator.hpp"
#include "utils/async.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>

namespace fs = std::filesystem;

namespace mirawen::services {
namespace {

constexpr std::size_t kSectionChars = 2000;
// Caps the joined sections, not each one: four full reports of 2000 characters plus their headings
// already pass 8000, so the end of the fourth is cut.
constexpr std::size_t kComparisonInputChars = 8000;
constexpr std::size_t kDetailedSections = 3;

void say_in_colour(bool verbose, const std::string& line, const char* colour) {
  if (!verbose) return;
  // Escape codes go out just to a terminal; redirected output stays plain text.
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  const std::string out = terminal ? std::string(colour) + line + "\033[0m\n" : line + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

// One topic's dive; a dive that raises becomes {success false, error}, so no sibling is cancelled.
awaitable<Json> one_dive(std::string topic, std::string progress, const MultiDiveOptions& o) {
  say_in_colour(o.verbose, "[MULTI-AGENT] " + progress + " 开始探索: " + topic, "\033[96m");
  std::string error;
  try {
    DeepDiveOptions dive;
    dive.topic = topic;
    dive.mode = o.mode;
    dive.video_count = o.video_count;
    dive.additional_context = o.additional_context;
    dive.sort_by = o.sort_by;
    Json result = co_await run_deep_dive(std::move(dive));
    // value throws when result is not a map or success is not a boolean; the handler below turns
    // that into a failed topic too.
    const bool ok = result.value("success", false);
    say_in_colour(o.verbose, "[MULTI-AGENT] " + progress + " " + (ok ? "✅" : "❌") + " " + topic, ok ? "\033[92m" : "\033[91m");
    co_return result;
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  say_in_colour(o.verbose, "[MULTI-AGENT] " + progress + " ❌ " + topic + ": " + error, "\033[91m");
  co_return Json{{"success", false}, {"error", error}};
}

}  // namespace

awaitable<Json> run_multi_agent_deep_dive(std::vector<std::string> topics, MultiDiveOptions o) {
  const std::size_t n = topics.size();
  auto progress = [n](std::size_t i) { return "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "]"; };
  std::vector<Json> results;
  if (o.parallel && n > 1) {
    std::vector<awaitable<Json>> dives;
    // Each coroutine owns its topic and progress text but refers to o, which stays alive as this
    // coroutine's own parameter while the dives are awaited.
    for (std::size_t i = 0; i < n; ++i) dives.push_back(one_dive(topics[i], progress(i), o));
    results = co_await utils::gather(std::move(dives), Json{{"success", false}, {"error", "未知错误"}});
  } else {
    for (std::size_t i = 0; i < n; ++i) results.push_back(co_await one_dive(topics[i], progress(i), o));
  }

  Json entries = Json::array();
  std::vector<std::string> sections;
  for (std::size_t i = 0; i < n; ++i) {
    if (results[i].value("success", false))
      sections.push_back("## " + topics[i] + "\n\n" + utils::cp_cut(results[i].value("report", ""), kSectionChars) + "\n");
    entries.push_back({{"topic", topics[i]}, {"result", results[i]}});
  }

  std::string comparison;
  // With fewer than two successes there is nothing to compare, and the combined report stays
  // empty.
  if (sections.size() >= 2) {
    say_in_colour(o.verbose, "[MULTI-AGENT] 正在生成综合对比报告...", "\033[96m");
    const std::string joined = utils::join(sections, "\n");
    AiCallOptions options;
    options.temperature = 0.7;
    options.max_tokens = 3000;
    options.timeout = 120;
    const std::string prompt = "以下是对 " + std::to_string(n) + " 个主题的学习报告摘要：\n\n" +
                               utils::cp_cut(joined, kComparisonInputChars) +
                               "\n\n请生成一份综合对比总结：\n1. 各主题的核心要点\n2. 主题之间的关联和交叉点\n"
                               "3. 整体的知识图谱概览\n请用 Markdown 格式输出。";
    comparison = co_await call_ai(Json::array({{{"role", "user"}, {"content", prompt}}}), options);
    // A blank reply falls back to the sections themselves, without the 8000 character cut.
    if (utils::strip(comparison).empty()) comparison = joined;
  }

  std::vector<std::string> name_parts, topic_lines;
  for (std::size_t i = 0; i < n && i < 3; ++i) name_parts.push_back(utils::cp_cut(_safe_filename(topics[i]), 15));
  for (const auto& t : topics) topic_lines.push_back("- " + t);
  // The file spells out at most the first three successful topics; min keeps the end iterator
  // inside sections when there are fewer.
  const std::vector<std::string> details(sections.begin(), sections.begin() + std::min(sections.size(), kDetailedSections));
  const std::size_t succeeded = sections.size();
  const std::string text = "# 📚 多主题综合学习报告\n\n**生成时间**: " + local_time_text("%Y-%m-%d %H:%M:%S") +
                           "\n**主题数量**: " + std::to_string(n) + "\n**成功数**: " + std::to_string(succeeded) +
                           "\n**模式**: " + (o.mode == "bilibili" ? "B站视频" : "联网搜索") + "\n\n## 主题列表\n" +
                           utils::join(topic_lines, "\n") + "\n\n---\n\n" + comparison + "\n\n---\n\n## 各主题详细报告\n" +
                           utils::join(details, "\n") + "\n\n---\n*本报告由多Agent协调生成，仅供参考学习*\n";
  fs::create_directories(REPORT_EXPORT_DIR());
  const fs::path path = write_unused_markdown(
      REPORT_EXPORT_DIR(), "deepdive_multi_" + utils::join(name_parts, "_") + "_" + local_time_text("%Y%m%d_%H%M%S"), text);

  // One success is enough for success true: three topics with one failure give total 3,
  // success_count 2 and three results.
  co_return Json{{"success", succeeded > 0},  {"total", n},
                 {"success_count", succeeded}, {"results", entries},
                 {"combined_report", comparison}, {"saved_path", path.string()}};
}

}  // namespace mirawen::services
