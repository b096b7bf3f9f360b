// Real-time factor of the English speech-recognition path (pocketsphinx): seconds of recognition per
// second of audio, on three read sentences (17.4 s) muxed into a short video. "rtf" below 1 means
// faster than the audio plays.

#include "corvane_bot/asr_engine.hpp"

#include "corvane_bot/asr_fixture.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace {

using namespace mirawen;
using corvane_bot::ASREngine;

Json english() { return Json{{"backend", "whisper"}, {"language", "en"}, {"keep_audio", true}}; }

// Recognition alone, on the extracted 16 kHz WAV.
void BM_PocketsphinxRecognition(benchmark::State& state) {
  test::TempDir dir;
  auto video = test::make_speech_video(dir.path());
  ASREngine engine(english());
  auto audio = engine.extract_audio(video).first;
  if (!audio) {
    state.SkipWithError("no audio extracted");
    return;
  }
  double recognition = 0, duration = 0;
  for (auto _ : state) {
    auto r = engine.transcribe_whisper(*audio);
    if (!r.success) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    recognition += r.timing["transcribe_seconds"];
    duration = r.duration;
  }
  state.counters["audio_s"] = duration;
  state.counters["rtf"] = recognition / static_cast<double>(state.iterations()) / duration;
}
BENCHMARK(BM_PocketsphinxRecognition)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole pipeline from the video: extraction, recognition, transcript.
void BM_PocketsphinxPipeline(benchmark::State& state) {
  test::TempDir dir;
  auto video = test::make_speech_video(dir.path());
  auto json = english();
  json["keep_audio"] = false;
  ASREngine engine(json);
  double elapsed = 0, duration = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = test::run_coroutine(engine.process_video(video, "bench"));
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.success) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    duration = r.duration;
  }
  state.counters["audio_s"] = duration;
  state.counters["rtf"] = elapsed / static_cast<double>(state.iterations()) / duration;
}
BENCHMARK(BM_PocketsphinxPipeline)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
