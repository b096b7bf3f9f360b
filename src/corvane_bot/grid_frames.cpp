#include "corvane_bot/grid_frames.hpp"

#include "utils/helpers.hpp"
#include "utils/process.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <vips/vips8>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <thread>

namespace mirawen::corvane_bot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Screenshots embedded in a note are scaled and capped so that a note with many markers stays a
// few megabytes instead of tens.
constexpr int kScreenshotMaxWidth = 960;
constexpr int kMaxScreenshots = 30;
constexpr int kGridJpegQuality = 82;

const char* kBadgeFontFamily = "Noto Sans CJK SC";

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("mirawen") != 0) throw std::runtime_error("libvips could not start");
  });
}

// Python-like int(): whole numbers and integral texts convert, a real is cut towards zero,
// anything else (including a text such as "7.5") gives the default.
int to_whole(const Json& value, int fallback) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    if (!std::isfinite(v)) return fallback;
    return static_cast<int>(std::clamp(std::trunc(v), double(INT32_MIN), double(INT32_MAX)));
  }
  if (value.is_string()) {
    auto text = utils::strip(value.get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
    return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
  }
  return fallback;
}

int option_value(const Json& config, const char* key, int fallback, int lo, int hi) {
  if (!config.is_object() || !config.contains(key)) return fallback;
  return std::clamp(to_whole(config[key], fallback), lo, hi);
}

std::string six_digits(int t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06d", t);
  return buf;
}

std::string badge_label(int t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d", t / 60, t % 60);
  return buf;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> md5_of_file(const fs::path& path) {
  auto data = read_bytes(path);
  if (!data) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data->data(), data->size(), digest, &len, EVP_md5(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(digest), len);
}

void remove_frame_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void clear_frame_files(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with("gf_") && name.ends_with(".jpg")) remove_frame_quietly(it->path());
  }
}

