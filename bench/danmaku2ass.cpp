// 20,000 site comments converted to ASS on a 1920×1080 stage, beside the same comments read and
// written as dialogue lines without any layout. Target: the conversion takes at most twice as long.

#include "vidkit/utils/danmaku2ass.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace mirawen::vidkit;

namespace {

constexpr int kComments = 20000;

// A generated comment file: a 24-minute video, mostly scrolling comments of 2 to 20 characters,
// some fixed at the top or bottom, a few coloured or larger.
struct CommentFile {
  fs::path path;
  CommentFile() {
    std::string tmpl = (fs::temp_directory_path() / "mirawen-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = fs::path(tmpl) / "comments.xml";
    std::mt19937 rng(18);
    std::uniform_real_distribution<double> time(0, 1440);
    std::uniform_int_distribution<int> length(2, 20);
    std::uniform_int_distribution<int> pick(0, 99);
    const char* words[] = {"哈哈", "前方高能", "awsl", "好耶", "233", "这也太强了", "第一", "学到了"};
    std::ofstream out(path);
    out << R"(<?xml version="1.0" encoding="UTF-8"?><i><chatserver>chat.bilibili.com</chatserver>)";
    for (int i = 0; i < kComments; ++i) {
      const int p = pick(rng);
      const int mode = p < 85 ? 1 : p < 93 ? 5 : p < 98 ? 4 : 6;
      const int size = pick(rng) < 90 ? 25 : 36;
      const int colour = pick(rng) < 80 ? 16777215 : pick(rng) * 167772;
      std::string text;
      for (int n = length(rng); static_cast<int>(text.size()) < n * 2;) text += words[pick(rng) % 8];
      out << "<d p=\"" << time(rng) << "," << mode << "," << size << "," << colour << ",1700000000,0,abc," << i
          << ",11\">" << text << "</d>";
    }
    out << "</i>";
  }
  ~CommentFile() {
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
  }
};
const CommentFile comments;

void BM_Danmaku2AssConversion(benchmark::State& state) {
  for (auto _ : state) {
    std::ostringstream out;
    Danmaku2ASS({comments.path}, "Bilibili", &out, 1920, 1080);
    benchmark::DoNotOptimize(out.str());
  }
}
BENCHMARK(BM_Danmaku2AssConversion)->Unit(benchmark::kMillisecond);

// The same reading and one dialogue line per comment, every comment at line 0.
void BM_ReadAndWriteWithoutLayout(benchmark::State& state) {
  for (auto _ : state) {
    std::ostringstream out;
    for (const auto& c : ReadComments({comments.path}, "Bilibili")) {
      out << "Dialogue: 2," << ConvertTimestamp(c.time) << "," << ConvertTimestamp(c.time + 5)
          << ",S,,0000,0000,0000,,{\\move(1920, 0, " << -static_cast<int>(c.width) << ", 0)\\c&H"
          << ConvertColor(c.colour) << "&}" << ASSEscape(c.text) << "\n";
    }
    benchmark::DoNotOptimize(out.str());
  }
}
BENCHMARK(BM_ReadAndWriteWithoutLayout)->Unit(benchmark::kMillisecond);

}  // namespace
