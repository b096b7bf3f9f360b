// The speech-recognition engine: extraction, both slots, parallel chunks, the pipeline and its
// failure paths. The Paraformer slot is exercised with an in-process stand-in recogniser; the
// general slot with Debian's pocketsphinx.

#include "corvane_bot/asr_engine.hpp"

#include "corvane_bot/asr_fixture.hpp"
#include "corvane_bot/asr_pocketsphinx.hpp"
#include "core/user_data.hpp"
#include "support/grid_media.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <set>

namespace mirawen::corvane_bot {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string env_value(const ASREnv& env, const std::string& name) {
  for (const auto& [k, v] : env) {
    if (k == name) return v.value_or("<unset>");
  }
  return "<absent>";
}

// A stand-in recogniser for either slot: answers each file by its name and records what it was given.
struct FakeRecogniser final : ASRBackend {
  struct Log {
    // Parallel chunks call transcribe from several threads, and all models of one recogniser write
    // to the same log.
    std::mutex mutex;
    int loads = 0;
    std::vector<ASRLoadOptions> load_options;
    std::vector<ASRCallOptions> calls;
    // Model addresses, used only to count distinct decoders and never dereferenced.
    std::set<const ASRModel*> decoders;
  };
  using Script = std::function<Json(const std::string& file_name)>;

  struct Model final : ASRModel {
    // Not owned: the recogniser must outlive every model it loads.
    const FakeRecogniser* owner;
    explicit Model(const FakeRecogniser* o) : owner(o) {}
    Json transcribe(const fs::path& wav, const ASRCallOptions& options) override {
      {
        // The lock covers only the recording. The script runs after it is released, so chunks can
        // overlap in time and a throwing script holds nothing.
        std::lock_guard lock(owner->log->mutex);
        owner->log->calls.push_back(options);
        owner->log->decoders.insert(this);
      }
      // Only the file name is passed on, which lets a script tell "long_c0.wav" from "long_c1.wav"
      // or the whole file.
      return owner->script(wav.filename().string());
    }
  };

  Script script;
  bool fail_load = false;
  // Held by pointer so that the const load method, and models with a const owner, can still write
  // to it.
  std::shared_ptr<Log> log = std::make_shared<Log>();

  explicit FakeRecogniser(Script s, bool fail = false) : script(std::move(s)), fail_load(fail) {}
  std::string name() const override { return "fake recogniser"; }
  bool installed(const std::string&) const override { return true; }
  // Counts and records the attempt before it may throw, so failed loads appear in the log too.
  std::unique_ptr<ASRModel> load(const ASRLoadOptions& options) const override {
    std::lock_guard lock(log->mutex);
    ++log->loads;
    log->load_options.push_back(options);
    if (fail_load) throw std::runtime_error("model download failed");
    return std::make_unique<Model>(this);
  }
};

// Fills both slots, so a test can tell whether the engine stayed with the first recogniser or
// moved on to the general one.
ASRBackends with_paraformer(std::shared_ptr<FakeRecogniser> fake) {
  ASRBackends b;
  b.funasr.push_back(std::move(fake));
  b.whisper.push_back(std::make_shared<PocketsphinxBackend>());
  return b;
}

// Leaves the Paraformer slot empty, which makes the pipeline fall back to an English-only
// recogniser.
ASRBackends pocketsphinx_only() {
  ASRBackends b;
  b.whisper.push_back(std::make_shared<PocketsphinxBackend>());
  return b;
}

std::vector<std::string> texts(const ASRResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.segments) out.push_back(s.text);
  return out;
}

