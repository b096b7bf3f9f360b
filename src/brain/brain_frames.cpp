// Frame vision: a downloaded video becomes a text for the decision model, as a study note from
// timestamped timeline grids (the default) or from single frames sampled evenly. The ffprobe and
// ffmpeg runs happen off the event loop, each within its time limit.

#include "brain/agent_brain.hpp"
#include "brain/live_config.hpp"
#include "core/globals.hpp"
#include "core/json_util.hpp"
#include "corvane_bot/grid_frames.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/process.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace mirawen::brain {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace {

using S = core::Setting;

// Upper bound on images in one model request, applied in frame_sample_positions however many
// frames were asked for or extracted.
constexpr int kMaxFramesPerRequest = 60;
constexpr const char* kFramesSystem = "你是视频内容分析助手，通过关键帧截图理解视频。请仔细看每张图，综合判断内容。";

// at() throws when a level is missing, and a non-text content throws too. The callers run this
// inside a try block and turn the exception into their fallback.
std::string reply_text(const Json& completion) {
  const Json& content = completion.at("choices").at(0).at("message").at("content");
  if (!content.is_string()) throw std::runtime_error("模型回复不是文本");
  return content.get<std::string>();
}

// Keeps small frame rates usable in the ffmpeg filter: 30 frames over 600 seconds give 0.0500, and
// 10 over an hour still give 0.0028.
std::string four_decimals(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", value);
  return buf;
}

Json frame_text_part(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }
Json frame_image_part(std::string url) { return Json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}}; }

Json vision_request(std::string system, Json content) {
  return Json{{"model", core::frozen_settings().get_text(S::MODEL_VISION)},
              {"messages", Json::array({Json{{"role", "system"}, {"content", std::move(system)}},
                                        Json{{"role", "user"}, {"content", std::move(content)}}})},
              {"request_timeout", 180}};
}

// Matches the names ffmpeg writes from the frame_%03d.jpg pattern. Both the clean-up and the
// collection rely on it, so the pattern and this test must change together.
bool is_frame_file(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.starts_with("frame_") && name.ends_with(".jpg");
}

// The frames folder beside the video, emptied of stale frames.
fs::path prepare_frames_folder(const fs::path& video) {
  // Stale frames have to go because frame_files collects by name and would mix pictures from an
  // earlier run into this one. The error_code overloads keep file system errors from throwing.
  const fs::path dir = video.parent_path() / "vision_frames";
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_frame_file(it->path())) fs::remove(it->path(), ec);
  }
  return dir;
}

std::vector<fs::path> frame_files(const fs::path& dir) {
  std::vector<fs::path> frames;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_frame_file(it->path())) frames.push_back(it->path());
  }
  // Directory iteration has no defined order. The zero-padded numbers make name order equal time
  // order, frame_002 before frame_010, which the even sampling relies on.
  std::sort(frames.begin(), frames.end());
  return frames;
}

// Removes the folder with everything in it. A failure is logged only, since the analysis is
// already finished by then.
void remove_frames_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) utils::log("非预期异常: " + utils::failure_words(ec), "WARN");
}

utils::ProcessOptions limited(std::chrono::seconds limit) {
  // Error output stays separate from standard output because error_tail and the "Duration:" search
  // read it on its own.
  return {.timeout = limit, .input = {}, .env = {}, .cwd = {}, .merge_stderr = false};
}

awaitable<std::optional<fs::path>> find_ffmpeg_async() {
  co_return co_await utils::run_blocking([] { return corvane_bot::locate_ffmpeg(); });
}

