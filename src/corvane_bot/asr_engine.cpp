#include "corvane_bot/asr_engine.hpp"

#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>

namespace mirawen::corvane_bot {

namespace {

// printf-style fixed-point text, which rounds like the report's number formats.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string upper_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view k) { return text.find(k) != std::string::npos; });
}

// A number, or a text that reads wholly as one; anything else is unreadable.
std::optional<double> readable_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  auto s = utils::strip(v.get_ref<const std::string&>());
  double out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc{} || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

const Json* member(const Json& item, const char* key) {
  auto it = item.find(key);
  return it == item.end() ? nullptr : &*it;
}

// A Paraformer time: a list gives its first (or last) element; a value above 100 is milliseconds.
double funasr_time(const Json* v, bool last) {
  if (!v) return 0;
  if (v->is_array()) {
    if (v->empty()) return 0;
    v = last ? &v->back() : &v->front();
  }
  auto n = readable_number(*v);
  if (!n) return 0;
  return *n > 100 ? *n / 1000.0 : *n;
}

// The first or second number of the first pair of "timestamp".
const Json* timestamp_part(const Json& item, std::size_t index) {
  const Json* ts = member(item, "timestamp");
  if (!ts || !ts->is_array() || ts->empty() || !ts->front().is_array() || ts->front().size() <= index) return nullptr;
  return &ts->front()[index];
}

std::string item_text(const Json& item) {
  const Json* t = member(item, "text");
  return t && t->is_string() ? std::string(utils::strip(t->get_ref<const std::string&>())) : std::string();
}

double funasr_confidence(const Json& item) {
  const Json* c = member(item, "confidence");
  if (!c) c = member(item, "score");
  if (!c) return 0.8;
  return readable_number(*c).value_or(0.8);
}

// "spk", else "speaker", as text when it is not empty; a numeric zero counts as empty.
std::string funasr_speaker(const Json& item) {
  const Json* s = member(item, "spk");
  if (!s) s = member(item, "speaker");
  if (!s || s->is_null()) return {};
  if (s->is_string()) return s->get<std::string>();
  if (s->is_number()) return s->get<double>() == 0 ? std::string() : s->dump();
  if (s->is_boolean()) return s->get<bool>() ? "True" : "";
  return s->empty() ? std::string() : s->dump();
}

double number_or_zero(const Json* v) { return v ? readable_number(*v).value_or(0) : 0; }

void read_setting(const Json& section, const char* key, bool& out) {
  const Json* v = member(section, key);
  if (v && v->is_boolean()) out = v->get<bool>();
  else if (v && v->is_number()) out = v->get<double>() != 0;
}

void read_setting(const Json& section, const char* key, std::string& out) {
  const Json* v = member(section, key);
  if (v && v->is_string()) out = v->get<std::string>();
}

void read_setting(const Json& section, const char* key, double& out) {
  const Json* v = member(section, key);
  if (v && v->is_number()) out = v->get<double>();
}

}  // namespace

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
  double workers = s.num_workers;
  read_setting(section, "num_workers", workers);
  // The upper bound only keeps the conversion defined; the audio length bounds the threads anyway.
  s.num_workers = static_cast<int>(std::clamp(workers, 1.0, 1e6));
  return s;
}

std::pair<bool, std::string> should_skip_asr(std::string_view title, const std::vector<std::string>& tags,
                                             std::string_view category, std::string_view cover_desc,
                                             long long duration) {
  std::vector<std::string> lowered;
  lowered.reserve(tags.size());
  for (const auto& t : tags) lowered.push_back(utils::to_lower(t));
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
  if (duration > 0 && duration < 30) return {true, "视频太短(" + std::to_string(duration) + "s)，不值得语音识别"};
  if (duration > 7200) return {true, "视频太长(" + std::to_string(duration) + "s)，语音识别太耗时"};
  return {false, ""};
}

std::string format_result(const ASRResult& result) {
  if (!result.success) return "[语音识别失败: " + result.error + "]";
  if (result.segments.empty()) return "[语音识别完成，但无有效片段]";
  std::vector<std::string> lines;
  lines.push_back("[ASR] engine=" + upper_ascii(result.backend) + " model=" + result.model_used +
                  " duration=" + fixed(result.duration, 0) + "s");
  std::set<std::string> speakers;
  for (const auto& s : result.segments) {
    if (!s.speaker.empty()) speakers.insert(s.speaker);
  }
  if (!speakers.empty()) lines.push_back("[ASR] " + std::to_string(speakers.size()) + " speakers detected");
  std::string current;
  std::vector<std::string> buffer;
  auto flush = [&] {
    if (buffer.empty()) return;
    lines.push_back("[" + (current.empty() ? std::string("UP主") : current) + "] " + utils::join(buffer, " "));
    buffer.clear();
  };
  for (const auto& s : result.segments) {
    if (!s.speaker.empty() && s.speaker != current) {
      flush();
      current = s.speaker;
    }
    buffer.push_back(s.text);
  }
  flush();
  return utils::join(lines, "\n");
}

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
  if (total > 0) {
    lines.push_back("   全流程总计: " + fixed(total, 1) + "s");
  } else if (pipeline > 0 && download_sec > 0) {
    lines.push_back("   全流程总计: " + fixed(pipeline + download_sec, 1) + "s");
  }
  if (result.duration > 0 && transcribe > 0) {
    lines.push_back("   识别效率: " + fixed(result.duration / transcribe, 1) + "x (音频" + fixed(result.duration, 0) +
                    "s / 识别" + fixed(transcribe, 1) + "s)");
  }
  return utils::join(lines, "\n");
}

