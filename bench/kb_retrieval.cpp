// Question-answering retrieval over a generated knowledge base of 10k notes, beside a plain
// single-threaded loop that walks the same tree and reads every file whole.

#include "services/rag_qa.hpp"

#include "support/kb_generator.hpp"
#include "support/run_coroutine.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A scratch folder of its own holding the generated base, never the user's real one.
struct ScratchBase {
  fs::path path;
  ScratchBase() {
    std::string tmpl = (fs::temp_directory_path() / "mirawen-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~ScratchBase() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  const fs::path& kb() {
    static const bool made = [this] {
      mirawen::test::generate_knowledge_base(path / "KnowledgeBase");
      return true;
    }();
    (void)made;
    static const fs::path root = path / "KnowledgeBase";
    return root;
  }
};
ScratchBase scratch;

std::size_t plain_read_loop(const fs::path& root) {
  std::size_t bytes = 0;
  std::string buf;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    std::ifstream in(e.path(), std::ios::binary);
    buf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    bytes += buf.size();
  }
  return bytes;
}

// A mixed query: an ASCII word every note holds and two Chinese tokens.
void BM_RetrieveChunks(benchmark::State& state) {
  const fs::path& root = scratch.kb();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        mirawen::test::run_coroutine(mirawen::services::retrieve_chunks("mirawen 知识 学习", 5, root)));
  }
}
BENCHMARK(BM_RetrieveChunks)->Unit(benchmark::kMillisecond);

void BM_PlainReadLoop(benchmark::State& state) {
  const fs::path& root = scratch.kb();
  for (auto _ : state) benchmark::DoNotOptimize(plain_read_loop(root));
}
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMillisecond);

}  // namespace
