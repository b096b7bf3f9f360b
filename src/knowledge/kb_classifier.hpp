#pragma once
// Files knowledge notes into category folders at most three levels deep and keeps the index of
// filed notes in knowledge_metadata.json (user-data root). Every change is a read-change-write of
// the shared document (utils::SharedDocument), so the agent's classifier, the console's tools and
// the custom knowledge in other processes never overwrite each other's entries. A category path
// from the model or from the index reaches the disk only cleaned level by level and checked to
// lie inside the knowledge-base folder.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/outcome.hpp"
#include "utils/store_kit.hpp"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::knowledge {

inline constexpr std::string_view kUncategorised = "未分类";
inline constexpr double kMinConfidence = 0.3;

// The levels of a category path: split at "/", trimmed, empty levels dropped, the first three
// kept, each cleaned with the folder-name rule; a level that cleans to nothing becomes
// "分类_<n>" (n from 1).
std::vector<std::string> clean_category_levels(std::string_view path);
// The cleaned levels joined by "/"; "未分类" when no level is left.
std::string clean_category_path(std::string_view path);
// Whether `name` keeps no character once the folder-name rule removed what it removes.
bool cleans_to_nothing(std::string_view name);

// Drops from `file_index` every entry whose note is not in the folder of its key (a file named
// "[<bvid>]...md"), and every key left without entries. Returns (entries dropped, keys dropped).
std::pair<int, int> prune_file_index(Json& file_index, const std::filesystem::path& kb_root);

// The confidence of a model answer: a number, or a numeric text; 0 when absent. Throws
// std::invalid_argument for anything else.
double confidence_of(const Json& answer);

class KnowledgeBaseClassifier {
 public:
  // The knowledge-base folder fixed at start and the metadata file of the user-data root.
  KnowledgeBaseClassifier();
  KnowledgeBaseClassifier(std::filesystem::path kb_root, std::filesystem::path metadata_file);
  ~KnowledgeBaseClassifier();

  const std::filesystem::path& kb_root() const { return kb_root_; }
  // The document as last read or written by this instance.
  const Json& metadata() const { return *metadata_; }
  static constexpr int max_depth = 3;

  // Chooses the category path of a new note: the first existing path that holds the topic hint,
  // else the model's choice. Records nothing: the note's row follows its file (record_note).
  // Throws when the model's confidence is no number.
  awaitable<std::string> classify_content(std::string content_title, std::string subtitle_text, std::string bvid,
                                          std::optional<std::string> topic_suggestion = std::nullopt);
  // Makes the folders of the cleaned path and returns the deepest. Throws when it would lie
  // outside the knowledge-base folder or cannot be made.
  std::filesystem::path get_or_create_folder(const std::string& category_path);
  void show_category_structure(std::ostream& out);
  void show_category_structure();
  // Re-files up to `max_per_run` notes listed under "未分类"; (successes, failures).
  awaitable<std::pair<int, int>> reclassify_uncategorized(int max_per_run = 5);
  int cleanup_empty_folders();
  // Replans every indexed note into three levels in one model call; (moved, considered).
  awaitable<std::pair<int, int>> reclassify_all_three_levels(std::ostream& out);
  awaitable<std::pair<int, int>> reclassify_all_three_levels();

  std::vector<std::string> _get_all_categories() const;
  // The model's choice as a map; the failure value on any failure.
  awaitable<Json> _find_best_category(std::string content_title, std::string subtitle_text,
                                      std::vector<std::string> existing_categories);
  // The cleaned path, logging each level that is new in `categories`.
  std::string _create_category_structure(const std::string& category_path);
  void _sync_categories_from_file_index();
  // Rebuilds `categories` and writes (merged with the file as it is now). False when the write failed.
  [[nodiscard]] bool _save_metadata();
  // Drops stale entries (saving when any was dropped); the number of entries dropped.
  int _prune_stale_file_index();

  // Records {bvid, title, added now} under `path`, in place of any entry of `bvid` there, and,
  // when given, removes the entries of `bvid` from `old_path`'s list (the organiser's and
  // re-filing's move). False when the write failed.
  [[nodiscard]] bool record_entry(const std::string& path, const std::string& bvid, const std::string& title,
                                  const std::optional<std::string>& old_path = std::nullopt);

  // ---- one note, one set of rows

  // The first note of `bvid` in the knowledge base ("[<bvid>]...md", dot folders skipped, in walk
  // order); nothing when there is none.
  std::optional<std::filesystem::path> find_note(const std::string& bvid) const;
  // The key of `file_index` that a note in `note`'s folder belongs under: the folder's path below
  // the knowledge-base folder, "未分类" for the base itself.
  std::string note_category_path(const std::filesystem::path& note) const;
  // The filing of a note whose file is written: the entries of `bvid` under `path` give way to
  // one {bvid, title, added now}. Returns what gave way, for restore_note_rows; nothing when the
  // write failed.
  [[nodiscard]] std::optional<Json> record_note(const std::string& path, const std::string& bvid,
                                                const std::string& title);
  // Puts the entries of `bvid` under `path` back as record_note or delete_note found them.
  [[nodiscard]] bool restore_note_rows(const std::string& path, const std::string& bvid, const Json& previous);
  // Deletes a note of the knowledge base with its entries and its vector-index entry, all or none:
  // the entries of its id under its folder's key (unless another note of that id stays in the
  // folder), then the file, then the index entry; a step that fails puts back what the earlier
  // ones took. Refuses a path outside the knowledge base.
  [[nodiscard]] utils::Outcome delete_note(const std::filesystem::path& note);

 private:
  // Applies `change` to the document as it is on disk now, rebuilds `categories`, stamps
  // `last_updated` and writes; then takes the result as this instance's copy. False when the
  // write failed.
  [[nodiscard]] bool commit(const std::function<bool(Json& doc)>& change);
  void reload();

  std::filesystem::path kb_root_;
  std::shared_ptr<utils::SharedDocument> doc_;
  std::unique_ptr<Json> metadata_;
};

}  // namespace mirawen::knowledge
