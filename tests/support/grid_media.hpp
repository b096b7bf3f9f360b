#pragma once
// Test media made by the real ffmpeg: short H.264 videos with a tone, as one progressive file or
// as separate video and audio streams, and JPEG decoding for checking composed pictures.

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>

namespace mirawen::test {

enum class Picture {
  kMoving,  // every frame differs (a running test pattern)
  kStill,   // every frame identical (one flat colour)
};

struct TestMedia {
  int seconds = 10;
  Picture picture = Picture::kMoving;
  int fps = 5;  // 0: one frame every 5 s
  std::string size = "320x180";
  bool tone = true;  // an AAC tone beside the picture
};

// A progressive MP4 (with the tone when `media` asks for it). Fails the current test when ffmpeg fails.
void make_test_video(const std::filesystem::path& out, const TestMedia& media = {});
// Video only (MP4) and audio only (M4A) of the same length, as the site serves adaptive streams.
void make_test_streams(const std::filesystem::path& video_out, const std::filesystem::path& audio_out,
                       const TestMedia& media = {});

// For its lifetime, PATH is only `empty_dir`, so no ffmpeg or ffprobe is found. The programs found
// earlier in this process are forgotten on entry and again on exit, when PATH has them back.
class WithoutFfmpeg {
 public:
  explicit WithoutFfmpeg(const std::filesystem::path& empty_dir);
  ~WithoutFfmpeg();
  WithoutFfmpeg(const WithoutFfmpeg&) = delete;
  WithoutFfmpeg& operator=(const WithoutFfmpeg&) = delete;

 private:
  ScopedEnv path_;
};

// The RGB value of one pixel of an encoded picture.
struct Rgb {
  int r = 0, g = 0, b = 0;
};
struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::string pixels;  // RGB, row-major
  Rgb at(int x, int y) const;
};
DecodedPicture decode_picture(const std::string& encoded);

// Number of video and audio streams of a media file (ffprobe).
struct StreamCount {
  int video = 0;
  int audio = 0;
};
StreamCount count_streams(const std::filesystem::path& media);

}  // namespace mirawen::test
