/*
 * Turns the sound of a video into timed text segments and a transcript, using one of two
 * recogniser slots, "funasr" or "whisper". Settings and recogniser output arrive as loosely typed
 * JSON, which free functions turn into settings, segments and text without engine state.
 * process_video drives a run: ffmpeg extracts a 16 kHz mono WAV, the chosen slot recognises it,
 * and the timings are added. Decoders are lent out through checkout and come back through
 * give_back, so no decoder serves two recognitions at once. A mutex guards the idle decoder and
 * its generation number, while loading and recognising happen outside that lock.
 */
#include "corvane_bot/asr_engine.hpp"

#include "core/user_data.hpp"
#include "corvane_bot/asr_pocketsphinx.hpp"
#include "corvane_bot/asr_whisper_cpp.hpp"
#include "utils/async.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace mirawen::corvane_bot {

namespace fs = std::filesystem;

namespace {

// printf-style fixed-point text, which rounds like the report's number formats.
std::string fixed(double value, int decimals) {
  // snprintf never writes past the buffer, so a text longer than 63 characters would be cut rather
  // than overflow.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Changes only the bytes a to z, so multi-byte UTF-8 characters pass through intact and the result
// does not depend on the locale.
std::string upper_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Plain substring search that respects case: the caller lowers the text first, and the keywords
// must be written in lower case to match.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view k) { return text.find(k) != std::string::npos; });
}

// A number, or a text that reads wholly as one; anything else is unreadable.
std::optional<double> readable_number(const Json& v) {
  // JSON booleans are not numbers here, so true and false end up unreadable like null.
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  auto s = utils::strip(v.get_ref<const std::string&>());
  double out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: " 0.9 " reads as 0.9 after trimming, while "0.9s" and a blank
  // text give nothing.
  if (ec != std::errc{} || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

// Returns a pointer into the item, valid only while that item lives unchanged; null means the key
// is absent, which differs from a member that holds null.
const Json* find_member(const Json& item, const char* key) {
  auto it = item.find(key);
  return it == item.end() ? nullptr : &*it;
}

// A Paraformer time: a list gives its first (or last) element; a value above 100 is milliseconds.
double funasr_time(const Json* v, bool last) {
  // Missing, empty and unreadable times all become 0, so a segment with text is kept even when its
  // times are not usable.
  if (!v) return 0;
  if (v->is_array()) {
    if (v->empty()) return 0;
    v = last ? &v->back() : &v->front();
  }
  auto n = readable_number(*v);
  if (!n) return 0;
  // For example 2500 becomes 2.5 seconds, while 100 itself stays 100.
  return *n > 100 ? *n / 1000.0 : *n;
}

// The first or second number of the first pair of "timestamp".
const Json* timestamp_part(const Json& item, std::size_t index) {
  const Json* ts = find_member(item, "timestamp");
  // Each level is checked before it is indexed, since a recogniser may give an empty list or a
  // pair that is too short. The null returned then becomes time 0 in funasr_time.
  if (!ts || !ts->is_array() || ts->empty() || !ts->front().is_array() || ts->front().size() <= index) return nullptr;
  return &ts->front()[index];
}

// A text that is missing or not a string becomes empty, and the item converters drop items with
// empty text.
std::string item_text(const Json& item) {
  const Json* t = find_member(item, "text");
  return t && t->is_string() ? std::string(utils::strip(t->get_ref<const std::string&>())) : std::string();
}

// "score" is read only when "confidence" is absent, not when it is unreadable. Without a usable
// number the result is 0.8, so a minimum confidence above 0.8 drops every unscored item.
double funasr_confidence(const Json& item) {
  const Json* c = find_member(item, "confidence");
  if (!c) c = find_member(item, "score");
  if (!c) return 0.8;
  return readable_number(*c).value_or(0.8);
}

// "spk", else "speaker", as text when it is not empty; a numeric zero counts as empty.
std::string funasr_speaker(const Json& item) {
  const Json* s = find_member(item, "spk");
  if (!s) s = find_member(item, "speaker");
  if (!s || s->is_null()) return {};
  if (s->is_string()) return s->get<std::string>();
  // Speaker 2 becomes "2", while speaker 0 becomes empty and is treated by the callers as having
  // no label.
  if (s->is_number()) return s->get<double>() == 0 ? std::string() : s->dump();
  if (s->is_boolean()) return s->get<bool>() ? "True" : "";
  return s->empty() ? std::string() : s->dump();
}

double number_or_zero(const Json* v) { return v ? readable_number(*v).value_or(0) : 0; }

// The read_setting overloads leave the default in `out` when the key is missing or has the wrong
// type. This one also takes numbers, zero being false; a text such as "true" is ignored.
void read_setting(const Json& section, const char* key, bool& out) {
  const Json* v = find_member(section, key);
  if (v && v->is_boolean()) out = v->get<bool>();
  else if (v && v->is_number()) out = v->get<double>() != 0;
}

void read_setting(const Json& section, const char* key, std::string& out) {
  const Json* v = find_member(section, key);
  if (v && v->is_string()) out = v->get<std::string>();
}

void read_setting(const Json& section, const char* key, double& out) {
  const Json* v = find_member(section, key);
  if (v && v->is_number()) out = v->get<double>();
}

}  // namespace

// Starts from the defaults of ASRSettings and overrides member by member, so a partial or partly
// invalid section still gives complete settings.
ASRSettings ASRSettings::from_json(const Json& section) {
  ASRSettings s;
  if (!section.is_object()) return s;
  read_setting(section, "enabled", s.enabled);
  read_setting(section, "backend", s.backend);
  read_setting(section, "whisper_model", s.whisper_model);
  read_setting(section, "language", s.language);
  read_setting(section, "speaker_separation", s.speaker_separation);
  read_setting(section, "max_audio_duration", s.max_audio_duration);
  read_setting(section, "min_confidence", s.min_confidence);
  read_setting(section, "skip_music", s.skip_music);
  read_setting(section, "keep_audio", s.keep_audio);
  read_setting(section, "ffmpeg_path", s.ffmpeg_path);
  read_setting(section, "device", s.device);
  read_setting(section, "funasr_model_dir", s.funasr_model_dir);
  read_setting(section, "funasr_vad_enabled", s.funasr_vad_enabled);
  read_setting(section, "funasr_punc_enabled", s.funasr_punc_enabled);
  read_setting(section, "funasr_spk_enabled", s.funasr_spk_enabled);
  read_setting(section, "funasr_batch_size_s", s.funasr_batch_size_s);
  read_setting(section, "funasr_hotword", s.funasr_hotword);
  // Read through a double because there is no integer overload of read_setting. After the clamp
  // and the cut of decimals, 3.9 gives 3 workers and 0 gives 1.
  double workers = s.num_workers;
  read_setting(section, "num_workers", workers);
  // The upper bound only keeps the conversion defined; the audio length bounds the threads anyway.
  s.num_workers = static_cast<int>(std::clamp(workers, 1.0, 1e6));
  return s;
}

// Judges a video by its metadata, before any audio is touched, and returns whether to skip it
// along with the reason to show. The music keywords are tested first, then the game keywords, then
// the length, so the first match decides the reason.
std::pair<bool, std::string> should_skip_asr(std::string_view title, const std::vector<std::string>& tags,
                                             std::string_view category, std::string_view cover_desc,
                                             long long duration) {
  std::vector<std::string> lowered;
  lowered.reserve(tags.size());
  for (const auto& t : tags) lowered.push_back(utils::to_lower(t));
  // The blanks between the parts keep a keyword from matching across the end of one field and the
  // start of the next.
  std::string text = utils::to_lower(std::string(title) + " " + utils::join(lowered, " ") + " " +
                                     std::string(category) + " " + std::string(cover_desc));
  if (contains_any(text, {"pure music", "piano",    "bgm",     "ost",      "原声带",       "钢琴曲",   "小提琴",
                          "演奏",       "演唱会",   "live",    "翻唱",     "cover",        "remix",    "电音",
                          "dj",         "混音",     "伴奏",    "karaoke",  "卡拉ok",       "asmr",     "白噪音",
                          "雨声",       "助眠",     "冥想音乐", "mv",      "music video",  "音乐视频", "音mad",
                          "纯音乐",     "guitar",   "cello",   "violin",   "flute",        "instrumental"})) {
    return {true, "音乐/演奏类视频，无对话识别意义"};
  }
  if (contains_any(text, {"speedrun", "速通", "集锦", "highlight", "击杀", "操作集锦", "no hit", "wr", "world record"})) {
    return {true, "游戏纯操作集锦，可能无对话"};
  }
  // A duration of 0 or less counts as unknown and passes both length checks. The bounds themselves
  // pass too: 30 s and 7200 s are not skipped, 29 s and 7201 s are.
  if (duration > 0 && duration < 30) return {true, "视频太短(" + std::to_string(duration) + "s)，不值得语音识别"};
  if (duration > 7200) return {true, "视频太长(" + std::to_string(duration) + "s)，语音识别太耗时"};
  return {false, ""};
}

namespace {

// The language codes Whisper's models know.
constexpr std::string_view kWhisperLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id", "hi",
    "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg", "lt", "la",
    "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy",
    "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be",
    "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// Gives the value trimmed and in ASCII lower case, so " ZH " compares equal to "zh". The fallback
// stands in for a missing or non-text value, not for a blank text, which comes back empty.
std::string section_text(const Json& section, const char* key, const char* fallback) {
  const Json& v = section.is_object() ? section.value(key, Json()) : Json();
  return v.is_string() ? utils::ascii_lower(utils::strip(v.get<std::string>())) : std::string(fallback);
}

}  // namespace

// Returns nothing when the configured engine can take the language, else a message for the user.
// It checks the settings alone and does not ask whether a recogniser is installed.
std::optional<std::string> asr_language_refusal(const Json& section) {
  const std::string language = section_text(section, "language", "");
  // Blank and "auto" fit either engine, so they pass before the engine is looked at.
  if (language.empty() || language == "auto") return std::nullopt;
  const std::string backend = section_text(section, "backend", "funasr");
  const std::string field = "识别语言（asr.language）「" + language + "」";
  if (backend == "whisper") {
    if (std::find(std::begin(kWhisperLanguages), std::end(kWhisperLanguages), language) != std::end(kWhisperLanguages)) {
      return std::nullopt;
    }
    return field + "不是 Whisper 能识别的语言：Whisper 识别的是语言代码，如 zh（中文）、en（英语）、ja（日语）、"
                   "ko（韩语）、fr（法语）、de（德语）等 " + std::to_string(std::size(kWhisperLanguages)) +
           " 种，或 auto（自动检测）";
  }
  if (language == "zh") return std::nullopt;
  return field + "FunASR（Paraformer）不能识别：它只识别 zh（中文），也可设为 auto；其他语言请改用 Whisper 引擎";
}

// Codes without an entry come back unchanged, so the caller always has something to show.
std::string asr_language_name(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"zh", "中文"}, {"en", "英语"}, {"ja", "日语"}, {"ko", "韩语"}, {"fr", "法语"}, {"de", "德语"}, {"yue", "粤语"}};
  for (const auto& [known, name] : kNames) {
    if (known == code) return std::string(name);
  }
  return std::string(code);
}

