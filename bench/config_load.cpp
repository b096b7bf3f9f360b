// Loading config.json as every process start and every panel request does: read, parse, normalise,
// merge the defaults and decipher the keyword list of the stored default document.

#include "core/config.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The benchmark works in a user-data root of its own, never the user's real one.
struct ScratchRoot {
  std::filesystem::path path;
  ScratchRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirawen-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    setenv("BILI_USER_DATA_DIR", tmpl.c_str(), 1);
    unsetenv("BILI_CIPHER_KEY");
  }
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
const ScratchRoot scratch;

void BM_LoadDefaultConfig(benchmark::State& state) {
  mirawen::core::load_config();  // the first load writes the default document
  for (auto _ : state) {
    mirawen::Json doc = mirawen::core::load_config();
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_LoadDefaultConfig)->Unit(benchmark::kMicrosecond);

}  // namespace
