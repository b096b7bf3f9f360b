#include "corvane_bot/kb_search.hpp"

#include "core/config.hpp"
#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/staged_files.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "utils/write_guard.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace fs = std::filesystem;

namespace mirawen::corvane_bot {
namespace {

constexpr std::size_t kMaxDocumentChars = 6000;
constexpr std::size_t kSnippetChars = 200;
constexpr std::size_t kBuildBatch = 64;

// ---- SQLite ----------------------------------------------------------------------------------

class SqliteError : public std::runtime_error {
 public:
  explicit SqliteError(const std::string& what, int code = SQLITE_ERROR) : std::runtime_error(what), code_(code) {}
  // The file is no database, or a damaged one: only setting it aside helps.
  bool damaged() const {
    const int primary = code_ & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
  }
  // The errno value of a database that takes no more writes (no room, or read-only); 0 otherwise.
  int unwritable_errno() const {
    const int primary = code_ & 0xff;
    if (primary == SQLITE_FULL) return ENOSPC;
    if (primary == SQLITE_READONLY) return EROFS;
    return 0;
  }

 private:
  int code_;
};

[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc) {
  throw SqliteError("向量索引数据库错误: " + std::string(sqlite3_errmsg(db)), rc);
}

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr); rc != SQLITE_OK)
      throw_sqlite_error(db, rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, std::string_view text) {
    check(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Statement& bind(int i, double v) {
    check(sqlite3_bind_double(stmt_, i, v));
    return *this;
  }
  // A blob, or NULL when empty.
  Statement& bind_blob(int i, const void* data, std::size_t bytes) {
    check(bytes == 0 ? sqlite3_bind_null(stmt_, i)
                     : sqlite3_bind_blob64(stmt_, i, data, bytes, SQLITE_TRANSIENT));
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sqlite_error(db_, rc);
  }
  void run() {
    while (step()) {
    }
    sqlite3_reset(stmt_);
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  std::string_view blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string_view();
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK) throw_sqlite_error(db_, rc);
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A cached statement lent for one use: reset, with its bindings cleared, when the handle goes,
// so that no finished read keeps its snapshot open.
class Use {
 public:
  explicit Use(Statement& s) : s_(&s) {}
  ~Use() { s_->reset(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Statement* operator->() const { return s_; }
  Statement& operator*() const { return *s_; }

 private:
  Statement* s_;
};

class Database {
 public:
  explicit Database(const fs::path& file) {
    fs::create_directories(file.parent_path());
    int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      throw SqliteError("无法打开向量索引 " + file.string() + ": " + why, rc);
    }
    // Writers of other processes hold the lock only for one short transaction.
    sqlite3_busy_timeout(db_, 15000);
  }
  ~Database() {
    cache_.clear();
    sqlite3_close(db_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* get() const { return db_; }
  void exec(const char* sql) {
    char* err = nullptr;
    if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
      std::string why = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw SqliteError("向量索引数据库错误: " + why, rc);
    }
  }
  void rollback() noexcept {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // The statement of `sql`, prepared once per connection.
  Use use(const std::string& sql) {
    auto& slot = cache_[sql];
    if (!slot) slot = std::make_unique<Statement>(db_, sql);
    return Use(*slot);
  }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// The schema. `state` is one row; `next_id` lies above every numeric id ever given. Whether
// another connection changed the index is told by SQLite's data_version.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS state(
  k INTEGER PRIMARY KEY CHECK (k = 0),
  version INTEGER NOT NULL,
  entry_count INTEGER NOT NULL,
  next_id INTEGER NOT NULL,
  json_imported INTEGER NOT NULL);
INSERT OR IGNORE INTO state VALUES (0, 2, 0, 0, 0);
CREATE TABLE IF NOT EXISTS entries(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  bvid TEXT NOT NULL,
  title TEXT NOT NULL,
  path TEXT NOT NULL,
  model TEXT NOT NULL,
  dim INTEGER NOT NULL,
  norm REAL NOT NULL,
  vector BLOB);
CREATE INDEX IF NOT EXISTS entries_path ON entries(path);
CREATE INDEX IF NOT EXISTS entries_bvid ON entries(bvid);
CREATE TABLE IF NOT EXISTS documents(
  id TEXT PRIMARY KEY,
  text TEXT NOT NULL);
)SQL";

struct IndexState {
  std::int64_t entry_count = 0;
  std::int64_t next_id = 0;
  bool json_imported = false;
  bool operator==(const IndexState&) const = default;
};

// Changes when another connection (of this process or another) commits; never for our own.
std::int64_t data_version(Database& db) {
  Use s = db.use("PRAGMA data_version");
  s->step();
  return s->integer(0);
}

IndexState read_state(Database& db) {
  Use s = db.use("SELECT entry_count, next_id, json_imported FROM state WHERE k = 0");
  if (!s->step()) throw SqliteError("向量索引数据库缺少状态行");
  return {s->integer(0), s->integer(1), s->integer(2) != 0};
}

void write_state(Database& db, const IndexState& st) {
  Use s = db.use("UPDATE state SET entry_count = ?, next_id = ?, json_imported = ? WHERE k = 0");
  s->bind(1, st.entry_count).bind(2, st.next_id).bind(3, std::int64_t{st.json_imported}).run();
}

// A vector as it is stored: float32 values, and the norm of those values.
struct StoredVector {
  std::vector<float> values;
  double norm = 0.0;
};

StoredVector to_stored(const std::vector<double>& v) {
  StoredVector out;
  out.values.assign(v.begin(), v.end());
  double sq = 0.0;
  for (float x : out.values) sq += static_cast<double>(x) * x;
  out.norm = std::sqrt(sq);
  return out;
}

std::vector<float> floats_of(std::string_view blob) {
  std::vector<float> out(blob.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * sizeof(float));
  return out;
}

std::optional<std::int64_t> decimal_id(std::string_view id) {
  if (id.empty() || id.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct NewEntry {
  std::string id, bvid, title, path, model;
  StoredVector vector;
  std::string document;
};

// Columns of an entry row in insert order (seq is given by SQLite).
constexpr const char* kInsertEntry =
    "INSERT INTO entries(id, bvid, title, path, model, dim, norm, vector) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

void bind_entry(Statement& s, const NewEntry& e) {
  const auto& v = e.vector.values;
  s.bind(1, e.id).bind(2, e.bvid).bind(3, e.title).bind(4, e.path).bind(5, v.empty() ? std::string() : e.model);
  s.bind(6, static_cast<std::int64_t>(v.size())).bind(7, e.vector.norm);
  s.bind_blob(8, v.data(), v.size() * sizeof(float));
}

void upsert_document(Database& db, const std::string& id, const std::string& text) {
  Use s = db.use("INSERT INTO documents(id, text) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET text = excluded.text");
  s->bind(1, id).bind(2, text).run();
}

bool id_taken(Database& db, const std::string& id) {
  Use s = db.use("SELECT EXISTS(SELECT 1 FROM entries WHERE id = ?1) OR EXISTS(SELECT 1 FROM documents WHERE id = ?1)");
  s->bind(1, id);
  return s->step() && s->integer(0) != 0;
}

// ---- importing the JSON index ----------------------------------------------------------------

// Reads kb_vector_index.json event by event, so that only one entry is in memory at a time.
class LegacyImporter : public nlohmann::json_sax<Json> {
 public:
  LegacyImporter(Database& db, std::string model)
      : db_(db), model_(std::move(model)), insert_(db.get(), std::string(kInsertEntry) + " ON CONFLICT(id) DO NOTHING") {}

  std::int64_t imported = 0;
  std::int64_t skipped = 0;
  std::int64_t max_id = -1;

  bool null() override { return value(Json()); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(std::move(v))); }
  bool binary(binary_t&) override { return value(Json()); }

  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 3 && section_ == Section::kEntries) entry_ = Json::object();
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) section_ = k == "entries" ? Section::kEntries : k == "documents" ? Section::kDocuments : Section::kOther;
    key_ = std::move(k);
    in_vector_ = false;
    return true;
  }
  bool end_object() override {
    if (depth_ == 3 && section_ == Section::kEntries && entry_) finish_entry();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 4 && entry_ && key_ == "vector") {
      in_vector_ = true;
      vector_.clear();
    }
    return true;
  }
  bool end_array() override {
    if (depth_ == 4) in_vector_ = false;
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    throw std::runtime_error("位置 " + std::to_string(position) + ": " + e.what());
  }

 private:
  enum class Section { kOther, kEntries, kDocuments };

  bool value(Json v) {
    if (in_vector_ && depth_ == 4) {
      if (v.is_number()) vector_.push_back(v.get<double>());
    } else if (depth_ == 3 && entry_ && key_ != "vector") {
      (*entry_)[key_] = std::move(v);
    } else if (depth_ == 2 && section_ == Section::kDocuments && v.is_string()) {
      upsert_document(db_, key_, v.get<std::string>());
      if (auto n = decimal_id(key_)) max_id = std::max(max_id, *n);
    }
    return true;
  }

  static std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    return {};
  }

  void finish_entry() {
    NewEntry e;
    e.id = text_of(entry_->value("id", Json()));
    if (e.id.empty()) {
      ++skipped;
      entry_.reset();
      return;
    }
    e.bvid = text_of(entry_->value("bvid", Json()));
    e.title = text_of(entry_->value("title", Json()));
    e.path = text_of(entry_->value("path", Json()));
    e.model = model_;
    e.vector = to_stored(vector_);
    bind_entry(insert_, e);
    insert_.run();
    insert_.reset();
    if (sqlite3_changes(db_.get()) > 0) {
      ++imported;
      if (auto n = decimal_id(e.id)) max_id = std::max(max_id, *n);
    } else {
      ++skipped;
    }
    entry_.reset();
    vector_.clear();
  }

  Database& db_;
  std::string model_;
  Statement insert_;
  int depth_ = 0;
  Section section_ = Section::kOther;
  std::string key_;
  std::optional<Json> entry_;
  bool in_vector_ = false;
  std::vector<double> vector_;
};

