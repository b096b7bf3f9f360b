// The console's video dialogue, interval menu, speech-recognition dialogue and highlights menu:
// what each answer stores, what it prints, and when the document is saved and reloaded.

#include "cli/menu_asr_settings.hpp"
#include "cli/menu_dry_goods.hpp"
#include "cli/menu_video_interval.hpp"
#include "cli/menu_video_settings.hpp"
#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"
#include "core/globals.hpp"
#include "corvane_bot/asr_engine.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "settings_menu_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>

namespace mirawen::test {
namespace {

using core::Setting;
using core::SettingsModule;

// The video dialogue asks 18 questions with the illustrated note on; 14 with it off.
constexpr int kVideoQuestions = 18;

// One configuration entry a row expects after the dialogue. The value is Json so that switches,
// numbers and texts share one table and are compared by type and content.
struct Stored {
  std::string section, key;
  Json value;
};

// Builds a full run of the dialogue in which each question gets Enter except those named. Indexes
// start at 0, so {1, "hybrid"} answers the second question. An index must stay below count, as the
// vector is written without a bounds check.
std::vector<std::string> video_script(const std::map<int, std::string>& answers, int count = kVideoQuestions) {
  std::vector<std::string> script(count, "");
  for (const auto& [index, answer] : answers) script[index] = answer;
  return script;
}

using VideoDialogue = SettingsMenuTest;

// Each row answers one or two questions and leaves the rest on Enter, then checks the printed
// line, the saved file, the document in memory and that the neighbouring keys did not move.
TEST_F(VideoDialogue, EachQuestionStoresAcceptedValuesAndKeepsTheRest) {
  struct Row {
    const char* name;
    // Keyed by the question's position in the dialogue, so inserting a question there shifts the
    // indexes of the rows after it.
    std::map<int, std::string> answers;
    std::vector<Stored> expected;  // the value stored; null: the default kept
    std::vector<std::string> lines;
    // Only a row that changes how many questions are asked needs to set this.
    int questions = kVideoQuestions;
  };
  // Out-of-range numbers are refused here, not moved to the nearest bound: 86400 seconds is
  // stored, 0 leaves 900. Words are matched without regard to case, so FRAMES is stored as frames.
  // The smallest and largest smart frame counts are checked only against their own ranges, which
  // is why 200 and 50 are both kept. Choosing classic drops the four grid questions, so the custom
  // instruction moves from index 17 to 13 and the total from 18 to 14.
  const std::vector<Row> rows = {
      {"cover off", {{0, "N"}}, {{"vision", "cover_enabled", false}}, {"[OK] 封面分析已关闭(刷视频更快)"}},
      {"cover nonsense", {{0, "maybe"}}, {{"vision", "cover_enabled", true}}, {"[WARN] 输入无效，已保持原样"}},
      {"mode in capitals", {{1, "FRAMES"}}, {{"video", "mode", "frames"}}, {"[OK] 理解模式已更新为 frames"}},
      {"mode unknown", {{1, "video"}}, {{"video", "mode", "smart"}}, {"[WARN] 模式无效，已保持原样"}},
      {"filter", {{2, "watch_all"}}, {{"video", "filter_mode", "watch_all"}}, {"[OK] 视频过滤模式已更新为 watch_all"}},
      {"filter unknown",
       {{2, "all"}},
       {{"video", "filter_mode", "cover_and_title"}},
       {"[WARN] 过滤模式无效 (仅支持 watch_all / cover_and_title)，已保持原样"}},
      {"duration at its top", {{3, "86400"}}, {{"video", "max_duration_seconds", 86400}}, {"[OK] 下载时长上限已更新为 86400 秒"}},
      {"duration 0", {{3, "0"}}, {{"video", "max_duration_seconds", 900}}, {"[WARN] 视频最长时长（秒）（video.max_duration_seconds）超出允许范围 1–86400：0，已保持原样"}},
      {"duration not whole", {{3, "9.5"}}, {{"video", "max_duration_seconds", 900}}, {"[WARN] 视频最长时长（秒）（video.max_duration_seconds）必须是整数（允许范围 1–86400），已保持原样"}},
      {"frames 61", {{4, "61"}}, {{"video", "frame_count", 12}}, {"[WARN] 视频抽帧数（video.frame_count）超出允许范围 1–60：61，已保持原样"}},
      {"frames", {{4, "30"}}, {{"video", "frame_count", 30}}, {"[OK] 抽帧数量已更新为 30 张"}},
      {"quality", {{5, "720P"}}, {{"video", "quality", "720p"}}, {"[OK] 下载画质已更新为 720p"}},
      {"quality unknown", {{5, "4k"}}, {{"video", "quality", "best"}}, {"[WARN] 画质无效 (仅支持 best/1080p/720p/480p/360p)，已保持原样"}},
      {"smart frames on", {{6, "y"}}, {{"vision", "smart_frame_enabled", true}}, {"[OK] AI智能抽帧已开启"}},
      {"smallest 200 and largest 50 both accepted",
       {{7, "200"}, {8, "50"}},
       {{"vision", "smart_frame_min", 200}, {"vision", "smart_frame_max", 50}},
       {"[OK] 最小抽帧数已更新为 200", "[OK] 最大抽帧数已更新为 50"}},
      {"smallest 5", {{7, "5"}}, {{"vision", "smart_frame_min", 10}}, {"[WARN] AI 抽帧最少（vision.smart_frame_min）超出允许范围 10–300：5，已保持原样"}},
      {"fallback frames not whole", {{9, "abc"}}, {{"vision", "frame_count", 8}}, {"[WARN] 视觉抽帧数（vision.frame_count）必须是整数（允许范围 1–60），已保持原样"}},
      {"fallback frames", {{9, "60"}}, {{"vision", "frame_count", 60}}, {"[OK] 视觉兜底抽帧数已更新为 60"}},
      {"threshold", {{10, "7"}}, {{"video", "download_interest_threshold", 7.0}}, {"[OK] 智能下载阈值已更新为 7.0"}},
      {"threshold 10.5", {{10, "10.5"}}, {{"video", "download_interest_threshold", 7.0}}, {"[WARN] 下载兴趣阈值（video.download_interest_threshold）超出允许范围 0–10：10.5，已保持原样"}},
      {"threshold a word", {{10, "high"}}, {{"video", "download_interest_threshold", 7.0}}, {"[WARN] 下载兴趣阈值（video.download_interest_threshold）必须是数字（允许范围 0–10），已保持原样"}},
      {"quoted path",
       {{11, "\"/srv/my videos\""}},
       {{"video", "download_dir", "/srv/my videos"}},
       {"[OK] 视频下载路径已更新: /srv/my videos"}},
      {"classic notes skip the grid",
       {{12, "classic"}, {13, "逐步讲解"}},
       {{"video", "frame_note_mode", "classic"}, {"video", "custom_video_prompt", "逐步讲解"}},
       {"[OK] 图文笔记模式已更新为 classic", "[OK] 自定义提示词已更新"},
       14},
      {"note mode unknown", {{12, "both"}}, {{"video", "frame_note_mode", "visual_note"}}, {"[WARN] 仅支持 visual_note / classic，已保持原样"}},
      {"grid interval", {{13, "10"}}, {{"video", "visual_note_frame_interval", 10}}, {"[OK] 抽帧间隔(秒)已更新为 10"}},
      {"grid most frames 8", {{14, "8"}}, {{"video", "visual_note_max_frames", 240}}, {"[WARN] 图文最多抽帧数（video.visual_note_max_frames）超出允许范围 9–360：8，已保持原样"}},
      {"grid columns 5", {{15, "5"}}, {{"video", "visual_note_grid_cols", 3}}, {"[WARN] 网格列数（video.visual_note_grid_cols）超出允许范围 1–4：5，已保持原样"}},
      {"grid rows not whole", {{16, "two"}}, {{"video", "visual_note_grid_rows", 3}}, {"[WARN] 网格行数（video.visual_note_grid_rows）必须是整数（允许范围 1–4），已保持原样"}},
      {"grid rows", {{16, "4"}}, {{"video", "visual_note_grid_rows", 4}}, {"[OK] 网格行数已更新为 4"}},
  };
  // Read before the first row runs, while the file still holds what the fixture's SetUp wrote.
  const Json defaults = stored();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Called again by hand because gtest runs it once per test, not per row. Without it a value
    // stored by one row would show up as an unexpected change in the next.
    SetUp();
    ScriptedConsole console(video_script(row.answers, row.questions));
    cli::configure_video_settings();
    // An exact count catches a question that was skipped or added, which would otherwise hand
    // later answers to the wrong questions.
    EXPECT_EQ(console.reads(), row.questions);
    const Json file = stored();
    for (const Stored& s : row.expected) {
      // The file and the document in memory are compared separately: a dialogue that changed only
      // one of them would pass half of this check.
      EXPECT_EQ(file[s.section][s.key], s.value) << s.key;
      EXPECT_EQ(cli::config()[s.section][s.key], s.value) << s.key;
    }
    for (const std::string& line : row.lines) EXPECT_TRUE(has_line(console, line)) << line << "\n" << console.output();
    EXPECT_TRUE(has_line(console, "[OK] 视频设置已保存"));
    // Nothing else changed: every other key of the two sections is as before.
    for (const char* section : {"video", "vision"}) {
      for (const auto& [key, value] : defaults[section].items()) {
        // A refused answer also lists its key, with the default as expected value, so it counts as
        // touched here and has been compared above already.
        const bool touched = std::any_of(row.expected.begin(), row.expected.end(),
                                         [&](const Stored& s) { return s.section == section && s.key == key; });
        if (!touched) EXPECT_EQ(file[section][key], value) << section << "." << key;
      }
    }
  }
}

TEST_F(VideoDialogue, VariablesFollowAndTheCustomInstructionEmptiesOnlyWhenAlreadyEmpty) {
  {
    // The inner block ends this console before the second one is created, so the two scripts never
    // overlap.
    ScriptedConsole console(video_script({{1, "hybrid"}, {10, "8.5"}}));
    cli::configure_video_settings();
    // The settings variables must show the new values right after the dialogue, without a restart.
    EXPECT_EQ(cli::setting("VIDEO_UNDERSTANDING_MODE"), "hybrid");
    EXPECT_EQ(cli::setting("VIDEO_DOWNLOAD_INTEREST_THRESHOLD"), 8.5);
    // Enter keeps the stored instruction.
    EXPECT_FALSE(has_line(console, "[OK] 自定义提示词已清空"));
    EXPECT_EQ(stored()["video"]["custom_video_prompt"], core::DEFAULT_CONFIG()["video"]["custom_video_prompt"]);
    EXPECT_TRUE(mentions(console, "当前下载路径: " + (core::DATA_DIR() / "video_cache").string()));
  }
  // Starts the second run from an empty instruction. Enter and an empty answer are the same input,
  // so the stored text decides the outcome: an existing one is kept, an empty one is reported as
  // cleared.
  preset("video", "custom_video_prompt", "");
  ScriptedConsole console(video_script({}));
  cli::configure_video_settings();
  EXPECT_TRUE(mentions(console, "自定义视频笔记提示词 (当前: 无, 回车保持, 留空清空): "));
  EXPECT_TRUE(has_line(console, "[OK] 自定义提示词已清空"));
  EXPECT_EQ(stored()["video"]["custom_video_prompt"], "");
}

using IntervalMenu = SettingsMenuTest;

// Checks that the two bounds stay in order whichever one is edited, and that the result arrives in
// the file, the global settings and the console's variables.
TEST_F(IntervalMenu, BoundsAndPresetsAreSavedAndReachTheSettingsNames) {
  struct Row {
    const char* name;
    int min, max;  // before
    // Each script ends with 0, which leaves the menu; without it the menu would ask for more input
    // than the script holds.
    std::vector<std::string> script;
    int stored_min, stored_max;
    std::vector<std::string> lines;
  };
  // The bound just entered wins and pulls the other along: a minimum of 8 over a maximum of 5
  // gives 8 and 8. A maximum of 0 is first raised to 1, the lowest allowed, and then pulls the
  // minimum down from 3 to 1. So a whole number below the range is adjusted here, while an empty
  // answer or 2.5 changes nothing.
  const std::vector<Row> rows = {
      {"minimum above the maximum", 1, 5, {"1", "8", "0"}, 8, 8,
       {"[WARN] 最小值(8)不能大于最大值(5)，已自动调整最大值", "[OK] 最小间隔已更新为 8 秒"}},
      {"maximum 0 below the minimum", 3, 5, {"2", "0", "0"}, 1, 1,
       {"[WARN] 视频间隔（秒，最大）（energy.video_interval_max）已调整为 1（允许范围 1–86400）",
        "[WARN] 最大值(1)不能小于最小值(3)，已自动调整最小值", "[OK] 最大间隔已更新为 1 秒"}},
      {"minimum within bounds", 1, 5, {"1", "3", "0"}, 3, 5, {"[OK] 最小间隔已更新为 3 秒"}},
      {"minimum empty", 2, 5, {"1", "", "0"}, 2, 5,
       {"[WARN] 视频间隔（秒，最小）（energy.video_interval_min）不能为空（允许范围 1–86400），已保持原样"}},
      {"maximum 2.5", 2, 5, {"2", "2.5", "0"}, 2, 5,
       {"[WARN] 视频间隔（秒，最大）（energy.video_interval_max）必须是整数（允许范围 1–86400），已保持原样"}},
      {"slow preset", 1, 5, {"3", "0"}, 60, 120, {"[OK] 视频间隔已更新为 60-120 秒"}},
      {"fastest preset is 1-3 although the screen says 1-5", 20, 50, {"6", "0"}, 1, 3, {"[OK] 视频间隔已更新为 1-3 秒"}},
      {"unknown choice", 1, 5, {"9", "0"}, 1, 5, {"[ERROR] 无效选项"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both bounds are written before each row, which takes the place of a full reset: whatever the
    // previous row left in this pair is overwritten.
    preset("energy", "video_interval_min", row.min);
    preset("energy", "video_interval_max", row.max);
    ScriptedConsole console(row.script);
    cli::_configure_video_interval_settings();
    // All answers must be used, so the menu neither stopped early nor passed over a follow-up
    // question.
    EXPECT_EQ(console.reads(), static_cast<int>(row.script.size()));
    EXPECT_EQ(stored()["energy"]["video_interval_min"], row.stored_min);
    EXPECT_EQ(stored()["energy"]["video_interval_max"], row.stored_max);
    // The reload after the save passes the pair to the settings names and the console's variables.
    EXPECT_EQ(core::setting_value(Setting::VIDEO_INTERVAL_MIN, SettingsModule::kGlobals), row.stored_min);
    EXPECT_EQ(core::setting_value(Setting::VIDEO_INTERVAL_MAX, SettingsModule::kGlobals), row.stored_max);
    EXPECT_EQ(cli::setting("VIDEO_INTERVAL_MAX"), row.stored_max);
    for (const std::string& line : row.lines) EXPECT_TRUE(has_line(console, line)) << line << "\n" << console.output();
  }
}

// Covers the choice of the browse mode and the pool size that is asked for only with
// candidate_review.
TEST_F(IntervalMenu, TheUnlistedRowSevenSetsTheBrowseMode) {
  struct Row {
    const char* name;
    std::vector<std::string> script;
    const char* mode;
    int pool;
    // Whether the confirmation is expected; the rows without it must also leave mode and pool as
    // they were.
    bool saved_line;
  };
  // The pool size is held between 5 and 100: 200 becomes 100 and 2 becomes 5. With "many" the mode
  // stays direct although 2 was chosen, so the mode must not be stored before the pool size has
  // been read successfully.
  const std::vector<Row> rows = {
      {"direct never asks for a pool", {"7", "1", "0"}, "direct", 20, true},
      {"candidates with 200 store 100", {"7", "2", "200", "0"}, "candidate_review", 100, true},
      {"candidates with 2 store 5", {"7", "2", "2", "0"}, "candidate_review", 5, true},
      {"candidates keep the pool on Enter", {"7", "2", "", "0"}, "candidate_review", 20, true},
      {"another mode returns silently", {"7", "3", "0"}, "direct", 20, false},
      {"a pool that is no number saves nothing", {"7", "2", "many", "0"}, "direct", 20, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Earlier rows switch to candidate_review and change the pool, so both keys go back to their
    // starting values here.
    preset("video", "browse_mode", "direct");
    preset("video", "candidate_pool_size", 20);
    ScriptedConsole console(row.script);
    cli::_configure_video_interval_settings();
    EXPECT_EQ(console.reads(), static_cast<int>(row.script.size()));
    EXPECT_EQ(stored()["video"]["browse_mode"], row.mode);
    EXPECT_EQ(stored()["video"]["candidate_pool_size"], row.pool);
    // Compared with the flag instead of just expected, so a confirmation printed without a save
    // fails as well.
    EXPECT_EQ(has_line(console, "[OK] 刷视频模式已保存"), row.saved_line);
  }
}

// A Paraformer-slot recogniser that is always installed and loads an empty decoder.
struct StandInRecogniser final : corvane_bot::ASRBackend {
  // Recognises nothing: an empty array stands for no segments. The tests only ask whether a model
  // is loaded, so its output does not matter.
  struct Model final : corvane_bot::ASRModel {
    Json transcribe(const std::filesystem::path&, const corvane_bot::ASRCallOptions&) override { return Json::array(); }
  };
  std::string name() const override { return "stand-in"; }
  bool installed(const std::string&) const override { return true; }
  // The options are ignored, so loading needs no model files and cannot fail for lack of them.
  std::unique_ptr<corvane_bot::ASRModel> load(const corvane_bot::ASRLoadOptions&) const override {
    return std::make_unique<Model>();
  }
};

using AsrDialogue = SettingsMenuTest;

// The dialogue's questions: the backend, six for FunASR, seven general ones, the Whisper model, the
// speaker switch.
TEST_F(AsrDialogue, EachBackendSkipsTheOthersBlockAndNothingIsSaved) {
  // Serves both as the model folder typed in and as the home folder for the row with ~.
  TempDir models;
  struct Row {
    const char* name;
    // The engine stored before the dialogue starts; together with the first answer it decides
    // which block of questions follows.
    std::string backend_before;
    std::vector<std::string> script;
    std::vector<Stored> expected;
    std::vector<std::string> lines;
    // Says which engine's own questions must appear on the screen; the other block's must be
    // absent.
    bool funasr_block, whisper_block;
  };
  const std::string folder = models.path().string();
  // The script length follows from the engine: whisper takes 1 + 7 + 1 + 1 = 10 answers, FunASR 1
  // + 6 + 7 + 1 = 15. In the second row the same "y" stores funasr_vad_enabled as false and
  // funasr_spk_enabled as true, so it flips a switch and does not mean on. Refused values, such as
  // a batch of 30 or a confidence of 1.5, keep what was there.
  const std::vector<Row> rows = {
      {"switch to whisper",
       "funasr",
       {"whisper", "", "EN", "100", "0.8", "", "", "cuda", "small", "y"},
       {{"asr", "backend", "whisper"}, {"asr", "language", "en"}, {"asr", "max_audio_duration", 100},
        {"asr", "min_confidence", 0.8}, {"asr", "device", "cuda"}, {"asr", "whisper_model", "small"},
        {"asr", "speaker_separation", false}},
       {"[OK] 引擎已切换为 WHISPER", "[OK] Whisper模型已更新为 small"},
       false,
       true},
      {"switch to funasr",
       "whisper",
       {"FunASR", "\"" + folder + "\"", "y", "", "y", "120", "魔搭,AI", "y", "", "", "", "", "", "", ""},
       {{"asr", "backend", "funasr"}, {"asr", "funasr_model_dir", folder}, {"asr", "funasr_vad_enabled", false},
        {"asr", "funasr_punc_enabled", true}, {"asr", "funasr_spk_enabled", true}, {"asr", "funasr_batch_size_s", 120},
        {"asr", "funasr_hotword", "魔搭,AI"}, {"asr", "enabled", true}},
       {"[OK] 引擎已切换为 FUNASR", "[OK] 模型目录已更新", "[OK] ASR已启用"},
       true,
       false},
      {"a missing model folder and values out of range are kept",
       "funasr",
       {"", "/no/such/folder", "", "", "", "30", "", "", "fr", "abc", "1.5", "", "", "gpu", ""},
       {{"asr", "funasr_model_dir", ""}, {"asr", "funasr_batch_size_s", 300}, {"asr", "language", "zh"},
        {"asr", "max_audio_duration", 3600}, {"asr", "min_confidence", 0.5}, {"asr", "device", "cpu"}},
       {"[ERROR] 目录不存在: /no/such/folder"},
       true,
       false},
      {"a language the engine cannot do is refused, naming the ones it does",
       "funasr",
       {"", "", "", "", "", "", "", "", "en", "", "", "", "", "", ""},
       {{"asr", "backend", "funasr"}, {"asr", "language", "zh"}},
       {"[ERROR] 识别语言（asr.language）「en」FunASR（Paraformer）不能识别：它只识别 zh（中文），也可设为 auto；"
        "其他语言请改用 Whisper 引擎，未保存"},
       true,
       false},
      {"a folder under ~ is looked for in the home folder, as the engine takes it",
       "funasr",
       {"", "~/sub", "", "", "", "", "", "", "", "", "", "", "", "", ""},
       {{"asr", "funasr_model_dir", "~/sub"}},
       {"[OK] 模型目录已更新"},
       true,
       false},
  };
  // Together with HOME below this makes ~/sub a folder that exists. The row expects the text to be
  // stored with its ~, so the expansion is used only for the check.
  std::filesystem::create_directories(models.path() / "sub");
  const ScopedEnv home("HOME", folder);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();  // the dialogue changes the document in memory only
    preset("asr", "backend", row.backend_before);
    // Taken after the preset, because the preset changes the stored document too. The comparison
    // at the end of the row is then about the dialogue alone.
    const Json file_before = stored();
    ScriptedConsole console(row.script);
    // Without an engine there is nothing to reset, and the dialogue must still run through.
    cli::_configure_asr_settings(nullptr);
    EXPECT_EQ(console.reads(), static_cast<int>(row.script.size()));
    for (const Stored& s : row.expected) {
      EXPECT_EQ(cli::config()[s.section][s.key], s.value) << s.key;
      // The entry's variable name is looked up from section and key. An empty name would make the
      // next comparison meaningless, so it stops the test.
      const std::string variable = cli::variable_of(s.section, s.key);
      ASSERT_FALSE(variable.empty()) << s.key;
      EXPECT_EQ(cli::setting(variable), s.value) << variable;
    }
    for (const std::string& line : row.lines) EXPECT_TRUE(has_line(console, line)) << line << "\n" << console.output();
    // Checked in both directions: the question must appear when its block is expected and be
    // missing when it is not.
    EXPECT_EQ(mentions(console, "模型目录路径 (回车保持自动检测): "), row.funasr_block);
    EXPECT_EQ(mentions(console, "Whisper模型 (tiny/base/small/medium/large, 回车保持): "), row.whisper_block);
    // The caller saves.
    EXPECT_EQ(stored(), file_before);
  }
}

// Three dialogues against one engine, each starting with a loaded model: a backend switch and a
// new device must unload it, and a run of plain Enter must not.
TEST_F(AsrDialogue, ABackendSwitchOrANewDeviceResetsTheEngine) {
  corvane_bot::ASRBackends backends;
  backends.funasr.push_back(std::make_shared<StandInRecogniser>());
  corvane_bot::ASREngine engine(Json::object(), backends);
  // The capture lasts until GetCapturedStdout further down and covers all three loads, so the two
  // calls must stay paired.
  testing::internal::CaptureStdout();  // the engine's loading lines
  engine._load_funasr_model();
  // Without a loaded model the later checks for an empty name would pass with nothing having been
  // reset.
  ASSERT_EQ(engine.backend_loaded(), "funasr");

  {
    // To whisper: no FunASR block (whose end resets too), and no new model or device.
    ScriptedConsole console({"whisper", "", "", "", "", "", "", "", "", ""});
    cli::_configure_asr_settings(&engine);
  }
  // An empty name means that no model is loaded. The device is checked as well, to show that the
  // switch alone caused the reset.
  EXPECT_EQ(engine.backend_loaded(), "");
  EXPECT_EQ(engine.device(), "cpu");

  // Loaded again directly, whatever backend the document names by now, so that the next reset can
  // be seen.
  engine._load_funasr_model();
  {
    // A device alone, on the whisper backend.
    ScriptedConsole console({"", "", "", "", "", "", "", "cuda", "", ""});
    cli::_configure_asr_settings(&engine);
  }
  EXPECT_EQ(engine.device(), "cuda");
  EXPECT_EQ(engine.backend_loaded(), "");

  // The last load must survive the dialogue that follows, which proves that the resets above came
  // from the changes and not from merely opening the dialogue.
  engine._load_funasr_model();
  {
    // Nothing changed on the whisper backend: the loaded model stays.
    ScriptedConsole console({"", "", "", "", "", "", "", "", "", ""});
    cli::_configure_asr_settings(&engine);
  }
  // Ends the capture before the last check, so that a failure message is not swallowed with the
  // engine's lines.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(engine.backend_loaded(), "funasr");
}

using HighlightsMenu = SettingsMenuTest;

// Each row runs the menu from a fresh document and compares the switch and the score, including
// the one the row did not touch.
TEST_F(HighlightsMenu, ScoresAreClampedAndEveryChangeIsSaved) {
  struct Row {
    const char* name;
    std::vector<std::string> script;
    bool enabled;
    double score;
    std::vector<std::string> lines;
  };
  // A number outside 0 to 10 moves to the nearest end, 12 to 10 and -3 to 0, while a word keeps
  // 7.5. Choice 1 flips the switch, so entering it twice ends where it began and prints both
  // lines.
  const std::vector<Row> rows = {
      {"score 12", {"2", "12", "0"}, false, 10.0,
       {"[WARN] 干货归档最低评分（dry_goods.min_score）已调整为 10（允许范围 0–10）", "[OK] Min score updated to >= 10.0"}},
      {"score -3", {"2", "-3", "0"}, false, 0.0, {"[OK] Min score updated to >= 0.0"}},
      {"score 8.5", {"2", "8.5", "0"}, false, 8.5, {"[OK] Min score updated to >= 8.5"}},
      {"score unreadable", {"2", "good", "0"}, false, 7.5, {"[WARN] 干货归档最低评分（dry_goods.min_score）必须是数字（允许范围 0–10），已保持原样"}},
      {"switched on", {"1", "0"}, true, 7.5, {"[OK] 干货归档已开启"}},
      {"switched on and off", {"1", "1", "0"}, false, 7.5, {"[OK] 干货归档已开启", "[OK] 干货归档已关闭"}},
      {"unknown choice", {"3", "0"}, false, 7.5, {"[ERROR] Invalid option"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Needed for each row, as both the switch and the score would otherwise carry over from the
    // one before.
    SetUp();
    ScriptedConsole console(row.script);
    cli::_configure_dry_goods_settings();
    EXPECT_EQ(stored()["dry_goods"]["enabled"], row.enabled);
    EXPECT_EQ(stored()["dry_goods"]["min_score"], row.score);
    // The variable has to match the file, which shows that the change was taken over and not just
    // written.
    EXPECT_EQ(cli::setting("DRY_GOODS_MIN_SCORE"), row.score);
    for (const std::string& line : row.lines) EXPECT_TRUE(has_line(console, line)) << line << "\n" << console.output();
  }
}

TEST_F(HighlightsMenu, MissingKeysGetTheirDefaultsOnEntry) {
  // Emptied in memory only, to imitate a document whose section has lost its keys.
  cli::config()["dry_goods"] = Json::object();
  ScriptedConsole console({"1", "0"});
  cli::_configure_dry_goods_settings();
  // The answer 1 flips the switch after the defaults were filled in, so true here means that the
  // missing key was first taken as false.
  EXPECT_EQ(cli::config()["dry_goods"], Json({{"enabled", true}, {"min_score", 7.5}, {"folder_name", "highlights"}}));
  // The folder shown is compared with the one from the core globals, so the screen cannot name a
  // different place.
  EXPECT_TRUE(has_line(console, "  • 归档目录: " + core::HIGHLIGHTS_DIR().string()));
  EXPECT_TRUE(has_line(console, "  • 最低评分: >= 7.5"));
}

}  // namespace
}  // namespace mirawen::test