// Renders a result as a header followed by one line per run of the same speaker. A failed result
// and a result without segments each give a single bracketed line instead.
std::string format_result(const ASRResult& result) {
  if (!result.success) return "[语音识别失败: " + result.error + "]";
  if (result.segments.empty()) return "[语音识别完成，但无有效片段]";
  std::vector<std::string> lines;
  lines.push_back("[ASR] engine=" + upper_ascii(result.backend) + " model=" + result.model_used +
                  " duration=" + fixed(result.duration, 0) + "s");
  // The set counts distinct labels, so a speaker who returns later is counted once; unlabelled
  // segments are not counted.
  std::set<std::string> speakers;
  for (const auto& s : result.segments) {
    if (!s.speaker.empty()) speakers.insert(s.speaker);
  }
  if (!speakers.empty()) lines.push_back("[ASR] " + std::to_string(speakers.size()) + " speakers detected");
  std::string current;
  std::vector<std::string> buffer;
  // Writes the collected texts as one line under the current speaker. It must run before `current`
  // changes and once more after the loop, or the last speaker's words would be lost.
  auto flush = [&] {
    if (buffer.empty()) return;
    lines.push_back("[" + (current.empty() ? std::string("UP主") : current) + "] " + utils::join(buffer, " "));
    buffer.clear();
  };
  for (const auto& s : result.segments) {
    // An unlabelled segment continues the current speaker. Segments A "x", unlabelled "y" and B
    // "z" give "[A] x y" and "[B] z"; unlabelled text before the first label goes under "UP主".
    if (!s.speaker.empty() && s.speaker != current) {
      flush();
      current = s.speaker;
    }
    buffer.push_back(s.text);
  }
  flush();
  return utils::join(lines, "\n");
}