fs::path aside_name(const fs::path& file, std::string_view tag) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  fs::path dest = file;
  dest += std::string(".") + std::string(tag) + "-" + stamp;
  for (int i = 1; fs::exists(dest); ++i) {
    dest = file;
    dest += std::string(".") + std::string(tag) + "-" + stamp + "-" + std::to_string(i);
  }
  return dest;
}

// ---- the matrix ------------------------------------------------------------------------------

// The vectors of one model and dimension in index order, as one row-major float matrix.
struct Matrix {
  std::int64_t version = -1;  // the connection's data_version it was read at; -1: not loaded
  std::string model;
  std::size_t dim = 0;
  std::vector<std::int64_t> seqs;  // ascending
  std::vector<float> data;
  std::vector<float> norms;
};

float dot(const float* a, const float* b, std::size_t n) {
  // Independent partial sums let the compiler keep several additions in flight.
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
    s4 += a[i + 4] * b[i + 4];
    s5 += a[i + 5] * b[i + 5];
    s6 += a[i + 6] * b[i + 6];
    s7 += a[i + 7] * b[i + 7];
  }
  float s = ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

struct Candidate {
  float score;
  std::uint32_t row;
};
// Higher score first; equal scores keep index order.
bool better(const Candidate& a, const Candidate& b) { return a.score > b.score || (a.score == b.score && a.row < b.row); }

// The best `k` rows of [begin, end) scoring at least `min_score`, best first.
std::vector<Candidate> scan_rows(const Matrix& m, const std::vector<float>& query, float query_norm, std::size_t begin,
                                 std::size_t end, std::size_t k, double min_score) {
  std::vector<Candidate> heap;  // a heap whose top is the worst kept candidate
  heap.reserve(k + 1);
  for (std::size_t r = begin; r < end; ++r) {
    float norm = m.norms[r];
    float score = norm == 0.0f || query_norm == 0.0f ? 0.0f : dot(&m.data[r * m.dim], query.data(), m.dim) / (norm * query_norm);
    if (!(score >= min_score)) continue;
    Candidate c{score, static_cast<std::uint32_t>(r)};
    if (heap.size() < k) {
      heap.push_back(c);
      std::push_heap(heap.begin(), heap.end(), better);
    } else if (better(c, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.back() = c;
      std::push_heap(heap.begin(), heap.end(), better);
    }
  }
  std::sort(heap.begin(), heap.end(), better);
  return heap;
}

std::vector<Candidate> scan(const Matrix& m, const std::vector<float>& query, float query_norm, std::size_t k,
                            double min_score) {
  const std::size_t rows = m.seqs.size();
  // Small indexes are not worth a thread; large ones are split across every core.
  constexpr std::size_t kFloatsPerThread = std::size_t{1} << 20;
  std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                              std::max<std::size_t>(1, rows * m.dim / kFloatsPerThread));
  if (threads <= 1) return scan_rows(m, query, query_norm, 0, rows, k, min_score);
  std::vector<std::vector<Candidate>> parts(threads);
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      std::size_t begin = rows * t / threads, end = rows * (t + 1) / threads;
      workers.emplace_back([&, t, begin, end] { parts[t] = scan_rows(m, query, query_norm, begin, end, k, min_score); });
    }
  }
  std::vector<Candidate> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  std::sort(all.begin(), all.end(), better);
  if (all.size() > k) all.resize(k);
  return all;
}

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

}  // namespace

