// The panel's ZIP backup of a knowledge base of 2,000 notes (the knowledge group alone: manifest,
// every note deflated) beside `tar czf` of the same tree.
//
// Goal: the backup within 1.5x of tar.

#include <benchmark/benchmark.h>

#include "support/kb_generator.hpp"
#include "support/temp_dir.hpp"
#include "utils/process.hpp"
#include "web_panel/backups.hpp"

#include <cstdlib>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Fixture {
  Fixture() {
    mirawen::test::generate_knowledge_base(paths.knowledge_base_dir, {.notes = 2000});
    fs::create_directories(out);
  }
  mirawen::test::TempDir dir;
  mirawen::web_panel::BackupPaths paths{dir / "Data", dir.path(), dir / "KnowledgeBase", dir / "highlights",
                                        dir / "html", dir / "mind", dir / "word", dir / "qr"};
  fs::path out = dir / "out";
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ZipBackup(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    mirawen::web_panel::write_zip_backup(f.out / "backup.zip", {"knowledge"}, f.paths, "bench", true);
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(f.out / "backup.zip"));
}
BENCHMARK(BM_ZipBackup)->Unit(benchmark::kMillisecond);

void BM_TarCzf(benchmark::State& state) {
  auto& f = fixture();
  const std::vector<std::string> args = {"tar", "czf", (f.out / "backup.tgz").string(), "-C", f.dir.path().string(), "KnowledgeBase"};
  for (auto _ : state) {
    if (!mirawen::utils::run_process(args).ok()) state.SkipWithError("tar failed");
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(f.out / "backup.tgz"));
}
BENCHMARK(BM_TarCzf)->Unit(benchmark::kMillisecond);

}  // namespace
