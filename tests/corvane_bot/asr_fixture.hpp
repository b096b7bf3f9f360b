#pragma once
// Audio and video fixtures for the speech-recognition tests and benchmark, made with ffmpeg when
// they run (the recordings come from Debian's pocketsphinx-testdata).

#include "utils/process.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::test {

inline void run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"});
  utils::ProcessOptions po;
  po.timeout = std::chrono::seconds(120);
  auto r = utils::run_process(args, po);
  if (!r.ok()) throw std::runtime_error("ffmpeg failed: " + r.err + r.error);
}

// Three read sentences, a second of silence after each of the first two, under a black picture:
// 17.4 s of MP4. Their words include "consider ... power", then "young man", then "cold hearted ...
// selfish".
inline std::filesystem::path make_speech_video(const std::filesystem::path& dir) {
  const std::string rec = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-";
  auto video = dir / "speech.mp4";
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=160x120:r=10", "-i", rec + "0870.wav", "-i", rec + "0880.wav", "-i",
              rec + "0890.wav", "-filter_complex",
              "[1:a]apad=pad_dur=1[a1];[2:a]apad=pad_dur=1[a2];[a1][a2][3:a]concat=n=3:v=0:a=1[a]", "-map", "0:v",
              "-map", "[a]", "-shortest", "-c:v", "mpeg4", "-c:a", "aac", video.string()});
  return video;
}

// A tone of `seconds` as 16 kHz mono 16-bit WAV.
inline std::filesystem::path make_tone_wav(const std::filesystem::path& file, double seconds) {
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=" + std::to_string(seconds), "-ac",
              "1", "-acodec", "pcm_s16le", file.string()});
  return file;
}

// A tone under a black picture, as MP4.
inline std::filesystem::path make_tone_video(const std::filesystem::path& file, double seconds) {
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=160x120:r=10", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=16000:duration=" + std::to_string(seconds), "-shortest", "-c:v", "mpeg4",
              "-c:a", "aac", file.string()});
  return file;
}

}  // namespace mirawen::test