// ---- free functions -------------------------------------------------------------------------

fs::path vector_index_file() { return core::DATA_DIR() / "kb_vector_index.db"; }

fs::path restored_index_file() { return core::DATA_DIR() / "kb_vector_index.restored"; }

std::string clean_note_text(std::string_view raw) {
  static const utils::Regex front_matter(R"(\A---[ \t]*\r?\n(?:.*?\r?\n)??---[ \t]*(?:\r?\n|\z))", utils::Regex::kDotAll);
  static const utils::Regex image(R"(!\[[^\]]*\]\([^)]*\))");
  static const utils::Regex link(R"(\[([^\]]*)\]\([^)]*\))");
  static const utils::Regex heading(R"(^#+[ \t]*)", utils::Regex::kMultiline);
  static const utils::Regex bold(R"(\*\*(.+?)\*\*)");
  static const utils::Regex italic(R"(\*(.+?)\*)");
  auto group1 = [](const utils::Regex::Match& m) { return std::string(m.str(1)); };
  std::string text = utils::fix_utf8(raw);
  text = front_matter.replace(text, "", 1);
  text = image.replace(text, "");
  text = link.replace(text, group1);
  text = heading.replace(text, "");
  text = bold.replace(text, group1);
  text = italic.replace(text, group1);
  return utils::cp_cut(utils::strip(text), kMaxDocumentChars);
}

std::string read_clean_note(const fs::path& file) {
  std::string raw;
  try {
    raw = core::detail::read_file_bytes(file);
  } catch (const fs::filesystem_error&) {
    return {};
  }
  return clean_note_text(raw);
}

std::pair<std::string, std::string> note_bvid_and_title(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::string stem = file.stem().string();
  std::string bvid;
  if (auto open = name.find('['); open != std::string::npos) {
    if (auto close = name.find(']', open + 1); close != std::string::npos) bvid = name.substr(open + 1, close - open - 1);
  }
  auto close = stem.find(']');
  if (stem.find('[') == std::string::npos || close == std::string::npos) return {bvid, stem};
  return {bvid, std::string(utils::strip(std::string_view(stem).substr(close + 1), " -"))};
}

// ---- the engine -----------------------------------------------------------------------------

namespace {

// The identity of the file a connection was opened on: a reset or a restore replaces it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

struct KBSearchEngine::Impl {
  fs::path file;
  std::string model;
  EmbedFunction embed;
  IndexReporter report;
  // Embeddings come from the model client, which cannot make them without a configured service.
  bool needs_model_service = false;
  bool model_service_ready = false;
  std::atomic<bool> no_model_said{false};
  // The connection and the matrix are used from the caller's loop and from the blocking pool.
  std::mutex mutex;
  std::shared_ptr<Database> db;  // shared with a rebuild, which holds its connection throughout
  FileId opened;
  Matrix matrix;
  // Set when a damaged file was set aside: the next operation that may wait rebuilds the index.
  bool rebuild_pending = false;
  int builds = 0;
  std::mutex kb_mutex;
  fs::path kb_configured;
  std::optional<fs::path> kb_resolved;

  fs::path legacy_file() const { return fs::path(file).replace_filename("kb_vector_index.json"); }

  bool without_model() const { return needs_model_service && !model_service_ready; }
  // Told once per engine: every note write would otherwise repeat it.
  void say_without_model() {
    if (!no_model_said.exchange(true))
      report("[KB] 未配置嵌入模型：笔记照常保存，向量索引暂不更新（配置 API Key 后可在知识库菜单重建向量索引）", "WARN");
  }

  // The connection to the index file as it is now, with a restored index taken in.
  Database& open() {
    Database& d = connect();
    take_restored(d);
    return d;
  }

  // Opened again when the file was removed or replaced since, and on a fresh file when the one
  // there is damaged.
  Database& connect() {
    if (db) {
      if (file_id(file) == std::optional<FileId>(opened)) return *db;
      drop_connection();
    }
    const std::optional<FileId> tried = file_id(file);
    try {
      open_fresh();
    } catch (const SqliteError& e) {
      if (!e.damaged()) throw;
      set_aside(e.what(), tried);
      open_fresh();
    }
    return *db;
  }

  fs::path restored_file() const { return fs::path(file).replace_filename(restored_index_file().filename()); }

