#pragma once
// Local speech recognition: the sound track of a downloaded video becomes timed text segments and a
// readable transcript. Audio is cut out and measured with ffmpeg and ffprobe; recognition runs in
// one of two slots, "funasr" (a Paraformer-capable recogniser) and "whisper" (the general slot),
// each filled by the recognisers of asr_backend.hpp that are installed.

#include "corvane_bot/asr_backend.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::corvane_bot {

// Transcripts are cut to this many characters.
inline constexpr std::size_t ASR_TEXT_LIMIT = 10000;

struct ASRSegment {
  double start = 0;       // seconds
  double end = 0;         // seconds
  std::string text;       // trimmed
  double confidence = 0;  // 0 to 1
  std::string speaker;    // empty when there is none
};

struct ASRResult {
  bool success = false;
  std::string text;
  std::vector<ASRSegment> segments;  // in time order
  std::map<std::string, std::string> speakers;
  double duration = 0;  // seconds; 0 when measuring failed
  std::string model_used;
  std::string backend;  // "funasr" or "whisper"; empty when recognition never started
  std::string error;
  std::string skipped_reason;
  // Seconds per stage: transcribe_seconds, audio_extract_seconds, total_pipeline_seconds, and
  // total_elapsed_seconds written by the caller.
  std::map<std::string, double> timing;
};

// Engine settings (section `asr`); a missing or mistyped key keeps its default.
struct ASRSettings {
  bool enabled = true;
  std::string backend = "funasr";
  std::string whisper_model = "base";
  std::string language = "zh";
  bool speaker_separation = true;
  double max_audio_duration = 3600;
  double min_confidence = 0.5;
  bool skip_music = true;  // carried; no rule consults it
  bool keep_audio = false;
  std::string ffmpeg_path;
  std::string device = "cpu";
  std::string funasr_model_dir;
  bool funasr_vad_enabled = true;
  bool funasr_punc_enabled = true;
  bool funasr_spk_enabled = false;
  double funasr_batch_size_s = 300;
  std::string funasr_hotword;
  int num_workers = 3;  // at least 1

  static ASRSettings from_json(const Json& section);
};

// ---- Rules that need no engine ----

// Whether recognition is worth it for a video: (skip, reason). Keywords are substrings of the
// lower-cased title, tags, category and cover description; a duration of 0 means unknown.
std::pair<bool, std::string> should_skip_asr(std::string_view title, const std::vector<std::string>& tags,
                                             std::string_view category, std::string_view cover_desc,
                                             long long duration);

// Why the section's recognition language is one its engine (`backend`) cannot recognise, naming the
// field and the languages that engine does: the Paraformer engine ("funasr") knows Chinese only,
// Whisper its own language codes; "auto" lets either decide, an empty language is the default.
// Nothing when the engine can do the language.
std::optional<std::string> asr_language_refusal(const Json& section);

// The Chinese name of a recognition language ("en": "英语"); the code itself where it has none here.
std::string asr_language_name(std::string_view code);

// What one slot can do on this machine, whatever language is configured: the recogniser that runs
// there (the one for the configured language, else one that runs in a language of its own) and
// the only languages it recognises (empty: any its model knows). Nothing installed: none.
struct ASRSlotCapability {
  bool installed = false;
  std::string recogniser;
  std::vector<std::string> languages;
};

// The readable transcript of a result.
std::string format_result(const ASRResult& result);

// The timing report for the log.
std::string timing_summary(const ASRResult& result, double download_sec = 0, double download_size_mb = 0);

struct ASRChunk {
  double start = 0;   // seconds into the audio
  double length = 0;  // seconds
};

// The chunks of a parallel run over `duration` seconds with `num_workers` threads; empty when the
// audio is recognised in one run. Every chunk but the last runs 3 s into the next.
std::vector<ASRChunk> plan_asr_chunks(double duration, int num_workers);

// Spaced single characters ("你 好 世 界") joined again; other texts only trimmed.
std::string asr_spaced_text(std::string_view text);

// Paraformer-slot items of one run as segments (times in milliseconds above 100; confidence 0.8
// when absent; speaker "UP主" when the item names none and the speaker model is off).
std::vector<ASRSegment> funasr_items_to_segments(const Json& items, bool speaker_model, double min_confidence);

// Paraformer-slot items of one chunk: times as given, no speakers.
std::vector<ASRSegment> funasr_chunk_items_to_segments(const Json& items, double min_confidence);

// General-slot items as segments (a negative log-probability becomes a confidence).
std::vector<ASRSegment> whisper_items_to_segments(const Json& items, double min_confidence);