// Whole seconds by ffprobe (15 s); with `decode_fallback`, else by a decoding ffmpeg run (30 s)
// whose "Duration:" line counts a started second as a whole one. 0 when unknown.
awaitable<int> probe_duration(const fs::path& video, bool decode_fallback) {
  if (auto ffprobe = co_await utils::run_blocking([] { return corvane_bot::locate_ffprobe(); })) {
    auto r = co_await utils::async_run_process({ffprobe->string(), "-v", "error", "-show_entries", "format=duration",
                                                "-of", "default=noprint_wrappers=1:nokey=1", video.string()},
                                               limited(15s));
    if (r.ok()) {
      const std::string out(utils::strip(r.out));
      char* end = nullptr;
      const double seconds = std::strtod(out.c_str(), &end);
      // The whole output must parse as a number, so "N/A" or trailing text is rejected. Values
      // below one second are refused as well, because 0 is reserved for unknown; 125.9 becomes
      // 125.
      if (!out.empty() && end == out.c_str() + out.size() && std::isfinite(seconds) && seconds >= 1) {
        co_return static_cast<int>(seconds);
      }
    }
  }
  // Without the fallback the caller accepts 0 and uses its fixed interval, which saves a decoding
  // run of up to 30 seconds.
  if (!decode_fallback) co_return 0;
  auto ffmpeg = co_await find_ffmpeg_async();
  if (!ffmpeg) co_return 0;
  // The null output decodes and discards the video. The exit status is not tested, because the
  // duration line is printed to the error output early and may be there even when the run fails or
  // is stopped.
  auto r = co_await utils::async_run_process({ffmpeg->string(), "-i", video.string(), "-f", "null", "-"}, limited(30s));
  static const utils::Regex duration_line(R"(Duration: (\d+):(\d+):(\d+)\.(\d+))");
  auto m = duration_line.search(r.err);
  if (!m) co_return 0;
  // For "00:02:05.40" this gives 125, and the non-zero fraction below raises it to 126;
  // "00:02:05.00" stays 125.
  const int seconds = std::stoi(std::string(m->str(1))) * 3600 + std::stoi(std::string(m->str(2))) * 60 +
                      std::stoi(std::string(m->str(3)));
  const std::string fraction(m->str(4));
  co_return seconds + (fraction.find_first_not_of('0') != std::string::npos ? 1 : 0);
}

// The last 200 characters of a failed run's error output.
std::string error_tail(const utils::ProcessResult& r) {
  // Invalid bytes are repaired before counting, so the cut falls between code points and not
  // inside one.
  const std::string err(utils::strip(utils::fix_utf8(r.err)));
  const std::size_t len = utils::cp_len(err);
  return len <= 200 ? err : utils::cp_substr(err, len - 200);
}

int exit_status(const utils::ProcessResult& r) {
  if (!r.started) return -1;
  // A process that never started gives -1, one ended by a signal the negated signal number, such
  // as -9 for signal 9; otherwise it is the exit code.
  return r.term_signal ? -r.term_signal : r.exit_code;
}

// The text part of the grid notes: the task, the title, the subtitle when there is one, and the
// shared note instructions.
std::string grid_note_task(const std::string& lead, const std::string& title, const std::string& subtitle,
                           bool subtitle_line_when_empty) {
  std::string text = lead + "\n标题: " + (title.empty() ? std::string("未知") : title) + "\n";
  // The subtitle is limited to 1500 code points. Whether a missing one is mentioned depends on the
  // caller: _analyze_timeline_grids says so in the text, _extract_and_analyze_frames leaves the
  // line out.
  if (!subtitle.empty()) {
    text += "【参考字幕】: " + utils::cp_cut(subtitle, 1500) + "\n";
  } else if (subtitle_line_when_empty) {
    text += "【参考字幕】: 无\n";
  }
  return text + corvane_bot::visual_note_prompt_suffix("");
}

}  // namespace

FrameCountSettings FrameCountSettings::frozen() {
  const auto& s = core::frozen_settings();
  return {s.get_bool(S::SMART_FRAME_ENABLED), static_cast<int>(s.get_int(S::VISION_FRAME_COUNT)),
          static_cast<int>(s.get_int(S::SMART_FRAME_MIN)), static_cast<int>(s.get_int(S::SMART_FRAME_MAX))};
}