  // Replaces the index by the restored one, under the lock that replacements of files in its
  // folder hold: the file is then either wholly in place (the restore done) or gone, and no other
  // process takes it in at the same time. Once committed it goes; a kill before that leaves it for
  // the next operation. While this process is itself replacing files, it waits for the next one.
  void take_restored(Database& d) {
    const fs::path restored = restored_file();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(restored, ec))) return;
    (void)utils::under_replacement_lock(restored.parent_path(), [&] {
      if (!fs::exists(fs::symlink_status(restored, ec))) return;
      Json index;
      try {
        index = utils::parse_json(core::detail::read_file_bytes(restored));
        if (auto problem = KBSearchEngine::index_import_problem(index)) throw std::runtime_error(*problem);
      } catch (const std::exception& e) {
        const fs::path dest = utils::quarantine_corrupt_file(restored, e.what());
        report("[KB] 恢复的向量索引无法读取（" + utils::failure_words(e) + "）" +
                   (dest.empty() ? std::string() : "，已另存为 " + dest.filename().string()),
               "WARN");
        return;
      }
      (void)transact(d, [&](Database& db, IndexState& st) {  // always commits
        replace_index(db, st, index);
        return true;
      });
      matrix.version = -1;
      rebuild_pending = false;
      fs::remove(restored, ec);
    });
  }

  // Replaces every entry and document by those of `index` in JSON form (checked by
  // index_import_problem), inside the caller's transaction; the vectors count as embedded by this
  // engine's model. Returns the number of entries kept.
  std::int64_t replace_index(Database& d, IndexState& st, const Json& index) {
    const auto listed = index.find("entries");
    const Json documents = index.value("documents", Json::object());
    auto text_of = [](const Json& v) {
      if (v.is_string()) return v.get<std::string>();
      if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
      return std::string();
    };
    d.exec("DELETE FROM entries");
    d.exec("DELETE FROM documents");
    std::int64_t max_id = -1;
    std::int64_t kept = 0;
    Statement insert(d.get(), std::string(kInsertEntry) + " ON CONFLICT(id) DO NOTHING");
    for (const Json& item : *listed) {
      if (!item.is_object()) continue;
      NewEntry e;
      e.id = text_of(item.value("id", Json()));
      if (e.id.empty()) continue;
      e.bvid = text_of(item.value("bvid", Json()));
      e.title = text_of(item.value("title", Json()));
      e.path = text_of(item.value("path", Json()));
      e.model = model;
      std::vector<double> values;
      if (auto v = item.find("vector"); v != item.end() && v->is_array()) {
        for (const Json& x : *v) {
          if (x.is_number()) values.push_back(x.get<double>());
        }
      }
      e.vector = to_stored(values);
      bind_entry(insert, e);
      insert.run();
      insert.reset();
      if (sqlite3_changes(d.get()) == 0) continue;
      ++kept;
      if (auto n = decimal_id(e.id)) max_id = std::max(max_id, *n);
    }
    if (documents.is_object()) {
      for (const auto& [id, text] : documents.items()) {
        if (!text.is_string()) continue;
        upsert_document(d, id, text.get<std::string>());
        if (auto n = decimal_id(id)) max_id = std::max(max_id, *n);
      }
    }
    st.entry_count = kept;
    st.next_id = std::max(st.next_id, max_id + 1);
    // An older JSON index beside the database must not replace the restored one later.
    st.json_imported = true;
    return kept;
  }

  void drop_connection() {
    db.reset();
    matrix = Matrix{};
  }

  void open_fresh() {
    auto fresh = std::make_unique<Database>(file);
    fresh->exec("PRAGMA journal_mode = WAL");
    fresh->exec("PRAGMA synchronous = NORMAL");
    fresh->exec("BEGIN IMMEDIATE");
    try {
      fresh->exec(kSchema);
      import_legacy(*fresh);
      fresh->exec("COMMIT");
    } catch (...) {
      fresh->rollback();
      throw;
    }
    move_legacy_aside(*fresh);
    opened = file_id(file).value_or(FileId{});
    db = std::move(fresh);
    matrix = Matrix{};
  }

  // Moves the damaged file `damaged` (with its write-ahead log and shared index, which belong to it)
  // aside; a file that cannot be moved leaves the error to the caller. When another process has
  // replaced it meanwhile, the file now there is left to that process.
  void set_aside(const std::string& reason, std::optional<FileId> damaged) {
    drop_connection();
    if (file_id(file) != damaged) return;
    const fs::path dest = utils::quarantine_corrupt_file(file, reason);
    if (dest.empty()) throw SqliteError("向量索引文件已损坏且无法移走: " + file.string(), SQLITE_NOTADB);
    for (const char* side : {"-wal", "-shm"}) {
      std::error_code ec;
      fs::path from = file;
      from += side;
      fs::path to = dest;
      to += side;
      if (fs::exists(from, ec)) fs::rename(from, to, ec);
      if (ec) fs::remove(from, ec);
    }
    rebuild_pending = true;
    report("[KB] 向量索引文件已损坏，已另存为 " + dest.filename().string() + "，将从笔记重建", "WARN");
  }

  // Runs `fn` on the connection; a damaged file met on the way is set aside and `fn` runs once
  // more on the fresh one.
  template <typename F>
  auto with_db(F&& fn) {
    try {
      return fn(open());
    } catch (const SqliteError& e) {
      if (!e.damaged()) throw;
      if (db) db->rollback();
      set_aside(e.what(), opened);
      return fn(open());
    }
  }

  // Whether a rebuild after a damaged file is due now (it is then no longer due).
  bool take_rebuild() {
    std::lock_guard lock(mutex);
    open();
    return std::exchange(rebuild_pending, false);
  }

  // Inside the opening transaction, so that of two processes only one imports.
  void import_legacy(Database& d) {
    IndexState st = read_state(d);
    const fs::path legacy = legacy_file();
    if (st.json_imported || !fs::exists(legacy)) return;
    std::ifstream in(legacy, std::ios::binary);
    LegacyImporter importer(d, model);
    d.exec("SAVEPOINT legacy");
    try {
      if (!in) throw std::runtime_error("无法读取");
      Json::sax_parse(in, &importer);
    } catch (const std::exception& e) {
      d.exec("ROLLBACK TO legacy");
      d.exec("RELEASE legacy");
      in.close();
      // Nothing writes the legacy file: one that could not be moved is tried again next time.
      (void)utils::quarantine_corrupt_file(legacy, e.what());
      return;
    }
    d.exec("RELEASE legacy");
    Statement count(d.get(), "SELECT COUNT(*) FROM entries");
    count.step();
    st.entry_count = count.integer(0);
    st.next_id = std::max(st.next_id, importer.max_id + 1);
    st.json_imported = true;
    write_state(d, st);
    report("[KB] 已导入旧向量索引: " + std::to_string(importer.imported) + " 条" +
               (importer.skipped ? "，跳过 " + std::to_string(importer.skipped) + " 条" : ""),
           "KB");
  }

  void move_legacy_aside(Database& d) {
    const fs::path legacy = legacy_file();
    std::error_code ec;
    if (!read_state(d).json_imported || !fs::exists(legacy, ec)) return;
    fs::rename(legacy, aside_name(legacy, "imported"), ec);
    if (ec) report("旧向量索引未能移走: " + utils::failure_words(ec), "WARN");
  }

  // Runs `body` in one write transaction on `d` and commits it when `body` reports a change (else
  // rolls back).
  template <typename Body>
  bool transact(Database& d, Body&& body) {
    d.use("BEGIN IMMEDIATE")->run();
    try {
      // A matrix read before another connection's commit stays behind its version, so `patch`
      // may follow this change in it either way: the next search reloads it.
      const IndexState before = read_state(d);
      IndexState st = before;
      if (!body(d, st)) {
        d.rollback();
        return false;
      }
      if (!(st == before)) write_state(d, st);
      d.use("COMMIT")->run();
      return true;
    } catch (const SqliteError& e) {
      d.rollback();
      if (const int err = e.unwritable_errno()) utils::note_write_failure(file, err);
      throw;
    } catch (...) {
      d.rollback();
      throw;
    }
  }

  // `transact` on the index. Whether the matrix still describes the index afterwards is up to
  // `body`'s caller (see `patch`).
  template <typename Body>
  bool write(Body&& body) {
    return with_db([&](Database& d) { return transact(d, body); });
  }

  // The knowledge-base folder `configured`, resolved; resolved again only when the setting changes.
  std::optional<fs::path> resolved_kb(const fs::path& configured) {
    std::lock_guard lock(kb_mutex);
    if (configured != kb_configured || !kb_resolved) {
      std::error_code ec;
      fs::path resolved = fs::weakly_canonical(fs::absolute(configured), ec);
      kb_configured = configured;
      kb_resolved = ec ? std::nullopt : std::optional<fs::path>(resolved);
    }
    return kb_resolved;
  }

  static std::optional<std::string> relative_to(const fs::path& file, const fs::path& folder) {
    fs::path rel = file.lexically_relative(folder);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
    return rel.string();
  }

  std::string normalise(const fs::path& note) {
    std::error_code ec;
    fs::path plain = fs::absolute(note, ec).lexically_normal();
    // A note named by its plain path inside the folder as configured needs no look-up of its own
    // (the walk of a rebuild never follows links either); other names are resolved.
    const fs::path configured = core::resolve_knowledge_base_dir();
    if (auto rel = relative_to(plain, fs::absolute(configured, ec).lexically_normal())) return *rel;
    fs::path resolved = fs::weakly_canonical(plain, ec);
    if (ec) resolved = plain;
    if (auto kb = resolved_kb(configured)) {
      if (auto rel = relative_to(resolved, *kb)) return *rel;
    }
    return resolved.string();
  }

  void load_matrix(Database& d, std::int64_t version, std::size_t dim) {
    matrix = Matrix{};
    matrix.model = model;
    matrix.dim = dim;
    // Sized once from the entry count: growing a matrix of hundreds of megabytes row by row would
    // copy it several times over.
    const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(0, read_state(d).entry_count));
    matrix.seqs.reserve(expected);
    matrix.norms.reserve(expected);
    matrix.data.reserve(expected * dim);
    Statement s(d.get(), "SELECT seq, norm, vector FROM entries WHERE model = ? AND dim = ? ORDER BY seq");
    s.bind(1, model).bind(2, static_cast<std::int64_t>(dim));
    while (s.step()) {
      std::string_view blob = s.blob(2);
      if (blob.size() != dim * sizeof(float)) continue;
      matrix.seqs.push_back(s.integer(0));
      matrix.norms.push_back(static_cast<float>(s.real(1)));
      std::size_t at = matrix.data.size();
      matrix.data.resize(at + dim);
      std::memcpy(&matrix.data[at], blob.data(), blob.size());
    }
    matrix.version = version;
  }

  // After this engine's own write of row `seq`: the matrix follows it where that is cheap.
  void patch(std::int64_t seq, bool appended, const StoredVector& v) {
    if (matrix.version < 0) return;
    const bool fits = !v.values.empty() && matrix.model == model && v.values.size() == matrix.dim;
    auto it = std::lower_bound(matrix.seqs.begin(), matrix.seqs.end(), seq);
    const bool present = it != matrix.seqs.end() && *it == seq;
    if (present && fits) {
      std::size_t r = static_cast<std::size_t>(it - matrix.seqs.begin());
      std::copy(v.values.begin(), v.values.end(), matrix.data.begin() + static_cast<std::ptrdiff_t>(r * matrix.dim));
      matrix.norms[r] = static_cast<float>(v.norm);
    } else if (appended && fits && it == matrix.seqs.end()) {
      matrix.seqs.push_back(seq);
      matrix.norms.push_back(static_cast<float>(v.norm));
      matrix.data.insert(matrix.data.end(), v.values.begin(), v.values.end());
    } else if (present || fits) {
      matrix.version = -1;
    }
  }

  // The index in its JSON form, from one snapshot.
  Json index_json(Database& d) {
    Json out{{"version", VECTOR_INDEX_VERSION}, {"entries", Json::array()}, {"documents", Json::object()}};
    d.exec("BEGIN");
    try {
      Statement e(d.get(), "SELECT id, bvid, title, path, vector FROM entries ORDER BY seq");
      while (e.step()) {
        Json entry{{"id", e.text(0)}, {"bvid", e.text(1)}, {"title", e.text(2)}, {"path", e.text(3)}};
        if (!e.is_null(4)) {
          Json vec = Json::array();
          for (float x : floats_of(e.blob(4))) vec.push_back(static_cast<double>(x));
          entry["vector"] = std::move(vec);
        }
        out["entries"].push_back(std::move(entry));
      }
      Statement docs(d.get(), "SELECT id, text FROM documents ORDER BY rowid");
      while (docs.step()) out["documents"][docs.text(0)] = docs.text(1);
    } catch (...) {
      d.rollback();
      throw;
    }
    d.exec("COMMIT");
    return out;
  }
};