// Builds the timing report from the named entries of result.timing. A step that is missing or zero
// gets no line, so the report shrinks to what was measured.
std::string timing_summary(const ASRResult& result, double download_sec, double download_size_mb) {
  auto timing = [&](const char* key) {
    auto it = result.timing.find(key);
    return it == result.timing.end() ? 0.0 : it->second;
  };
  std::vector<std::string> lines{"\n⏱️ 【ASR耗时详情】"};
  if (download_sec > 0) {
    lines.push_back("   视频下载: " + fixed(download_sec, 1) + "s" +
                    (download_size_mb != 0 ? " (" + fixed(download_size_mb, 1) + "MB)" : std::string()));
  }
  double extract = timing("audio_extract_seconds");
  double transcribe = timing("transcribe_seconds");
  double pipeline = timing("total_pipeline_seconds");
  double total = timing("total_elapsed_seconds");
  if (extract > 0) lines.push_back("   音频提取: " + fixed(extract, 1) + "s");
  if (transcribe > 0) {
    lines.push_back("   ASR识别:  " + fixed(transcribe, 1) + "s (引擎: " + upper_ascii(result.backend) + ")");
  }
  if (pipeline > 0) lines.push_back("   ASR流水线: " + fixed(pipeline, 1) + "s (音频→识别→说话人)");
  // A measured total wins. Without one, the total is the pipeline time plus the download time, and
  // it is shown only when both are known.
  if (total > 0) {
    lines.push_back("   全流程总计: " + fixed(total, 1) + "s");
  } else if (pipeline > 0 && download_sec > 0) {
    lines.push_back("   全流程总计: " + fixed(pipeline + download_sec, 1) + "s");
  }
  // Seconds of audio per second of recognition: 120 s recognised in 10 s shows as 12.0x. Both
  // values must be positive, which also rules out a division by zero.
  if (result.duration > 0 && transcribe > 0) {
    lines.push_back("   识别效率: " + fixed(result.duration / transcribe, 1) + "x (音频" + fixed(result.duration, 0) +
                    "s / 识别" + fixed(transcribe, 1) + "s)");
  }
  return utils::join(lines, "\n");
}

// Splits the audio into equal parts of at least 30 s, at most one per worker; an empty plan means
// that splitting is not worthwhile. For 125 s and 8 workers, 125 / 30 allows 4 parts of 31.25 s,
// starting at 0, 31.25, 62.5 and 93.75.
std::vector<ASRChunk> plan_asr_chunks(double duration, int num_workers) {
  if (duration <= 0) return {};
  auto n = std::min<long long>(num_workers, std::max<long long>(1, static_cast<long long>(duration / 30)));
  if (n <= 1) return {};
  double c = duration / static_cast<double>(n);
  std::vector<ASRChunk> chunks;
  for (long long i = 0; i < n; ++i) {
    double s = static_cast<double>(i) * c;
    // Each part runs 3 s into the next so that words at a cut are heard whole;
    // merge_chunk_segments later removes the repeats. The last part has nothing after it and ends
    // with the audio: of the 125 s, it gets 31.25 s and the others 34.25 s.
    double length = std::min(c + 3, duration - s);
    if (length <= 0) break;
    chunks.push_back({s, length});
  }
  return chunks;
}

// Removes the blanks that a recogniser puts between single Chinese characters, but leaves ordinary
// spaced text alone. The share of one-character pieces decides: "你 好 世 界" is joined, a sentence of
// longer words is not.
std::string asr_spaced_text(std::string_view text) {
  std::string trimmed(utils::strip(text));
  if (trimmed.find(' ') == std::string::npos) return trimmed;
  std::vector<std::string> pieces;
  for (auto& p : utils::split(trimmed, " ")) {
    // Runs of several blanks split into empty pieces, which would distort the share if they were
    // counted.
    if (!p.empty()) pieces.push_back(std::move(p));
  }
  // Under four pieces the share says too little, so a short text such as "A B C" keeps its blanks.
  if (pieces.size() < 4) return trimmed;
  // Length is counted in code points, since one Chinese character takes several bytes in UTF-8.
  // Three single pieces out of five are enough (30 >= 30), two out of four are not (20 < 24).
  auto single = std::count_if(pieces.begin(), pieces.end(), [](const std::string& p) { return utils::cp_len(p) == 1; });
  // At least 60% one-character pieces, compared in whole numbers.
  if (static_cast<std::size_t>(single) * 10 >= pieces.size() * 6) return utils::join(pieces, "");
  return trimmed;
}

// Converts the items of a whole-file Paraformer run. Entries that are not objects or have no text
// are skipped, and anything but an array gives no segments.
std::vector<ASRSegment> funasr_items_to_segments(const Json& items, bool speaker_model, double min_confidence) {
  std::vector<ASRSegment> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    std::string text = asr_spaced_text(item_text(item));
    if (text.empty()) continue;
    const Json* start = find_member(item, "start");
    const Json* end = find_member(item, "end");
    ASRSegment seg;
    // A direct "start" or "end" wins, and the first pair of "timestamp" is consulted only when
    // that key is absent.
    seg.start = funasr_time(start ? start : timestamp_part(item, 0), false);
    seg.end = funasr_time(end ? end : timestamp_part(item, 1), true);
    seg.text = std::move(text);
    seg.confidence = funasr_confidence(item);
    seg.speaker = funasr_speaker(item);
    // Without a speaker model an unlabelled segment gets the default label. With one, the label
    // stays empty, because the model left the speaker open.
    if (seg.speaker.empty() && !speaker_model) seg.speaker = "UP主";
    if (seg.confidence >= min_confidence) out.push_back(std::move(seg));
  }
  return out;
}

// Converts the items of one audio part. The times stay relative to that part, and funasr_parallel
// adds the part's offset; no speaker label is set.
std::vector<ASRSegment> funasr_chunk_items_to_segments(const Json& items, double min_confidence) {
  std::vector<ASRSegment> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    std::string text = asr_spaced_text(item_text(item));
    if (text.empty()) continue;
    ASRSegment seg;
    seg.start = number_or_zero(find_member(item, "start"));
    seg.end = number_or_zero(find_member(item, "end"));
    seg.text = std::move(text);
    seg.confidence = funasr_confidence(item);
    if (seg.confidence >= min_confidence) out.push_back(std::move(seg));
  }
  return out;
}

// Converts items of the general slot, which may rate themselves with a confidence or with a
// log-probability. An item without a readable rating gets 0, so a minimum above 0 drops it.
std::vector<ASRSegment> whisper_items_to_segments(const Json& items, double min_confidence) {
  std::vector<ASRSegment> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const Json* c = find_member(item, "confidence");
    if (!c) c = find_member(item, "avg_logprob");
    double confidence = c ? readable_number(*c).value_or(0) : 0;
    // An average log-probability: -2 and below is no confidence, 0 full confidence.
    if (confidence < 0) confidence = std::clamp((confidence + 2) / 2, 0.0, 1.0);
    // Rounding comes before the comparison with the minimum, so 0.5996 counts as 0.6 and passes a
    // minimum of 0.6.
    confidence = std::round(confidence * 1000) / 1000;
    ASRSegment seg;
    seg.start = number_or_zero(find_member(item, "start"));
    seg.end = number_or_zero(find_member(item, "end"));
    seg.text = item_text(item);
    seg.confidence = confidence;
    if (seg.confidence >= min_confidence && !seg.text.empty()) out.push_back(std::move(seg));
  }
  return out;
}

