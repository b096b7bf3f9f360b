#pragma once
// The learning agent: a model that plans its own study with function tools (site and web search,
// subtitles, knowledge-base notes) and ends a task by saving a deep-dive report or a quiz. Work
// happens in sessions of type "deep_dive" or "quiz" that keep their whole conversation in
// Data/learning_sessions/<id>.json, so each call of run_learning_agent is one turn that goes on
// where the last one stopped. Used by the console fronts and the panel's worker threads.

#include "services/_services_ai.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::services {

// Data/learning_sessions.
std::filesystem::path SESSION_DIR();

extern const std::string_view SYSTEM_PROMPT_DEEP_DIVE;
extern const std::string_view SYSTEM_PROMPT_QUIZ;
// The function tools offered to each session type.
const Json& TOOLS_DEEP_DIVE();
const Json& TOOLS_QUIZ();

// One entry of list_sessions.
struct SessionSummary {
  std::string session_id;
  std::string session_type;
  std::string topic;  // first 60 characters
  std::size_t msg_count = 0;
  std::string updated_at;
};

class LearningAgentSession {
 public:
  // An empty id draws a fresh one (12 lower-case hexadecimal characters of a random UUID).
  explicit LearningAgentSession(std::string session_id = "", std::string session_type = "deep_dive");
  ~LearningAgentSession();
  LearningAgentSession(const LearningAgentSession& other);
  LearningAgentSession& operator=(const LearningAgentSession& other);
  LearningAgentSession(LearningAgentSession&&) noexcept;
  LearningAgentSession& operator=(LearningAgentSession&&) noexcept;

  std::string session_id;
  std::string session_type;  // anything but "deep_dive" behaves as a quiz session
  std::string topic;
  std::string created_at;  // local ISO time with microseconds
  std::string updated_at;

  Json& messages() { return *messages_; }  // chat-completions messages, tool traffic included
  const Json& messages() const { return *messages_; }
  Json& metadata() { return *metadata_; }  // material gathered by the tools
  const Json& metadata() const { return *metadata_; }
  Json& results() { return *results_; }  // finalize results, in order
  const Json& results() const { return *results_; }

  // The file's map, members in file order.
  Json to_dict() const;
  // Missing members take their defaults; a missing or empty id gets a fresh one. Throws
  // std::invalid_argument for anything but an object.
  static LearningAgentSession from_dict(const Json& data);

  // Stamps updated_at and replaces the session file atomically.
  void save();
  // The session of that id, or nullopt when there is no such file or the id does not name a file
  // directly in the sessions folder. A file that does not decode throws.
  static std::optional<LearningAgentSession> load(std::string_view session_id);
  // Every readable session file, newest modification first; with a type, only sessions of it.
  static std::vector<SessionSummary> list_sessions(std::string_view session_type = "");

 private:
  std::unique_ptr<Json> messages_, metadata_, results_;
};

// Whether `session_id` names a file directly in the sessions folder: not empty, no separator,
// not "." or "..". load and the console's delete take only such ids.
bool is_session_id(std::string_view session_id);

// One turn: the user's text goes in, the model may call tools for up to `max_tool_rounds` rounds,
// and its closing text comes back (with the saved file named when a finalize tool ran). The
// session must outlive the call.
awaitable<std::string> run_learning_agent(LearningAgentSession& session, std::string user_input = "",
                                          int max_tool_rounds = 8, bool verbose = true);

// The session's tool handler, serving all seven tools whatever the session type; `on_finalize`
// receives each finalize result.
ToolHandler _make_tool_handler(LearningAgentSession& session, std::function<void(const Json&)> on_finalize = {});

// ---- the tools ------------------------------------------------------------------------------

// The site's video search: SiteVideoHit maps ({bvid, title, author, play, duration,
// description}); an empty list for a site code other than 0; one {"error": message} entry for any
// failure.
awaitable<Json> _search_bilibili_agent(std::string query, int count = 8, std::string sort_by = "default");
// The shared web search's hits ({title, snippet, url}); the result page below only when it fails.
awaitable<Json> _web_search_agent(std::string query, int count = 5);
// One result page of the first web search engine, read directly ("b_algo" blocks); empty on any
// failure. Its address is the engine's entry in the web-search host table.
awaitable<Json> _web_search_result_page(std::string query, int count);
// {bvid, content, length, status "ok" or "no_subtitles"}, the subtitle text uncut.
awaitable<Json> _get_video_content_agent(std::string bvid);
// {name, rel_path, size_kb} of every note, sorted by rel_path.
Json _list_kb_files_agent();
// {filename, content, length} of a knowledge file, or {"error": "文件不存在: <name>"}; never reads
// outside the knowledge-base folder (paths are resolved, links followed).
Json _read_kb_file_agent(const std::string& filename, std::size_t max_chars = 15000);
// Save the report or quiz, record the result in the session and save it.
Json _save_deep_dive_result(LearningAgentSession& session, const std::string& topic, const std::string& report);
Json _save_quiz_result(LearningAgentSession& session, const std::string& source_title, const std::string& quiz_content,
                       int question_count = 0, const std::string& difficulty = "medium");

// Runs of \ / : * ? " < > | become one "_", blanks and dots are trimmed at both ends, at most 120
// characters; "output" when nothing is left.
std::string _safe_filename(std::string_view name);

}  // namespace mirawen::services