KBSearchEngine::KBSearchEngine(ModelClient client, KBSearchOptions options)
    : client_(std::move(client)), impl_(std::make_unique<Impl>()) {
  impl_->file = options.index_file.empty() ? vector_index_file() : options.index_file;
  auto models = client_.settings().models_for("embedding");
  impl_->model = models.empty() ? std::string() : models.front();
  impl_->report = options.report ? std::move(options.report)
                                 : IndexReporter([](const std::string& message, const std::string& level) {
                                     utils::log(message, level);
                                   });
  impl_->needs_model_service = !options.embed;
  impl_->model_service_ready = client_.settings().configured() && !models.empty();
  impl_->embed = options.embed ? std::move(options.embed)
                               : EmbedFunction([this](std::string text) { return client_.embedding(std::move(text)); });
}

KBSearchEngine::~KBSearchEngine() = default;

const fs::path& KBSearchEngine::index_file() const { return impl_->file; }

Json KBSearchEngine::index() {
  std::lock_guard lock(impl_->mutex);
  return impl_->with_db([this](Database& d) { return impl_->index_json(d); });
}

std::optional<std::string> KBSearchEngine::index_import_problem(const Json& index) {
  auto listed = index.is_object() ? index.find("entries") : index.end();
  if (!index.is_object() || listed == index.end() || !listed->is_array()) return "向量索引备份缺少条目列表";
  return std::nullopt;
}

