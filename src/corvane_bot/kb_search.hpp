#pragma once
// Semantic search over the knowledge-base notes: one embedding vector per Markdown note, kept in
// an SQLite database in the Data folder (WAL mode, one row per note with its vector as float32,
// the embedding model and the dimension, plus the cleaned note texts). Every change is one short
// transaction, so engines in several processes share the index without overwriting each other,
// and a writer killed half-way leaves the last committed index. A search scans one contiguous
// float matrix with stored norms, reloaded only when some process has committed a change since.
// An index file of the earlier JSON form (kb_vector_index.json) is imported once and moved aside.
// A database file that turns out damaged is set aside ("<name>.corrupt-<time>") and the index is
// rebuilt from the notes by the next operation that may wait for it.
//
// Each process shares one engine (shared_kb_search), so the matrix is read once per process; the
// knowledge base's own note operations keep its entries in step (index_note and its siblings).

#include "corvane_bot/llm.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/outcome.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::corvane_bot {

inline constexpr int VECTOR_INDEX_VERSION = 2;
// Vectors shorter than this are never compared.
inline constexpr std::size_t MIN_VECTOR_DIMENSION = 100;

// Data/kb_vector_index.db. The earlier JSON index beside it (kb_vector_index.json) is imported.
std::filesystem::path vector_index_file();
// Data/kb_vector_index.restored: an index in its JSON form that a restore put beside the database
// as one file of its whole-or-nothing replacement. Every engine takes it in before anything reads
// the index, and removes it then.
std::filesystem::path restored_index_file();

struct VectorSearchHit {
  double score = 0.0;  // cosine similarity rounded to 4 decimals
  std::string bvid;
  std::string title;
  std::string path;
  std::string snippet;  // the first 200 characters of the note's indexed text
};

// The text of a note as it is embedded: front matter, images and link targets, heading marks and
// emphasis asterisks removed, trimmed, at most 6000 characters. A file that cannot be read gives
// the empty text.
std::string clean_note_text(std::string_view raw);
std::string read_clean_note(const std::filesystem::path& file);
// (bvid, title) from a note's file name: the content of its first square brackets, and the name
// without extension after the first "]" with blanks and hyphens trimmed (the whole name without
// brackets).
std::pair<std::string, std::string> note_bvid_and_title(const std::filesystem::path& file);

// The embedding call of the engine; by default the model client's.
using EmbedFunction = std::function<awaitable<std::vector<double>>(std::string text)>;
// Called after each note of a rebuild: notes done and notes in all.
using BuildProgress = std::function<void(std::size_t done, std::size_t total)>;
// Where the engine tells what the user should know of the index (a damaged file set aside, the
// progress of the rebuild that follows, a missing embedding model): a message and a log level.
using IndexReporter = std::function<void(const std::string& message, const std::string& level)>;

struct KBSearchOptions {
  std::filesystem::path index_file;  // empty: vector_index_file()
  EmbedFunction embed;               // empty: the client's embedding
  IndexReporter report;              // empty: the log
};

// Vectors are recorded with the client's embedding model; a search compares the query only with
// vectors of that model.
class KBSearchEngine {
 public:
  // Touches no file: the index is opened on first use.
  explicit KBSearchEngine(ModelClient client, KBSearchOptions options = {});
  ~KBSearchEngine();
  KBSearchEngine(const KBSearchEngine&) = delete;
  KBSearchEngine& operator=(const KBSearchEngine&) = delete;

  const std::filesystem::path& index_file() const;

  // The index in its JSON form {"version", "entries": [{"id", "bvid", "title", "path", "vector"?}],
  // "documents": {id: text}} (what a backup carries).
  Json index();
  // Replaces the whole index by one in that JSON form (a restored backup), whatever was imported
  // before; the vectors count as embedded by this engine's model. Returns the number of entries.
  // Throws std::invalid_argument with index_import_problem's text when it names one (the index then
  // unchanged).
  int import_index(const Json& index);
  // Why import_index refuses `index` (it has no list of entries); nothing when it takes it.
  static std::optional<std::string> index_import_problem(const Json& index);
  // Takes in the index a restore put beside the database now (every operation does so first). A
  // restored file that does not read as an index is set aside and reported.
  void take_restored_index();
  // Rebuilds the index from every ".md" file below `kb_dir` (default: the configured knowledge
  // base), one embedding per note; the new index replaces the old one only once complete. A
  // folder without notes, or whose notes are all empty, gives 0 and leaves the index as it was; a
  // note deleted during the build gets no entry. Returns the number of entries. Without
  // `progress`, progress is logged.
  awaitable<int> build_index(std::filesystem::path kb_dir = {}, BuildProgress progress = {});
  // Adds or replaces the entry of one note; failed for a missing or empty note, a failed
  // embedding or a note deleted before its entry was written (the index then unchanged).
  awaitable<utils::Outcome> update_entry(std::filesystem::path note_path);
  // Removes the entries of a note path, or else of a BV id; true when any was removed.
  bool remove_entry(const std::string& note_path = "", const std::string& bvid = "");
  // After a note moved or was renamed: its entries take the new path, and the id and title of the
  // new name, keeping their vectors (no model call). An entry that stood at `to` goes. True when
  // any entry moved.
  bool move_entry(const std::filesystem::path& from, const std::filesystem::path& to);
  // The notes most similar to the query, best first. Entries embedded by another model or with
  // another dimension than the query are skipped.
  awaitable<std::vector<VectorSearchHit>> search(std::string query, int top_k = 20, double min_score = 0.0);
  // The results ordered by the fast model's answer and cut to `top_n`; the given order on failure.
  awaitable<std::vector<VectorSearchHit>> rerank(std::string query, std::vector<VectorSearchHit> results,
                                                 int top_n = 5);
  // {"total_entries", "vectorized", "unvectorized", "index_version"}
  Json stats();
  void clear();

  struct Impl;

 private:
  ModelClient client_;
  std::unique_ptr<Impl> impl_;
};

// The process's engine over the current settings' model client and the Data folder's index, made
// on first use and shared by every caller, so the index stays loaded between calls. A call after
// the key, the base URL, the embedding models or the index's place changed gets a new engine.
std::shared_ptr<KBSearchEngine> shared_kb_search();
// While one lives, the shared engines tell their notices to its reporter (the panel shows them in
// its log) instead of the log.
class IndexReporting {
 public:
  explicit IndexReporting(IndexReporter report);
  ~IndexReporting();
  IndexReporting(const IndexReporting&) = delete;
  IndexReporting& operator=(const IndexReporting&) = delete;
};

// The shared engine's entry of a note after an operation of the knowledge base wrote, moved or
// removed the note. Failures (no model, an unwritable index) are logged, never passed on: the note
// operation itself has succeeded.
awaitable<void> index_note(std::filesystem::path note);
void index_note_moved(const std::filesystem::path& from, const std::filesystem::path& to);
void index_note_removed(const std::filesystem::path& note);

}  // namespace mirawen::corvane_bot
