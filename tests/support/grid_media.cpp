/*
 * Builds ffmpeg command lines from a media description, using generated pictures and tones as
 * inputs, and reads results back for checking. Encoded pictures are decoded by libvips into packed
 * RGB bytes, and streams are counted from ffprobe's text output.
 */
#include "support/grid_media.hpp"

#include "utils/helpers.hpp"
#include "utils/process.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <mutex>

namespace mirawen::test {
namespace {

using namespace std::chrono_literals;

// The defaults give "testsrc=size=320x180:rate=5:duration=10"; an fps of 0 turns the rate into the
// fraction 1/5.
std::string video_source(const TestMedia& media) {
  std::string rate = media.fps > 0 ? std::to_string(media.fps) : "1/5";
  std::string common = "size=" + media.size + ":rate=" + rate +
                       ":duration=" + std::to_string(media.seconds);
  return media.picture == Picture::kMoving ? "testsrc=" + common : "color=c=0x3366cc:" + common;
}

std::string tone_source(const TestMedia& media) {
  return "sine=frequency=440:duration=" + std::to_string(media.seconds);
}

// ASSERT_TRUE leaves just this function, so after a failure the caller carries on with its next
// step.
void run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
  auto r = utils::run_process(args, {.timeout = 120s, .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
  ASSERT_TRUE(r.ok()) << "ffmpeg failed: " << r.err << r.error;
}

}  // namespace

void make_test_video(const std::filesystem::path& out, const TestMedia& media) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", video_source(media)};
  // The tone is a second input, so its codec options must follow that input to apply to the output
  // file.
  if (media.tone) args.insert(args.end(), {"-f", "lavfi", "-i", tone_source(media), "-c:a", "aac", "-shortest"});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
  run_ffmpeg(std::move(args));
}

void make_test_streams(const std::filesystem::path& video_out, const std::filesystem::path& audio_out,
                       const TestMedia& media) {
  // The container is named outright, so the output paths may have any extension. The tone flag is
  // not consulted here.
  run_ffmpeg({"-f", "lavfi", "-i", video_source(media), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
              "yuv420p", "-f", "mp4", video_out.string()});
  run_ffmpeg({"-f", "lavfi", "-i", tone_source(media), "-c:a", "aac", "-f", "mp4", audio_out.string()});
}

// The member is set before this body runs, so lookups after the forgetting already meet the new
// PATH.
WithoutFfmpeg::WithoutFfmpeg(const std::filesystem::path& empty_dir) : path_("PATH", empty_dir.string()) {
  utils::detail::forget_found_programs_for_tests();
}

WithoutFfmpeg::~WithoutFfmpeg() { utils::detail::forget_found_programs_for_tests(); }

Rgb DecodedPicture::at(int x, int y) const {
  // At width 320, pixel (2, 1) starts at byte (1 * 320 + 2) * 3 = 966. There is no range check, so
  // x and y must lie inside the picture. The casts keep values above 127 from turning negative.
  std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
          static_cast<unsigned char>(pixels[i + 2])};
}

DecodedPicture decode_picture(const std::string& encoded) {
  static std::once_flag once;
  std::call_once(once, [] { VIPS_INIT("mirawen-test"); });
  // at() steps three bytes per pixel, so the picture must decode to three bands, as a colour JPEG
  // does.
  auto img = vips::VImage::new_from_buffer(encoded.data(), encoded.size(), "").colourspace(VIPS_INTERPRETATION_sRGB);
  size_t size = 0;
  void* mem = img.cast(VIPS_FORMAT_UCHAR).write_to_memory(&size);
  DecodedPicture out{img.width(), img.height(), std::string(static_cast<char*>(mem), size)};
  // The buffer from write_to_memory belongs to the caller; the string above holds its own copy.
  g_free(mem);
  return out;
}

StreamCount count_streams(const std::filesystem::path& media) {
  // The output is one codec type per line, so counting the words counts the streams. Empty output
  // gives zero for both.
  auto r = utils::run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                               media.string()});
  StreamCount c;
  std::size_t pos = 0;
  while ((pos = r.out.find("video", pos)) != std::string::npos) ++c.video, ++pos;
  pos = 0;
  while ((pos = r.out.find("audio", pos)) != std::string::npos) ++c.audio, ++pos;
  return c;
}

}  // namespace mirawen::test