int KBSearchEngine::import_index(const Json& index) {
  if (auto problem = index_import_problem(index)) throw std::invalid_argument(*problem);
  std::int64_t kept = 0;
  std::lock_guard lock(impl_->mutex);
  impl_->write([&](Database& d, IndexState& st) {
    kept = impl_->replace_index(d, st, index);
    return true;
  });
  impl_->matrix.version = -1;
  impl_->rebuild_pending = false;
  return static_cast<int>(kept);
}

void KBSearchEngine::take_restored_index() {
  std::lock_guard lock(impl_->mutex);
  impl_->with_db([](Database&) { return 0; });
}

awaitable<int> KBSearchEngine::build_index(fs::path kb_dir, BuildProgress progress) {
  if (kb_dir.empty()) kb_dir = core::resolve_knowledge_base_dir();
  // This build is the rebuild a damaged file asks for.
  impl_->take_rebuild();
  std::vector<fs::path> files = co_await utils::run_blocking([kb_dir] {
    std::vector<fs::path> found;
    std::error_code ec;
    if (!fs::is_directory(kb_dir, ec)) return found;
    for (fs::recursive_directory_iterator it(kb_dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() == ".md") found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
  });
  if (files.empty()) co_return 0;
  if (!progress) {
    progress = [this, step = std::max<std::size_t>(1, files.size() / 10)](std::size_t done, std::size_t total) {
      if (done % step == 0 || done == total)
        impl_->report("[KB] 向量索引构建进度: " + std::to_string(done) + "/" + std::to_string(total), "KB");
    };
  }
  const bool embed = !impl_->without_model();
  if (!embed) impl_->say_without_model();

  // The new index grows in a table private to one connection, held for the whole build: the file
  // may be opened again meanwhile (replaced by a restore, set aside when damaged), which would end
  // the table with its connection. The rows replace the index in the file that is there at the end.
  std::shared_ptr<Database> own;
  const std::string staging = [&] {
    std::lock_guard lock(impl_->mutex);
    std::string name = "temp.build_" + std::to_string(++impl_->builds);
    impl_->open();
    own = impl_->db;
    own->exec(("CREATE TABLE " + name +
               "(id TEXT, bvid TEXT, title TEXT, path TEXT, model TEXT, dim INTEGER, norm REAL, vector BLOB,"
               " document TEXT)")
                  .c_str());
    return name;
  }();
  struct DropStaging {
    Impl* impl;
    std::shared_ptr<Database>& own;
    std::string name;
    ~DropStaging() {
      std::lock_guard lock(impl->mutex);
      sqlite3_exec(own->get(), ("DROP TABLE IF EXISTS " + name).c_str(), nullptr, nullptr, nullptr);
      own.reset();
    }
  } drop_staging{impl_.get(), own, staging};

  std::vector<NewEntry> batch;
  auto flush = [&] {
    std::lock_guard lock(impl_->mutex);
    Database& d = *own;
    d.exec("SAVEPOINT staging");
    try {
      Statement s(d.get(), "INSERT INTO " + staging + " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (const auto& e : batch) {
        bind_entry(s, e);
        s.bind(9, e.document);
        s.run();
        s.reset();
      }
      d.exec("RELEASE staging");
    } catch (...) {
      d.exec("ROLLBACK TO staging");
      d.exec("RELEASE staging");
      throw;
    }
    batch.clear();
  };

  std::int64_t kept = 0, last_id = -1;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string text = read_clean_note(files[i]);
    if (!text.empty()) {
      NewEntry e;
      e.id = std::to_string(i);
      std::tie(e.bvid, e.title) = note_bvid_and_title(files[i]);
      e.path = impl_->normalise(files[i]);
      e.model = impl_->model;
      if (embed) {
        try {
          e.vector = to_stored(co_await impl_->embed(text));
        } catch (const std::exception& err) {
          if (!utils::is_cancellation(err)) {
            impl_->report("向量化失败 (" + files[i].filename().string() + "): " + utils::failure_words(err), "WARN");
          }
        }
        co_await utils::throw_if_caller_cancelled();
      }
      e.document = std::move(text);
      batch.push_back(std::move(e));
      ++kept;
      last_id = static_cast<std::int64_t>(i);
      if (batch.size() >= kBuildBatch) flush();
    }
    progress(i + 1, files.size());
  }
  if (!batch.empty()) flush();
  if (kept == 0) co_return 0;

  std::lock_guard lock(impl_->mutex);
  Database& d = impl_->open();
  d.use("BEGIN IMMEDIATE")->run();
  try {
    IndexState st = read_state(d);
    d.exec("DELETE FROM entries");
    d.exec("DELETE FROM documents");
    // Row by row, since the staged rows may sit on another connection than the file's.
    Statement rows(own->get(), "SELECT id, bvid, title, path, model, dim, norm, vector, document FROM " + staging +
                                   " ORDER BY rowid");
    Statement entry(d.get(), kInsertEntry);
    Statement document(d.get(), "INSERT INTO documents(id, text) VALUES (?, ?)");
    std::int64_t inserted = 0;
    while (rows.step()) {
      // A note deleted while the build read the others gets no entry: its deletion removes the
      // entry after it took the file away, and the file is looked at inside this transaction. A
      // staged id is the note's place in `files`.
      std::error_code ec;
      if (!fs::exists(files[static_cast<std::size_t>(std::stoll(rows.text(0)))], ec)) continue;
      ++inserted;
      const std::string_view vector = rows.blob(7);
      entry.bind(1, rows.text(0)).bind(2, rows.text(1)).bind(3, rows.text(2)).bind(4, rows.text(3));
      entry.bind(5, rows.text(4)).bind(6, rows.integer(5)).bind(7, rows.real(6));
      entry.bind_blob(8, vector.data(), vector.size());
      entry.run();
      entry.reset();
      document.bind(1, rows.text(0)).bind(2, rows.text(8));
      document.run();
      document.reset();
    }
    st.entry_count = inserted;
    st.next_id = std::max(st.next_id, last_id + 1);
    write_state(d, st);
    d.use("COMMIT")->run();
    kept = inserted;
  } catch (...) {
    d.rollback();
    throw;
  }
  impl_->matrix.version = -1;
  co_return static_cast<int>(kept);
}