// Chunk segments sorted by start, with the repeats in the overlaps dropped.
std::vector<ASRSegment> merge_chunk_segments(std::vector<ASRSegment> segments);

// Paraformer-slot transcript: one line per segment, "[speaker] " in front with the speaker model on.
std::string funasr_transcript(const std::vector<ASRSegment>& segments, bool speaker_model);

// General-slot transcript: the texts joined by blanks.
std::string whisper_transcript(const std::vector<ASRSegment>& segments);

class ASREngine {
 public:
  // Settings from `config` (normally section `asr`); the recognisers installed on this system.
  explicit ASREngine(const Json& config);
  // The same with the given recognisers in the two slots.
  ASREngine(const Json& config, ASRBackends backends);
  ~ASREngine();
  ASREngine(const ASREngine&) = delete;
  ASREngine& operator=(const ASREngine&) = delete;

  const ASRSettings& settings() const { return settings_; }

  // False when disabled; else whether the configured slot has an installed recogniser (the
  // Paraformer slot's answer is remembered until clear_loaded_model).
  bool is_available();
  // Whether an ffmpeg program is found and starts (remembered by this engine).
  bool has_ffmpeg();

  // Cuts the sound track to `<video stem>_audio.wav` (16 kHz mono 16-bit) in `output_dir`, by
  // default the video's folder: (the audio path, or nullopt when the output is too small; seconds
  // spent). Raises on failure.
  std::pair<std::optional<std::filesystem::path>, double> extract_audio(const std::filesystem::path& video_path,
                                                                        const std::filesystem::path& output_dir = {});
  // Recognition in one slot; failures come back in the result, except that a failed load of the
  // Paraformer model raises.
  ASRResult transcribe_funasr(const std::filesystem::path& audio_path);
  ASRResult transcribe_whisper(const std::filesystem::path& audio_path);
  // The segments labelled by speaker where diarisation ran.
  std::vector<ASRSegment> separate_speakers(const std::filesystem::path& audio_path, std::vector<ASRSegment> segments);
  // Extraction, recognition and speaker labels in the blocking pool; the title is not used.
  // Raises only what transcribe_funasr raises.
  awaitable<ASRResult> process_video(std::filesystem::path video_path, std::string title);

  // Loads the Paraformer-slot model into the engine (the panel's model route); raises when no
  // Paraformer-capable recogniser is installed or loading fails.
  void _load_funasr_model();
  // Loads the general-slot model for the configured language; raises when none is installed.
  void load_whisper_model();

  // The console's hooks after a settings change: drop the loaded model, the name of its slot and
  // the remembered Paraformer availability, so that the next use looks and loads again.
  void clear_loaded_model();
  std::string backend_loaded() const;  // "funasr", "whisper" or empty
  std::string device() const;
  void set_device(std::string device);

  bool funasr_installed();
  bool whisper_installed() const;
  ASRSlotCapability funasr_capability() const;
  ASRSlotCapability whisper_capability() const;
  // Whether separate_speakers labels anything: no diarisation engine runs on this platform, so the
  // `speaker_separation` switch changes nothing here (the Paraformer slot labels speakers through its
  // own speaker model, `funasr_spk_enabled`).
  static constexpr bool speaker_separation_available() { return false; }
  // The folder for downloaded model files: the one `funasr_model_dir` names (core::resolve_folder_setting),
  // else the default folder.
  std::filesystem::path model_dir() const;

 private:
  struct Lease;
  struct Impl;

  const ASRBackend* funasr_backend();
  const ASRBackend* whisper_backend() const;
  std::unique_ptr<ASRModel> load_funasr(const ASRBackend& backend);
  Lease checkout(const std::string& slot, const ASRBackend& backend);
  void give_back(Lease lease);
  ASRResult run_funasr(const std::filesystem::path& audio_path);
  ASRResult run_whisper(const std::filesystem::path& audio_path);
  ASRResult funasr_single(ASRModel& model, const std::filesystem::path& audio_path);
  std::optional<ASRResult> funasr_parallel(ASRModel& model, const ASRBackend& backend,
                                           const std::filesystem::path& audio_path);
  ASRLoadOptions funasr_load_options() const;
  ASRCallOptions funasr_call_options() const;
  std::string whisper_missing_text() const;
  std::string ffmpeg_program() const;

  ASRSettings settings_;
  ASRBackends backends_;
  std::unique_ptr<Impl> impl_;
};

// The process-wide engine: the first call builds it from `config` (none: all defaults); later
// calls return it and ignore their argument.
ASREngine& get_asr_engine(const Json& config);
ASREngine& get_asr_engine();
// The process-wide engine when a call above has built it, else none.
ASREngine* built_asr_engine();

}  // namespace mirawen::corvane_bot
