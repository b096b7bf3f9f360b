/*
 * Reads a playback reply and turns it into stream records. A reply with `durl` gives a single FLV
 * or MP4 record; otherwise `detect` walks the `dash` sections and keeps what passes the caller's
 * `DetectOptions`. `detect_best_streams` runs `detect` and reduces its result to one video and one
 * audio stream with the tier, quality and codec comparisons defined at the top. The reader holds a
 * pointer into the caller's JSON and changes nothing, so its methods can be called in any order.
 */
#include "vidkit/video_streams.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace mirawen::vidkit::video {
namespace {

// Null, "", {} and [] count as empty. Numbers and booleans do not, not even 0 or false.
bool non_empty(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_object() || value.is_array()) return !value.empty();
  return true;
}

bool has_non_empty(const Json& data, const char* key) {
  const auto it = data.find(key);
  return it != data.end() && non_empty(*it);
}

// Prefers `baseUrl` and falls back to `base_url` when it is missing or empty; an entry with
// neither throws.
std::string address(const Json& entry) {
  const auto it = entry.find("baseUrl");
  if (it != entry.end() && non_empty(*it)) return it->get<std::string>();
  return entry.at("base_url").get<std::string>();
}

// The last of HEV, AVC, AV1 whose mark occurs in the codec string.
std::optional<VideoCodecs> recognise_codec(const std::string& codecs) {
  std::optional<VideoCodecs> found;
  for (VideoCodecs c : {VideoCodecs::HEV, VideoCodecs::AVC, VideoCodecs::AV1}) {
    // The search goes on after a match, so a string holding both "hev" and "avc" gives AVC.
    if (codecs.find(value(c)) != std::string::npos) found = c;
  }
  return found;
}

template <typename T>
bool contains(const std::vector<T>& list, T item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Dolby Vision before HDR before every regular stream.
int video_tier(const VideoStreamDownloadURL& s, const DetectOptions& o) {
  if (s.video_quality == VideoQuality::DOLBY && !o.no_dolby_video) return 2;
  if (s.video_quality == VideoQuality::HDR && !o.no_hdr) return 1;
  return 0;
}

// A stream without a recognised codec ranks after every codec of the preference list.
std::size_t codec_rank(const VideoStreamDownloadURL& s, const DetectOptions& o) {
  if (!s.video_codecs) return o.codecs.size();
  // A codec missing from the list also gets the list's size, because find returns the end. With
  // the default order AV1 ranks 0, AVC 1, HEV 2 and an unrecognised codec 3.
  return static_cast<std::size_t>(std::find(o.codecs.begin(), o.codecs.end(), *s.video_codecs) - o.codecs.begin());
}

// Whether the candidate, later in the list, beats the current best.
bool better_video(const VideoStreamDownloadURL& candidate, const VideoStreamDownloadURL& best,
                  const DetectOptions& o) {
  const int ct = video_tier(candidate, o);
  const int bt = video_tier(best, o);
  // Tiers decide before the quality number: HDR (125) beats 8K (127), which has no tier of its
  // own.
  if (ct != bt) return ct > bt;
  if (ct > 0) return false;  // among Dolby Vision or HDR streams the first stays
  const int cq = static_cast<int>(candidate.video_quality);
  const int bq = static_cast<int>(best.video_quality);
  if (cq != bq) return cq > bq;
  return codec_rank(candidate, o) <= codec_rank(best, o);  // at a tie the later stream wins
}

// Dolby (30255) and Hi-Res (30251) need a tier because their ids are lower than that of 192K
// (30280) and would lose a plain comparison.
int audio_tier(const AudioStreamDownloadURL& s, const DetectOptions& o) {
  if (s.audio_quality == AudioQuality::DOLBY && !o.no_dolby_audio) return 2;
  if (s.audio_quality == AudioQuality::HI_RES && !o.no_hires) return 1;
  return 0;
}

bool better_audio(const AudioStreamDownloadURL& candidate, const AudioStreamDownloadURL& best,
                  const DetectOptions& o) {
  const int ct = audio_tier(candidate, o);
  const int bt = audio_tier(best, o);
  if (ct != bt) return ct > bt;
  // Strictly greater, so at a tie the earlier stream stays, unlike the codec tie among video
  // streams.
  return static_cast<int>(candidate.audio_quality) > static_cast<int>(best.audio_quality);
}

}  // namespace

