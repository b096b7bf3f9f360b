// Unpacking one Brotli batch of 200 chat notices, against its floor in the same run: libbrotlidec's
// one-shot decompression into a buffer of the known size plus nlohmann's parse of the same 200
// bodies. Target: unpack within 1.3 times the reference.

#include "vidkit/live_danmaku.hpp"

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <nlohmann/json.hpp>

#include "support/live_packet_builder.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using mirawen::Json;

constexpr int kNotices = 200;

// A bullet-comment notice shaped like the site's: nested arrays, a user record, Chinese text.
std::string notice_body(int i) {
  const Json body = {
      {"cmd", "DANMU_MSG"},
      {"info",
       Json::array({Json::array({0, 1, 25, 16777215, 1700000000000LL + i, 1700000000, 0, "b6a3f1c2", 0, 0, 0, "",
                                 0, {{"mode", 0}, {"show_player_type", 0}, {"extra", "{\"send_from_me\":false}"}}}),
                    "第" + std::to_string(i) + "条弹幕：主播今天的操作真不错！",
                    Json::array({100000 + i, "观众" + std::to_string(i), 0, 0, 0, 10000, 1, ""}),
                    Json::array({21, "粉丝团", "主播名字", 22, 6067854, "", 0, 6067854, 6067854, 6067854, 0, 1, 777001}),
                    Json::array({12, 0, 6406234, "\u003e50000", 0}),
                    Json::array({"", ""}), 0, 0, nullptr,
                    {{"ts", 1700000000}, {"ct", "A1B2C3D4"}}, 0, 0, nullptr, nullptr, 0, 105})},
      {"dm_v2", ""}};
  return body.dump();
}

struct Batch {
  std::string message;                                    // what the server sends
  std::size_t inflated_size = 0;                          // the batch's size after decompression
  std::vector<std::pair<std::size_t, std::size_t>> bodies;  // (offset, length) within the inflated bytes
};

const Batch& batch() {
  static const Batch b = [] {
    Batch out;
    std::string raw;
    for (int i = 0; i < kNotices; ++i) {
      const std::string body = notice_body(i);
      raw += mirawen::test::live_packet(0, 5, body);
      out.bodies.emplace_back(raw.size() - body.size(), body.size());
    }
    out.inflated_size = raw.size();
    out.message = mirawen::test::live_brotli_batch(raw, 11);
    return out;
  }();
  return b;
}

void BM_Unpack(benchmark::State& state) {
  const Batch& b = batch();
  for (auto _ : state) {
    auto packets = mirawen::vidkit::live::unpack(b.message);
    benchmark::DoNotOptimize(packets);
  }
  state.counters["notices"] = kNotices;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.inflated_size));
}

void BM_ReferenceBrotliAndParse(benchmark::State& state) {
  const Batch& b = batch();
  const std::string_view compressed = std::string_view(b.message).substr(16);
  std::string inflated(b.inflated_size, '\0');
  for (auto _ : state) {
    std::size_t size = inflated.size();
    if (BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()), &size,
                                reinterpret_cast<std::uint8_t*>(inflated.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
      state.SkipWithError("decompression failed");
      break;
    }
    std::vector<Json> parsed;
    parsed.reserve(b.bodies.size());
    for (const auto& [offset, length] : b.bodies) {
      parsed.push_back(Json::parse(inflated.begin() + static_cast<std::ptrdiff_t>(offset),
                                   inflated.begin() + static_cast<std::ptrdiff_t>(offset + length)));
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["notices"] = kNotices;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.inflated_size));
}

}  // namespace

BENCHMARK(BM_Unpack);
BENCHMARK(BM_ReferenceBrotliAndParse);
