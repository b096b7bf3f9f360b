// Vector search over 100k notes of 1536 dimensions (top 10), beside a plain loop that sums every
// float of a matrix of the same size on as many threads; the first query of a fresh process (a new
// engine opens the index and reads its matrix), beside a bare SQLite read of the same vector bytes
// from the database file; and the update of one note's entry in that index, beside a bare SQLite
// upsert of the same row with its text.
// Targets: a warm search within 1.5x of the plain sum; the first query within 1.5x of the bare
// read; update within 2x of the bare upsert.

#include "corvane_bot/kb_search.hpp"

#include "core/config.hpp"

#include "support/run_coroutine.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace mirawen;

namespace {

constexpr int kNotes = 100000;
constexpr std::size_t kDim = 1536;

// A deterministic pseudo-random vector per text, so scores differ from note to note.
std::vector<double> vector_of(std::string_view text) {
  std::uint64_t s = std::hash<std::string_view>{}(text) | 1;
  std::vector<double> v(kDim);
  for (auto& x : v) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    x = static_cast<double>(s % 2001) / 1000.0 - 1.0;
  }
  return v;
}

std::string note_text(int i) { return "笔记 " + std::to_string(i) + " 的正文：向量检索基准。" + std::string(400, 'x'); }

// A user-data root and a knowledge base of their own, never the user's real ones.
struct Scratch {
  fs::path root;
  fs::path kb;
  std::unique_ptr<corvane_bot::KBSearchEngine> engine;
  std::vector<float> matrix;  // the plain loop's matrix: the same size as the index's

  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "mirawen-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    setenv("BILI_USER_DATA_DIR", tmpl.c_str(), 1);
    kb = core::resolve_knowledge_base_dir();
    fs::create_directories(kb);
    for (int i = 0; i < kNotes; ++i) std::ofstream(kb / ("[BV" + std::to_string(i) + "] - 笔记.md")) << note_text(i);

    engine = new_engine();
    if (test::run_coroutine(engine->build_index(kb, [](std::size_t, std::size_t) {})) != kNotes) std::abort();
    test::run_coroutine(engine->search("warm up", 10));  // loads the matrix once