std::string_view value(VideoCodecs codec) {
  switch (codec) {
    case VideoCodecs::HEV:
      return "hev";
    case VideoCodecs::AVC:
      return "avc";
    case VideoCodecs::AV1:
      return "av01";
  }
  return "";
}

const std::vector<VideoQuality>& all_video_qualities() {
  // Built on the first call, so the default values of `DetectOptions` can use it even during
  // static initialisation.
  static const std::vector<VideoQuality> all = {
      VideoQuality::_360P,       VideoQuality::_480P,     VideoQuality::_720P, VideoQuality::_1080P,
      VideoQuality::AI_REPAIR,   VideoQuality::_1080P_PLUS, VideoQuality::_1080P_60, VideoQuality::_4K,
      VideoQuality::HDR,         VideoQuality::DOLBY,     VideoQuality::_8K};
  return all;
}

const std::vector<AudioQuality>& all_audio_qualities() {
  static const std::vector<AudioQuality> all = {AudioQuality::_64K, AudioQuality::_132K, AudioQuality::DOLBY,
                                                AudioQuality::HI_RES, AudioQuality::_192K};
  return all;
}

// `detect` does not catch the exception, so one entry with an unknown id fails the whole reply
// instead of being skipped. `audio_quality_of` works the same way.
VideoQuality video_quality_of(int id) {
  for (VideoQuality q : all_video_qualities()) {
    if (static_cast<int>(q) == id) return q;
  }
  throw std::invalid_argument(std::to_string(id) + " is not a valid VideoQuality");
}

AudioQuality audio_quality_of(int id) {
  for (AudioQuality q : all_audio_qualities()) {
    if (static_cast<int>(q) == id) return q;
  }
  throw std::invalid_argument(std::to_string(id) + " is not a valid AudioQuality");
}

VideoDownloadURLDataDetecter::VideoDownloadURLDataDetecter(const Json& data) : data_(&data) {
  // Points at the nested object inside the caller's JSON without copying it, so changing the reply
  // afterwards can invalidate the reader.
  if (data.is_object() && has_non_empty(data, "video_info")) data_ = &data.at("video_info");
}

bool VideoDownloadURLDataDetecter::check_video_and_audio_stream() const {
  return data_->is_object() && data_->contains("dash");
}

bool VideoDownloadURLDataDetecter::check_flv_mp4_stream() const {
  return data_->is_object() && data_->contains("durl");
}

std::vector<StreamDownloadURL> VideoDownloadURLDataDetecter::detect_all() const { return detect(); }

