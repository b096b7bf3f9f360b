#pragma once
// Two summary bodies of a knowledge note besides the single summary request: the chapter-locked
// note of a long subtitle (the model fixes an outline first, then each slice of the subtitle is
// summarised under that outline, one request after another) and the local excerpt note filed when
// the model cannot summarise at all. Plain functions of their inputs; the model is reached only
// through the call the caller hands in.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::brain {

// A chat completion call taking the arguments of _call_ai_with_retry as an object and returning
// the completion; throws when it failed.
using ChapterModelCall = std::function<awaitable<Json>(Json kwargs)>;

// The `chapter_lock` section of `config` as used here; a configuration or section that is not a
// map counts as empty.
struct ChapterLockSettings {
  bool enabled = true;
  double min_duration_minutes = 15;
  long long max_chapters = 12;  // as configured (0 or empty: 12); the outline prompt names it
  std::string strategy = "ai_split";

  static ChapterLockSettings from(const Json& config);
  // The slice count: max_chapters clamped to 1..20.
  std::size_t slice_limit() const;
};

// The stripped subtitle's length in minutes: characters / 420, at least 1; 0 for an empty text.
double estimated_minutes(std::string_view subtitle);

bool should_use_chapter_lock(std::string_view subtitle, const Json& config);

// The stripped subtitle cut into consecutive pieces of max(1800, ceil(length / limit)) characters,
// each stripped, empty ones dropped, at most `limit` kept.
std::vector<std::string> chapter_slices(std::string_view subtitle, std::size_t limit);

struct ChapterNoteRequest {
  ChapterModelCall call;
  std::string model;
  std::string system_prompt;
  std::string title;
  std::string up_name;
  std::string video_url;
  std::string subtitle_text;
  std::string video_desc;
  const Json* config = nullptr;  // null: the defaults; must outlive the call
};

// The chapter-locked note, or "" for an empty subtitle. A failed request ends the note with its
// error (nothing is caught here).
awaitable<std::string> generate_chapter_locked_note(ChapterNoteRequest request);

// The local excerpt note of the raw subtitle (never a model's output), or "" for an empty one.
std::string build_local_subtitle_note(std::string_view subtitle_text, std::string_view video_desc = "",
                                      std::size_t excerpt_chars = 1800);

}  // namespace mirawen::brain
