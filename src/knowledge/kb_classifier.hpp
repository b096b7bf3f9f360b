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

// ---- notes the user deleted
//
// When the user deletes the last note of a video, the metadata remembers it in the member
// "deleted_notes" ({"<BV id>": {"path": <the note below the knowledge base>, "deleted": <local ISO
// time>}}), so that the filings of every process see it: the agent's own filings never write that
// video's note again, and a filing the user asked for by naming the video forgets the deletion.

inline constexpr std::string_view kDeletedNotes = "deleted_notes";

// Who asks for a filing: the agent on its own (the video stage, reviews, deep learning, dives,
// batches, revisits, fact-checks), or the user, who named this very video.
enum class Filing { kByAgent, kForUser };

// A deletion the metadata remembers: the video, and the deleted note's path below the knowledge
// base.
struct NoteDeletion {
  std::string bvid;
  std::string path;
};
// What deleting `note` means to the metadata: a NoteDeletion when it is the last note of its video
// ("[<BV id>]...md", or "[待审查] [<BV id>]...md" as the review sets it apart) below `kb_root`,
// dot folders skipped; nothing otherwise (a copy deleted beside another is a tidy-up). Walks the
// knowledge base, so it is asked before the metadata's lock is taken; the note may be gone by then.
std::optional<NoteDeletion> deletion_of_note(const std::filesystem::path& kb_root, const std::filesystem::path& note);
// Remembers `deletion` in the metadata document `doc`; returns what was remembered of its video
// before (null for nothing), which put_deletion_back restores.
Json remember_deleted_note(Json& doc, const NoteDeletion& deletion);
void put_deletion_back(Json& doc, const std::string& bvid, const Json& before);
// Forgets the deletion of `bvid`'s note; returns what was remembered (null for nothing).
Json forget_deleted_note(Json& doc, const std::string& bvid);
bool note_deleted_by_user(const Json& doc, const std::string& bvid);

// What file_note did. kDeletedByUser: an agent's filing refused, nothing written. kUnrecorded: the
// note was written but its rows could not be, so the caller takes the note back.
struct FiledNote {
  enum class State { kFiled, kDeletedByUser, kUnrecorded };
  State state = State::kUnrecorded;
  std::shared_ptr<const Json> undo;  // what unfile_note puts back
};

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
  // The filing of the note of `bvid` in the category `path`, under the metadata's lock, so that a
  // deletion in any process comes wholly before or after it: `write` puts the note file in place,
  // then the entries of `bvid` under `path` give way to one {bvid, title, added now}. A filing by
  // the agent is refused when the user deleted the video's note (`write` does not run); one for
  // the user forgets that deletion. An exception of `write` passes through, nothing recorded.
  [[nodiscard]] FiledNote file_note(const std::string& path, const std::string& bvid, const std::string& title,
                                    Filing by, const std::function<void()>& write);
  // Takes back a filing whose later step failed. `put_back` runs once, under the metadata's lock
  // when it can be taken, and is told whether the user deleted the video's note since: then the
  // note the filing replaced must not come back, and the rows stay as the deletion left them;
  // otherwise `put_back` restores that note and the rows (and a deletion the filing forgot) are
  // as before. False when the rows could not be written back.
  [[nodiscard]] bool unfile_note(const std::string& path, const std::string& bvid, const FiledNote& filed,
                                 const std::function<void(bool deleted_since)>& put_back);
  // Whether the metadata remembers that the user deleted the note of `bvid`.
  bool deleted_by_user(const std::string& bvid) const;
  // Runs `change` (a rewrite of the note of `bvid`) under the metadata's lock unless the user
  // deleted that note; false when it did not run.
  bool unless_deleted_by_user(const std::string& bvid, const std::function<void()>& change);
  // Deletes a note of the knowledge base with its entries and its vector-index entry, all or none:
  // the entries of its id (its video's, set apart or not) under its folder's key (unless another
  // note of that id stays in the folder), for the last note of its video the record of the
  // deletion, and the file set aside, all under the metadata's lock; then the index entry. A step
  // that fails puts back what the earlier ones took; a note that another process took away
  // meanwhile counts as deleted. Refuses a path outside the knowledge base.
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

namespace detail {
// Test seam: runs inside delete_note between its locked step (rows taken, note set aside) and its
// index step; an empty function removes it.
void set_between_delete_steps_for_tests(std::function<void()> hook);
}  // namespace detail

}  // namespace mirawen::knowledge