std::vector<StreamDownloadURL> VideoDownloadURLDataDetecter::detect(const DetectOptions& o) const {
  const Json& data = *data_;
  std::vector<StreamDownloadURL> out;
  // Tested first, so `durl` wins when a reply has both it and `dash`. A reply with neither throws
  // at the `dash` look-up below.
  if (check_flv_mp4_stream()) {
    const std::string url = data.at("durl").at(0).at("url").get<std::string>();
    // A missing format counts as not FLV and gives an MP4 record.
    if (data.value("format", std::string()).starts_with("flv")) {
      out.emplace_back(FLVStreamDownloadURL{url});
    } else {
      out.emplace_back(MP4StreamDownloadURL{url});
    }
    return out;
  }
  const Json& dash = data.at("dash");
  for (const auto& entry : dash.at("video")) {
    const std::string url = address(entry);
    const VideoQuality quality = video_quality_of(entry.at("id").get<int>());
    // HDR and Dolby Vision answer only to their own switches. With a maximum of 1080P (80), a 4K
    // stream (120) is dropped but an HDR one (125) is kept unless `no_hdr` is set; the codec
    // filter still applies to both.
    if (quality == VideoQuality::HDR) {
      if (o.no_hdr) continue;
    } else if (quality == VideoQuality::DOLBY) {
      if (o.no_dolby_video) continue;
    } else {
      const int code = static_cast<int>(quality);
      if (code > static_cast<int>(o.video_max_quality) || code < static_cast<int>(o.video_min_quality) ||
          !contains(o.video_accepted_qualities, quality)) {
        continue;
      }
    }
    const auto codec = recognise_codec(entry.at("codecs").get<std::string>());
    // A stream whose codec was not recognised is kept; `codec_rank` places it last when the best
    // is chosen.
    if (codec && !contains(o.codecs, *codec)) continue;
    out.emplace_back(VideoStreamDownloadURL{url, quality, codec});
  }
  if (has_non_empty(dash, "audio")) {
    for (const auto& entry : dash.at("audio")) {
      const std::string url = address(entry);
      const AudioQuality quality = audio_quality_of(entry.at("id").get<int>());
      const int code = static_cast<int>(quality);
      // These bounds apply to each entry of the plain audio list, even one with a Hi-Res or Dolby
      // id; only the separate sections below bypass them.
      if (code > static_cast<int>(o.audio_max_quality) || code < static_cast<int>(o.audio_min_quality) ||
          !contains(o.audio_accepted_qualities, quality)) {
        continue;
      }
      out.emplace_back(AudioStreamDownloadURL{url, quality});
    }
  }
  // The order of the tests matters: operator[] on a const Json needs the key to exist, and the
  // first test establishes that. Here `audio` is a single object.
  if (has_non_empty(dash, "flac") && !o.no_hires && has_non_empty(dash["flac"], "audio")) {
    const Json& entry = dash["flac"]["audio"];
    out.emplace_back(AudioStreamDownloadURL{entry.at("base_url").get<std::string>(),
                                            audio_quality_of(entry.at("id").get<int>())});
  }
  if (has_non_empty(dash, "dolby") && !o.no_dolby_audio && has_non_empty(dash["dolby"], "audio")) {
    // In this section `audio` is a list, and only its first entry is used.
    const Json& entry = dash["dolby"]["audio"].at(0);
    out.emplace_back(AudioStreamDownloadURL{entry.at("base_url").get<std::string>(),
                                            audio_quality_of(entry.at("id").get<int>())});
  }
  return out;
}

std::vector<std::optional<StreamDownloadURL>> VideoDownloadURLDataDetecter::detect_best_streams(
    const DetectOptions& o) const {
  // The result then has one entry instead of two, so callers must check the kind of reply before
  // reading by position.
  if (check_flv_mp4_stream()) {
    std::vector<std::optional<StreamDownloadURL>> out;
    for (auto& s : detect_all()) out.emplace_back(std::move(s));
    return out;
  }
  std::optional<VideoStreamDownloadURL> video;
  std::optional<AudioStreamDownloadURL> audio;
  // Keeps the best so far while going through the list in order, which is why the comparisons can
  // settle ties by position.
  for (auto& s : detect(o)) {
    if (auto* v = std::get_if<VideoStreamDownloadURL>(&s)) {
      if (!video || better_video(*v, *video, o)) video = std::move(*v);
    } else if (auto* a = std::get_if<AudioStreamDownloadURL>(&s)) {
      if (!audio || better_audio(*a, *audio, o)) audio = std::move(*a);
    }
  }
  // Positions are fixed: 0 is video and 1 is audio, even when one of them is absent.
  std::vector<std::optional<StreamDownloadURL>> out(2);
  if (video) out[0] = std::move(*video);
  if (audio) out[1] = std::move(*audio);
  return out;
}

}  // namespace mirawen::vidkit::video