// Puts the segments of parts that finished in arbitrary order back into time order and removes the
// repeats caused by the overlap of the parts.
std::vector<ASRSegment> merge_chunk_segments(std::vector<ASRSegment> segments) {
  // Equal starts keep their collection order (std::stable_sort warns under this libstdc++).
  std::vector<std::size_t> order(segments.size());
  // Indices are sorted instead of segments, so the original position is available to settle equal
  // starts.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return segments[a].start < segments[b].start || (segments[a].start == segments[b].start && a < b);
  });
  std::vector<ASRSegment> kept;
  for (std::size_t i : order) {
    auto& seg = segments[i];
    if (!kept.empty()) {
      auto& last = kept.back();
      // Only the segment kept last is compared. The limit of 5 s covers the 3 s overlap with room
      // for differing start times, while the same words said later stay.
      if (utils::strip(seg.text) == utils::strip(last.text) && seg.start - last.start < 5) {
        // The end is extended but the start stays, so repeats are measured from the first
        // occurrence. Equal texts at 0, 4 and 8 s give two segments, since 8 - 0 is not below 5.
        last.end = std::max(last.end, seg.end);
        continue;
      }
    }
    kept.push_back(std::move(seg));
  }
  return kept;
}

// Gives one line per segment, prefixed with the speaker only when a speaker model ran, so the
// default label does not appear in the transcript.
std::string funasr_transcript(const std::vector<ASRSegment>& segments, bool speaker_model) {
  std::vector<std::string> lines;
  lines.reserve(segments.size());
  for (const auto& s : segments) {
    lines.push_back(speaker_model && !s.speaker.empty() ? "[" + s.speaker + "] " + s.text : s.text);
  }
  // The limit is applied to the joined text, line breaks included, and counts code points so that
  // no UTF-8 character is split.
  return utils::cp_cut(utils::join(lines, "\n"), ASR_TEXT_LIMIT);
}

// Joins the segments with blanks into running text, under the same limit as the Paraformer
// transcript.
std::string whisper_transcript(const std::vector<ASRSegment>& segments) {
  std::vector<std::string> texts;
  texts.reserve(segments.size());
  for (const auto& s : segments) texts.push_back(s.text);
  return utils::cp_cut(utils::join(texts, " "), ASR_TEXT_LIMIT);
}

// ---- The engine ----

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Two decimals are enough for reported timings: 1.236 becomes 1.24.
double round2(double v) { return std::round(v * 100) / 100; }

// The shortest text that reads back as the same number ("40.333333333333336").
std::string shortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc{} ? std::string(buf, end) : fixed(v, 3);
}

// A configured number as written: whole numbers without decimals.
std::string number_text(double v) { return v == std::floor(v) && std::abs(v) < 1e15 ? fixed(v, 0) : shortest(v); }

// The engine's messages go to standard output; chunk threads print too, so lines are kept whole.
void say(const std::string& line) {
  // One mutex for the process, shared by all callers whichever engine they belong to.
  static std::mutex print_mutex;
  std::lock_guard lock(print_mutex);
  std::cout << utils::shown_text(line) << std::endl;
}

// Used for cleaning up, also inside catch blocks and worker threads, where an error from the
// removal must not replace the real one. A file that is already gone is no error.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A missing or unreadable file counts as empty, so one size check covers both a failed and an
// empty output.
std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Builds a result that carries an error; the duration is passed along when it was measured before
// the failure.
ASRResult failure(std::string error, double duration = 0) {
  ASRResult r;
  r.error = std::move(error);
  r.duration = duration;
  return r;
}

// Accepts either the path of an existing file or a name that the program lookup can resolve.
bool program_usable(const std::string& program) {
  std::error_code ec;
  return fs::is_regular_file(program, ec) || !utils::find_program(program).empty();
}

// One ffmpeg found is remembered for the whole process and shared by all engines.
std::mutex g_ffmpeg_mutex;
// Guarded by g_ffmpeg_mutex. Once set, it takes precedence over the path that a later caller has
// configured, for as long as it stays usable.
std::optional<std::string> g_ffmpeg;

std::string asr_locate_ffmpeg(const std::string& configured) {
  std::lock_guard lock(g_ffmpeg_mutex);
  if (g_ffmpeg) {
    // The remembered program is checked again on each call, so one that was removed meanwhile is
    // forgotten and the search starts over.
    if (program_usable(*g_ffmpeg)) return *g_ffmpeg;
    g_ffmpeg.reset();
  }
  std::string wanted = configured.empty() ? "ffmpeg" : configured;
  // Search order: the configured program, then the plain name, then the shared lookup. An
  // assignment remembers the hit and returns it in one step.
  if (program_usable(wanted)) return *(g_ffmpeg = wanted);
  if (!utils::find_program("ffmpeg").empty()) return *(g_ffmpeg = "ffmpeg");
  if (auto shared = utils::find_ffmpeg()) return *(g_ffmpeg = shared->string());
  // Nothing was found. The bare name is returned without being remembered, so a later call
  // searches again; callers check it with program_usable before they start it.
  return "ffmpeg";
}

// ffprobe beside the found ffmpeg, else wherever the shared lookup finds one; empty when none.
fs::path asr_locate_ffprobe(const std::string& ffmpeg) {
  fs::path folder = fs::path(ffmpeg).parent_path();
  std::error_code ec;
  // A bare name such as "ffmpeg" has no parent folder and goes straight to the shared lookup.
  if (!folder.empty() && fs::is_regular_file(folder / "ffprobe", ec)) return folder / "ffprobe";
  return utils::find_ffprobe().value_or(fs::path());
}

// Seconds of audio in `file`; 0 when it cannot be measured.
double audio_duration(const std::string& ffmpeg, const fs::path& file) {
  fs::path ffprobe = asr_locate_ffprobe(ffmpeg);
  if (ffprobe.empty()) return 0;
  utils::ProcessOptions po;
  po.timeout = std::chrono::seconds(30);
  auto r = utils::run_process({ffprobe.string(), "-v", "error", "-show_entries", "format=duration", "-of",
                               "default=noprint_wrappers=1:nokey=1", fs::absolute(file).string()},
                              po);
  // The exit status is not examined; the strict parse below decides whether the output is a
  // duration.
  if (r.timed_out || !r.started) return 0;
  auto text = utils::strip(r.out);
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The negated comparison also rejects NaN, which compares false with everything. Callers read
  // the resulting 0 as unknown: it passes the length limit and is never split into parts.
  if (ec != std::errc{} || ptr != text.data() + text.size() || !(v > 0)) return 0;
  return v;
}

// PATH with the folder of an ffmpeg file in front, for recognisers that decode audio with it.
ASREnv ffmpeg_path_env(const std::string& ffmpeg) {
  std::error_code ec;
  // A program known only by name is found through PATH already, so nothing needs to change.
  if (!fs::is_regular_file(ffmpeg, ec)) return {};
  const char* path = std::getenv("PATH");
  std::string folder = fs::absolute(ffmpeg).parent_path().string();
  // The old PATH is appended only when it is not empty, since a trailing colon would add the
  // current folder to the search.
  return {{"PATH", path && *path ? folder + ":" + path : folder}};
}

// Looks for a file named "model.pt" below models/iic. The answer only selects the message shown
// while loading; any file-system error counts as not cached.
bool has_cached_paraformer(const fs::path& dir) {
  std::error_code ec;
  fs::path root = dir / "models" / "iic";
  if (!fs::is_directory(root, ec)) return false;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "model.pt") return true;
  }
  return false;
}