TEST(AsrEngine, ParaformerSingleRunKeepsItsModelLoaded) {
  TempDir dir;
  auto wav = test::make_tone_wav(dir / "short.wav", 10);
  auto fake = std::make_shared<FakeRecogniser>([](const std::string&) {
    return Json::parse(R"([{"text":"你 好 世 界","timestamp":[[500,1500],[1600,2000]]},
                           {"text":"第二句","start":2000,"end":3500,"score":0.9},
                           {"text":"含糊","confidence":0.2}])");
  });
  ASREngine engine(Json{{"funasr_hotword", "线性代数"}}, with_paraformer(fake));
  testing::internal::CaptureStdout();
  auto r = engine.transcribe_funasr(wav);
  std::string printed = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(r.success) << r.error;
  // The spaces between the Chinese characters are removed, and the third item is dropped for its
  // confidence of 0.2.
  EXPECT_EQ(texts(r), (std::vector<std::string>{"你好世界", "第二句"}));
  // The first timestamp pair, 500 and 1500 ms, gives both ends as 0.5 and 1.5 s; the second pair
  // does not extend the segment.
  EXPECT_DOUBLE_EQ(r.segments[0].start, 0.5);
  EXPECT_DOUBLE_EQ(r.segments[0].end, 1.5);
  EXPECT_EQ(r.segments[0].speaker, "UP主");
  EXPECT_EQ(r.text, "你好世界\n第二句");
  EXPECT_EQ(r.model_used, "Paraformer-large (FunASR)");
  EXPECT_EQ(r.backend, "funasr");
  EXPECT_NEAR(r.duration, 10, 0.1);
  EXPECT_TRUE(r.timing.contains("transcribe_seconds"));
  EXPECT_NE(printed.find("[ASR] [FIRST-TIME]"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[ASR] FunASR model loaded (Paraformer + VAD + Punc)"), std::string::npos) << printed;

  // The model folder is the default one, created, and handed over in the environment.
  fs::path models = core::USER_DATA_DIR() / "models" / "asr";
  EXPECT_TRUE(fs::is_directory(models));
  // Asserted rather than expected because the next lines index the first entry.
  ASSERT_EQ(fake->log->loads, 1);
  EXPECT_EQ(env_value(fake->log->load_options[0].env, "MODELSCOPE_CACHE"), models.string());
  // The configured hotword travels with each call, whereas the model folder is given once at load.
  // The batch size of 300 is a default, as the config does not set it.
  EXPECT_EQ(fake->log->calls[0].hotword, "线性代数");
  EXPECT_EQ(fake->log->calls[0].batch_size_s, 300);
  EXPECT_EQ(engine.backend_loaded(), "funasr");

  // Loaded once; after the console clears it, the next recognition loads again.
  engine.transcribe_funasr(wav);
  EXPECT_EQ(fake->log->loads, 1);
  engine.clear_loaded_model();
  EXPECT_EQ(engine.backend_loaded(), "");
  engine.transcribe_funasr(wav);
  EXPECT_EQ(fake->log->loads, 2);
}

TEST(AsrEngine, ParaformerParallelRun) {
  using Script = FakeRecogniser::Script;
  struct Row {
    const char* name;
    Script script;
    std::vector<std::string> texts;
    std::string model_used;
    std::string printed;
  };
  // Two chunks of a 150 s file start at 0 and 75 s. The second chunk's items therefore land at
  // 75-78 and 80-81 s, and its first one overlaps the 74-77 s item with the same text, so that
  // text is kept once.
  const Json first = Json::parse(R"([{"text":"甲","start":10,"end":12},{"text":"重叠","start":74,"end":77}])");
  const Json second = Json::parse(R"([{"text":"重叠","start":0,"end":3},{"text":"乙","start":5,"end":6}])");
  const Row rows[] = {
      {"chunks merged", [&](const std::string& f) { return f == "long_c0.wav" ? first : second; },
       {"甲", "重叠", "乙"}, "Paraformer-large (FunASR Parallel x2)", "[ASR] ⚡ 并行模式: 150s音频 → 2块×2线程..."},
      {"a failing chunk contributes nothing",
       [&](const std::string& f) -> Json {
         // The error is caught inside the run and printed with the chunk number; the result still
         // succeeds with the other chunk's text.
         if (f == "long_c1.wav") throw std::runtime_error("boom");
         return first;
       },
       {"甲", "重叠"}, "Paraformer-large (FunASR Parallel x2)", "[ASR] 并行块 1 失败: boom"},
      {"empty chunks fall back to one run",
       [](const std::string& f) { return f == "long.wav" ? Json::parse(R"([{"text":"整段","start":1000}])") : Json::array(); },
       {"整段"}, "Paraformer-large (FunASR)", "[ASR] ⚡ 并行模式"},
  };
  TempDir dir;
  auto wav = test::make_tone_wav(dir / "long.wav", 150);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto fake = std::make_shared<FakeRecogniser>(row.script);
    // A new engine for each row, so no loaded model carries over from the row before.
    ASREngine engine(Json{{"num_workers", 2}}, with_paraformer(fake));
    testing::internal::CaptureStdout();
    auto r = engine.transcribe_funasr(wav);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(texts(r), row.texts);
    // The name tells which run gave the text: "x2" stays even when one chunk failed, but the plain
    // name returns once both chunks were empty and the whole file was run again.
    EXPECT_EQ(r.model_used, row.model_used);
    EXPECT_NE(printed.find(row.printed), std::string::npos) << printed;
    // The chunk files sit beside the input and must be gone in every row, including the failing
    // one, while the input itself stays.
    EXPECT_FALSE(fs::exists(dir / "long_c0.wav"));
    EXPECT_FALSE(fs::exists(dir / "long_c1.wav"));
    EXPECT_TRUE(fs::exists(wav));
  }
}

