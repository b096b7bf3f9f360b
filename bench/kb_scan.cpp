// The note scan and the keyword search over a generated knowledge base of 10k notes, each beside
// a plain single-threaded loop that walks the same tree and reads the same bytes.

#include "brain/kb_scan.hpp"
#include "core/globals.hpp"
#include "knowledge/kb_browse.hpp"

#include "support/kb_generator.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A user-data root of its own holding the generated base, never the user's real one.
struct ScratchBase {
  fs::path path;
  ScratchBase() {
    std::string tmpl = (fs::temp_directory_path() / "mirawen-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    setenv("BILI_USER_DATA_DIR", tmpl.c_str(), 1);
  }
  ~ScratchBase() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  const fs::path& kb() {
    static const bool made = [] {
      mirawen::test::generate_knowledge_base(mirawen::core::FROZEN_KNOWLEDGE_BASE_DIR());
      return true;
    }();
    (void)made;
    return mirawen::core::FROZEN_KNOWLEDGE_BASE_DIR();
  }
};
ScratchBase scratch;

// The plain loop: every ".md" file of the tree, its first `max_bytes` bytes read (all when 0).
std::size_t plain_walk(const fs::path& root, std::size_t max_bytes, std::string_view needle) {
  std::size_t seen = 0;
  std::string buf;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    std::ifstream in(e.path(), std::ios::binary);
    if (max_bytes) {
      buf.resize(max_bytes);
      in.read(buf.data(), static_cast<std::streamsize>(max_bytes));
      buf.resize(static_cast<std::size_t>(in.gcount()));
    } else {
      buf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    seen += needle.empty() ? buf.size() : (buf.find(needle) != std::string::npos);
  }
  return seen;
}

void BM_NoteScan(benchmark::State& state) {
  const fs::path& root = scratch.kb();
  for (auto _ : state) benchmark::DoNotOptimize(mirawen::brain::_scan_knowledge_base_md_files(root));
}
BENCHMARK(BM_NoteScan)->Unit(benchmark::kMillisecond);

void BM_PlainScanLoop(benchmark::State& state) {
  const fs::path& root = scratch.kb();
  for (auto _ : state) benchmark::DoNotOptimize(plain_walk(root, 800 * 4, ""));
}
BENCHMARK(BM_PlainScanLoop)->Unit(benchmark::kMillisecond);

void BM_KeywordSearch(benchmark::State& state) {
  scratch.kb();
  for (auto _ : state) {
    std::istringstream in("Mirawen\n");
    std::ostringstream out;
    mirawen::knowledge::search_knowledge_content(in, out);
    benchmark::DoNotOptimize(out.str());
  }
}
BENCHMARK(BM_KeywordSearch)->Unit(benchmark::kMillisecond);

void BM_PlainSearchLoop(benchmark::State& state) {
  const fs::path& root = scratch.kb();
  for (auto _ : state) benchmark::DoNotOptimize(plain_walk(root, 0, "Mirawen"));
}
BENCHMARK(BM_PlainSearchLoop)->Unit(benchmark::kMillisecond);

}  // namespace
