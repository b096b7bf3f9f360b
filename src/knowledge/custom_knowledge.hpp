#pragma once
// The custom-knowledge category of the knowledge base: entries that users write or collect
// themselves, as notes in the folder "自定义知识" with their rows under the same name in
// knowledge_metadata.json. This module owns the entry ids and note names, the entry list, the note
// layouts and the row changes; the console menu over it lives in src/cli. Also the model calls the
// category's tools share, one with retries that the knowledge-base organiser uses too.
//
// The metadata file holds the index of the whole knowledge base, so it is read and changed only
// through the store kit: a file that exists but does not parse is moved aside and reported, and
// the change that found it writes nothing (MetadataUnreadable).

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::knowledge {

inline constexpr std::string_view kCustomCategory = "自定义知识";

// ---- model calls ------------------------------------------------------------------------------

// call_ai without console messages; an empty `model` means the configured brain model. The reply
// text, empty when the model failed.
awaitable<std::string> _ai_chat(Json messages, std::string model = "", double timeout = 120.0,
                                double temperature = 0.7, int max_tokens = 4096);

// Asks `model` through _ai_chat and returns the reply text (empty when the model call failed). An
// error raised by the call is retried after min(3 × 2^attempt, 10) s, up to `max_retries` times,
// and raised after the last.
awaitable<std::string> _call_ai_with_retry_static(std::string model, Json messages, double request_timeout = 30.0,
                                                  int max_retries = 2);

// ---- ids, names and layouts -------------------------------------------------------------------

// "custom_" and the first 8 hex digits of the MD5 of the title.
std::string custom_entry_id(std::string_view title);
// "combined_" and the first 8 hex digits of the MD5 of the topic.
std::string combined_entry_id(std::string_view topic);
// Whether `bvid` is "BV" and ten ASCII letters or digits (the only form that names a video note).
bool is_video_note_id(std::string_view bvid);
// "[" + id + "] - " + the cleaned title + ".md".
std::string custom_note_name(std::string_view id, std::string_view title);
// The local time as "2025-03-01 14:05:09".
std::string note_time_text();

struct HandwrittenNote {
  std::string title;
  std::string category;
  std::string created;  // year-month-day hour:minute:second, or the stored `added` after an edit
  std::optional<std::string> edited;  // the edit time: the edited layout
  std::string id;
  std::string summary;
  std::string content;
};
std::string render_handwritten_note(const HandwrittenNote& note);
// The text between "## [AI] 摘要" and "## [原文]", trimmed; empty when a marker is missing.
std::string summary_of_handwritten_note(std::string_view note_text);
// The old note with its title line renamed and a "> 最后编辑: " line appended.
std::string retitled_note(std::string_view note_text, std::string_view old_title, std::string_view new_title,
                          std::string_view time_text);

struct ArchivedVideoNote {
  std::string title;
  std::string uploader;
  std::string bvid;
  std::string time;  // year-month-day hour:minute:second
  std::string topic;
  std::string summary;
  std::string description;
  std::string subtitles;  // the whole text; the note keeps its first 2000 characters
};
std::string video_page_url(std::string_view bvid);
std::string render_archived_video_note(const ArchivedVideoNote& note);

struct CombinedNote {
  std::string topic;
  int video_count = 0;
  std::string time;
  std::string id;
  std::string summary;
  std::string blocks;  // the per-video blocks, joined
};
std::string render_combined_note(const CombinedNote& note);
// One per-video block of the combined note ("## [<position>] <title>" ...).
std::string combined_block(int position, std::string_view title, std::string_view uploader, std::string_view link,
                           std::string_view summary);

// ---- the category's files and rows ------------------------------------------------------------

// The metadata file exists but could not be read (a file that did not parse is moved aside by
// then); nothing was changed.
class MetadataUnreadable : public std::runtime_error {
 public:
  explicit MetadataUnreadable(const std::filesystem::path& file);
};

// One entry of the list: numbered from 1 in the order shown.
struct CustomEntry {
  int number = 0;
  std::string title;
  std::string id;
  std::filesystem::path path;
  std::string added;
};

struct CustomSearchHit {
  std::string title;
  std::filesystem::path path;
  std::string text;
};

class CustomKnowledgeStore {
 public:
  // The folder inside the knowledge-base folder fixed at start, and the user-data root's metadata.
  CustomKnowledgeStore();
  CustomKnowledgeStore(std::filesystem::path kb_root, std::filesystem::path metadata_file);

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& metadata_file() const { return doc_->path(); }

  // Makes the folder and adds the category's two members when missing (the file is written only
  // then); returns the metadata. Throws MetadataUnreadable.
  Json init();
  // The rows (newest `added` first) whose note is found: the expected name, else the first file
  // of the folder whose name holds the id. Throws MetadataUnreadable.
  std::vector<CustomEntry> entries();
  // Whether a row of this id exists. Throws MetadataUnreadable.
  bool has_row(const std::string& id);
  // Appends {bvid: id, title, added: now} unless a row of this id exists (then false), or after
  // removing every row of the id when `replace`. A video's row is the user's filing of it: a
  // deletion of the video's note the metadata remembered is forgotten. Throws MetadataUnreadable
  // or on a failed write.
  bool add_row(const std::string& id, const std::string& title, bool replace = false);
  // Sets the title of the rows of this id.
  void retitle_row(const std::string& id, const std::string& title);
  // Removes the rows of this id after the user deleted its note `deleted_note`, remembering the
  // deletion when that was the last note of a video (deletion_of_note).
  void remove_rows(const std::string& id, const std::filesystem::path& deleted_note);
  // The ".md" files directly in the folder whose text holds `query` in any letter case; the title
  // from the "- **标题**: " line, else the file name. Unreadable files are skipped.
  std::vector<CustomSearchHit> search(std::string_view query) const;

 private:
  // Read-change-write of the metadata with the category's members ensured; `change` answers
  // whether it changed anything.
  bool update(const std::function<bool(Json& doc)>& change);

  std::filesystem::path folder_;
  std::shared_ptr<utils::SharedDocument> doc_;
};

}  // namespace mirawen::knowledge