std::vector<std::size_t> frame_sample_positions(std::size_t n, int count) {
  // A zero or negative count becomes 0 and yields no positions; 200 becomes 60.
  const std::size_t k = static_cast<std::size_t>(std::clamp(count, 0, kMaxFramesPerRequest));
  std::vector<std::size_t> positions;
  if (n <= k) {
    for (std::size_t i = 0; i < n; ++i) positions.push_back(i);
    return positions;
  }
  // Integer steps spread the picks from the first frame on: 10 frames with room for 4 give 0, 2, 5
  // and 7. Since n is larger than k here, no position repeats.
  for (std::size_t i = 0; i < k; ++i) positions.push_back(i * n / k);
  return positions;
}

awaitable<FrameCountDecision> BrainVideoMixin::_ai_decide_frame_count(std::string title, double duration,
                                                                      std::vector<std::string> tags,
                                                                      std::string category, std::string subtitle) {
  // Binds the frozen settings; the overload below takes them as an argument, so the decision can
  // be made with other values.
  co_return co_await _ai_decide_frame_count(FrameCountSettings::frozen(), std::move(title), duration,
                                            std::move(tags), std::move(category), std::move(subtitle));
}

awaitable<FrameCountDecision> BrainVideoMixin::_ai_decide_frame_count(FrameCountSettings settings, std::string title,
                                                                      double duration, std::vector<std::string> tags,
                                                                      std::string category, std::string subtitle) {
  // The fixed count is used as configured, without the bounds below, which apply to the rule and
  // to the model's answer.
  if (!settings.smart) co_return FrameCountDecision{true, settings.fixed, "智能抽帧关闭，使用固定数量"};
  // A bad pair of bounds must not make the clamp undefined.
  const int low = settings.min;
  // With min 20 and max 10 the range becomes 20 to 20: the lower bound wins.
  const int high = std::max(settings.min, settings.max);
  if (agent()._is_ai_degraded()) {
    const long long d = static_cast<long long>(duration);
    // While the model is degraded the length alone decides: 50 s gives 10, 300 s gives 30, 600 s
    // gives 75 and 1200 s gives 200, before the bounds are applied.
    const long long by_rule = d <= 60 ? 10 : d <= 300 ? d / 10 : d <= 900 ? d / 8 : d / 6;
    const int count = static_cast<int>(std::clamp<long long>(by_rule, low, high));
    co_return FrameCountDecision{true, count,
                                 "AI降级，按规则(duration=" + std::to_string(d) + "s)决定抽" + std::to_string(count) +
                                     "帧"};
  }
  // At most ten tags go into the prompt; the min keeps the end iterator inside a shorter list.
  std::vector<std::string> shown(tags.begin(), tags.begin() + std::min<std::size_t>(tags.size(), 10));
  const std::string prompt =
      "你是视频关键帧抽取策略专家。抽取的关键帧将交给视觉模型，用来理解视频的画面内容。\n"
      "请根据视频类型决定抽多少帧：\n"
      "- 纯文字/PPT/录屏类: 10-30帧\n"
      "- 教程/知识讲解: 20-60帧\n"
      "- Vlog/生活/旅游: 40-100帧\n"
      "- 影视/动画/游戏实况: 60-150帧\n"
      "- 混剪/MAD/快节奏: 100-200帧\n"
      "- 评测/开箱/产品展示: 40-80帧\n"
      "- 新闻/访谈/纪录片: 30-80帧\n"
      "- 纯音乐/MV/演唱会: 0帧（不抽）\n"
      "- 音频节目/播客/ASMR: 0帧（不抽）\n\n"
      "视频标题: " + title + "\n视频时长: " + std::to_string(static_cast<long long>(duration)) + "秒\n分区: " +
      category + "\n标签: " + (shown.empty() ? std::string("无") : utils::join(shown, ", ")) + "\n字幕预览: " +
      (subtitle.empty() ? std::string("无") : utils::cp_cut(subtitle, 300)) +
      "\n\n只返回JSON: {\"should_extract\": true/false, \"frame_count\": 整数(10-300), \"reason\": "
      "\"简短理由(15字内)\"}";
  try {
    const Json completion = co_await agent()._call_ai_with_retry(
        Json{{"model", core::frozen_settings().get_text(S::MODEL_BRAIN)},
             {"messages", Json::array({Json{{"role", "system"}, {"content", "你是视频分析策略专家。只返回JSON。"}},
                                       Json{{"role", "user"}, {"content", prompt}}})},
             {"request_timeout", 30}});
    const std::string reply = reply_text(completion);
    // The first brace pair with no "}" inside it.
    const auto open = reply.find('{');
    // Enough for the flat object the prompt asks for. A nested object, or a "}" inside the reason,
    // would be cut short there, fail to parse and end in the fallback below.
    const auto close = open == std::string::npos ? std::string::npos : reply.find('}', open);
    if (close == std::string::npos) {
      co_return FrameCountDecision{true, settings.fixed, "AI返回格式异常，使用默认值"};
    }
    const Json v = Json::parse(reply.substr(open, close - open + 1));
    if (!v.is_object()) throw std::runtime_error("回复不是JSON对象");
    // A reason that is not a string is kept as its JSON text, since it is only shown in the log
    // and never decides anything.
    const Json reason_value = v.value("reason", Json("AI判断"));
    const std::string reason = reason_value.is_string() ? reason_value.get<std::string>() : reason_value.dump();
    // A refusal returns before the clamp, which would otherwise lift its 0 to the minimum. A
    // missing should_extract counts as yes.
    if (!core::detail::truthy(v.value("should_extract", Json(true)))) co_return FrameCountDecision{false, 0, reason};
    const Json n = v.value("frame_count", Json(settings.fixed));
    long long count = 0;
    // Accepts the forms a model may use for a number: 45, 45.8 (cut to 45) and "45". Anything else
    // throws and is answered with the fixed count.
    if (n.is_number_integer()) {
      count = n.get<long long>();
    } else if (n.is_number_float() && std::isfinite(n.get<double>())) {
      count = static_cast<long long>(n.get<double>());
    } else if (n.is_string()) {
      count = std::stoll(n.get<std::string>());  // a non-number throws: the fallback below
    } else {
      throw std::runtime_error("frame_count 不是整数: " + n.dump());
    }
    // Clamped as long long before the narrowing, so a huge answer ends at the upper bound instead
    // of wrapping around in int.
    co_return FrameCountDecision{true, static_cast<int>(std::clamp<long long>(count, low, high)), reason};
  } catch (const std::exception& e) {
    utils::log("[SMART_FRAME] AI决策异常: " + utils::failure_words(e), "WARN");
    // A failed request or unusable answer still yields a decision to extract, so callers need no
    // error path of their own; the failure text travels in the reason.
    co_return FrameCountDecision{true, settings.fixed, "异常回退: " + utils::failure_words(e)};
  }
}

