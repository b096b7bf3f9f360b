// The watch-history view (`/api/watch-history`: the cards of 200 history entries, their archive
// marks from a knowledge base of 10,000 notes, the first page of 36 and the counts, as JSON text)
// beside a bare walk of the same knowledge-base tree that collects its file names.
//
// Goal: the view within 2x of the bare walk.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "support/kb_generator.hpp"
#include "support/temp_dir.hpp"
#include "web_panel/watch_history.hpp"
#include "web_panel/web_panel.hpp"

#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using mirawen::Json;

struct Fixture {
  Fixture() {
    mirawen::test::generate_knowledge_base(kb);
    Json videos = Json::array();
    const char* results[] = {"AI 判断通过", "兴趣不匹配", "已跳过", "避雷策略拦截", "已互动"};
    for (int i = 0; i < 200; ++i) {
      char bvid[16];
      std::snprintf(bvid, sizeof bvid, "BV1xx4%06d", i % 150);  // some videos watched twice
      char time[32];
      std::snprintf(time, sizeof time, "2024-05-%02dT%02d:%02d:00", 1 + i % 28, i % 24, i % 60);
      videos.push_back({{"bvid", bvid},
                        {"action", i % 7 == 0 ? "like" : "view"},
                        {"title", "视频标题 " + std::to_string(i) + " 向量数据库与检索"},
                        {"up", "UP主" + std::to_string(i % 40)},
                        {"duration", 60 + i * 13},
                        {"score", (i % 10) + 0.5},
                        {"result", results[i % 5]},
                        {"interest_reason", i % 3 == 0 ? "编程" : ""},
                        {"source", i % 4 == 0 ? "候选池" : "推荐流"},
                        {"time", time}});
    }
    if (!mirawen::web_panel::write_json(dir / "Data" / "history_videos.json", Json{{"videos", videos}})) {
      throw std::runtime_error("cannot write the history");
    }
  }
  mirawen::test::TempDir dir;
  fs::path kb = dir / "kb";
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_WatchHistoryView(benchmark::State& state) {
  auto& f = fixture();
  const auto query = mirawen::web_panel::parse_watch_history_query("", "", "", "all");
  for (auto _ : state) {
    Json cards = mirawen::web_panel::_watch_history_cards(f.dir / "Data", f.kb);
    benchmark::DoNotOptimize(mirawen::web_panel::watch_history_page(cards, query).dump());
  }
}
BENCHMARK(BM_WatchHistoryView)->Unit(benchmark::kMillisecond);

void BM_BareTreeWalk(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::string names;
    for (const auto& entry : fs::recursive_directory_iterator(f.kb)) {
      if (entry.is_regular_file()) names += entry.path().filename().string() + "\n";
    }
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_BareTreeWalk)->Unit(benchmark::kMillisecond);

}  // namespace