TEST(AsrEngine, ParallelChunksUseTheirOwnDecodersAndOneMathThread) {
  TempDir dir;
  auto wav = test::make_tone_wav(dir / "long.wav", 150);
  auto fake = std::make_shared<FakeRecogniser>([](const std::string& f) {
    return f == "long_c0.wav" ? Json::parse(R"([{"text":"甲","start":10,"end":12}])")
                              : Json::parse(R"([{"text":"乙","start":5,"end":6}])");
  });
  ASREngine engine(Json{{"num_workers", 2}}, with_paraformer(fake));
  auto r = engine.transcribe_funasr(wav);
  ASSERT_TRUE(r.success) << r.error;
  // Chunk starts are added: the second chunk starts at 75 s.
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_DOUBLE_EQ(r.segments[1].start, 80);
  EXPECT_DOUBLE_EQ(r.segments[1].end, 81);
  // Parallel segments carry no speaker, unlike the single run's "UP主", so the formatted text has
  // no speaker count.
  EXPECT_EQ(r.segments[1].speaker, "");
  EXPECT_EQ(format_result(r).find("speakers detected"), std::string::npos);
  // Each chunk must have its own model object, since two threads would otherwise share one
  // decoder.
  EXPECT_EQ(fake->log->decoders.size(), 2u);
  ASSERT_EQ(fake->log->calls.size(), 2u);
  // The limit arrives in the options of each call. It keeps parallel chunks from each starting a
  // full set of OpenMP threads and competing for the same cores.
  for (const auto& call : fake->log->calls) EXPECT_EQ(env_value(call.env, "OMP_NUM_THREADS"), "1");
}

TEST(AsrEngine, ParaformerFailuresComeBackInTheResult) {
  struct Row {
    const char* name;
    FakeRecogniser::Script script;
    Json config;
    std::string file;
    std::string error;
    // Expected duration in the result: 0 when the recogniser throws or the file is missing, 10
    // when the result is empty or the length limit of 5 s stops the run.
    double duration;
  };
  TempDir dir;
  auto wav = test::make_tone_wav(dir / "a.wav", 10);
  // The lambda that only throws needs its explicit Json return type; it would otherwise deduce
  // void and not convert to Script.
  const Row rows[] = {
      {"recogniser raises", [](const std::string&) -> Json { throw std::runtime_error("boom"); }, Json::object(), "a.wav",
       "FunASR 识别异常: boom", 0},
      {"empty result", [](const std::string&) { return Json::array(); }, Json::object(), "a.wav", "FunASR 识别结果为空",
       10},
      {"too long", [](const std::string&) { return Json::array(); }, Json{{"max_audio_duration", 5}}, "a.wav",
       "音频时长 10s 超过上限 5s", 10},
      {"missing file", [](const std::string&) { return Json::array(); }, Json::object(), "missing.wav",
       "音频文件不存在: " + (dir / "missing.wav").string(), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASREngine engine(row.config, with_paraformer(std::make_shared<FakeRecogniser>(row.script)));
    testing::internal::CaptureStdout();
    auto r = engine.transcribe_funasr(dir / row.file);
    // The text is not needed, but this call ends the capture so that the next row can start one.
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, row.error);
    EXPECT_NEAR(r.duration, row.duration, 0.1);
    EXPECT_TRUE(r.timing.contains("transcribe_seconds"));
  }
}