std::vector<ASRChunk> plan_asr_chunks(double duration, int num_workers) {
  if (duration <= 0) return {};
  auto n = std::min<long long>(num_workers, std::max<long long>(1, static_cast<long long>(duration / 30)));
  if (n <= 1) return {};
  double c = duration / static_cast<double>(n);
  std::vector<ASRChunk> chunks;
  for (long long i = 0; i < n; ++i) {
    double s = static_cast<double>(i) * c;
    double length = std::min(c + 3, duration - s);
    if (length <= 0) break;
    chunks.push_back({s, length});
  }
  return chunks;
}

std::string asr_spaced_text(std::string_view text) {
  std::string trimmed(utils::strip(text));
  if (trimmed.find(' ') == std::string::npos) return trimmed;
  std::vector<std::string> pieces;
  for (auto& p : utils::split(trimmed, " ")) {
    if (!p.empty()) pieces.push_back(std::move(p));
  }
  if (pieces.size() < 4) return trimmed;
  auto single = std::count_if(pieces.begin(), pieces.end(), [](const std::string& p) { return utils::cp_len(p) == 1; });
  // At least 60% one-character pieces, compared in whole numbers.
  if (static_cast<std::size_t>(single) * 10 >= pieces.size() * 6) return utils::join(pieces, "");
  return trimmed;
}

std::vector<ASRSegment> funasr_items_to_segments(const Json& items, bool speaker_model, double min_confidence) {
  std::vector<ASRSegment> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    std::string text = asr_spaced_text(item_text(item));
    if (text.empty()) continue;
    const Json* start = member(item, "start");
    const Json* end = member(item, "end");
    ASRSegment seg;
    seg.start = funasr_time(start ? start : timestamp_part(item, 0), false);
    seg.end = funasr_time(end ? end : timestamp_part(item, 1), true);
    seg.text = std::move(text);
    seg.confidence = funasr_confidence(item);
    seg.speaker = funasr_speaker(item);
    if (seg.speaker.empty() && !speaker_model) seg.speaker = "UP主";
    if (seg.confidence >= min_confidence) out.push_back(std::move(seg));
  }
  return out;
}

std::vector<ASRSegment> funasr_chunk_items_to_segments(const Json& items, double min_confidence) {
  std::vector<ASRSegment> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    std::string text = asr_spaced_text(item_text(item));
    if (text.empty()) continue;
    ASRSegment seg;
    seg.start = number_or_zero(member(item, "start"));
    seg.end = number_or_zero(member(item, "end"));
    seg.text = std::move(text);
    seg.confidence = funasr_confidence(item);
    if (seg.confidence >= min_confidence) out.push_back(std::move(seg));
  }
  return out;
}

std::vector<ASRSegment> whisper_items_to_segments(const Json& items, double min_confidence) {
  std::vector<ASRSegment> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const Json* c = member(item, "confidence");
    if (!c) c = member(item, "avg_logprob");
    double confidence = c ? readable_number(*c).value_or(0) : 0;
    // An average log-probability: -2 and below is no confidence, 0 full confidence.
    if (confidence < 0) confidence = std::clamp((confidence + 2) / 2, 0.0, 1.0);
    confidence = std::round(confidence * 1000) / 1000;
    ASRSegment seg;
    seg.start = number_or_zero(member(item, "start"));
    seg.end = number_or_zero(member(item, "end"));
    seg.text = item_text(item);
    seg.confidence = confidence;
    if (seg.confidence >= min_confidence && !seg.text.empty()) out.push_back(std::move(seg));
  }
  return out;
}

std::vector<ASRSegment> merge_chunk_segments(std::vector<ASRSegment> segments) {
  // Equal starts keep their collection order (std::stable_sort warns under this libstdc++).
  std::vector<std::size_t> order(segments.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return segments[a].start < segments[b].start || (segments[a].start == segments[b].start && a < b);
  });
  std::vector<ASRSegment> kept;
  for (std::size_t i : order) {
    auto& seg = segments[i];
    if (!kept.empty()) {
      auto& last = kept.back();
      if (utils::strip(seg.text) == utils::strip(last.text) && seg.start - last.start < 5) {
        last.end = std::max(last.end, seg.end);
        continue;
      }
    }
    kept.push_back(std::move(seg));
  }
  return kept;
}

std::string funasr_transcript(const std::vector<ASRSegment>& segments, bool speaker_model) {
  std::vector<std::string> lines;
  lines.reserve(segments.size());
  for (const auto& s : segments) {
    lines.push_back(speaker_model && !s.speaker.empty() ? "[" + s.speaker + "] " + s.text : s.text);
  }
  return utils::cp_cut(utils::join(lines, "\n"), ASR_TEXT_LIMIT);
}

std::string whisper_transcript(const std::vector<ASRSegment>& segments) {
  std::vector<std::string> texts;
  texts.reserve(segments.size());
  for (const auto& s : segments) texts.push_back(s.text);
  return utils::cp_cut(utils::join(texts, " "), ASR_TEXT_LIMIT);
}

}  // namespace mirawen::corvane_bot
