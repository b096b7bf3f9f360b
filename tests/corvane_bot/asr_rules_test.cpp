// The pure rules of speech recognition: skip rules, chunk plan, item mapping, merging, texts.

#include "corvane_bot/asr_engine.hpp"

#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirawen::corvane_bot {
namespace {

// Every row compares the flag and the exact reason, so rewording a reason breaks rows even when
// the decision stays the same. Keywords are found inside longer words: "boost" and "cost" contain
// "ost", "write" contains "wr". The title "piano speedrun" shows the order of the rules, since it
// could match either list and must come back with the music reason.
TEST(AsrRules, SkipRules) {
  const std::string music = "音乐/演奏类视频，无对话识别意义";
  const std::string game = "游戏纯操作集锦，可能无对话";
  struct Row {
    const char* name;
    std::string title;
    std::vector<std::string> tags;
    std::string category;
    std::string cover;
    // Whole seconds, where 0 stands for an unknown length and passes. Both limits are inclusive:
    // 30 and 7200 pass, while 29 and 7201 are skipped.
    long long duration;
    bool skip;
    // Empty when the video passes. The two length reasons contain the measured seconds, such as
    // 29s, so they can't be compared with a fixed constant.
    std::string reason;
  };
  const Row rows[] = {
      {"substring boost counts as ost", "How to boost your code", {}, "科技", "", 600, true, music},
      {"substring cost counts as ost", "The cost of C++", {}, "", "", 600, true, music},
      {"substring write counts as wr", "How to write a parser", {}, "", "", 600, true, game},
      {"tag is lower-cased", "周末", {"Piano"}, "", "", 600, true, music},
      {"cover description counts", "晚安", {}, "", "ASMR 助眠", 600, true, music},
      {"category counts", "日常", {}, "Live", "", 600, true, music},
      {"chinese game keyword", "马里奥64 速通", {}, "游戏", "", 600, true, game},
      {"music wins over game", "piano speedrun", {}, "", "", 600, true, music},
      {"unknown duration passes", "线性代数讲解", {"数学"}, "知识", "", 0, false, ""},
      {"29 s is too short", "线性代数讲解", {}, "", "", 29, true, "视频太短(29s)，不值得语音识别"},
      {"30 s passes", "线性代数讲解", {}, "", "", 30, false, ""},
      {"7200 s passes", "线性代数讲解", {}, "", "", 7200, false, ""},
      {"7201 s is too long", "线性代数讲解", {}, "", "", 7201, true, "视频太长(7201s)，语音识别太耗时"},
  };
  for (const auto& r : rows) {
    // The expectations below sit on the same source lines for every row, so only this trace tells
    // which row failed.
    SCOPED_TRACE(r.name);
    auto [skip, reason] = should_skip_asr(r.title, r.tags, r.category, r.cover, r.duration);
    EXPECT_EQ(skip, r.skip);
    EXPECT_EQ(reason, r.reason);
  }
}

// The expected numbers follow from dividing the length evenly and letting every chunk but the last
// run 3 s into its successor. For 121 s and 3 workers the step is 121 / 3 = 40.3333, so the first
// two chunks last 43.3333 s and the last one starts at 80.6667 and covers the remaining 40.3333 s.
// The overlap keeps speech at a cut whole in at least one chunk if it is shorter than 3 s.
TEST(AsrRules, ChunkPlan) {
  struct Row {
    const char* name;
    double duration;
    int workers;
    // An empty list means that the audio isn't split and is recognised in one run. The rows of 60
    // s and 59 s show where that begins: 60 s still gives two pieces of 30 s, though three workers
    // are on offer.
    std::vector<ASRChunk> chunks;
  };
  const Row rows[] = {
      {"121 s, 3 workers", 121, 3, {{0, 43.3333}, {40.3333, 43.3333}, {80.6667, 40.3333}}},
      {"150 s, 2 workers", 150, 2, {{0, 78}, {75, 75}}},
      {"60 s gives two chunks of 30 s", 60, 3, {{0, 33}, {30, 30}}},
      {"59 s is one chunk: one run", 59, 3, {}},
      {"one worker: one run", 150, 1, {}},
      {"unknown duration: one run", 0, 3, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto chunks = plan_asr_chunks(r.duration, r.workers);
    // Must stop the test on a mismatch, because the loop indexes the expected list by the size of
    // the actual one.
    ASSERT_EQ(chunks.size(), r.chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // The table holds thirds rounded to four decimals, so an exact comparison would fail:
      // 43.3333 differs from 130 / 3 by about 0.00003.
      EXPECT_NEAR(chunks[i].start, r.chunks[i].start, 1e-3) << "chunk " << i;
      EXPECT_NEAR(chunks[i].length, r.chunks[i].length, 1e-3) << "chunk " << i;
    }
  }
}

// Joining depends on the share of pieces that are a single character, and exactly 60% is enough:
// "ab cd e f g" has 3 of 5 and is joined, "ab cd ef g h" has 2 of 5 and keeps its spaces. The
// share alone doesn't decide, as "a b c" stays apart with three single characters while four
// Chinese ones are joined. Outer spaces go in either case.
TEST(AsrRules, SpacedText) {
  const std::pair<const char*, const char*> rows[] = {
      {"你 好 世 界", "你好世界"},
      {"  你 好  世 界  ", "你好世界"},
      {"a b c", "a b c"},
      {"hello big wide world", "hello big wide world"},
      {"我 爱 C++ 和 你", "我爱C++和你"},      // 4 of 5 pieces are single characters
      {"ab cd e f g", "abcdefg"},              // exactly 60%
      {"ab cd ef g h", "ab cd ef g h"},        // 40%
      {"  没有空格  ", "没有空格"},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(asr_spaced_text(in), out);
  }
}

TEST(AsrRules, ParaformerItemMapping) {
  struct Row {
    const char* name;
    const char* item;
    // When false, the expected speaker is the fixed label "UP主". When true, it comes from "spk" or
    // "speaker", and stays empty if the item has neither.
    bool speaker_model;
    // For a dropped item the remaining columns are fillers that are never compared.
    bool kept;
    // Times are in seconds. A value above 100 is taken as milliseconds, 5000 giving 5, while 100
    // itself stays 100 s. Start and end are judged separately, so the lists [100,2000] and
    // [5000,7000] give a start of 100 and an end of 7. Confidence comes from "confidence", then
    // "score", and is 0.8 if both are absent.
    double start, end, confidence;
    std::string speaker, text;
  };
  const Row rows[] = {
      {"milliseconds above 100", R"({"text":"你好","start":5000,"end":8000})", false, true, 5, 8, 0.8, "UP主", "你好"},
      {"seconds up to 100", R"({"text":"你好","start":90,"end":100})", false, true, 90, 100, 0.8, "UP主", "你好"},
      {"first timestamp pair", R"({"text":"你好","timestamp":[[1200,1500],[1600,3000]]})", false, true, 1.2, 1.5, 0.8,
       "UP主", "你好"},
      {"lists give first and last", R"({"text":"x","start":[100,2000],"end":[5000,7000]})", false, true, 100, 7, 0.8,
       "UP主", "x"},
      {"empty list and unreadable give 0", R"({"text":"x","start":[],"end":"abc"})", false, true, 0, 0, 0.8, "UP主",
       "x"},
      {"numeric text is read", R"({"text":"x","start":"5000"})", false, true, 5, 0, 0.8, "UP主", "x"},
      {"score when no confidence", R"({"text":"x","score":0.6})", false, true, 0, 0, 0.6, "UP主", "x"},
      {"below min confidence dropped", R"({"text":"x","confidence":0.3})", false, false, 0, 0, 0, "", ""},
      {"speaker zero is no speaker", R"({"text":"x","spk":0})", false, true, 0, 0, 0.8, "UP主", "x"},
      {"numeric speaker", R"({"text":"x","spk":2})", true, true, 0, 0, 0.8, "2", "x"},
      {"speaker key", R"({"text":"x","speaker":"A"})", true, true, 0, 0, 0.8, "A", "x"},
      {"no speaker with speaker model on", R"({"text":"x"})", true, true, 0, 0, 0.8, "", "x"},
      {"spaced text joined", R"({"text":"  你 好 世 界 "})", false, true, 0, 0, 0.8, "UP主", "你好世界"},
      {"empty text skipped", R"({"text":"   ","start":1})", false, false, 0, 0, 0, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Json items = Json::array({Json::parse(r.item)});
    // The last argument is the lowest confidence kept: the default of 0.8 passes it, the row with
    // 0.3 doesn't.
    auto segs = funasr_items_to_segments(items, r.speaker_model, 0.5);
    ASSERT_EQ(segs.size(), r.kept ? 1u : 0u);
    // A dropped item leaves the result empty, so segs[0] must not be touched.
    if (!r.kept) continue;
    EXPECT_DOUBLE_EQ(segs[0].start, r.start);
    EXPECT_DOUBLE_EQ(segs[0].end, r.end);
    EXPECT_DOUBLE_EQ(segs[0].confidence, r.confidence);
    EXPECT_EQ(segs[0].speaker, r.speaker);
    EXPECT_EQ(segs[0].text, r.text);
  }
}

// Items of a parallel chunk are mapped differently from those of a single run: 5000 isn't divided
// by 1000 and the speaker 1 is ignored. The filters still apply, so "b" falls to its confidence of
// 0.2 and the last item to its empty text, which leaves one segment of three.
TEST(AsrRules, ChunkItemsKeepTimesAsGivenAndNoSpeaker) {
  auto segs = funasr_chunk_items_to_segments(
      Json::parse(R"([{"text":"a","start":5000,"end":6000,"spk":1},{"text":"b","confidence":0.2},{"text":""}])"), 0.5);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_DOUBLE_EQ(segs[0].start, 5000);
  EXPECT_DOUBLE_EQ(segs[0].end, 6000);
  EXPECT_EQ(segs[0].speaker, "");
}

TEST(AsrRules, GeneralItemMapping) {
  struct Row {
    const char* name;
    const char* item;
    bool kept;
    double confidence;
  };
  const Row rows[] = {
      {"log-probability -0.4", R"({"text":"a","avg_logprob":-0.4})", true, 0.8},
      {"log-probability -2.5 clamps to 0", R"({"text":"a","avg_logprob":-2.5})", false, 0},
      {"confidence rounded to three decimals", R"({"text":"a","confidence":0.95461})", true, 0.955},
      {"confidence wins over log-probability", R"({"text":"a","confidence":0.7,"avg_logprob":-1.9})", true, 0.7},
      {"no confidence is 0", R"({"text":"a"})", false, 0},
      {"empty text dropped", R"({"text":"  ","confidence":0.9})", false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto segs = whisper_items_to_segments(Json::array({Json::parse(r.item)}), 0.5);
    ASSERT_EQ(segs.size(), r.kept ? 1u : 0u);
    if (r.kept) EXPECT_DOUBLE_EQ(segs[0].confidence, r.confidence);
  }
  // Here times are already in seconds and stay unchanged, the text loses its outer spaces, and an
  // integer confidence is accepted.
  auto segs = whisper_items_to_segments(Json::parse(R"([{"start":1.5,"end":2.25,"text":" hi ","confidence":1}])"), 0.5);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_DOUBLE_EQ(segs[0].start, 1.5);
  EXPECT_DOUBLE_EQ(segs[0].end, 2.25);
  EXPECT_EQ(segs[0].text, "hi");
}

// Builds a segment for the tests below. None of them compares the confidence, so it is fixed; an
// empty speaker means that nobody was recognised.
ASRSegment seg(double start, double end, std::string text, std::string speaker = "") {
  return ASRSegment{start, end, std::move(text), 0.9, std::move(speaker)};
}

// Overlapping chunks can report the same sentence twice. Two segments of equal trimmed text become
// one if their starts are 4 s apart, but stay separate at 5 s. The merged segment keeps the first
// start and the larger end, so 40-47 followed by 42-45 remains 40-47. Sorting has to be stable, or
// the two segments that start at 10 could change places.
TEST(AsrRules, MergeOfOverlappingChunks) {
  struct Row {
    const char* name;
    std::vector<ASRSegment> in;
    std::vector<std::tuple<double, double, std::string>> out;
  };
  const Row rows[] = {
      {"repeat 4 s later merges to the later end", {seg(40, 43, "重复"), seg(44, 46, " 重复 ")}, {{40, 46, "重复"}}},
      {"repeat keeps the larger end", {seg(40, 47, "重复"), seg(42, 45, "重复")}, {{40, 47, "重复"}}},
      {"repeat 5 s later stays", {seg(40, 43, "重复"), seg(45, 47, "重复")}, {{40, 43, "重复"}, {45, 47, "重复"}}},
      {"sorted by start", {seg(50, 52, "c"), seg(10, 12, "a"), seg(30, 32, "b")},
       {{10, 12, "a"}, {30, 32, "b"}, {50, 52, "c"}}},
      {"equal starts keep their order", {seg(10, 11, "first"), seg(10, 12, "second")},
       {{10, 11, "first"}, {10, 12, "second"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto merged = merge_chunk_segments(r.in);
    ASSERT_EQ(merged.size(), r.out.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
      EXPECT_DOUBLE_EQ(merged[i].start, std::get<0>(r.out[i]));
      EXPECT_DOUBLE_EQ(merged[i].end, std::get<1>(r.out[i]));
      // Stripped before comparing, so the test leaves open whether a merged segment may carry
      // outer spaces.
      EXPECT_EQ(utils::strip(merged[i].text), std::get<2>(r.out[i]));
    }
  }
}

// One segment of 6000 characters would fit the limit; only the two together exceed it and force a
// cut. The speaker label counts towards the limit, since the labelled text must have exactly that
// length as well.
TEST(AsrRules, TranscriptsAreCutToTenThousandCharacters) {
  std::string chinese;
  for (int i = 0; i < 6000; ++i) chinese += "字";
  std::vector<ASRSegment> segs{seg(0, 1, chinese, "A"), seg(1, 2, chinese, "A")};
  for (const auto& text : {funasr_transcript(segs, true), whisper_transcript(segs)}) {
    EXPECT_EQ(utils::cp_len(text), ASR_TEXT_LIMIT);
    // The character used takes three bytes in UTF-8, so a cut at a byte position could leave half
    // a character at the end.
    EXPECT_TRUE(utils::is_valid_utf8(text));
  }
  // Labels are written per segment and only where a speaker is known, one segment a line. With the
  // flag off the label is left out even if the segment has one, and the general transcript joins
  // with spaces instead of newlines.
  EXPECT_EQ(funasr_transcript({seg(0, 1, "甲", "A"), seg(1, 2, "乙")}, true), "[A] 甲\n乙");
  EXPECT_EQ(funasr_transcript({seg(0, 1, "甲", "UP主"), seg(1, 2, "乙", "UP主")}, false), "甲\n乙");
  EXPECT_EQ(whisper_transcript({seg(0, 1, "one"), seg(1, 2, "two")}), "one two");
}

// A segment without a speaker joins the speaker before it, so t2 lands on A's line, and neighbours
// with the same speaker share a line. Text before the first known speaker goes under "UP主", but
// that fallback isn't counted: the last row reports one speaker though it prints two labels. With
// no named speaker at all the count line is missing.
TEST(AsrRules, FormatResult) {
  ASRResult ok;
  ok.success = true;
  ok.backend = "funasr";
  ok.model_used = "Paraformer-large (FunASR)";
  // Printed without decimals, so 17.6 appears as 18s in the header; the engine name appears in
  // capitals.
  ok.duration = 17.6;
  struct Row {
    const char* name;
    ASRResult result;
    std::string text;
  };
  // Copies the successful result and swaps in other segments, so rows with segments share one
  // header.
  auto with = [&](std::vector<ASRSegment> segs) {
    ASRResult r = ok;
    r.segments = std::move(segs);
    return r;
  };
  // Only the error is set, so the row relies on a new result not counting as a success.
  ASRResult failed;
  failed.error = "音频提取结果为空";
  const Row rows[] = {
      {"failure", failed, "[语音识别失败: 音频提取结果为空]"},
      {"no segments", with({}), "[语音识别完成，但无有效片段]"},
      {"speakers group in turn",
       with({seg(0, 1, "t1", "A"), seg(1, 2, "t2"), seg(2, 3, "t3", "B"), seg(3, 4, "t4", "B")}),
       "[ASR] engine=FUNASR model=Paraformer-large (FunASR) duration=18s\n[ASR] 2 speakers detected\n[A] t1 t2\n[B] t3 t4"},
      {"single run labelled UP主", with({seg(0, 1, "你好", "UP主"), seg(1, 2, "世界", "UP主")}),
       "[ASR] engine=FUNASR model=Paraformer-large (FunASR) duration=18s\n[ASR] 1 speakers detected\n[UP主] 你好 世界"},
      {"parallel run without speakers", with({seg(0, 1, "你好"), seg(1, 2, "世界")}),
       "[ASR] engine=FUNASR model=Paraformer-large (FunASR) duration=18s\n[UP主] 你好 世界"},
      {"text before the first speaker", with({seg(0, 1, "前"), seg(1, 2, "后", "A")}),
       "[ASR] engine=FUNASR model=Paraformer-large (FunASR) duration=18s\n[ASR] 1 speakers detected\n[UP主] 前\n[A] 后"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(format_result(r.result), r.text);
  }
}

// Lines appear only for values that are known, which is why an empty result gives the bare
// heading. The speed is audio length over recognition time: 120.4 / 12.0 prints as 10.0x.
TEST(AsrRules, TimingSummary) {
  ASRResult full;
  full.success = true;
  full.backend = "whisper";
  full.duration = 120.4;
  full.timing = {{"audio_extract_seconds", 1.24}, {"transcribe_seconds", 12.0}, {"total_pipeline_seconds", 13.5}};
  ASRResult with_total = full;
  // A total supplied by the caller replaces the computed one: 40.3s is shown and not 13.5 + 20 =
  // 33.5s. With neither this value nor a download time the total line is left out, as the pipeline
  // time alone isn't the whole run.
  with_total.timing["total_elapsed_seconds"] = 40.26;
  ASRResult empty;
  struct Row {
    const char* name;
    ASRResult result;
    // Zero means unknown: no download time drops its line, no size drops only the brackets. The
    // values 3.25 and 35.55 are printed as 3.2 and 35.5, so changing the way numbers are rounded
    // would break these rows.
    double download_sec, size_mb;
    std::string text;
  };
  const Row rows[] = {
      {"nothing known", empty, 0, 0, "\n⏱️ 【ASR耗时详情】"},
      {"download without size", empty, 3.25, 0, "\n⏱️ 【ASR耗时详情】\n   视频下载: 3.2s"},
      {"pipeline plus download as total", full, 20, 35.55,
       "\n⏱️ 【ASR耗时详情】\n   视频下载: 20.0s (35.5MB)\n   音频提取: 1.2s\n   ASR识别:  12.0s (引擎: WHISPER)\n"
       "   ASR流水线: 13.5s (音频→识别→说话人)\n   全流程总计: 33.5s\n   识别效率: 10.0x (音频120s / 识别12.0s)"},
      {"caller's total wins", with_total, 20, 0,
       "\n⏱️ 【ASR耗时详情】\n   视频下载: 20.0s\n   音频提取: 1.2s\n   ASR识别:  12.0s (引擎: WHISPER)\n"
       "   ASR流水线: 13.5s (音频→识别→说话人)\n   全流程总计: 40.3s\n   识别效率: 10.0x (音频120s / 识别12.0s)"},
      {"no download: no computed total", full, 0, 0,
       "\n⏱️ 【ASR耗时详情】\n   音频提取: 1.2s\n   ASR识别:  12.0s (引擎: WHISPER)\n"
       "   ASR流水线: 13.5s (音频→识别→说话人)\n   识别效率: 10.0x (音频120s / 识别12.0s)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(timing_summary(r.result, r.download_sec, r.size_mb), r.text);
  }
}

// A missing, null or mistyped setting falls back to its default on its own, without spoiling its
// neighbours: the false and the 0.3 beside the bad values are still read. A number of the right
// type can still be corrected, as 0 workers becomes 1.
TEST(AsrRules, SettingsDefaultsAndMistypedValues) {
  auto d = ASRSettings::from_json(Json::object());
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.backend, "funasr");
  EXPECT_EQ(d.language, "zh");
  EXPECT_EQ(d.num_workers, 3);
  auto s = ASRSettings::from_json(Json::parse(
      R"({"enabled":false,"max_audio_duration":"600","min_confidence":0.3,"num_workers":0,"language":null})"));
  EXPECT_FALSE(s.enabled);
  EXPECT_DOUBLE_EQ(s.max_audio_duration, 3600);  // a text is not a number: the default stays
  EXPECT_DOUBLE_EQ(s.min_confidence, 0.3);
  EXPECT_EQ(s.num_workers, 1);
  EXPECT_EQ(s.language, "zh");
}

}  // namespace
}  // namespace mirawen::corvane_bot
