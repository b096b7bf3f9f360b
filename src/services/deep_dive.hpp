#pragma once
// Deep dives: a topic turned into a study report in one pass. The model proposes keywords, the
// material comes from web search or from site videos and their subtitles, the model writes the
// report, and it is saved under html_exports/deep_dives with a copy in the knowledge base. Deep
// research is a deep dive with many sources, evidence requirements, per-source files, a reading
// page, a slide page and a manifest of its sources.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::services {

// html_exports/deep_dives.
std::filesystem::path REPORT_EXPORT_DIR();

// Reads one answer from the user (the console's keyboard) for the "ask" shortage policy.
using AskUser = std::function<awaitable<std::string>(std::string prompt)>;

struct DeepDiveOptions {
  std::string topic;
  std::string mode = "search";  // "bilibili" gathers site videos, anything else web pages
  int video_count = 10;
  std::string additional_context;
  std::string custom_prompt;
  std::string save_mode = "combined";  // "separate" and "both" also write one file per source
  std::vector<std::string> export_formats;
  std::string shortage_policy = "continue";  // site mode: "continue", "stop" or "ask"
  std::string sort_by = "default";
  AskUser ask;  // the "ask" policy goes on without asking when none is given
};

// Why no deep dive can ask the model (the API key, address or model is not set), for the user;
// empty when all three are set.
std::string missing_model_settings();

// The DeepDiveResult map: success, report, sources, videos_watched, saved_path, extra_paths,
// separate_paths, requested_count, found_count, shortage, error. A model that cannot be reached
// ends the dive at its first call, before any material is gathered.
awaitable<Json> run_deep_dive(DeepDiveOptions options);

struct DeepResearchOptions {
  std::string topic;
  std::string mode = "search";
  int source_count = 24;  // 0 gives 24; clamped to 12..40
  std::string additional_context;
  std::string custom_prompt;
  std::string sort_by = "default";
};

// A deep dive of both save modes with the reading and slide pages; on success the result also
// names `research_manifest_path`.
awaitable<Json> run_deep_research(DeepResearchOptions options);

// The keywords of the model's reply: each non-blank line trimmed and stripped at both ends of
// digits, ".", "、", ")", "-" and blanks; items of one character or less dropped; at most five.
std::vector<std::string> deep_dive_keywords(std::string_view reply);

// Runs of \ / : * ? " < > | become one "_", blanks and dots are trimmed, at most 120 characters;
// "deepdive" when nothing is left.
std::string deep_dive_safe_filename(std::string_view name);

// Writes a saved report again in further formats into `converted` beside the reports: "md" (the
// file itself), "html" (reading page), "ppt" (slide page), "docx" (in Word), "pdf" (in PDF) and
// "mindmap" (in MindMaps); names in any case ("markdown", "slides", "word", "mm" too), blanks
// trimmed, unknown names ignored, none meaning "md". Throws std::runtime_error naming the
// resolved path when it is no file; the writers' failures pass through.
Json export_deep_dive_file(const std::filesystem::path& path, const std::vector<std::string>& formats = {"md"});

}  // namespace mirawen::services