    matrix.resize(static_cast<std::size_t>(kNotes) * kDim);
    for (std::size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<float>(i % 2001) / 1000.0f - 1.0f;
  }
  // An engine over the index as a process makes it: nothing opened or read yet.
  std::unique_ptr<corvane_bot::KBSearchEngine> new_engine() const {
    corvane_bot::BotSettings settings;
    settings.models.set("embedding", "bench-embedding");
    corvane_bot::KBSearchOptions options{root / "Data" / "kb_vector_index.db",
                                         [](std::string text) -> awaitable<std::vector<double>> { co_return vector_of(text); }, {}};
    return std::make_unique<corvane_bot::KBSearchEngine>(corvane_bot::ModelClient(settings, corvane_bot::BotState(root / "Data")),
                                                         options);
  }
  ~Scratch() {
    engine.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void BM_VectorSearchTop10(benchmark::State& state) {
  auto& s = scratch();
  // One event loop for all rounds: its set-up is no part of a search.
  test::run_coroutine([&]() -> awaitable<int> {
    for (auto _ : state) {
      auto hits = co_await s.engine->search("量子力学的基本概念", 10);
      if (hits.size() != 10) state.SkipWithError("expected 10 hits");
      benchmark::DoNotOptimize(hits);
    }
    co_return 0;
  }());
}
BENCHMARK(BM_VectorSearchTop10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSumOfTheMatrix(benchmark::State& state) {
  auto& s = scratch();
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    std::vector<float> sums(threads);
    {
      std::vector<std::jthread> workers;
      for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          const std::size_t rows = kNotes, begin = rows * t / threads * kDim, end = rows * (t + 1) / threads * kDim;
          float sum = 0;
          for (std::size_t i = begin; i < end; ++i) sum += s.matrix[i];
          sums[t] = sum;
        });
      }
    }
    benchmark::DoNotOptimize(sums);
  }
}
BENCHMARK(BM_PlainSumOfTheMatrix)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstQueryOfAFreshProcess(benchmark::State& state) {
  auto& s = scratch();
  test::run_coroutine([&]() -> awaitable<int> {
    for (auto _ : state) {
      auto engine = s.new_engine();
      auto hits = co_await engine->search("量子力学的基本概念", 10);
      if (hits.size() != 10) state.SkipWithError("expected 10 hits");
      benchmark::DoNotOptimize(hits);
    }
    co_return 0;
  }());
}
BENCHMARK(BM_FirstQueryOfAFreshProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every vector of the index read from the database file by a bare SQLite query into one buffer,
// new each time as in a fresh process.
void BM_BareReadOfTheVectorBytes(benchmark::State& state) {
  auto& s = scratch();
  for (auto _ : state) {
    std::vector<float> matrix(static_cast<std::size_t>(kNotes) * kDim);
    sqlite3* db = nullptr;
    sqlite3_open_v2(s.engine->index_file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(db, "SELECT vector FROM entries ORDER BY seq", -1, &rows, nullptr);
    std::size_t at = 0;
    while (sqlite3_step(rows) == SQLITE_ROW) {
      const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(rows, 0));
      if (at + bytes / sizeof(float) > matrix.size()) break;
      std::memcpy(matrix.data() + at, sqlite3_column_blob(rows, 0), bytes);
      at += bytes / sizeof(float);
    }
    sqlite3_finalize(rows);
    sqlite3_close(db);
    if (at != matrix.size()) state.SkipWithError("expected every vector");
    benchmark::DoNotOptimize(matrix.data());
  }
}
BENCHMARK(BM_BareReadOfTheVectorBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateEntry(benchmark::State& state) {
  auto& s = scratch();
  fs::path note = s.kb / "[BV777] - 笔记.md";
  test::run_coroutine([&]() -> awaitable<int> {
    for (auto _ : state) {
      if (!co_await s.engine->update_entry(note)) state.SkipWithError("update failed");
    }
    co_return 0;
  }());
}
BENCHMARK(BM_UpdateEntry)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSqliteUpsert(benchmark::State& state) {
  auto& s = scratch();
  sqlite3* db = nullptr;
  sqlite3_open(s.engine->index_file().c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* entry = nullptr;
  sqlite3_stmt* document = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO entries(id, bvid, title, path, model, dim, norm, vector) VALUES ('777', ?, ?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT(id) DO UPDATE SET title = excluded.title, path = excluded.path, model = excluded.model, "
                     "dim = excluded.dim, norm = excluded.norm, vector = excluded.vector",
                     -1, &entry, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO documents(id, text) VALUES ('777', ?) ON CONFLICT(id) DO UPDATE SET text = excluded.text",
                     -1, &document, nullptr);
  const std::string text = note_text(777);
  const std::string path = (s.kb / "[BV777] - 笔记.md").string();
  std::vector<float> vec(kDim, 0.5f);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(entry, 1, "BV777", -1, SQLITE_STATIC);
    sqlite3_bind_text(entry, 2, "笔记", -1, SQLITE_STATIC);
    sqlite3_bind_text(entry, 3, path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(entry, 4, "bench-embedding", -1, SQLITE_STATIC);
    sqlite3_bind_int64(entry, 5, kDim);
    sqlite3_bind_double(entry, 6, 19.6);
    sqlite3_bind_blob(entry, 7, vec.data(), static_cast<int>(vec.size() * sizeof(float)), SQLITE_STATIC);
    if (sqlite3_step(entry) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(entry);
    sqlite3_bind_text(document, 1, text.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(document) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(document);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(entry);
  sqlite3_finalize(document);
  sqlite3_close(db);
}
BENCHMARK(BM_BareSqliteUpsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