awaitable<std::optional<std::string>> BrainVideoMixin::_analyze_timeline_grids(fs::path video, std::string title,
                                                                               std::string subtitle) {
  AgentBrain& self = agent();
  // No value tells the caller to go on with single frames. This covers disabled vision, another
  // note mode, no grids and a failed request alike.
  if (self._is_vision_globally_disabled() || live_text("video", "frame_note_mode", "visual_note") != "visual_note") {
    co_return std::nullopt;
  }
  try {
    const Json video_config = live_section("video");
    // The lambda captures by reference, which holds because this coroutine waits for the blocking
    // work and its frame keeps `video` and `video_config` alive meanwhile.
    auto grids = co_await utils::run_blocking(
        [&] { return corvane_bot::extract_visual_note_grids(video, video_config); });
    if (grids.empty()) {
      utils::log("[EYE] 时间轴网格为空，回退经典视觉分析", "WARN");
      co_return std::nullopt;
    }
    Json content = Json::array({frame_text_part(grid_note_task(
        "请基于下面的时间轴网格画面，为这个B站视频整理一份可追溯的图文学习笔记。每个格子右下角的 mm:ss "
        "是该画面在原视频中的真实时间，只能引用网格中出现过的时间点。",
        title, subtitle, true))});
    // The images follow the task text in grid order, so the model sees the instructions before the
    // pictures they refer to.
    for (auto& url : corvane_bot::grid_images_to_base64(grids)) content.push_back(frame_image_part(std::move(url)));
    utils::log("[EYE] 时间轴网格已生成: " + std::to_string(grids.size()) +
                   " 张网格图，每张最多 9 帧并标记右下角时间，正在一次性发送视觉 AI...",
               "EYE");
    // The encoded images are already in `content`, so the grids need not be kept through the long
    // wait for the model.
    grids.clear();
    const Json completion = co_await self._call_ai_with_retry(vision_request(
        "你是视频图文笔记助手。基于时间轴画面和原始字幕组织内容，不要把推断写成画面事实。", std::move(content)));
    const std::string note(utils::strip(reply_text(completion)));
    auto [markdown, pictures] =
        co_await utils::run_blocking([&] { return corvane_bot::replace_markers_with_screenshots(note, video); });
    utils::log("[EYE] 时间轴网格分析完成，已回填 " + std::to_string(pictures) + " 张精确截图", "SUCCESS");
    co_return markdown;
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) {
      utils::log("[EYE] 时间轴网格分析异常，回退经典视觉分析: " + utils::failure_words(e), "WARN");
    }
  }
  co_return std::nullopt;
}

