#pragma once
// The playback streams of a video page: the quality and codec tables, the four stream records, and
// the reader of a playback reply that lists the streams within a caller's bounds or picks the best
// video and audio stream. The request itself is `Video::get_download_url`.

#include "utils/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirawen::vidkit::video {

// The site's quality id of a video stream.
enum class VideoQuality : int {
  _360P = 16,
  _480P = 32,
  _720P = 64,
  _1080P = 80,
  AI_REPAIR = 100,
  _1080P_PLUS = 112,
  _1080P_60 = 116,
  _4K = 120,
  HDR = 125,
  DOLBY = 126,
  _8K = 127,
};

// Declared in the order codec strings are recognised.
enum class VideoCodecs { HEV, AVC, AV1 };
// The mark of a codec inside a stream's codec string: "hev", "avc", "av01".
std::string_view value(VideoCodecs codec);

// The site's quality id of an audio stream; compared as numbers, so Hi-Res and Dolby lie between
// 132K and 192K.
enum class AudioQuality : int {
  _64K = 30216,
  _132K = 30232,
  DOLBY = 30255,
  HI_RES = 30251,
  _192K = 30280,
};

// Every member, in table order. An id that is none of them throws std::invalid_argument naming it.
const std::vector<VideoQuality>& all_video_qualities();
const std::vector<AudioQuality>& all_audio_qualities();
VideoQuality video_quality_of(int id);
AudioQuality audio_quality_of(int id);

struct VideoStreamDownloadURL {
  std::string url;
  VideoQuality video_quality;
  std::optional<VideoCodecs> video_codecs;  // absent: the codec string holds none of the marks
  bool operator==(const VideoStreamDownloadURL&) const = default;
};

struct AudioStreamDownloadURL {
  std::string url;
  AudioQuality audio_quality;
  bool operator==(const AudioStreamDownloadURL&) const = default;
};

// Audio and video together.
struct FLVStreamDownloadURL {
  std::string url;
  bool operator==(const FLVStreamDownloadURL&) const = default;
};

// Audio and video together: the mobile HTML5 stream, and trial streams of bangumi and courses.
struct MP4StreamDownloadURL {
  std::string url;
  bool operator==(const MP4StreamDownloadURL&) const = default;
};

using StreamDownloadURL =
    std::variant<VideoStreamDownloadURL, AudioStreamDownloadURL, FLVStreamDownloadURL, MP4StreamDownloadURL>;

// Bounds of a separate-stream reply; a single-stream (`durl`) reply ignores them all. HDR and Dolby
// Vision video streams pass the three video quality bounds; the Hi-Res and Dolby audio sections
// pass the audio ones.
struct DetectOptions {
  VideoQuality video_max_quality = VideoQuality::_8K;
  AudioQuality audio_max_quality = AudioQuality::_192K;
  VideoQuality video_min_quality = VideoQuality::_360P;
  AudioQuality audio_min_quality = AudioQuality::_64K;
  std::vector<VideoQuality> video_accepted_qualities = all_video_qualities();
  std::vector<AudioQuality> audio_accepted_qualities = all_audio_qualities();
  // The codecs kept, in order of preference.
  std::vector<VideoCodecs> codecs = {VideoCodecs::AV1, VideoCodecs::AVC, VideoCodecs::HEV};
  bool no_dolby_video = false;
  bool no_dolby_audio = false;
  bool no_hdr = false;
  bool no_hires = false;
};

class VideoDownloadURLDataDetecter {
 public:
  // Keeps a reference to the reply (read from its `video_info` when that member is non-empty);
  // the reply must outlive the reader.
  explicit VideoDownloadURLDataDetecter(const Json& data);
  VideoDownloadURLDataDetecter(Json&&) = delete;

  // The reply has `dash` (separate audio and video).
  bool check_video_and_audio_stream() const;
  // The reply has `durl` (one FLV or MP4 stream).
  bool check_flv_mp4_stream() const;

  std::vector<StreamDownloadURL> detect_all() const;
  // Video streams, audio streams, Hi-Res, Dolby audio, each in reply order, within the bounds.
  // A `durl` reply gives one FLV or MP4 record of its first segment.
  std::vector<StreamDownloadURL> detect(const DetectOptions& options = {}) const;
  // A `durl` reply: detect_all. Otherwise exactly two entries, the best video stream and the best
  // audio stream, each absent when none passed the bounds.
  std::vector<std::optional<StreamDownloadURL>> detect_best_streams(const DetectOptions& options = {}) const;

 private:
  const Json* data_;
};

}  // namespace mirawen::vidkit::video