TEST(AsrEngine, FailingParaformerDoesNotFallBackToTheGeneralSlot) {
  TempDir dir;
  auto video = test::make_tone_video(dir / "v.mp4", 3);
  // English is set so that pocketsphinx could do the job: the missing fallback is then the
  // engine's rule and not a lack of recognisers.
  ASREngine engine(Json{{"language", "en"}},
                   with_paraformer(std::make_shared<FakeRecogniser>(
                       [](const std::string&) -> Json { throw std::runtime_error("boom"); })));
  testing::internal::CaptureStdout();
  auto r = test::run_coroutine(engine.process_video(video, "title"));
  std::string printed = testing::internal::GetCapturedStdout();
  // The Paraformer error is passed through unchanged, and the extracted audio is still deleted.
  EXPECT_EQ(r.error, "FunASR 识别异常: boom");
  EXPECT_EQ(printed.find("falling back"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "v_audio.wav"));

  // A failed model load raises out of the pipeline and still removes the audio.
  ASREngine broken(Json::object(),
                   with_paraformer(std::make_shared<FakeRecogniser>([](const std::string&) { return Json::array(); }, true)));
  testing::internal::CaptureStdout();
  // A throwing transcribe ends up in the result, but a throwing load reaches the caller as an
  // exception.
  EXPECT_THROW(test::run_coroutine(broken.process_video(video, "title")), std::runtime_error);
  EXPECT_THROW(broken._load_funasr_model(), std::runtime_error);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(dir / "v_audio.wav"));
}

TEST(AsrEngine, NoRecogniserForTheLanguage) {
  for (bool keep_audio : {false, true}) {
    SCOPED_TRACE(keep_audio ? "keep_audio" : "audio deleted");
    TempDir dir;
    auto video = test::make_tone_video(dir / "clip.mp4", 3);
    // No language is configured, so the default "zh" applies, which pocketsphinx does not
    // recognise.
    ASREngine engine(Json{{"keep_audio", keep_audio}}, pocketsphinx_only());
    EXPECT_FALSE(engine.is_available());
    testing::internal::CaptureStdout();
    auto r = test::run_coroutine(engine.process_video(video, "title"));
    std::string printed = testing::internal::GetCapturedStdout();
    // The fallback is announced before it turns out that the general slot has nothing for this
    // language either.
    EXPECT_NE(printed.find("[WARN] FunASR unavailable, falling back to Whisper"), std::string::npos) << printed;
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.error.starts_with("Whisper 未安装")) << r.error;
    EXPECT_NE(r.error.find("\"zh\""), std::string::npos) << r.error;
    EXPECT_EQ(r.backend, "");
    // Extraction has already run by the time the recogniser is found missing, so its time is
    // recorded and is part of the total.
    EXPECT_GT(r.timing["audio_extract_seconds"], 0);
    EXPECT_GE(r.timing["total_pipeline_seconds"], r.timing["audio_extract_seconds"]);
    EXPECT_TRUE(r.timing.contains("transcribe_seconds"));
    // The setting alone decides whether the audio stays, even after a failed recognition.
    EXPECT_EQ(fs::exists(dir / "clip_audio.wav"), keep_audio);
    EXPECT_EQ(format_result(r), "[语音识别失败: " + r.error + "]");
  }
}

TEST(AsrEngine, SpeechVideoEndToEnd) {
  TempDir dir;
  auto video = test::make_speech_video(dir.path());
  // No backends are passed, so this test uses the engine's own default set.
  ASREngine engine(Json{{"language", "en"}});
  EXPECT_FALSE(engine.is_available());  // the Paraformer slot is configured and has no recogniser
  testing::internal::CaptureStdout();
  auto r = test::run_coroutine(engine.process_video(video, "Sense and Sensibility"));
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_NE(printed.find("falling back to Whisper"), std::string::npos);
  EXPECT_EQ(r.backend, "whisper");
  EXPECT_EQ(r.model_used, "pocketsphinx en-us");
  EXPECT_NEAR(r.duration, 17.4, 0.2);
  // The video holds three sentences with a second of silence after the first two, so at least one
  // segment is expected for each.
  ASSERT_GE(r.segments.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const auto& s = r.segments[i];
    EXPECT_LT(s.start, s.end);
    EXPECT_GE(s.confidence, 0.5);
    // Segments must be in time order and must not overlap.
    if (i > 0) EXPECT_GE(s.start, r.segments[i - 1].end);
    joined += s.text + " | ";
  }
  // One word from each sentence; comparing their positions shows that the sentences come out in
  // spoken order.
  auto consider = joined.find("consider"), young = joined.find("young"), selfish = joined.find("selfish");
  ASSERT_NE(consider, std::string::npos) << joined;
  ASSERT_NE(young, std::string::npos) << joined;
  ASSERT_NE(selfish, std::string::npos) << joined;
  EXPECT_LT(consider, young);
  EXPECT_LT(young, selfish);
  // Speaker separation is on: the text is the formatted transcript.
  EXPECT_EQ(r.text, format_result(r));
  // The 17.4 s duration is shown in whole seconds, and the backend name in capitals.
  EXPECT_TRUE(r.text.starts_with("[ASR] engine=WHISPER model=pocketsphinx en-us duration=17s\n[UP主] ")) << r.text;
  for (const char* key : {"audio_extract_seconds", "total_pipeline_seconds"}) {
    // Rounding to hundredths must change nothing, so the stored times already have at most two
    // decimals.
    double v = r.timing[key];
    EXPECT_DOUBLE_EQ(v, std::round(v * 100) / 100) << key;
  }
  EXPECT_FALSE(fs::exists(dir / "speech_audio.wav"));
  EXPECT_NE(timing_summary(r, 2.0, 1.5).find("(引擎: WHISPER)"), std::string::npos);
}

