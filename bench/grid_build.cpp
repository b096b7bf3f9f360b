// Grid building for a 10-minute video with the default options (a frame every 6 s, 3 x 3 grids of
// 960 x 540 cells, badges, de-duplication) against one ffmpeg command that samples the same frames
// and tiles them with its own `tile` filter. Counters: frames sampled and composed per second, and
// peak memory of this process and of the largest child process.
//
// The test video (1280x720, 25 fps, x264 defaults, with a tone) is made once into the system's
// temporary folder; set MIRAWEN_BENCH_VIDEO to use another file.

#include "corvane_bot/grid_frames.hpp"
#include "utils/process.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSeconds = 600;
constexpr int kInterval = 6;
constexpr int kFrames = kSeconds / kInterval;

fs::path bench_video() {
  if (const char* v = std::getenv("MIRAWEN_BENCH_VIDEO"); v && *v) return v;
  fs::path path = fs::temp_directory_path() / "mirawen-bench-grid-600s-720p.mp4";
  if (fs::exists(path)) return path;
  fs::path part = path.string() + ".part.mp4";
  auto r = mirawen::utils::run_process(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=1280x720:rate=25:duration=" + std::to_string(kSeconds), "-f", "lavfi", "-i",
       "sine=frequency=440:duration=" + std::to_string(kSeconds), "-c:v", "libx264", "-preset", "veryfast",
       "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", part.string()},
      {.timeout = 30min, .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
  if (!r.ok()) throw std::runtime_error("could not make the bench video: " + r.err);
  fs::rename(part, path);
  return path;
}

double peak_mib(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void report(benchmark::State& state, double frames) {
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["self_peak_MiB"] = peak_mib(RUSAGE_SELF);
  state.counters["child_peak_MiB"] = peak_mib(RUSAGE_CHILDREN);
}

void BM_GridBuild(benchmark::State& state) {
  fs::path source = bench_video();
  fs::path dir = fs::temp_directory_path() / "mirawen-bench-grid-work";
  fs::create_directories(dir);
  // The temporary frame folder is made beside the video, so work on a link in a folder of our own.
  fs::path video = dir / "video.mp4";
  std::error_code ec;
  fs::remove(video, ec);
  fs::create_symlink(fs::absolute(source), video);
  double frames = 0;
  for (auto _ : state) {
    auto grids = mirawen::corvane_bot::extract_grid_frames(video, kInterval);
    if (grids.size() != (kFrames + 8) / 9) state.SkipWithError("unexpected grid count");
    frames += kFrames;
  }
  report(state, frames);
  fs::remove_all(dir, ec);
}

void BM_FfmpegTile(benchmark::State& state) {
  fs::path video = bench_video();
  fs::path dir = fs::temp_directory_path() / "mirawen-bench-tile-work";
  fs::create_directories(dir);
  double frames = 0;
  for (auto _ : state) {
    auto r = mirawen::utils::run_process(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", video.string(), "-vf",
         "fps=1/" + std::to_string(kInterval) + ",scale=960:540:flags=lanczos,tile=3x3", "-q:v", "3",
         (dir / "tile_%03d.jpg").string()},
        {.timeout = 30min, .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
    if (!r.ok()) state.SkipWithError("ffmpeg tile failed");
    frames += kFrames;
  }
  report(state, frames);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_FfmpegTile)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_GridBuild)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
