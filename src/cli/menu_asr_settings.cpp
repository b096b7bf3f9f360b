/*
 * Walks once through the speech recognition settings, showing current values and asking for
 * changes in a fixed order. The engine question comes first, since its answer decides whether the
 * FunASR or the Whisper section is asked, with the general section in between. Answers are stored
 * one at a time under `asr`, so later lines and checks already see earlier ones. Changes to the
 * engine, the model or the device also drop the loaded model, when an engine object exists.
 */
#include "cli/menu_asr_settings.hpp"

#include "cli/settings_question.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/asr_engine.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <initializer_list>
#include <optional>

namespace mirawen::cli {
namespace {

Json asr(std::string_view key, const Json& fallback) { return current("asr", key, fallback); }
bool asr_on(std::string_view key, bool fallback) { return utils::truthy(asr(key, fallback)); }

// For display only; stored engine names stay in lower case, which the comparisons rely on.
std::string asr_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

const char* mark(bool on) { return on ? "✓ 启用" : "✗ 关闭"; }
const char* yes_no(bool on) { return on ? "✓ 是" : "✗ 否"; }

// Drops the engine's loaded model, its backend mark and the remembered Paraformer availability, so
// that its next use loads again.
void reset_engine(corvane_bot::ASREngine* engine) {
  // A null engine means there is no loaded model to drop, so the settings can be edited without
  // one.
  if (engine) engine->clear_loaded_model();
}

// A "y" flips the switch.
bool flip_on_yes(std::string_view prompt, std::string_view key, bool fallback) {
  if (utils::ascii_lower(ask(prompt)) != "y") return false;
  // The fallback has to be the switch's real default: for an unset key with fallback true, "y"
  // stores false. The result is true only when a flip took place.
  store("asr", key, !asr_on(key, fallback));
  return true;
}

// A text from `choices` is stored; anything else keeps the value without a word. An engine and a
// recognition language that do not go together are refused, naming the languages the engine does.
bool choose_asr_option(std::string_view prompt, std::string_view key, std::initializer_list<std::string_view> choices) {
  const std::string answer = utils::ascii_lower(ask(prompt));
  for (std::string_view c : choices) {
    if (answer != c) continue;
    // The answer is tried in a copy of the current engine and language, so a refused pair is never
    // stored. For a new engine the present language is checked, and the other way round.
    Json pair = {{"backend", asr("backend", "funasr")}, {"language", asr("language", "zh")}};
    pair[std::string(key)] = answer;
    // Other options, such as the device, are not held back by a pair that was already mismatched.
    if (auto refused = corvane_bot::asr_language_refusal(pair); refused && (key == "backend" || key == "language")) {
      print("[ERROR] " + *refused + "，未保存", Colour::kRed);
      return false;
    }
    store("asr", key, answer);
    return true;
  }
  return false;
}

// A number in range is stored; others are kept, with the line naming the field and its range.
void ask_value(std::string_view prompt, std::string_view key) {
  // The prompt's {range} and the check of the answer come from the same question object, so the
  // shown limits are those applied.
  NumberQuestion q = setting_question("asr", key);
  q.prompt = with_range(prompt, q);
  if (auto value = ask_number(q)) store("asr", key, *value);
}

void ask_backend(corvane_bot::ASREngine* engine) {
  print("  识别引擎: " + asr_upper(shown(asr("backend", "funasr"))) + " (funasr=Paraformer中文最优 / whisper=多语言通用)");
  // Typing the engine already in use also counts as a choice and drops the loaded model.
  if (choose_asr_option("切换引擎？(funasr/whisper, 回车保持): ", "backend", {"funasr", "whisper"})) {
    reset_engine(engine);
    print("[OK] 引擎已切换为 " + asr_upper(shown(asr("backend", "funasr"))), Colour::kGreen);
  }
}

void ask_funasr(corvane_bot::ASREngine* engine) {
  const std::string dir = shown(asr("funasr_model_dir", ""));
  const std::string hotword = shown(asr("funasr_hotword", ""));
  print();
  print("── FunASR (Paraformer) 配置 ──", Colour::kCyan);
  print("  模型目录: " + (dir.empty() ? std::string("(自动检测)") : dir));
  print(std::string("  VAD语音检测: ") + mark(asr_on("funasr_vad_enabled", true)));
  print(std::string("  自动标点: ") + mark(asr_on("funasr_punc_enabled", true)));
  print(std::string("  说话人分离(cam++): ") + mark(asr_on("funasr_spk_enabled", false)));
  print("  批处理时长: " + shown(asr("funasr_batch_size_s", 300)) + "s");
  print("  热词: " + (hotword.empty() ? std::string("(无)") : hotword));

  const std::string path = without_quotes(ask("模型目录路径 (回车保持自动检测): "));
  if (!path.empty()) {
    // The folder the engine will take for this text ("~" the home folder, a relative path inside
    // the program's folders).
    const std::optional<std::filesystem::path> folder = core::resolve_folder_setting(Json(path), core::ARTIFACTS_DIR());
    // With the error code, a path that cannot be examined counts as no folder and does not throw.
    std::error_code ec;
    if (folder && std::filesystem::is_directory(*folder, ec)) {
      // The text is stored as typed, not as the resolved folder.
      store("asr", "funasr_model_dir", path);
      print("[OK] 模型目录已更新", Colour::kGreen);
    } else {
      print("[ERROR] 目录不存在: " + (folder ? folder->string() : path), Colour::kRed);
    }
  }
  // The results of these flips are not needed, because the engine is reset at the end of the
  // section in any case.
  flip_on_yes("切换VAD语音检测？(y/N): ", "funasr_vad_enabled", true);
  flip_on_yes("切换自动标点？(y/N): ", "funasr_punc_enabled", true);
  flip_on_yes("切换cam++说话人分离？(y/N): ", "funasr_spk_enabled", false);
  ask_value("批处理时长秒数 ({range}, 回车保持): ", "funasr_batch_size_s");
  // A blank answer keeps the old hotwords, so they cannot be emptied here.
  if (const std::string words = ask("热词（逗号分隔，如: 魔搭,AI,算法）: "); !words.empty()) store("asr", "funasr_hotword", words);
  reset_engine(engine);
}

void ask_general(corvane_bot::ASREngine* engine) {
  print();
  print("── 通用配置 ──", Colour::kCyan);
  print(std::string("  总开关: ") + mark(asr_on("enabled", false)));
  print("  识别语言: " + shown(asr("language", "zh")) + " (zh=中文/en=英文/auto=自动)");
  print("  音频时长上限: " + shown(asr("max_audio_duration", 3600)) + "s");
  print("  最低置信度: " + shown(asr("min_confidence", 0.5)));
  print(std::string("  跳过音乐类: ") + yes_no(asr_on("skip_music", true)));
  print(std::string("  保留音频文件: ") + yes_no(asr_on("keep_audio", false)));
  print("  运行设备: " + shown(asr("device", "cpu")) + " (cpu/cuda)");

  if (flip_on_yes("切换ASR总开关？(y/N): ", "enabled", false)) {
    print(std::string("[OK] ASR已") + (asr_on("enabled", false) ? "启用" : "关闭"), Colour::kGreen);
  }
  choose_asr_option("识别语言 (zh/en/auto, 回车保持): ", "language", {"zh", "en", "auto"});
  ask_value("音频时长上限秒数 ({range}, 回车保持): ", "max_audio_duration");
  ask_value("最低置信度 (0.0-1.0, 回车保持): ", "min_confidence");
  flip_on_yes("切换跳过音乐类视频？(y/N): ", "skip_music", true);
  flip_on_yes("切换保留音频文件？(y/N): ", "keep_audio", false);
  // The question stands before the engine test, so the device is asked for and stored even when
  // there is no engine.
  if (choose_asr_option("运行设备 (cpu/cuda, 回车保持): ", "device", {"cpu", "cuda"}) && engine) {
    // The device is set before the old model is dropped, so the next load finds the new one.
    engine->set_device(shown(asr("device", "cpu")));
    reset_engine(engine);
  }
}

void ask_whisper(corvane_bot::ASREngine* engine) {
  print();
  print("── Whisper 模型选择 ──", Colour::kCyan);
  print("  当前模型: " + shown(asr("whisper_model", "base")));
  if (choose_asr_option("Whisper模型 (tiny/base/small/medium/large, 回车保持): ", "whisper_model",
             {"tiny", "base", "small", "medium", "large"})) {
    print("[OK] Whisper模型已更新为 " + shown(asr("whisper_model", "base")), Colour::kGreen);
    reset_engine(engine);
  }
}

}  // namespace

void _configure_asr_settings() { _configure_asr_settings(corvane_bot::built_asr_engine()); }

void _configure_asr_settings(corvane_bot::ASREngine* engine) {
  ask_backend(engine);
  // Read after the engine question, so a switch made a moment ago already selects the section that
  // follows.
  const std::string backend = shown(asr("backend", "funasr"));
  if (backend == "funasr") ask_funasr(engine);
  ask_general(engine);
  if (backend == "whisper") ask_whisper(engine);
  flip_on_yes("切换说话人分离（通用开关）？(y/N): ", "speaker_separation", true);
}

}  // namespace mirawen::cli
