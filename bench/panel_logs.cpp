// The panel's log views over full runtime logs (2 MiB each, the most the size rule lets a file
// grow): the bot output view (`/api/bot/output`, 80 lines) and the merged view (`/api/logs`, 1200
// lines of the panel log and the monitor's log, ordered and redacted), each with its JSON answer,
// beside a bare read of the same files' last lines.
//
// Goals: the merged view within 1.5x of its bare read, the bot output view within 2x of its own.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "web_panel/children.hpp"
#include "web_panel/panel_log.hpp"

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using mirawen::Json;
using mirawen::web_panel::PanelChildren;
using mirawen::web_panel::PanelLog;

constexpr std::size_t kFileBytes = 2 * 1024 * 1024;

// A log file as a running agent leaves it: clock, level, mixed Chinese and ASCII text.
void write_log(const fs::path& file, const char* who) {
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0;
  for (int i = 0; written < kFileBytes; ++i) {
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", i / 3600 % 24, i / 60 % 60, i % 60);
    std::string line = std::string("[") + clock + "] [INFO] " + who + " 正在检查评论区 video=BV17x411w7KC page=" +
                       std::to_string(i) + " 状态 200 用时 123 ms\n";
    out << line;
    written += line.size();
  }
}

struct Fixture {
  Fixture() {
    fs::create_directories(dir / "Data");
    write_log(dir / "Data" / "web_bot_runtime.log", "bot");
    write_log(dir / "Data" / "web_monitor_runtime.log", "monitor");
  }
  mirawen::test::TempDir dir;
  PanelLog log{dir / "Data" / "web_bot_runtime.log"};
  PanelChildren children{PanelChildren::Options{dir.path(), dir / "Data", {"/bin/true"}}, log};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The last `n` lines of a file, read whole.
std::vector<std::string> last_lines(const fs::path& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string text(fs::file_size(file), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  std::vector<std::string> lines;
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  while (lines.size() < n) {
    std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    std::size_t from = start == std::string::npos ? 0 : start + 1;
    lines.emplace_back(text, from, end - from);
    if (start == std::string::npos) break;
    end = start;
  }
  return lines;
}

void BM_BotOutputView(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.children.bot_output(80).dump());
}
BENCHMARK(BM_BotOutputView)->Unit(benchmark::kMicrosecond);

void BM_BareReadBotLog(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(last_lines(f.dir / "Data" / "web_bot_runtime.log", 80));
}
BENCHMARK(BM_BareReadBotLog)->Unit(benchmark::kMicrosecond);

void BM_MergedLogView(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.children.merged_logs("all", 1200).dump());
}
BENCHMARK(BM_MergedLogView)->Unit(benchmark::kMicrosecond);

void BM_BareReadBothLogs(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(last_lines(f.dir / "Data" / "web_bot_runtime.log", 1200));
    benchmark::DoNotOptimize(last_lines(f.dir / "Data" / "web_monitor_runtime.log", 1200));
  }
}
BENCHMARK(BM_BareReadBothLogs)->Unit(benchmark::kMicrosecond);

}  // namespace