TEST(AsrEngine, FormattedTranscriptKeepsTheTextBound) {
  TempDir dir;
  auto video = test::make_tone_video(dir / "v.mp4", 3);
  std::string long_text;
  // 6000 characters of three bytes each: 6000 code points but 18000 bytes, which shows whether the
  // limit counts characters or bytes.
  for (int i = 0; i < 6000; ++i) long_text += "词";
  ASRBackends general;
  // Captures long_text by reference, so the string must live until the pipeline has finished.
  general.whisper.push_back(std::make_shared<FakeRecogniser>([&](const std::string&) {
    return Json::array({Json{{"start", 0}, {"end", 1}, {"text", long_text}, {"confidence", 0.9}},
                        Json{{"start", 1}, {"end", 2}, {"text", long_text}, {"confidence", 0.9}}});
  }));
  // Speaker separation is on by default, so the text becomes the formatted transcript.
  ASREngine engine(Json{{"backend", "whisper"}}, general);
  testing::internal::CaptureStdout();
  auto r = test::run_coroutine(engine.process_video(video, "t"));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.success) << r.error;
  // The limit applies to the whole formatted text with its header. The cut falls at the end, so
  // the header checked next survives.
  EXPECT_EQ(utils::cp_len(r.text), ASR_TEXT_LIMIT);
  EXPECT_TRUE(r.text.starts_with("[ASR] engine=WHISPER model=fake recogniser duration=3s\n[UP主] 词词")) << r.text.substr(0, 80);
}