std::optional<double> parse_real(std::string_view text) {
  text = utils::strip(text);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A filled rounded rectangle as a one-band mask (255 inside).
vips::VImage rounded_mask(int width, int height, int radius) {
  auto fill = [] { return vips::VImage::option()->set("fill", true); };
  vips::VImage mask = vips::VImage::black(width, height).copy_memory();
  mask.draw_rect({255}, radius, 0, width - 2 * radius, height, fill());
  mask.draw_rect({255}, 0, radius, width, height - 2 * radius, fill());
  for (int cx : {radius, width - radius - 1}) {
    for (int cy : {radius, height - radius - 1}) mask.draw_circle({255}, cx, cy, radius, fill());
  }
  return mask;
}

// Stamps "mm:ss" in a black rounded badge into the bottom-right corner of the cell.
vips::VImage stamp_badge(const vips::VImage& cell, int t) {
  constexpr int kMargin = 12, kPadX = 12, kPadY = 8, kRadius = 8, kOutline = 1;
  int font_px = std::max(18, cell.height() / 14);
  std::string font = std::string(kBadgeFontFamily) + " " + std::to_string(font_px);
  vips::VImage ink =
      vips::VImage::text(badge_label(t).c_str(), vips::VImage::option()->set("font", font.c_str())->set("dpi", 72));
  // The label's black outline lies on the black badge, so only the room it takes shows.
  int bw = ink.width() + 2 * kOutline + 2 * kPadX;
  int bh = ink.height() + 2 * kOutline + 2 * kPadY;
  int bx = cell.width() - kMargin - bw;
  int by = cell.height() - kMargin - bh;
  if (bx < 0 || by < 0) return cell;
  vips::VImage label = ink.embed(kPadX + kOutline, kPadY + kOutline, bw, bh)
                           .ifthenelse(std::vector<double>{255, 255, 0}, std::vector<double>{0, 0, 0},
                                       vips::VImage::option()->set("blend", true));
  vips::VImage under = cell.extract_area(bx, by, bw, bh);
  return cell.insert(rounded_mask(bw, bh, kRadius).ifthenelse(label, under), bx, by);
}

// The frame as an RGB cell of exactly the unit size (resized with Lanczos filtering when it is not
// already, the aspect ratio not kept) with its badge: a pipeline that runs when the grid is
// encoded, or decoded into memory at once with `decode_now`. nullopt when the file cannot be read
// as a picture.
std::optional<vips::VImage> make_cell(const fs::path& frame, int t, CellSize unit, bool decode_now) {
  try {
    vips::VImage img =
        vips::VImage::new_from_file(frame.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    img = img.cast(VIPS_FORMAT_UCHAR);
    if (img.width() != unit.width || img.height() != unit.height) {
      img = img.resize(static_cast<double>(unit.width) / img.width(),
                       vips::VImage::option()
                           ->set("vscale", static_cast<double>(unit.height) / img.height())
                           ->set("kernel", VIPS_KERNEL_LANCZOS3));
      // Rounding may leave the size a pixel off.
      img = img.embed(0, 0, unit.width, unit.height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    vips::VImage cell = stamp_badge(img, t);
    return decode_now ? cell.copy_memory() : cell;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The frames of consecutive `times` from one ffmpeg run that decodes their stretch of the video
// once: an exact seek to the first time, then the first frame at or after each later time, which
// are the frames that one exact-seek run per time would cut. Several times may fall on one frame
// of a sparse video; showinfo reports each chosen frame's time so every time gets its own file.
// nullopt when the run failed as a whole.
std::optional<std::vector<std::optional<fs::path>>> cut_stretch(const fs::path& video, std::span<const int> times,
                                                                 const fs::path& dir, const fs::path& ffmpeg,
                                                                 const std::string& filter) {
  constexpr double kEps = 1e-4;  // frame times are rationals read as reals
  const int start = times.front();
  auto offset = [&](std::size_t k) { return times[k] - start - kEps; };
  std::string select = "isnan(prev_t)";
  for (std::size_t k = 1; k < times.size(); ++k) {
    char term[96];
    std::snprintf(term, sizeof term, "+gte(t,%.4f)*lt(prev_t,%.4f)", offset(k), offset(k));
    select += term;
  }
  std::string prefix = "gs_" + six_digits(start) + "_";
  auto stretch_file = [&](std::size_t j) {
    char name[32];
    std::snprintf(name, sizeof name, "%04zu.jpg", j + 1);
    return dir / (prefix + name);
  };
  std::vector<std::string> args = {ffmpeg.string(), "-hide_banner", "-nostats", "-loglevel", "info", "-threads", "1",
                                   "-ss", std::to_string(start), "-i", video.string(), "-vf",
                                   "select='" + select + "',showinfo," + filter, "-fps_mode", "passthrough", "-frames:v",
                                   std::to_string(times.size()), "-q:v", "2", "-y", (dir / (prefix + "%04d.jpg")).string()};
  auto r = utils::run_process(args, {.timeout = std::chrono::seconds(60 * times.size()), .input = {}, .env = {},
                                     .cwd = {}, .merge_stderr = false});
  static const utils::Regex shown(R"(Parsed_showinfo.*\bpts_time:(\S+))");
  bool complete = r.ok();
  std::vector<double> picked;
  for (const auto& m : shown.find_all(r.err)) {
    auto t = parse_real(m.str(1));
    complete = complete && t.has_value();
    picked.push_back(t.value_or(0));
  }
  // Every reported frame must have its file, and no file may lack its report.
  std::error_code ec;
  complete = complete && picked.size() <= times.size() && !fs::exists(stretch_file(picked.size()), ec);
  for (std::size_t j = 0; complete && j < picked.size(); ++j) complete = fs::is_regular_file(stretch_file(j), ec);

  std::optional<std::vector<std::optional<fs::path>>> out;
  if (complete) {
    out.emplace(times.size());
    std::size_t j = 0;
    for (std::size_t k = 0; k < times.size(); ++k) {
      while (j < picked.size() && picked[j] < offset(k)) ++j;
      if (j == picked.size()) break;  // past the last frame of the video
      fs::path frame = dir / ("gf_" + six_digits(times[k]) + ".jpg");
      if (fs::copy_file(stretch_file(j), frame, fs::copy_options::overwrite_existing, ec)) (*out)[k] = frame;
    }
  }
  for (std::size_t j = 0; j < std::max(picked.size(), times.size()); ++j) remove_frame_quietly(stretch_file(j));
  return out;
}

std::optional<GridImage> encode_grid(const std::vector<std::pair<int, fs::path>>& frames, GridShape grid,
                                     CellSize unit, bool decode_cells_first) {
  try {
    int width = grid.cols * unit.width, height = grid.rows * unit.height;
    vips::VImage canvas =
        (vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 255).cast(VIPS_FORMAT_UCHAR);
    int placed = 0;
    for (const auto& [t, file] : frames) {
      auto cell = make_cell(file, t, unit, decode_cells_first);
      if (!cell) continue;
      canvas = canvas.insert(*cell, (placed % grid.cols) * unit.width, (placed / grid.cols) * unit.height);
      ++placed;
    }
    if (placed == 0) return std::nullopt;
    VipsBlob* blob = canvas.jpegsave_buffer(vips::VImage::option()->set("Q", kGridJpegQuality));
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    GridImage out{width, height, std::string(static_cast<const char*>(data), size)};
    vips_area_unref(VIPS_AREA(blob));
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A grid of the frames in order; a frame that cannot be read is skipped and later ones move up.
// The whole grid is one pipeline that the encoder runs on all cores; a frame that breaks only
// while being decoded fails that run, and then each cell is decoded on its own first so that the
// broken one alone is skipped.
std::optional<GridImage> compose_grid(const std::vector<std::pair<int, fs::path>>& frames, GridShape grid,
                                      CellSize unit) {
  if (auto g = encode_grid(frames, grid, unit, false)) return g;
  return encode_grid(frames, grid, unit, true);
}

const utils::Regex& screenshot_marker() {
  // Minutes may run past two digits: badges of long videos read "125:00".
  static const utils::Regex re(R"(\*?Screenshot-\[(\d{1,4}):(\d{2})\])");
  return re;
}

const utils::Regex& time_marker() {
  static const utils::Regex re(R"(\*?Content-\[(\d{1,4}):(\d{2})\])");
  return re;
}

int to_int(std::string_view digits) {
  int v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

}  // namespace

VisualNoteFrameOptions visual_note_frame_options(const Json& video_config) {
  VisualNoteFrameOptions o;
  o.frame_interval = option_value(video_config, "visual_note_frame_interval", 6, 1, 60);
  o.max_frames = option_value(video_config, "visual_note_max_frames", 240, 9, 360);
  o.grid.cols = option_value(video_config, "visual_note_grid_cols", 3, 1, 4);
  o.grid.rows = option_value(video_config, "visual_note_grid_rows", 3, 1, 4);
  return o;
}

std::vector<GridImage> extract_visual_note_grids(const fs::path& video_path, const Json& video_config) {
  auto o = visual_note_frame_options(video_config);
  return extract_grid_frames(video_path, o.frame_interval, o.grid, true, CellSize{}, o.max_frames);
}

std::vector<int> grid_sample_times(int duration, int frame_interval, int max_frames) {
  int step = std::max(1, frame_interval);
  max_frames = std::max(1, max_frames);
  long long end = duration > 0 ? duration : static_cast<long long>(step) * max_frames;
  std::vector<int> times;
  for (long long t = 0; t < end; t += step) times.push_back(static_cast<int>(t));
  if (static_cast<long long>(times.size()) <= max_frames) return times;
  double pick = static_cast<double>(times.size()) / max_frames;
  std::vector<int> picked;
  picked.reserve(static_cast<std::size_t>(max_frames));
  for (int j = 0; j < max_frames; ++j) picked.push_back(times[static_cast<std::size_t>(j * pick)]);
  return picked;
}

std::vector<std::optional<fs::path>> sample_frames(const fs::path& video_path, const std::vector<int>& times,
                                                   const fs::path& dir, const fs::path& ffmpeg, CellSize unit) {
  // ffmpeg's Lanczos scaling gives each frame its cell size on the way out.
  const std::string scale =
      "scale=" + std::to_string(unit.width) + ":" + std::to_string(unit.height) + ":flags=lanczos";
  std::vector<std::optional<fs::path>> shots(times.size());
  std::size_t workers = std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u), times.size());
  if (workers == 0) return shots;
  // One stretch per worker: each further stretch would cost a process start and a decode from the
  // key frame before its first time.
  std::size_t stretch = (times.size() + workers - 1) / workers;
  auto work = [&](std::size_t first) {
    std::size_t count = std::min(stretch, times.size() - first);
    try {
      auto cut = cut_stretch(video_path, std::span<const int>(times).subspan(first, count), dir, ffmpeg, scale);
      for (std::size_t k = 0; k < count; ++k) {
        int t = times[first + k];
        shots[first + k] =
            cut ? (*cut)[k] : extract_single_frame(video_path, t, dir / ("gf_" + six_digits(t) + ".jpg"), ffmpeg, scale);
      }
    } catch (const std::exception&) {
      // Frames that cannot be cut are left out like any other failed frame.
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t first = stretch; first < times.size(); first += stretch) pool.emplace_back(work, first);
  work(0);
  for (auto& t : pool) t.join();
  return shots;
}

std::vector<GridImage> extract_grid_frames(const fs::path& video_path, int frame_interval, GridShape grid, bool dedup,
                                           CellSize unit, int max_frames) {
  auto ffmpeg = locate_ffmpeg();
  std::error_code ec;
  if (!ffmpeg || !fs::is_regular_file(video_path, ec)) return {};
  grid.cols = std::max(1, grid.cols);
  grid.rows = std::max(1, grid.rows);
  int duration = probe_video_duration(video_path, 20s, 40s);
  auto times = grid_sample_times(duration, frame_interval, max_frames);
  if (times.empty()) return {};

  fs::path dir = video_path.parent_path() / "grid_frames_tmp";
  fs::create_directories(dir, ec);
  clear_frame_files(dir);
  auto shots = sample_frames(video_path, times, dir, *ffmpeg, unit);
  std::vector<std::pair<int, fs::path>> kept;
  std::optional<std::string> last_digest;
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (!shots[i]) continue;
    if (dedup) {
      auto digest = md5_of_file(*shots[i]);
      if (digest && digest == last_digest) {
        remove_frame_quietly(*shots[i]);
        continue;
      }
      last_digest = digest;
    }
    kept.emplace_back(times[i], *shots[i]);
  }

  std::vector<GridImage> grids;
  try {
    if (!kept.empty()) ensure_vips();
    std::size_t per_grid = static_cast<std::size_t>(grid.cols) * static_cast<std::size_t>(grid.rows);
    for (std::size_t first = 0; first < kept.size(); first += per_grid) {
      std::vector<std::pair<int, fs::path>> group(
          kept.begin() + static_cast<std::ptrdiff_t>(first),
          kept.begin() + static_cast<std::ptrdiff_t>(std::min(kept.size(), first + per_grid)));
      if (auto g = compose_grid(group, grid, unit)) grids.push_back(std::move(*g));
    }
  } catch (const std::exception&) {
    // The image library could not start: no grids, and the caller falls back to its other ways.
  }
  fs::remove_all(dir, ec);
  return grids;
}

std::optional<fs::path> extract_single_frame(const fs::path& video_path, double ts, const fs::path& out_path,
                                             const fs::path& ffmpeg, std::string_view filter) {
  char ts_text[64];
  std::snprintf(ts_text, sizeof ts_text, "%.3f", std::max(0.0, ts));
  // One decoding thread: frames are taken by several of these processes side by side.
  std::vector<std::string> args = {ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-threads", "1",
                                   "-ss",           ts_text,         "-i",        video_path.string(),
                                   "-frames:v",     "1",             "-q:v",      "2"};
  if (!filter.empty()) args.insert(args.end(), {"-vf", std::string(filter)});
  args.insert(args.end(), {"-y", out_path.string()});
  auto r = utils::run_process(args, {.timeout = 60s, .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
  std::error_code ec;
  if (!r.ok() || !fs::is_regular_file(out_path, ec) || fs::file_size(out_path, ec) == 0) return std::nullopt;
  return out_path;
}

std::vector<std::string> grid_images_to_base64(const std::vector<GridImage>& images) {
  std::vector<std::string> out;
  out.reserve(images.size());
  for (const auto& g : images) out.push_back("data:image/jpeg;base64," + base64(g.jpeg));
  return out;
}

std::optional<std::string> jpeg_file_data_url(const fs::path& file) {
  auto bytes = read_bytes(file);
  if (!bytes) return std::nullopt;
  return "data:image/jpeg;base64," + base64(*bytes);
}

std::string visual_note_prompt_suffix(std::string_view custom_prompt) {
  std::string request(utils::strip(custom_prompt));
  if (request.empty()) {
    request = "请完整覆盖视频全过程，像教程/部署文档一样逐步讲解，保留关键细节、命令、参数、配置和截图，不要省略步骤。";
  }
  return "\n【图文笔记要求】请输出一份可以复习的图文学习笔记，遵守以下规则：\n"
         "1. 用 `##` 标题划分章节，至少 3 个章节，系统会据此生成目录。\n"
         "2. 每张网格图是一组时间点的画面，每个格子右下角标着该画面的时间 mm:ss。"
         "在需要真实截图的位置写截图标记，例如 *Screenshot-[02:15]，系统会替换成该时刻的原片截图；关键画面一定要配截图。\n"
         "3. 需要提示读者回看原片某一时刻时，写时间标记 *Content-[mm:ss]。\n"
         "直接输出 Markdown，不要包在代码块里。\n"
         "\n【用户自定义要求】\n" +
         request;
}

std::pair<std::string, int> replace_markers_with_screenshots(std::string_view markdown, const fs::path& video_path) {
  int count = 0;
  std::string text(markdown);
  auto ffmpeg = locate_ffmpeg();
  std::error_code ec;
  if (ffmpeg && fs::is_regular_file(video_path, ec)) {
    const std::string screenshot_scale = "scale='min(" + std::to_string(kScreenshotMaxWidth) + ",iw)':-2";
    text = screenshot_marker().replace(text, [&](const utils::Regex::Match& m) -> std::string {
      std::string original(m.str());
      if (count >= kMaxScreenshots || !fs::is_regular_file(video_path, ec)) return original;
      int t = to_int(m.str(1)) * 60 + to_int(m.str(2));
      fs::path shot = video_path.parent_path() / ("shot_" + six_digits(t) + ".jpg");
      if (!extract_single_frame(video_path, t, shot, *ffmpeg, screenshot_scale)) return original;
      auto url = jpeg_file_data_url(shot);
      remove_frame_quietly(shot);
      if (!url) return original;
      ++count;
      return "![](" + *url + ")";
    });
  }
  text = time_marker().replace(text, [](const utils::Regex::Match& m) {
    return "⏱ 原片时间点 " + std::string(m.str(1)) + ":" + std::string(m.str(2));
  });
  return {std::move(text), count};
}

std::string strip_image_data(std::string_view markdown) {
  static const utils::Regex re(R"(!\[[^\]\n]*\]\(\s*data:image/[^)]*\))");
  return re.replace(markdown, "[配图]");
}

std::optional<fs::path> locate_ffmpeg() {
  if (auto p = utils::find_ffmpeg()) return p;
  auto p = utils::find_program("ffmpeg");
  if (p.empty()) return std::nullopt;
  return p;
}

std::optional<fs::path> locate_ffprobe() {
  if (auto p = utils::find_ffprobe()) return p;
  auto p = utils::find_program("ffprobe");
  if (p.empty()) return std::nullopt;
  return p;
}

int probe_video_duration(const fs::path& video_path, std::chrono::seconds probe_limit,
                         std::chrono::seconds decode_limit) {
  if (auto ffprobe = locate_ffprobe()) {
    auto r = utils::run_process({ffprobe->string(), "-v", "error", "-show_entries", "format=duration", "-of",
                                 "default=noprint_wrappers=1:nokey=1", video_path.string()},
                                {.timeout = probe_limit, .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
    if (r.started && !r.timed_out) {
      if (auto v = parse_real(r.out); v && *v >= 0) return static_cast<int>(*v);
    }
  }
  if (auto ffmpeg = locate_ffmpeg()) {
    auto r = utils::run_process({ffmpeg->string(), "-i", video_path.string(), "-f", "null", "-"},
                                {.timeout = decode_limit, .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
    static const utils::Regex re(R"(Duration:\s*(\d+):(\d+):(\d+)\.(\d+))");
    if (r.started && !r.timed_out) {
      if (auto m = re.search(r.err)) {
        long long total = 3600LL * to_int(m->str(1)) + 60LL * to_int(m->str(2)) + to_int(m->str(3));
        if (m->str(4).find_first_not_of('0') != std::string_view::npos) ++total;
        return static_cast<int>(std::min<long long>(total, INT32_MAX));
      }
    }
  }
  return 0;
}

}  // namespace mirawen::corvane_bot