// The sampled frames of `frames` sent in one request; the reply stripped. Throws on failure.
static awaitable<std::string> ask_about_frames(AgentBrain& self, const std::vector<fs::path>& frames, int count,
                                               const std::string& title, const std::string& subtitle) {
  // Ascending positions in a name-sorted list, so the pictures reach the model in time order.
  const auto positions = frame_sample_positions(frames.size(), count);
  const std::size_t n = frames.size();
  const std::size_t k = positions.size();
  if (n > k) {
    utils::log("[EYE] 抽取 " + std::to_string(n) + " 帧，智能抽样 " + std::to_string(k) + " 帧发送视觉AI分析...", "EYE");
  } else {
    utils::log("[EYE] 抽取 " + std::to_string(n) + " 帧，发送视觉AI分析...", "EYE");
  }
  // The prompt states both numbers, so the model knows it sees a sample: 60 pictures chosen from
  // 150, for example.
  std::string task = "你正在通过关键帧画面理解一个B站视频。\n标题: " + (title.empty() ? std::string("未知") : title) +
                     "\n以下是均匀采样的" + std::to_string(k) + "张关键帧截图（从总共" + std::to_string(n) +
                     "帧中选取）。\n";
  if (!subtitle.empty()) task += "【参考字幕】: " + utils::cp_cut(subtitle, 1500);
  task += "\n请输出: 视频主题、核心内容、画面风格、知识密度评估。用中文简述。";
  Json content = Json::array({frame_text_part(std::move(task))});
  for (std::size_t i : positions) {
    auto url = corvane_bot::jpeg_file_data_url(frames[i]);
    // One unreadable frame fails the whole request, because the text above has already announced
    // exactly k pictures.
    if (!url) throw std::runtime_error("无法读取抽帧文件: " + frames[i].filename().string());
    content.push_back(frame_image_part(std::move(*url)));
  }
  const Json completion = co_await self._call_ai_with_retry(vision_request(kFramesSystem, std::move(content)));
  co_return std::string(utils::strip(reply_text(completion)));
}

