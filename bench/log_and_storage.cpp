// The log line with redaction (every process prints thousands) and the atomic save of a 1 MB document.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "utils/display.hpp"
#include "utils/storage.hpp"

#include <cstdio>

namespace {

using mirawen::Json;

// A 200-character line holding two secrets, as a request log would.
const std::string kLine =
    "请求 https://api.example.test/x/web-interface/view?bvid=BV17x411w7KC 完成, Cookie: SESSDATA=abc123def456; "
    "bili_jct=0123456789abcdef; buvid3=xyz, 用时 123 ms, 状态 200, 大小 4096 字节";

void BM_LogLineWithRedaction(benchmark::State& state) {
  std::FILE* saved = stdout;
  stdout = std::fopen("/dev/null", "w");
  for (auto _ : state) mirawen::utils::log(kLine, "INFO");
  std::fclose(stdout);
  stdout = saved;
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(kLine.size()) + " bytes per line");
}
BENCHMARK(BM_LogLineWithRedaction);

void BM_RedactOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mirawen::utils::redact_sensitive_text(kLine));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedactOnly);

// The line's own cost, without the write: formatting and redaction.
void BM_FormatOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mirawen::utils::format_log_line(kLine, "INFO"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatOnly);

// Reference: the one write per line that every log line pays so that readers see it at once.
void BM_WriteAndFlushBaseline(benchmark::State& state) {
  std::FILE* f = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    std::fwrite(kLine.data(), 1, kLine.size(), f);
    std::fflush(f);
  }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteAndFlushBaseline);

void BM_SaveJsonFile1MB(benchmark::State& state) {
  mirawen::test::TempDir dir;
  Json doc = Json::object();
  for (int i = 0; doc.dump().size() < (1 << 20); ++i) {
    doc["entry_" + std::to_string(i)] = {{"title", "标题 " + std::to_string(i)}, {"score", i * 0.5}, {"tags", {"a", "b"}}};
  }
  for (auto _ : state) {
    if (!mirawen::utils::save_json_file(dir / "big.json", doc)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.dump(2).size()));
}
BENCHMARK(BM_SaveJsonFile1MB)->Unit(benchmark::kMillisecond);

}  // namespace