// The folder used when the settings name none that resolves.
fs::path default_model_dir() {
  const auto& layout = core::user_data_layout();
  // The development layout keeps artefacts in the program folder, the packaged one in the root.
  if (layout.artifacts_dir != layout.root) return layout.project_dir / "model" / "asr";
  return core::USER_DATA_DIR() / "models" / "asr";
}

// The whisper.cpp model: the configured name as a file path when it looks like one, else
// `ggml-<name>.bin` in the model folder.
fs::path whisper_model_file(const ASRSettings& s, const fs::path& model_dir) {
  if (s.whisper_model.find('/') != std::string::npos || s.whisper_model.ends_with(".bin")) return s.whisper_model;
  return model_dir / ("ggml-" + s.whisper_model + ".bin");
}

// The setting is resolved like every other folder setting, with relative paths inside the
// artefacts folder; a blank or unresolvable value falls back to the default folder.
fs::path configured_model_dir(const ASRSettings& s) {
  return core::resolve_folder_setting(Json(s.funasr_model_dir), core::ARTIFACTS_DIR()).value_or(default_model_dir());
}

ASRBackends installed_backends(const ASRSettings& s) {
  ASRBackends b;
  // No Paraformer-capable recogniser is available on this platform, so that slot stays empty and
  // the engine falls back to the general slot.
  b.whisper.push_back(std::make_shared<WhisperCppBackend>(whisper_model_file(s, configured_model_dir(s)), s.whisper_model));
  b.whisper.push_back(std::make_shared<PocketsphinxBackend>());
  return b;
}

}  // namespace

// A loaded decoder lent to one recognition; it goes back to the engine when the lease ends, unless
// the engine dropped its model meanwhile.
struct ASREngine::Lease {
  // Not owning: the engine must outlive its leases. give_back clears it, so that the lease it
  // received does not try to return itself again.
  ASREngine* owner = nullptr;
  std::unique_ptr<ASRModel> model;
  std::string slot;
  // Points to an object that the engine's backends_ keeps alive; its address also identifies which
  // recogniser the decoder came from.
  const ASRBackend* backend = nullptr;
  // The engine's generation when the lease began; give_back accepts the decoder only while the
  // engine still has the same one.
  std::uint64_t generation = 0;

  Lease(ASREngine* o, std::unique_ptr<ASRModel> m, std::string sl, const ASRBackend* b, std::uint64_t g)
      : owner(o), model(std::move(m)), slot(std::move(sl)), backend(b), generation(g) {}
  // A move copies the owner pointer but empties `model`, so the destructor of the moved-from lease
  // finds nothing to return.
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  // Runs on every way out of a recognition, exceptions included, so a decoder is not lost when
  // recognising fails.
  ~Lease() {
    if (owner && model) owner->give_back(std::move(*this));
  }
};

// State shared by concurrent recognitions. At most one idle decoder is kept; when several are lent
// out at once, the one returned last stays.
struct ASREngine::Impl {
  mutable std::mutex mutex;  // guards every member below
  std::unique_ptr<ASRModel> model;   // the idle loaded decoder; null while lent out
  std::string backend_loaded;        // slot of the loaded decoder
  // Compared in checkout, so that a decoder of the same slot but of another recogniser is not
  // reused.
  const ASRBackend* loaded_from = nullptr;
  std::uint64_t generation = 0;      // bumped when the model is dropped: lent decoders are then discarded
  std::optional<const ASRBackend*> funasr_choice;  // remembered Paraformer-slot recogniser (null: none)
  // Empty until has_ffmpeg has probed; afterwards the answer stays, a negative one included.
  std::optional<bool> ffmpeg_ok;
  // Read at the next load through the general slot; a decoder that is already loaded keeps its
  // device.
  std::string device;
};

// The recognisers depend on the parsed settings, so the other constructor runs first with empty
// slots, which are then filled here.
ASREngine::ASREngine(const Json& config) : ASREngine(config, ASRBackends{}) {
  backends_ = installed_backends(settings_);
}

ASREngine::ASREngine(const Json& config, ASRBackends backends)
    : settings_(ASRSettings::from_json(config)), backends_(std::move(backends)), impl_(std::make_unique<Impl>()) {
  impl_->device = settings_.device;
}

ASREngine::~ASREngine() = default;

fs::path ASREngine::model_dir() const { return configured_model_dir(settings_); }

std::string ASREngine::ffmpeg_program() const { return asr_locate_ffmpeg(settings_.ffmpeg_path); }

// Remembers the outcome of the search, also when nothing was found, until clear_loaded_model
// resets it. The recognisers are asked under the lock, so installed() must not call back into the
// engine.
const ASRBackend* ASREngine::funasr_backend() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->funasr_choice) {
    const ASRBackend* found = nullptr;
    for (const auto& b : backends_.funasr) {
      if (b->installed(settings_.language)) {
        found = b.get();
        break;
      }
    }
    impl_->funasr_choice = found;
  }
  return *impl_->funasr_choice;
}

// Asks anew on every call and keeps nothing, so a model file added while the program runs is
// noticed.
const ASRBackend* ASREngine::whisper_backend() const {
  for (const auto& b : backends_.whisper) {
    if (b->installed(settings_.language)) return b.get();
  }
  return nullptr;
}

bool ASREngine::funasr_installed() { return funasr_backend() != nullptr; }

bool ASREngine::whisper_installed() const { return whisper_backend() != nullptr; }

namespace {

// Describes a slot for display without touching the remembered choice. The first pass looks for a
// recogniser that is installed for the configured language.
ASRSlotCapability capability_of(const std::vector<std::shared_ptr<const ASRBackend>>& slot, const std::string& language) {
  for (const auto& b : slot) {
    if (b->installed(language)) return {true, b->name(), b->languages()};
  }
  // The second pass finds recognisers that are installed but do not know the configured language.
  // With "zh" configured, one limited to "en" is still reported, along with its languages, so the
  // caller can tell a wrong language from a missing engine.
  for (const auto& b : slot) {
    const std::vector<std::string> own = b->languages();
    if (!own.empty() && b->installed(own.front())) return {true, b->name(), own};
  }
  return {};
}

}  // namespace

ASRSlotCapability ASREngine::funasr_capability() const { return capability_of(backends_.funasr, settings_.language); }

ASRSlotCapability ASREngine::whisper_capability() const { return capability_of(backends_.whisper, settings_.language); }

// Answers for the configured slot alone; any backend name other than "funasr" means the general
// slot.
bool ASREngine::is_available() {
  if (!settings_.enabled) return false;
  return settings_.backend == "funasr" ? funasr_installed() : whisper_installed();
}