awaitable<std::optional<std::string>> BrainVideoMixin::_extract_and_analyze_frames(fs::path video, std::string,
                                                                                   std::string title,
                                                                                   std::string subtitle,
                                                                                   std::optional<int> count) {
  AgentBrain& self = agent();
  std::error_code ec;
  // The file is tested with an error_code, so an inaccessible path means no analysis, not an
  // exception.
  if (!live_switch("vision", "frames_enabled", true) || self._is_vision_globally_disabled() ||
      !fs::exists(video, ec)) {
    co_return std::nullopt;
  }
  // A missing or non-positive count falls back to the configured one, which keeps the frame rate
  // computed below positive.
  const int wanted =
      count && *count > 0 ? *count : static_cast<int>(core::frozen_settings().get_int(S::VISION_FRAME_COUNT));
  const fs::path dir = prepare_frames_folder(video);
  // Set only once frames were found; it decides whether the folder is removed at the end.
  bool produced = false;
  std::optional<std::string> result;
  try {
    const int duration = co_await probe_duration(video, true);
    const auto ffmpeg = co_await find_ffmpeg_async();
    if (!ffmpeg) {
      utils::log("[EYE] ffmpeg 未找到，无法抽帧", "WARN");
      co_return std::nullopt;
    }
    if (live_text("video", "frame_note_mode", "visual_note") == "visual_note") {
      // An inner try of its own, so that a failure of the grid notes is logged and the method
      // continues with the single frames below. The outer handler would end the analysis.
      try {
        const Json video_config = live_section("video");
        auto grids = co_await utils::run_blocking(
            [&] { return corvane_bot::extract_visual_note_grids(video, video_config); });
        if (grids.empty()) {
          utils::log("[EYE] 网格抽帧为空，回退经典视觉理解", "WARN");
        } else {
          Json content = Json::array({frame_text_part(grid_note_task(
              "你正在为一个B站视频制作图文学习笔记，必须结合下面的网格截图" +
                  std::string(subtitle.empty() ? "" : "和字幕") + "组织内容。",
              title, subtitle, false))});
          for (auto& url : corvane_bot::grid_images_to_base64(grids)) content.push_back(frame_image_part(std::move(url)));
          grids.clear();
          const Json completion = co_await self._call_ai_with_retry(vision_request(
              "你是视频图文笔记助手，必须同时参考画面证据和文本证据，输出带目录、带配图的 Markdown。",
              std::move(content)));
          const std::string note(utils::strip(reply_text(completion)));
          // Only the finished Markdown is returned; the second member, the number of screenshots,
          // is not needed here.
          co_return co_await utils::run_blocking(
              [&] { return corvane_bot::replace_markers_with_screenshots(note, video).first; });
        }
      } catch (const std::exception& e) {
        if (!utils::is_cancellation(e)) {
          utils::log("[EYE] 图文学习笔记生成失败，回退经典视觉理解: " + utils::failure_words(e), "WARN");
        }
      }
    }

    // The cast prevents an integer division, which would turn 30 frames over 600 seconds into a
    // rate of 0. An unknown duration takes one frame every five seconds. The -1 in the scale keeps
    // the aspect ratio at a width of 640.
    const std::string filter = duration > 0
                                   ? "fps=" + four_decimals(static_cast<double>(wanted) / duration) + ",scale=640:-1"
                                   : std::string("fps=1/5,scale=640:-1");
    const auto r = co_await utils::async_run_process({ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y",
                                                      "-i", video.string(), "-vf", filter, "-vsync", "vfr",
                                                      (dir / "frame_%03d.jpg").string()},
                                                     limited(120s));
    // Logged but not final: frames written before an error or the time limit are still collected
    // and analysed below.
    if (!r.ok()) {
      utils::log("[EYE] ffmpeg 抽帧失败 (rc=" + std::to_string(exit_status(r)) + "): " + error_tail(r), "ERROR");
    }
    const auto frames = frame_files(dir);
    produced = !frames.empty();
    if (frames.empty()) {
      utils::log("[EYE] 抽帧结果为空 (duration=" + std::to_string(duration) + ", frame_count=" +
                     std::to_string(wanted) + ")",
                 "WARN");
    } else {
      utils::log("[EYE] ffmpeg 生成 " + std::to_string(frames.size()) + " 帧 (期望 " + std::to_string(wanted) +
                     " 帧, 时长 " + std::to_string(duration) + "s)",
                 "DEBUG");
      result = co_await ask_about_frames(self, frames, wanted, title, subtitle);
    }
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("[EYE] 视觉帧分析异常: " + utils::failure_words(e), "WARN");
    // An exception after the frames were produced must still reach the folder removal, so the
    // result is cleared and control runs on instead of returning from the handler.
    result.reset();
  }
  if (produced) remove_frames_folder(dir);
  co_return result;
}

