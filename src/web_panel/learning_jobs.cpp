/*
 * Resolves which learning tools a job calls and turns loosely typed request data into usable
 * values. Two globals hold the replacement table and its mutex; reading and replacing both take
 * that lock, and a reader leaves with its own copy, so a later swap does not reach a job already
 * holding one. The other functions keep no state between calls beyond compiled patterns. They
 * accept missing or odd input and answer with a default or an empty result.
 */
#include "web_panel/learning_jobs.hpp"

#include "utils/regex.hpp"
#include "utils/text.hpp"
#include "web_panel/panel_impl.hpp"

#include <algorithm>
#include <mutex>

namespace mirawen::web_panel {
namespace {

std::mutex tools_mutex;
std::optional<LearningTools> test_tools;

LearningTools real_tools() {
  return {
      .analyse = [](std::string input, std::string force_mode, std::string intent) {
        return brain::analyze_bilibili_video_input(std::move(input), std::move(force_mode), std::move(intent),
                                                   knowledge::Filing::kForUser);
      },
      .slide_deck = [](services::SlideDeckOptions o) { return services::generate_ppt_from_bvid(std::move(o)); },
      .quiz = [](services::QuizRequest q) { return services::generate_quiz(std::move(q)); },
      .deep_dive = [](services::DeepDiveOptions o) { return services::run_deep_dive(std::move(o)); },
      .deep_research = [](services::DeepResearchOptions o) { return services::run_deep_research(std::move(o)); },
      .multi_dive = [](std::vector<std::string> topics, services::MultiDiveOptions o) {
        return services::run_multi_agent_deep_dive(std::move(topics), std::move(o));
      },
      .agent_turn = [](services::LearningAgentSession& session, std::string input) {
        return services::run_learning_agent(session, std::move(input), 8, false);
      },
  };
}

}  // namespace

LearningTools learning_tools() {
  std::lock_guard lock(tools_mutex);
  return test_tools ? *test_tools : real_tools();
}

namespace detail {
void set_learning_tools_for_tests(std::optional<LearningTools> tools) {
  std::lock_guard lock(tools_mutex);
  test_tools = std::move(tools);
}
}  // namespace detail

std::string batch_force_mode(std::string_view mode) {
  static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
      {"1", "subtitle_only"},   {"2", "asr_only"},   {"3", "vision_only"}, {"4", "subtitle+asr"},
      {"5", "subtitle+vision"}, {"6", "asr+vision"}, {"7", "all"}};
  for (const auto& [key, name] : kModes) {
    // The mode is trimmed before comparing, so " 4 " gives "subtitle+asr" while "8" falls through
    // to the empty result.
    if (key == utils::strip(mode)) return std::string(name);
  }
  return "";
}

int batch_timeout_seconds(const Json& body, const Json& config) {
  Json value = body.value("timeout_seconds", Json());
  // Null, an empty string and 0 all count as not given, so a form field left blank falls through
  // to the configured value.
  if (value.is_null() || value == Json("") || value == Json(0)) {
    const Json section = config.is_object() ? config.value("up_learning", Json::object()) : Json::object();
    value = section.is_object() ? section.value("per_video_timeout_seconds", Json(600)) : Json(600);
  }
  const std::optional<long long> seconds = as_integer(value);
  if (!seconds) return 600;
  // Clamping happens in long long before the narrowing cast, so a huge number becomes 3600 rather
  // than wrapping; 30 becomes 120.
  return static_cast<int>(std::clamp<long long>(*seconds, 120, 3600));
}

std::string _html_to_plain_text(std::string_view html) {
  static const utils::Regex scripts(R"(<(script|style)\b[^>]*>.*?</\1\s*>)", utils::Regex::kIgnoreCase | utils::Regex::kDotAll);
  static const utils::Regex tags(R"(<[^>]+>)");
  static const utils::Regex blanks(R"([ \t]+)");
  static const utils::Regex blank_lines(R"(\n\s*\n+)");
  // Scripts and styles must go first: once the tags are gone, nothing marks where their content
  // begins and ends, and it would stay in the text. Entities are decoded after tag removal, so an
  // escaped "&lt;b&gt;" survives as visible "<b>".
  std::string text = tags.replace(scripts.replace(html, ""), " ");
  for (const auto& [entity, plain] : {std::pair{"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}}) {
    text = utils::replace_all(text, entity, plain);
  }
  text = blank_lines.replace(blanks.replace(text, " "), "\n\n");
  return std::string(utils::strip(text));
}

std::vector<std::string> requested_topics(const Json& topics) {
  std::vector<std::string> raw;
  if (topics.is_array()) {
    // Elements that are not strings are kept as their JSON text, so 42 becomes "42"; null becomes
    // empty and is dropped below.
    for (const Json& t : topics) raw.push_back(t.is_string() ? t.get<std::string>() : t.is_null() ? "" : t.dump());
  } else if (topics.is_string()) {
    raw = utils::split(topics.get<std::string>(), ",");
  }
  std::vector<std::string> out;
  for (const std::string& t : raw) {
    std::string_view s = utils::strip(t);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

}  // namespace mirawen::web_panel