awaitable<utils::Outcome> KBSearchEngine::update_entry(fs::path note_path) {
  if (impl_->take_rebuild()) co_await build_index();
  std::string text = read_clean_note(note_path);
  if (text.empty()) co_return utils::Outcome::failed();
  if (impl_->without_model()) {
    impl_->say_without_model();
    co_return utils::Outcome::failed();
  }
  NewEntry e;
  std::tie(e.bvid, e.title) = note_bvid_and_title(note_path);
  e.path = impl_->normalise(note_path);
  e.model = impl_->model;
  bool embedded = true;
  try {
    e.vector = to_stored(co_await impl_->embed(text));
  } catch (const std::exception& err) {
    if (!utils::is_cancellation(err)) {
      impl_->report("向量化失败 (" + note_path.filename().string() + "): " + utils::failure_words(err), "WARN");
    }
    embedded = false;
  }
  co_await utils::throw_if_caller_cancelled();
  if (!embedded) co_return utils::Outcome::failed();
  e.document = std::move(text);

  std::lock_guard lock(impl_->mutex);
  std::int64_t seq = -1;
  bool appended = false;
  const bool written = impl_->write([&](Database& d, IndexState& st) {
    // Looked at inside the transaction: a deletion takes the note away before it removes the
    // entry, so a note deleted while it was embedded gets no entry after that removal.
    std::error_code ec;
    if (!fs::exists(note_path, ec)) return false;
    Use find = d.use(
        "SELECT seq, id FROM entries WHERE seq = (SELECT min(seq) FROM (SELECT seq FROM entries WHERE path = ?1 "
        "UNION ALL SELECT seq FROM entries WHERE ?2 <> '' AND bvid = ?2))");
    find->bind(1, e.path).bind(2, e.bvid);
    appended = false;
    if (find->step()) {
      seq = find->integer(0);
      e.id = find->text(1);
      Use s = d.use("UPDATE entries SET title = ?, path = ?, model = ?, dim = ?, norm = ?, vector = ? WHERE seq = ?");
      const auto& v = e.vector.values;
      s->bind(1, e.title).bind(2, e.path).bind(3, v.empty() ? std::string() : e.model);
      s->bind(4, static_cast<std::int64_t>(v.size())).bind(5, e.vector.norm);
      s->bind_blob(6, v.data(), v.size() * sizeof(float)).bind(7, seq);
      s->run();
    } else {
      // The number of entries, as the earlier index chose it, unless removals or skipped notes
      // left that id in use.
      e.id = std::to_string(st.entry_count);
      if (id_taken(d, e.id)) e.id = std::to_string(st.next_id);
      Use s = d.use(kInsertEntry);
      bind_entry(*s, e);
      s->run();
      seq = sqlite3_last_insert_rowid(d.get());
      appended = true;
      ++st.entry_count;
      if (auto n = decimal_id(e.id)) st.next_id = std::max(st.next_id, *n + 1);
    }
    upsert_document(d, e.id, e.document);
    return true;
  });
  if (!written) co_return utils::Outcome::failed();
  impl_->patch(seq, appended, e.vector);
  co_return utils::Outcome::done();
}

bool KBSearchEngine::remove_entry(const std::string& note_path, const std::string& bvid) {
  if (note_path.empty() && bvid.empty()) return false;
  std::lock_guard lock(impl_->mutex);
  std::int64_t removed = 0;
  impl_->write([&](Database& d, IndexState& st) {
    Statement s(d.get(), note_path.empty() ? "DELETE FROM entries WHERE bvid = ?" : "DELETE FROM entries WHERE path = ?");
    s.bind(1, note_path.empty() ? bvid : impl_->normalise(note_path));
    s.run();
    removed = sqlite3_changes(d.get());
    st.entry_count -= removed;
    return removed > 0;
  });
  if (removed > 0) impl_->matrix.version = -1;
  return removed > 0;
}

bool KBSearchEngine::move_entry(const fs::path& from, const fs::path& to) {
  const std::string old_path = impl_->normalise(from);
  const std::string new_path = impl_->normalise(to);
  if (old_path == new_path) return false;
  const auto [bvid, title] = note_bvid_and_title(to);
  std::lock_guard lock(impl_->mutex);
  std::int64_t replaced = 0;
  const bool moved = impl_->write([&](Database& d, IndexState& st) {
    Statement drop(d.get(), "DELETE FROM entries WHERE path = ?");
    drop.bind(1, new_path);
    drop.run();
    replaced = sqlite3_changes(d.get());
    Statement move(d.get(), "UPDATE entries SET path = ?, bvid = ?, title = ? WHERE path = ?");
    move.bind(1, new_path).bind(2, bvid).bind(3, title).bind(4, old_path);
    move.run();
    st.entry_count -= replaced;
    return sqlite3_changes(d.get()) > 0;
  });
  // Moved rows keep their vectors; only rows that went leave the matrix behind.
  if (moved && replaced > 0) impl_->matrix.version = -1;
  return moved;
}

awaitable<std::vector<VectorSearchHit>> KBSearchEngine::search(std::string query, int top_k, double min_score) {
  if (impl_->take_rebuild()) co_await build_index();
  {
    std::lock_guard lock(impl_->mutex);
    if (top_k <= 0 || impl_->with_db([](Database& d) { return read_state(d).entry_count; }) == 0)
      co_return std::vector<VectorSearchHit>{};
  }
  if (impl_->without_model()) {
    impl_->say_without_model();
    co_return std::vector<VectorSearchHit>{};
  }
  std::vector<double> q;
  try {
    q = co_await impl_->embed(query);
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) impl_->report(std::string("向量检索失败: ") + utils::failure_words(e), "WARN");
  }
  co_await utils::throw_if_caller_cancelled();
  if (q.size() < MIN_VECTOR_DIMENSION) co_return std::vector<VectorSearchHit>{};

  co_return co_await utils::run_blocking([this, &q, top_k, min_score] {
    std::lock_guard lock(impl_->mutex);
    return impl_->with_db([&](Database& d) {
      // One read transaction: the matrix and the rows named by it come from the same snapshot.
      d.exec("BEGIN");
      std::vector<VectorSearchHit> hits;
      try {
        Matrix& m = impl_->matrix;
        std::int64_t version = data_version(d);
        if (m.version != version || m.model != impl_->model || m.dim != q.size()) impl_->load_matrix(d, version, q.size());
        StoredVector query = to_stored(q);
        auto best = scan(m, query.values, static_cast<float>(query.norm), static_cast<std::size_t>(top_k), min_score);
        Statement row(d.get(),
                      "SELECT e.bvid, e.title, e.path, d.text FROM entries e LEFT JOIN documents d ON d.id = e.id "
                      "WHERE e.seq = ?");
        for (const auto& c : best) {
          row.bind(1, m.seqs[c.row]);
          if (row.step())
            hits.push_back({round4(c.score), row.text(0), row.text(1), row.text(2), utils::cp_cut(row.text(3), kSnippetChars)});
          row.reset();
        }
      } catch (...) {
        d.rollback();
        throw;
      }
      d.exec("COMMIT");
      return hits;
    });
  });
}