// The probe runs without the lock, because it may take up to 10 s and would block other users of
// the engine. Two first callers may both probe, and the later answer is stored.
bool ASREngine::has_ffmpeg() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->ffmpeg_ok) return *impl_->ffmpeg_ok;
  }
  std::string ffmpeg = ffmpeg_program();
  bool ok = false;
  if (program_usable(ffmpeg)) {
    utils::ProcessOptions po;
    po.timeout = std::chrono::seconds(10);
    auto r = utils::run_process({ffmpeg, "-version"}, po);
    // Starting is enough; the exit status is not examined.
    ok = r.started && !r.timed_out;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->ffmpeg_ok = ok;
  return ok;
}

// Drops the idle decoder at once. One that is lent out finishes its work and is discarded on
// return, because its generation no longer matches.
void ASREngine::clear_loaded_model() {
  std::lock_guard lock(impl_->mutex);
  impl_->model.reset();
  impl_->backend_loaded.clear();
  impl_->loaded_from = nullptr;
  ++impl_->generation;
  // The Paraformer search runs again on the next use, so a recogniser installed since then can be
  // found.
  impl_->funasr_choice.reset();
}

std::string ASREngine::backend_loaded() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->backend_loaded;
}

std::string ASREngine::device() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->device;
}

void ASREngine::set_device(std::string device) {
  std::lock_guard lock(impl_->mutex);
  impl_->device = std::move(device);
}

// Returns the WAV file and the seconds spent, or no path when ffmpeg succeeded but wrote next to
// nothing. "clip.mp4" gives "clip_audio.wav", in the output folder or else beside the video.
std::pair<std::optional<fs::path>, double> ASREngine::extract_audio(const fs::path& video_path,
                                                                   const fs::path& output_dir) {
  auto start = Clock::now();
  fs::path dir = output_dir.empty() ? video_path.parent_path() : output_dir;
  // A bare file name has no parent folder, and an empty path cannot be created as a folder.
  if (dir.empty()) dir = ".";
  fs::create_directories(dir);
  fs::path target = fs::absolute(dir / (video_path.stem().string() + "_audio.wav"));
  // An existing file is reused without running ffmpeg. At 16000 samples of 2 bytes per second,
  // 1024 bytes are about 0.03 s, so the check only tells real audio from an empty shell.
  if (size_or_zero(target) > 1024) return {target, seconds_since(start)};
  std::string ffmpeg = ffmpeg_program();
  if (!program_usable(ffmpeg)) {
    throw std::runtime_error("未找到 ffmpeg，且备用音频解码库不可用，无法提取音频。请安装 FFmpeg: https://ffmpeg.org/download.html");
  }
  utils::ProcessOptions po;
  po.timeout = std::chrono::seconds(600);
  auto r = utils::run_process({ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-i", fs::absolute(video_path).string(),
                               "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", target.string()},
                              po);
  if (!r.ok()) {
    // A partial file would be taken for finished audio by the next call.
    remove_quietly(target);
    if (r.timed_out) throw std::runtime_error("ffmpeg 提取音频超时（10分钟）");
    // When the process did not start there is no standard error text, so the start error is used
    // instead.
    std::string err(utils::strip(r.started ? r.err : r.error));
    throw std::runtime_error("ffmpeg 提取音频失败: " + (err.empty() ? std::string("(无stderr)") : utils::cp_cut(err, 500)));
  }
  if (size_or_zero(target) > 1024) return {target, seconds_since(start)};
  return {std::nullopt, seconds_since(start)};
}

// Lends the idle decoder if it came from the same slot and recogniser, else loads a new one, which
// can take long and therefore happens without the lock.
ASREngine::Lease ASREngine::checkout(const std::string& slot, const ASRBackend& backend) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->model && impl_->backend_loaded == slot && impl_->loaded_from == &backend) {
      return Lease(this, std::move(impl_->model), slot, &backend, impl_->generation);
    }
    // Taken before loading: if clear_loaded_model runs meanwhile, the new decoder serves this
    // recognition but is not kept afterwards.
    generation = impl_->generation;
  }
  // Either nothing is loaded, the other slot holds the model, or another recognition has it: a
  // decoder of our own, so that none is ever used by two threads.
  std::unique_ptr<ASRModel> model;
  if (slot == "funasr") {
    model = load_funasr(backend);
  } else {
    say("🎙️ 正在加载 Whisper 模型: " + backend.name());
    ASRLoadOptions options;
    options.language = settings_.language;
    options.model_dir = model_dir();
    options.device = device();
    model = backend.load(options);
  }
  return Lease(this, std::move(model), slot, &backend, generation);
}

// Takes the lease by value and makes its decoder the idle one, replacing any that is there.
void ASREngine::give_back(Lease lease) {
  // Must come first: otherwise the destructor of this parameter would call give_back again with a
  // decoder that was refused below.
  lease.owner = nullptr;
  std::lock_guard lock(impl_->mutex);
  // The model was dropped while this decoder was lent out; returning here destroys it with the
  // lease.
  if (lease.generation != impl_->generation) return;
  impl_->model = std::move(lease.model);
  impl_->backend_loaded = lease.slot;
  impl_->loaded_from = lease.backend;
}

std::unique_ptr<ASRModel> ASREngine::load_funasr(const ASRBackend& backend) {
  fs::path dir = model_dir();
  // Only the default folder is created; a folder named in the settings is left for the user to
  // provide.
  if (settings_.funasr_model_dir.empty()) fs::create_directories(dir);
  if (has_cached_paraformer(dir)) {
    say("[ASR] Loading FunASR model (cached: " + dir.string() + ")...");
  } else {
    say("[ASR] [FIRST-TIME] 首次使用，正在从 ModelScope 下载模型 (~2GB, 约5-10分钟)...");
    say("[ASR]  模型缓存目录: " + dir.string());
    say("[ASR]  下载进度请稍候，后续使用将跳过此步骤...");
  }
  std::string ffmpeg = ffmpeg_program();
  std::error_code ec;
  if (fs::is_regular_file(ffmpeg, ec)) say("  ffmpeg path injected: " + fs::absolute(ffmpeg).parent_path().string());
  auto model = backend.load(funasr_load_options());
  say("[ASR] FunASR model loaded (Paraformer + VAD + Punc)");
  return model;
}

// Options shared by the engine's own decoder and the extra decoders of funasr_parallel, so both
// load the same models.
ASRLoadOptions ASREngine::funasr_load_options() const {
  ASRLoadOptions options;
  options.language = settings_.language;
  options.model_dir = model_dir();
  options.device = "auto";
  options.vad = settings_.funasr_vad_enabled;
  options.punc = settings_.funasr_punc_enabled;
  options.spk = settings_.funasr_spk_enabled;
  // Passed to the recogniser's processes instead of changing this process's environment.
  options.env = {{"MODELSCOPE_CACHE", options.model_dir.string()},
                 {"FUNASR_HOME", options.model_dir.parent_path().string()}};
  // Adds nothing when ffmpeg is known only by name; the recogniser's processes then see the usual
  // PATH.
  for (auto& e : ffmpeg_path_env(ffmpeg_program())) options.env.push_back(std::move(e));
  return options;
}