awaitable<std::optional<std::string>> BrainVideoMixin::_understand_with_vision_frames(std::string bvid,
                                                                                     std::string title,
                                                                                     std::string subtitle) {
  AgentBrain& self = agent();
  if (!live_switch("vision", "frames_enabled", true) || self._is_vision_globally_disabled()) co_return std::nullopt;
  utils::log("[EYE] 尝试视觉帧理解: 《" + (title.empty() ? bvid : title) + "》", "EYE");
  // From here on the downloaded file belongs to this method. The code below therefore has no early
  // return and reports through `result`, so that the removal at the end is reached.
  const auto video = co_await _download_video_for_asr(bvid, "视觉抽帧下载");
  if (!video) {
    utils::log("[EYE] 视觉理解: 视频下载失败", "WARN");
    co_return std::nullopt;
  }
  // Stays empty when the plan is not to extract, since then no folder has been created.
  std::optional<fs::path> dir;
  bool produced = false;
  std::optional<std::string> result;
  try {
    // Duration, tags and category come from members, not from the arguments, so they must already
    // describe this video when the method is called.
    const FrameCountDecision plan = co_await _ai_decide_frame_count(title, _current_video_duration,
                                                                     _current_video_tags, _current_video_category,
                                                                     subtitle);
    if (!plan.extract) {
      utils::log("[SMART_FRAME] AI决定不抽帧: " + plan.reason, "EYE");
    } else {
      utils::log("[SMART_FRAME] AI决定抽" + std::to_string(plan.count) + "帧: " + plan.reason, "EYE");
      const int count =
          plan.count > 0 ? plan.count : static_cast<int>(core::frozen_settings().get_int(S::VISION_FRAME_COUNT));
      dir = prepare_frames_folder(*video);
      // No decoding fallback here: an unknown duration of 0 simply leads to the five-second
      // interval below.
      const int duration = co_await probe_duration(*video, false);
      const auto ffmpeg = co_await find_ffmpeg_async();
      if (!ffmpeg) {
        utils::log("[EYE] 视觉理解: ffmpeg 未安装，无法抽帧", "WARN");
      } else if (auto note = co_await _analyze_timeline_grids(*video, title, subtitle)) {
        // The heading tells the reader of the text whether it came from timestamped grids or, as
        // further down, from single frames.
        result = "【时间轴视觉理解】\n" + *note;
      } else {
        // A whole-second interval, at least 1. With 605 s and 30 frames it is 20; a 20 s clip with
        // 30 frames would give 0 and is raised to 1. The inner max prevents a division by zero.
        const int interval = duration > 0 ? std::max(1, duration / std::max(1, count)) : 5;
        // Rounding the interval down can produce more frames than planned, such as 31 instead of
        // 30 for 605 s, so -frames:v stops the run at the count.
        const auto r = co_await utils::async_run_process(
            {ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y", "-i", video->string(), "-vf",
             "fps=1/" + std::to_string(interval) + ",scale=640:-1", "-frames:v", std::to_string(count),
             (*dir / "frame_%03d.jpg").string()},
            limited(120s));
        if (!r.ok()) {
          utils::log("[EYE] 视觉理解: ffmpeg 抽帧失败 (rc=" + std::to_string(exit_status(r)) + "): " + error_tail(r),
                     "ERROR");
        }
        // Read even after a failed run, so a partial set of frames is still used; only an empty
        // folder ends the attempt.
        const auto frames = frame_files(*dir);
        produced = !frames.empty();
        if (frames.empty()) {
          utils::log("[EYE] 视觉理解: 抽帧失败 (无输出文件)", "WARN");
        } else {
          const std::string reply = co_await ask_about_frames(self, frames, count, title, subtitle);
          utils::log("[EYE] 视觉理解完成 (" + std::to_string(utils::cp_len(reply)) + "字): " +
                         utils::cp_cut(reply, 100) + "...",
                     "SUCCESS");
          result = "【视觉画面理解】\n" + reply;
        }
      }
    }
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("[EYE] 视觉理解异常: " + utils::failure_words(e), "WARN");
    // Cleared in the handler while the clean-up below runs for success and failure alike.
    result.reset();
  }
  // Before deleting the video, the frames folder is removed if frames were found in it; the folder
  // lies beside the video, so its path is derived from the same location.
  if (dir && produced) remove_frames_folder(*dir);
  remove_downloaded_video(*video);
  co_return result;
}

}  // namespace mirawen::brain
