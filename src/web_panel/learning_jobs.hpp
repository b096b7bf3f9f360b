#pragma once
// The learning tools that the panel's task jobs run (batch analysis of videos, slide pages,
// quizzes, deep dives and research, learning-agent turns), reached through one table so that
// tests can put stand-ins in place of the slow tools. Also the pure steps of the job routes.

#include "brain/video_analysis.hpp"
#include "services/deep_dive.hpp"
#include "services/learning_agent.hpp"
#include "services/multi_dive.hpp"
#include "services/quiz_generator.hpp"
#include "services/video_to_ppt.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::web_panel {

struct LearningTools {
  std::function<awaitable<brain::AnalysisOutcome>(std::string input, std::string force_mode, std::string intent)> analyse;
  std::function<awaitable<services::SlideDeckResult>(services::SlideDeckOptions)> slide_deck;
  std::function<awaitable<services::QuizResult>(services::QuizRequest)> quiz;
  std::function<awaitable<Json>(services::DeepDiveOptions)> deep_dive;
  std::function<awaitable<Json>(services::DeepResearchOptions)> deep_research;
  std::function<awaitable<Json>(std::vector<std::string>, services::MultiDiveOptions)> multi_dive;
  std::function<awaitable<std::string>(services::LearningAgentSession&, std::string input)> agent_turn;
};

// The table in force: the real tools unless a test replaced it.
LearningTools learning_tools();

namespace detail {
// Test seam: replaces the tools for the whole process; nullopt restores the real ones.
void set_learning_tools_for_tests(std::optional<LearningTools> tools);
}  // namespace detail

// The forced understanding mode of a batch-learning `mode` ("1".."7"); "" (no forced mode) for
// any other value.
std::string batch_force_mode(std::string_view mode);

// The per-video time-out of batch learning: the request's value, else the configured one, else 600;
// clamped to 120..3600; an unreadable value gives 600.
int batch_timeout_seconds(const Json& body, const Json& config);

// A generated page reduced to plain text: script and style elements dropped with their content,
// every other tag a blank, five entities decoded, blank runs folded and blank lines merged.
std::string _html_to_plain_text(std::string_view html);

// The topics of a multi-topic dive: a list, or a text split at commas; trimmed, empty ones dropped.
std::vector<std::string> requested_topics(const Json& topics);

}  // namespace mirawen::web_panel