awaitable<std::vector<VectorSearchHit>> KBSearchEngine::rerank(std::string query, std::vector<VectorSearchHit> results,
                                                               int top_n) {
  const std::size_t keep = static_cast<std::size_t>(std::max(0, top_n));
  if (results.empty()) co_return results;
  std::string candidates;
  for (std::size_t i = 0; i < results.size(); ++i)
    candidates += "[" + std::to_string(i + 1) + "] " + results[i].title + "\n    " + utils::cp_cut(results[i].snippet, 300) + "\n";
  std::string prompt = "你是一个搜索结果重排序助手。请根据用户查询，按相关性从高到低给下面的候选结果排序。\n\n"
                       "用户查询：" + query + "\n\n候选结果：\n" + candidates +
                       "\n只输出候选结果的序号，按相关性从高到低，用英文逗号分隔（例如 3,1,4,2），不要输出任何其他内容。";
  std::optional<std::string> reply;
  try {
    reply = co_await client_.chat(Json::array({{{"role", "user"}, {"content", prompt}}}), "fast", "rerank");
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log(std::string("重排序失败: ") + utils::failure_words(e), "WARN");
  }
  co_await utils::throw_if_caller_cancelled();
  if (!reply) {
    if (results.size() > keep) results.resize(keep);
    co_return results;
  }
  std::vector<VectorSearchHit> ordered;
  std::vector<bool> named(results.size(), false);
  for (const std::string& part : utils::split(*reply, ",")) {
    std::string_view digits = utils::strip(part);
    auto n = decimal_id(digits);
    if (!n || *n < 1 || *n > static_cast<std::int64_t>(results.size())) continue;
    const auto index = static_cast<std::size_t>(*n - 1);
    if (named[index]) continue;  // a position the model repeats is still one hit
    ordered.push_back(results[index]);
    named[index] = true;
  }
  for (std::size_t i = 0; i < results.size(); ++i)
    if (!named[i]) ordered.push_back(std::move(results[i]));
  if (ordered.size() > keep) ordered.resize(keep);
  co_return ordered;
}

Json KBSearchEngine::stats() {
  std::lock_guard lock(impl_->mutex);
  return impl_->with_db([](Database& d) {
    Statement s(d.get(), "SELECT COUNT(*), COUNT(vector) FROM entries");
    s.step();
    std::int64_t total = s.integer(0), vectorized = s.integer(1);
    return Json{{"total_entries", total},
                {"vectorized", vectorized},
                {"unvectorized", total - vectorized},
                {"index_version", VECTOR_INDEX_VERSION}};
  });
}

void KBSearchEngine::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->write([](Database& d, IndexState& st) {
    d.exec("DELETE FROM entries");
    d.exec("DELETE FROM documents");
    st.entry_count = 0;
    return true;
  });
  impl_->matrix.version = -1;
}

// ---- the process's engine ---------------------------------------------------------------------

namespace {

// What a shared engine was made for: another key, service, model list or index file asks for a
// new one.
struct SharedKey {
  fs::path file;
  std::string api_key, base_url;
  std::vector<std::string> models;
  bool configured = false;
  bool operator==(const SharedKey&) const = default;
};

struct Shared {
  std::mutex mutex;
  std::shared_ptr<KBSearchEngine> engine;
  SharedKey key;
  // Held while a notice is told, so an owner that takes its reporter back waits for the notice
  // in flight and is never called afterwards, by engines made before or after.
  std::mutex report_mutex;
  IndexReporter report;
};

Shared& process_engine() {
  static Shared s;
  return s;
}

void tell(const std::string& message, const std::string& level) {
  Shared& s = process_engine();
  std::lock_guard lock(s.report_mutex);
  if (s.report) {
    s.report(message, level);
  } else {
    utils::log(message, level);
  }
}

}  // namespace

std::shared_ptr<KBSearchEngine> shared_kb_search() {
  BotSettings settings = load_settings();
  SharedKey key{vector_index_file(), settings.api_key, settings.base_url, settings.models_for("embedding"),
                settings.configured()};
  Shared& s = process_engine();
  std::lock_guard lock(s.mutex);
  if (s.engine && s.key == key) return s.engine;
  s.engine = std::make_shared<KBSearchEngine>(ModelClient(std::move(settings), BotState()), KBSearchOptions{key.file, {}, tell});
  s.key = std::move(key);
  return s.engine;
}

IndexReporting::IndexReporting(IndexReporter report) {
  Shared& s = process_engine();
  std::lock_guard lock(s.report_mutex);
  s.report = std::move(report);
}

IndexReporting::~IndexReporting() {
  Shared& s = process_engine();
  std::lock_guard lock(s.report_mutex);
  s.report = nullptr;
}

awaitable<void> index_note(fs::path note) {
  std::string failure;
  try {
    // update_entry reports a failed embedding itself; the note operation has succeeded either way.
    (void)co_await shared_kb_search()->update_entry(note);
  } catch (const std::exception& e) {
    failure = utils::failure_words(e);
  }
  co_await utils::throw_if_caller_cancelled();
  if (!failure.empty()) utils::log("向量索引更新失败: " + failure, "WARN");
}

void index_note_moved(const fs::path& from, const fs::path& to) {
  try {
    shared_kb_search()->move_entry(from, to);
  } catch (const std::exception& e) {
    utils::log("向量索引更新失败: " + utils::failure_words(e), "WARN");
  }
}

void index_note_removed(const fs::path& note) {
  try {
    shared_kb_search()->remove_entry(note.string());
  } catch (const std::exception& e) {
    utils::log("向量索引更新失败: " + utils::failure_words(e), "WARN");
  }
}

}  // namespace mirawen::corvane_bot