ASRCallOptions ASREngine::funasr_call_options() const {
  ASRCallOptions options;
  options.batch_size_s = settings_.funasr_batch_size_s;
  options.hotword = settings_.funasr_hotword;
  options.env = ffmpeg_path_env(ffmpeg_program());
  return options;
}

// Loads a fresh decoder and hands it straight to give_back, which stores it as the idle one. The
// generation is read before the load for the same reason as in checkout.
void ASREngine::_load_funasr_model() {
  const ASRBackend* backend = funasr_backend();
  if (!backend) throw std::runtime_error("FunASR 未安装：没有可加载 Paraformer 模型的识别引擎");
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(impl_->mutex);
    generation = impl_->generation;
  }
  give_back(Lease(this, load_funasr(*backend), "funasr", backend, generation));
}

void ASREngine::load_whisper_model() {
  const ASRBackend* backend = whisper_backend();
  if (!backend) throw std::runtime_error(whisper_missing_text());
  // The lease is returned at once, so the decoder waits idle for the first recognition; one that
  // is already loaded is simply put back.
  give_back(checkout("whisper", *backend));
}

std::string ASREngine::whisper_missing_text() const {
  return "Whisper 未安装：没有可识别语言 \"" + settings_.language +
         "\" 的引擎（whisper.cpp 需要 PATH 中的 whisper-cli 与模型文件 " +
         whisper_model_file(settings_, model_dir()).string() + "；pocketsphinx 只识别英语）";
}

// The time covers everything in run_funasr, loading the model included, and is recorded for failed
// results too.
ASRResult ASREngine::transcribe_funasr(const fs::path& audio_path) {
  auto start = Clock::now();
  ASRResult r = run_funasr(audio_path);
  r.timing["transcribe_seconds"] = seconds_since(start);
  return r;
}

ASRResult ASREngine::transcribe_whisper(const fs::path& audio_path) {
  auto start = Clock::now();
  ASRResult r = run_whisper(audio_path);
  r.timing["transcribe_seconds"] = seconds_since(start);
  return r;
}

// Checks the cheap conditions first and borrows a decoder only once the file exists and its length
// is accepted. An error while loading leaves this method as an exception.
ASRResult ASREngine::run_funasr(const fs::path& audio_path) {
  const ASRBackend* backend = funasr_backend();
  if (!backend) return failure("FunASR 不可用（模型文件缺失或依赖未安装）");
  std::error_code ec;
  if (!fs::exists(audio_path, ec)) return failure("音频文件不存在: " + audio_path.string());
  double duration = audio_duration(ffmpeg_program(), audio_path);
  if (duration > settings_.max_audio_duration) {
    return failure("音频时长 " + fixed(duration, 0) + "s 超过上限 " + number_text(settings_.max_audio_duration) + "s",
                   duration);
  }
  // Held until the method returns, so one decoder serves both the parallel attempt and the single
  // run that may follow it.
  Lease lease = checkout("funasr", *backend);
  // At exactly 120 s or with one worker the file is decoded whole. An empty result from the
  // parallel run means it could not help, and the single run takes over.
  if (duration > 120 && settings_.num_workers >= 2) {
    if (auto r = funasr_parallel(*lease.model, *backend, audio_path)) return std::move(*r);
  }
  return funasr_single(*lease.model, audio_path);
}

ASRResult ASREngine::funasr_single(ASRModel& model, const fs::path& audio_path) {
  double duration = audio_duration(ffmpeg_program(), audio_path);
  Json items;
  try {
    items = model.transcribe(audio_path, funasr_call_options());
  } catch (const std::exception& e) {
    return failure(std::string("FunASR 识别异常: ") + utils::failure_words(e));
  }
  // No items at all is a failure. Items that are all dropped for low confidence still make a
  // success, with empty text.
  if (!items.is_array() || items.empty()) return failure("FunASR 识别结果为空", duration);
  ASRResult r;
  r.success = true;
  r.segments = funasr_items_to_segments(items, settings_.funasr_spk_enabled, settings_.min_confidence);
  r.text = funasr_transcript(r.segments, settings_.funasr_spk_enabled);
  r.model_used = "Paraformer-large (FunASR)";
  r.backend = "funasr";
  r.duration = duration;
  return r;
}

// Cuts the audio into overlapping parts, decodes each in its own thread and merges the segments.
// Returns nothing when splitting is not possible or brings no text, which tells run_funasr to
// decode the whole file.
std::optional<ASRResult> ASREngine::funasr_parallel(ASRModel& model, const ASRBackend& backend,
                                                    const fs::path& audio_path) {
  std::string ffmpeg = ffmpeg_program();
  double duration = audio_duration(ffmpeg, audio_path);
  auto plan = plan_asr_chunks(duration, settings_.num_workers);
  if (plan.empty() || !program_usable(ffmpeg)) return std::nullopt;

  struct Chunk {
    fs::path file;
    double start;
  };
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // The parts lie beside the audio: "clip_audio.wav" gives "clip_audio_c0.wav",
    // "clip_audio_c1.wav" and so on.
    fs::path file =
        fs::absolute(audio_path.parent_path() / (audio_path.stem().string() + "_c" + std::to_string(i) + ".wav"));
    utils::ProcessOptions po;
    po.timeout = std::chrono::seconds(120);
    // With -ss after the input, ffmpeg decodes up to the start position and discards what comes
    // before, so the cut matches the planned start that is later added to the times.
    auto r = utils::run_process({ffmpeg, "-y", "-hide_banner", "-loglevel", "error", "-i",
                                 fs::absolute(audio_path).string(), "-ss", shortest(plan[i].start), "-t",
                                 shortest(plan[i].length), "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1",
                                 file.string()},
                                po);
    if (r.ok() && size_or_zero(file) > 1024) {
      // The start is stored with the file, because after a dropped part the position in `chunks`
      // no longer equals the index in the plan.
      chunks.push_back({file, plan[i].start});
    } else {
      remove_quietly(file);
    }
  }
  // One remaining part would gain nothing over a single run, so it is deleted and the whole file
  // is decoded.
  if (chunks.size() <= 1) {
    for (const auto& c : chunks) remove_quietly(c.file);
    return std::nullopt;
  }
  const std::size_t k = chunks.size();
  say("[ASR] ⚡ 并行模式: " + fixed(duration, 0) + "s音频 → " + std::to_string(k) + "块×" + std::to_string(k) + "线程...");

  // One math-library thread per chunk so that the chunks do not compete.
  const ASREnv single_thread{{"OMP_NUM_THREADS", "1"}, {"MKL_NUM_THREADS", "1"}};
  ASRCallOptions call = funasr_call_options();
  call.env.insert(call.env.end(), single_thread.begin(), single_thread.end());
  ASRLoadOptions load = funasr_load_options();
  load.env.insert(load.env.end(), single_thread.begin(), single_thread.end());

  std::mutex collected_mutex;
  std::vector<ASRSegment> collected;
  {
    // The threads join when this block ends. That keeps the locals they refer to alive, and
    // merging starts only after every part has finished.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < k; ++i) {
      // The index is captured by value, since the loop variable changes while the threads run;
      // everything else is shared by reference.
      threads.emplace_back([&, i] {
        std::vector<ASRSegment> segs;
        try {
          // The engine's decoder serves the first chunk; every other thread loads its own.
          std::unique_ptr<ASRModel> own;
          ASRModel* decoder = &model;
          if (i > 0) {
            // Up to k decoders are therefore loaded at the same time, and each extra one is freed
            // when its thread ends.
            own = backend.load(load);
            decoder = own.get();
          }
          segs = funasr_chunk_items_to_segments(decoder->transcribe(chunks[i].file, call), settings_.min_confidence);
        } catch (const std::exception& e) {
          // An exception leaving a thread would end the program, so it is reported here and the
          // part contributes no segments.
          say("[ASR] 并行块 " + std::to_string(i) + " 失败: " + utils::failure_words(e));
          segs.clear();
        }
        std::lock_guard lock(collected_mutex);
        for (auto& s : segs) {
          // Shifts the times from the part to the whole recording: 2 s into a part that starts at
          // 31.25 s becomes 33.25 s.
          s.start += chunks[i].start;
          s.end += chunks[i].start;
          collected.push_back(std::move(s));
        }
        remove_quietly(chunks[i].file);
      });
    }
  }
  auto merged = merge_chunk_segments(std::move(collected));
  // Either every part failed or nothing passed the confidence limit; the single run gets its
  // chance.
  if (merged.empty()) return std::nullopt;
  ASRResult r;
  r.success = true;
  r.segments = std::move(merged);
  r.text = funasr_transcript(r.segments, settings_.funasr_spk_enabled);
  r.model_used = "Paraformer-large (FunASR Parallel x" + std::to_string(k) + ")";
  r.backend = "funasr";
  r.duration = duration;
  return r;
}

