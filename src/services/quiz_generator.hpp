#pragma once
// The quiz generator: exam questions with reference answers made in one model request from a
// video's subtitles or a knowledge-base note, saved as Markdown under html_exports/quizzes. The
// console dialogue lives in cli/quiz_menu; the panel calls generate_quiz from its worker threads.

#include "utils/awaitable.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::services {

// A key with the text shown or sent for it.
struct QuizOption {
  std::string_view key;
  std::string_view text;
};

// The preset system prompts by key, with the name the console shows.
struct QuizPreset {
  std::string_view key;
  std::string_view name;
  std::string_view prompt;
};
extern const std::array<QuizPreset, 4> QUIZ_SYSTEM_PROMPTS;

inline constexpr std::array<int, 5> DEFAULT_QUESTION_OPTIONS = {3, 5, 10, 15, 20};
extern const std::array<QuizOption, 3> DIFFICULTY_OPTIONS;
extern const std::array<QuizOption, 5> QUESTION_TYPES;
extern const std::array<QuizOption, 5> QUIZ_STYLES;

// One Markdown file of the knowledge base.
struct KbFileEntry {
  std::string name;           // file name
  std::string rel_path;       // relative to the knowledge-base folder
  std::string category_path;  // folder part of rel_path with "/" separators; "未分类" at the top
  std::string file_path;      // full path
  double size_kb = 0;         // KiB, one decimal
};

struct QuizResult {
  bool success = false;
  std::string quiz_content;
  std::string source_title;
  std::string saved_path;
  std::optional<std::string> error;
};

struct QuizRequest {
  std::string source_type = "video";  // "knowledge", anything else a video
  std::string bvid;
  std::string kb_file_path;
  std::string kb_file_content;
  int question_count = 5;
  std::string difficulty = "medium";
  std::string question_type = "mixed";
  std::string style = "standard";
  std::string custom_prompt;
};

// The quizzes folder (html_exports/quizzes).
std::filesystem::path QUIZ_EXPORT_DIR();

// Makes and saves one quiz; every failure is a result with `error` and no file written.
awaitable<QuizResult> generate_quiz(QuizRequest request);

// The video's subtitle text: the agent's subtitle fetch with the cookie file, else the first
// track of the plain player endpoint asked without cookies. Nullopt when neither gives text.
awaitable<std::optional<std::string>> fetch_video_subtitles(std::string bvid);

// Every ".md" file below the knowledge-base folder (folders beginning with "." skipped), sorted
// by category path, then name. File-system failures during the walk pass to the caller.
std::vector<KbFileEntry> scan_kb_files();

// The text of a knowledge file (a relative path is taken against the knowledge-base folder),
// cut to `max_chars` characters plus a marker; empty when it lies outside the folder after
// resolution or is no file.
std::string read_kb_file_content(const std::filesystem::path& path, std::size_t max_chars = 12000);

// Saves `content` as a new file `stem` + ".md" in `folder`, or, when that name is taken (two saves
// in one second), as `stem` + "_2.md", "_3.md", ...; returns its path. Each name is taken by
// creating the file exclusively, so saves at the same time never pick the same one.
std::filesystem::path write_unused_markdown(const std::filesystem::path& folder, const std::string& stem,
                                            std::string_view content);

// The local time as text in a strftime form ("%Y%m%d_%H%M%S" for file names).
std::string local_time_text(const char* format);

}  // namespace mirawen::services