// A stand-in "ffmpeg" first on PATH that leaves a partial file behind and fails. (The found ffmpeg
// is remembered for the whole process by its name, so a stand-in under that name is the one run.)
struct FailingFfmpeg {
  // Must come before path, whose initialiser reads this folder.
  TempDir bin;
  test::ScopedEnv path;
  explicit FailingFfmpeg(const std::string& stderr_text)
      : path("PATH", bin.path().string() + ":" + std::getenv("PATH")) {
    // The loop leaves the last argument, the output file, in "last". The 5000 bytes written there
    // exceed the 2048-byte file reused in the test below, so size alone would not reveal a partial
    // file. The error text is put between single quotes and must not contain one.
    test::write_file(bin / "ffmpeg", "#!/bin/sh\nfor a; do last=\"$a\"; done\nhead -c 5000 /dev/zero > \"$last\"\n" +
                                         (stderr_text.empty() ? std::string() : "echo '" + stderr_text + "' >&2\n") +
                                         "exit 1\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  }
};

TEST(AsrEngine, ExtractAudio) {
  TempDir dir;
  auto video = test::make_tone_video(dir / "v.mp4", 3);
  ASREngine engine(Json::object(), pocketsphinx_only());
  EXPECT_TRUE(engine.has_ffmpeg());
  // The nested output folder does not exist yet; extraction has to create it.
  auto [audio, seconds] = engine.extract_audio(video, dir / "out" / "sub");
  ASSERT_TRUE(audio);
  EXPECT_EQ(*audio, dir / "out" / "sub" / "v_audio.wav");
  EXPECT_GT(fs::file_size(*audio), 1024u);
  EXPECT_GE(seconds, 0);

  struct Row {
    const char* name;
    std::string stderr_text;
    std::string error;
  };
  const Row rows[] = {
      {"error output is reported", "Invalid data found", "ffmpeg 提取音频失败: Invalid data found"},
      {"no error output", "", "ffmpeg 提取音频失败: (无stderr)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FailingFfmpeg fake(row.stderr_text);
    try {
      // Without an output folder the audio goes beside the video.
      engine.extract_audio(video);
      // ADD_FAILURE does not return, so the leftover check and the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // The whole message is compared, so the newline that echo adds must have been trimmed.
      EXPECT_EQ(e.what(), row.error);
    }
    // The partial output is not left to be taken for finished audio next time.
    EXPECT_FALSE(fs::exists(dir / "v_audio.wav"));
  }

  // An extracted file is reused: the failing program is never run.
  FailingFfmpeg fake("boom");
  // Not real audio, yet it is accepted as a finished extraction, which shows that its content is
  // not examined.
  test::write_file(dir / "v_audio.wav", std::string(2048, 'x'));
  EXPECT_EQ(engine.extract_audio(video).first, dir / "v_audio.wav");
  EXPECT_EQ(test::read_file(dir / "v_audio.wav"), std::string(2048, 'x'));
}

TEST(AsrEngine, WithoutFfmpegExtractionFailsInTheResult) {
  TempDir dir;
  auto video = test::make_tone_video(dir / "v.mp4", 3);
  // Hidden only after the video is made, because the fixture itself needs ffmpeg.
  test::WithoutFfmpeg no_ffmpeg(dir / "empty-bin");
  ASREngine engine(Json::object(), pocketsphinx_only());
  EXPECT_FALSE(engine.has_ffmpeg());
  // The pipeline turns this extraction error into a failed result, whereas extract_audio called
  // directly throws.
  auto r = test::run_coroutine(engine.process_video(video, "t"));
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.error.starts_with("音频提取失败: 未找到 ffmpeg")) << r.error;
  // The pipeline stopped at extraction, so both times are the same.
  EXPECT_EQ(r.timing["audio_extract_seconds"], r.timing["total_pipeline_seconds"]);
  EXPECT_TRUE(r.timing.contains("audio_extract_seconds"));
}

// What the panel shows of each slot: the recogniser that would run for the configured language, else
// one that runs in a language of its own, with the only languages it recognises.
TEST(AsrEngine, EachSlotSaysWhatItRecognisesWhateverTheLanguage) {
  auto any = std::make_shared<FakeRecogniser>([](const std::string&) { return Json::array(); });
  struct Row {
    const char* language;
    ASRBackends backends;
    std::string general;  // the general slot's recogniser
    std::vector<std::string> languages;
  };
  ASRBackends both;
  // The order matters: for "en" both would do and the first is shown, while for "zh" pocketsphinx
  // is passed over for the second.
  both.whisper = {std::make_shared<PocketsphinxBackend>(), any};
  const Row rows[] = {
      {"zh", pocketsphinx_only(), "pocketsphinx en-us", {"en"}},
      {"en", pocketsphinx_only(), "pocketsphinx en-us", {"en"}},
      {"zh", both, "fake recogniser", {}},
      {"en", both, "pocketsphinx en-us", {"en"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.language) + " " + row.general);
    const ASREngine engine(Json{{"language", row.language}}, row.backends);
    const ASRSlotCapability general = engine.whisper_capability();
    // True even for "zh" with pocketsphinx alone: the slot counts as installed if its recogniser
    // runs in some language, and the language list tells which.
    EXPECT_TRUE(general.installed);
    EXPECT_EQ(general.recogniser, row.general);
    EXPECT_EQ(general.languages, row.languages);
    EXPECT_FALSE(engine.funasr_capability().installed);
  }
  EXPECT_EQ(asr_language_name("en"), "英语");
  // A code without a known name comes back unchanged.
  EXPECT_EQ(asr_language_name("sw"), "sw");
}

TEST(AsrEngine, AvailabilityAndTheProcessWideEngine) {
  struct Row {
    const char* name;
    Json config;
    bool available;
  };
  // Availability needs the engine enabled and a recogniser for the language in the configured slot
  // itself. The last row is false although the fallback could handle English.
  const Row rows[] = {
      {"disabled", Json{{"enabled", false}, {"backend", "whisper"}, {"language", "en"}}, false},
      {"general slot in English", Json{{"backend", "whisper"}, {"language", "en"}}, true},
      {"general slot in Chinese", Json{{"backend", "whisper"}}, false},
      {"paraformer slot has no recogniser", Json{{"language", "en"}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ASREngine(row.config, pocketsphinx_only()).is_available(), row.available);
  }
  // Has to be the first call in the process: the engine is created once with the first config, so
  // the later "zh" is ignored.
  ASREngine& first = get_asr_engine(Json{{"language", "en"}});
  ASREngine& second = get_asr_engine(Json{{"language", "zh"}});
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.settings().language, "en");
  second.set_device("cuda");
  // A call without a config returns the same engine, with the device set through the other
  // reference.
  EXPECT_EQ(get_asr_engine().device(), "cuda");
}

}  // namespace
}  // namespace mirawen::corvane_bot