// Mirrors run_funasr for the general slot, without splitting the audio. Errors from loading and
// from recognising both become a failed result here.
ASRResult ASREngine::run_whisper(const fs::path& audio_path) {
  const ASRBackend* backend = whisper_backend();
  if (!backend) return failure(whisper_missing_text());
  std::error_code ec;
  if (!fs::exists(audio_path, ec)) return failure("音频文件不存在: " + audio_path.string());
  double duration = audio_duration(ffmpeg_program(), audio_path);
  if (duration > settings_.max_audio_duration) {
    return failure("音频时长 " + fixed(duration, 0) + "s 超过上限", duration);
  }
  try {
    // Declared inside the try block, so the decoder has gone back to the engine before the handler
    // builds the failure.
    Lease lease = checkout("whisper", *backend);
    Json items = lease.model->transcribe(audio_path, {});
    ASRResult r;
    r.success = true;
    r.segments = whisper_items_to_segments(items, settings_.min_confidence);
    r.text = whisper_transcript(r.segments);
    r.model_used = backend->name();
    r.backend = "whisper";
    r.duration = duration;
    return r;
  } catch (const std::exception& e) {
    return failure(utils::failure_words(e), duration);
  }
}

std::vector<ASRSegment> ASREngine::separate_speakers(const fs::path&, std::vector<ASRSegment> segments) {
  // No diarisation engine is available on this platform: the segments stay unlabelled.
  return segments;
}

// Runs the blocking steps through run_blocking and resumes between them. The tasks hold `this`, so
// the engine must live until the coroutine ends.
awaitable<ASRResult> ASREngine::process_video(fs::path video_path, std::string) {
  auto start = Clock::now();
  ASRResult result;
  // Refers to `result` itself, so it must be called after the last assignment to `result`, which
  // replaces the whole timing map.
  auto set_timings = [&](double extract_seconds, double total_seconds) {
    result.timing["audio_extract_seconds"] = extract_seconds;
    result.timing["total_pipeline_seconds"] = total_seconds;
  };
  std::optional<fs::path> audio;
  double extract_seconds = 0;
  std::optional<std::string> extract_error;
  try {
    std::tie(audio, extract_seconds) =
        co_await utils::run_blocking([this, video_path] { return extract_audio(video_path); });
  } catch (const std::exception& e) {
    extract_error = utils::failure_words(e);
  }
  if (extract_error || !audio) {
    result.error = extract_error ? "音频提取失败: " + *extract_error : "音频提取结果为空";
    // Nothing was recognised, so the time up to the failure is reported both as extraction and as
    // total.
    double spent = seconds_since(start);
    set_timings(spent, spent);
    co_return result;
  }
  const fs::path audio_path = *audio;
  // Called on each way out once the audio exists, so the WAV file does not stay behind unless
  // keep_audio is set.
  auto drop_audio = [&] {
    if (!settings_.keep_audio) remove_quietly(audio_path);
  };

  // The general slot serves every other backend name and also stands in when no Paraformer
  // recogniser is installed.
  bool use_funasr = settings_.backend == "funasr" && funasr_installed();
  if (!use_funasr && settings_.backend == "funasr") say("[WARN] FunASR unavailable, falling back to Whisper");
  try {
    result = co_await utils::run_blocking([this, audio_path, use_funasr] {
      return use_funasr ? transcribe_funasr(audio_path) : transcribe_whisper(audio_path);
    });
  } catch (...) {
    drop_audio();
    throw;
  }
  if (!result.success) {
    drop_audio();
    set_timings(extract_seconds, seconds_since(start));
    co_return result;
  }
  // Applies to the general slot alone, since Paraformer items can carry speaker labels of their
  // own. The transcript is then replaced by the report of format_result, header included.
  if (settings_.speaker_separation && result.backend == "whisper" && !result.segments.empty()) {
    result.segments = co_await utils::run_blocking(
        [this, audio_path, segments = result.segments] { return separate_speakers(audio_path, segments); });
    // The transcript keeps its bound also in its formatted form.
    result.text = utils::cp_cut(format_result(result), ASR_TEXT_LIMIT);
  }
  drop_audio();
  set_timings(round2(extract_seconds), round2(seconds_since(start)));
  co_return result;
}

namespace {
// Guards g_engine, the one engine that the functions below share.
std::mutex g_engine_mutex;
// Lives until the process ends, also past static destruction, since recognitions may still run.
ASREngine* g_engine = nullptr;
}  // namespace

// The configuration counts only for the call that builds the engine; later calls get the existing
// one whatever they pass. Building under the lock ensures that concurrent first callers share one
// engine.
ASREngine& get_asr_engine(const Json& config) {
  std::lock_guard lock(g_engine_mutex);
  if (!g_engine) g_engine = new ASREngine(config);
  return *g_engine;
}

// Returns null while no engine exists, so a caller can look at the engine without creating one.
ASREngine* built_asr_engine() {
  std::lock_guard lock(g_engine_mutex);
  return g_engine;
}

// If this is the first call, the engine is built with default settings and keeps them, so a caller
// with a configuration has to come first.
ASREngine& get_asr_engine() { return get_asr_engine(Json::object()); }

}  // namespace mirawen::corvane_bot
