/*
 * Turns one video into text for the agent's decision by trying the cheapest source first: existing
 * subtitles, then a download for speech recognition and frame analysis. The central coroutine
 * fetches the subtitles with an optional AI check against the title, asks the AI whether they
 * suffice, and goes on only when they don't. Its steps read the `_current_video_*` fields, which
 * must already describe the same video, and share the description stored by the subtitle fetch. AI
 * failures end in length or keyword rules or a default verdict, so a broken model doesn't stop the
 * flow.
 */
#include "brain/agent_brain.hpp"
#include "brain/brain_video.hpp"
#include "brain/live_config.hpp"
#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/json_util.hpp"
#include "corvane_bot/asr_engine.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace mirawen::brain {

namespace fs = std::filesystem;
namespace {

using S = core::Setting;

std::string first_or_na(std::string_view text) {
  return text.empty() ? std::string("N/A") : utils::cp_cut(text, 80);
}

// Rounds to the given number of decimals, so 0.256 with 2 gives "0.26". snprintf is bounded by the
// buffer, so an extremely large value is cut short, not written past the end.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// The text from the first "{" to the last "}" as an object; throws when there is none or it does
// not parse.
Json braced_object(const std::string& reply) {
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  // The order test matters for a reply such as "} text {", where both braces exist but enclose
  // nothing.
  if (open == std::string::npos || close == std::string::npos || close < open) {
    throw std::runtime_error("回复中没有JSON");
  }
  Json out = Json::parse(reply.substr(open, close - open + 1));
  if (!out.is_object()) throw std::runtime_error("回复不是JSON对象");
  return out;
}

// A missing level throws through at(), so callers keep this inside their try. Content that is null
// or not a string becomes empty text, which has no braces and so leads the callers to their
// default verdict.
std::string reply_text_or_empty(const Json& completion) {
  const Json& content = completion.at("choices").at(0).at("message").at("content");
  return content.is_string() ? content.get<std::string>() : std::string();
}

// Text of a negative result when speech recognition is off and neither the frames nor an
// unrejected subtitle could stand in.
std::string insufficiency(const std::string& reason) {
  return "[视频理解不足: " + reason + "; 字幕已判定无关，未启用 ASR/视觉理解]";
}

// Whole seconds print without decimals: 90.0 gives "90", while 90.5 gives "90.5".
std::string duration_text(double duration) {
  return duration == static_cast<double>(static_cast<long long>(duration)) ? std::to_string(static_cast<long long>(duration))
                                                                           : fixed(duration, 1);
}

constexpr char32_t kMusicMarks[] = {U'\u266A',     U'\u266B',     U'\u2669',     U'\u266C',     U'\U0001F3B5',
                                    U'\U0001F3B6', U'\U0001F3BC', U'\U0001F3B9', U'\U0001F3B8', U'\U0001F3BA',
                                    U'\U0001F3BB', U'\U0001F941', U'\U0001F3A4', U'\U0001F3A7'};

bool is_music_mark(char32_t c) {
  for (char32_t m : kMusicMarks) {
    if (m == c) return true;
  }
  return false;
}

}  // namespace

// Uses the error-code overloads, so a failed delete is logged and doesn't throw into the caller's
// result. A file that is already gone sets no error and passes silently.
void remove_downloaded_video(const fs::path& video) {
  std::error_code ec;
  if (fs::remove(video, ec)) {
    utils::log("🗑️ 已删除下载的视频文件: " + video.filename().string(), "DEBUG");
  } else if (ec) {
    utils::log("删除视频文件失败: " + utils::failure_words(ec), "DEBUG");
  }
  // A download's folder is its own (its frames and extracted audio included); a file elsewhere
  // leaves its folder alone.
  if (video.parent_path().parent_path().filename() == "bilibili_asr") fs::remove_all(video.parent_path(), ec);
}

// The first three flags switch subtitles, ASR and vision. Each named mode passes false for the
// fourth, so its subtitle is not put to the sufficiency judge. An unlisted string, the empty one
// included, gets the struct's own defaults.
UnderstandModes understand_modes(std::string_view mode) {
  if (mode == "subtitle_only") return {true, false, false, false};
  if (mode == "asr_only") return {false, true, false, false};
  if (mode == "vision_only") return {false, false, true, false};
  if (mode == "subtitle+asr") return {true, true, false, false};
  if (mode == "subtitle+vision") return {true, false, true, false};
  if (mode == "asr+vision") return {false, true, true, false};
  return {};
}

awaitable<std::pair<bool, std::string>> BrainVideoMixin::understand_video_for_decision(std::string bvid,
                                                                                       std::string title,
                                                                                       std::string mode) {
  co_return co_await _understand_super_smart(std::move(bvid), std::move(title), std::move(mode));
}

// Tests shares of the whole text in code points, not bytes, since one mark takes several bytes in
// UTF-8. Under 20 code points the shares say too little, and the answer is false.
bool BrainVideoMixin::_is_music_only_subtitle(std::string_view text) {
  const std::u32string all = utils::to_u32(text);
  if (all.size() < 20) return false;
  std::size_t marks = 0;
  std::u32string clean;
  for (char32_t c : all) {
    if (is_music_mark(c)) {
      ++marks;
    } else {
      clean.push_back(c);
    }
  }
  std::size_t meaningful = 0;
  for (char32_t c : clean) {
    if (!utils::is_space(c)) ++meaningful;
  }
  const double total = static_cast<double>(all.size());
  // Either share decides alone. With 100 code points, 31 marks are enough; so are 20 marks, 55
  // spaces and 25 other characters, because 25 is below 30 percent.
  if (static_cast<double>(marks) / total > 0.3 || static_cast<double>(meaningful) / total < 0.3) return true;
  std::size_t words = 0;
  for (const auto& word : utils::split_ws(utils::to_utf8(clean))) {
    if (utils::cp_len(word) > 1) ++words;
  }
  // Catches texts that pass both shares yet hold hardly any words. With 11 marks this is reached
  // only from 37 code points up, as 11 of 36 already exceeds 0.3. Words are split at whitespace,
  // so a long unspaced Chinese sentence counts as one.
  return words <= 3 && marks > 10;
}

// Returns whether the subtitle is enough and a short reason for the log. Without a usable AI
// answer, length decides: over 200 code points in degraded mode, over 150 after a failed call or a
// reply without JSON. The parameters are taken by value so that they outlive the suspension during
// the AI call.
awaitable<std::pair<bool, std::string>> BrainVideoMixin::_ai_judge_subtitle_sufficiency(
    std::string title, std::string subtitle, std::vector<std::string> tags, std::string category, double duration,
    std::string cover_desc, std::string video_desc) {
  const std::size_t length = utils::cp_len(subtitle);
  if (agent()._is_ai_degraded()) co_return std::pair{length > 200, std::string("AI降级，按长度判断")};
  std::vector<std::string> shown_tags(tags.begin(), tags.begin() + std::min<std::size_t>(tags.size(), 8));
  std::string prompt =
      "你是视频内容评估专家，判断下面的字幕是否足以理解这个视频的核心内容。\n"
      "规则：以画面演示、操作为主的视频，字幕简短也算充分；讲解、访谈、教程类视频，字幕必须覆盖核心要点才算充分。\n\n"
      "标题: " + title + "\n分区: " + category + "\n时长: " + duration_text(duration) + "s\n标签: " +
      utils::join(shown_tags, ", ") + "\n封面描述: " + cover_desc + "\n";
  if (!video_desc.empty()) prompt += "视频简介: " + utils::cp_cut(video_desc, 300) + "\n";
  prompt += "字幕内容(前2000字):\n" + utils::cp_cut(subtitle, 2000) +
            "\n\n只返回JSON: {\"sufficient\": true/false, \"reason\": \"简短理由(10字内)\", "
            "\"video_type\": \"讲解/演示/访谈/教程/娱乐/操作/评测/其他\"}";
  try {
    Json completion = co_await agent()._call_ai_with_retry(
        Json{{"model", core::frozen_settings().get_text(S::MODEL_BRAIN)},
             {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})},
             {"request_timeout", 30}});
    const std::string reply = reply_text_or_empty(completion);
    if (reply.find('{') != std::string::npos && reply.rfind('}') != std::string::npos) {
      const Json verdict = braced_object(reply);
      // A reply that leaves out "sufficient" counts as a yes, which spares the download.
      const Json sufficient = verdict.value("sufficient", Json(true));
      const Json reason = verdict.value("reason", Json("AI判断完成"));
      co_return std::pair{core::detail::truthy(sufficient),
                          reason.is_string() ? reason.get<std::string>() : reason.dump()};
    }
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("字幕充分性AI判断失败: " + utils::failure_words(e), "WARN");
  }
  co_return std::pair{length > 150, std::string("默认规则(>150字)")};
}

// Judges whether the text belongs to the titled video, not whether it is complete; that is the
// sufficiency judge's question. Handed to the subtitle fetcher as a callback.
awaitable<api::SubtitleVerdict> BrainVideoMixin::_ai_verify_subtitle_content(std::string title, std::string text,
                                                                             std::string video_desc) {
  if (agent()._is_ai_degraded()) {
    const api::SubtitleMismatch check = api::_check_subtitle_mismatch(title, text);
    if (check.reason) co_return api::SubtitleVerdict{true, 0.3, "AI降级-关键词法放行"};
    // A title without key fragments gives no ratio: nothing speaks against the text.
    const double overlap = check.overlap.value_or(0.0);
    // Confidence never drops below 0.3. An overlap of 0.10 gives no match at 0.3, 0.50 gives a
    // match at 0.5, and an absent overlap gives a match at 0.3.
    co_return api::SubtitleVerdict{!check.overlap || overlap >= 0.15, std::max(overlap, 0.3),
                                   "AI降级-关键词重叠" + fixed(overlap, 2)};
  }
  std::string prompt =
      "你是内容审核员，判断下面的字幕/语音内容在语义上是否与视频标题相符。\n"
      "规则：\n"
      "1. 访谈、播客类视频看整体话题，不要只看开头几句（开场白、音乐、寒暄）；\n"
      "2. 教程类视频：课程标题配上“今天这节课讲……”之类的开头算相符；\n"
      "3. 娱乐、Vlog 类视频：标题是梗或比喻时，内容讨论的是同一件事就算相符；\n"
      "4. 明显不符的例子：编程教程标题配做菜内容，数学课标题配游戏解说。\n\n"
      "视频标题: " + title + "\n";
  if (!video_desc.empty()) prompt += "视频简介: " + utils::cp_cut(video_desc, 300) + "\n";
  prompt += "字幕/语音内容(前2500字):\n" + utils::cp_cut(text, 2500) +
            "\n\n只返回JSON: {\"match\": true/false, \"confidence\": 0.0-1.0, \"reason\": \"简短理由(15字内)\", "
            "\"content_summary\": \"内容实际在讲什么(10字内)\"}";
  try {
    Json completion = co_await agent()._call_ai_with_retry(
        Json{{"model", core::frozen_settings().get_text(S::MODEL_BRAIN)},
             {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})},
             {"request_timeout", 25}});
    const std::string reply = reply_text_or_empty(completion);
    if (reply.find('{') != std::string::npos && reply.rfind('}') != std::string::npos) {
      const Json v = braced_object(reply);
      api::SubtitleVerdict out;
      out.match = core::detail::truthy(v.value("match", Json(true)));
      const Json conf = v.value("confidence", Json(0.5));
      // Models sometimes quote the number, so "0.8" is parsed as text. Any other type, or text
      // that is no number, throws and ends in the default verdict below.
      out.confidence = conf.is_number() ? conf.get<double>() : std::stod(conf.get<std::string>());
      const Json reason = v.value("reason", Json("AI判断完成"));
      out.reason = reason.is_string() ? reason.get<std::string>() : reason.dump();
      const Json summary = v.value("content_summary", Json(""));
      if (summary.is_string() && !summary.get<std::string>().empty()) {
        out.reason += " | 实际内容:" + summary.get<std::string>();
      }
      co_return out;
    }
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("字幕内容AI验证失败: " + utils::failure_words(e), "WARN");
  }
  // Reached after an exception and also when the reply had no braces. The text is accepted with a
  // modest 0.4, so an AI outage doesn't discard subtitles.
  co_return api::SubtitleVerdict{true, 0.4, "AI验证异常-默认放行"};
}

// The pair holds true with usable text, or false with an explanation of what was missing. Each
// early return is a cheaper route that ended the search; the download is reached only when
// subtitles are absent, judged insufficient, or not judged because of the mode.
awaitable<std::pair<bool, std::string>> BrainVideoMixin::_understand_super_smart(std::string bvid, std::string title,
                                                                                 std::string mode) {
  using Result = std::pair<bool, std::string>;
  const UnderstandModes flags = understand_modes(mode);
  const auto& frozen = core::frozen_settings();
  AgentBrain& self = agent();

  std::string subtitle;
  std::string fetched;  // the fetcher's text: the subtitle or its bracketed reason
  bool has_subtitle = false;
  bool rejected = false;
  // Cleared first, because modes without subtitles never refill it and would otherwise keep the
  // previous video's description.
  _last_video_desc.clear();
  if (flags.subtitle) {
    api::SubtitleVerifier verify;
    // Both settings must be on; otherwise the fetcher receives an empty callback.
    if (frozen.get_bool(S::AI_SUBTITLE_VERIFY_ENABLED) && frozen.get_bool(S::SUBTITLE_STRICT_CHECK)) {
      verify = [&self](std::string t, std::string text, std::string desc) {
        return self._ai_verify_subtitle_content(std::move(t), std::move(text), std::move(desc));
      };
    }
    std::optional<Json> cookie_map;
    if (cookies) cookie_map = *cookies;
    api::SubtitleFetchResult got = co_await api::fetch_bilibili_subtitles(bvid, cookie_map, title, verify);
    _last_video_desc = got.description;
    fetched = got.text;
    // Success alone is not enough: the stripped text must exceed 30 code points. Shorter text
    // stays in `fetched` and serves only logs and failure messages.
    has_subtitle = got.success && utils::cp_len(utils::strip(got.text)) > 30;
    if (has_subtitle) subtitle = got.text;
  }

  // This mode ends here either way, so it can't reach a download.
  if (mode == "subtitle_only") {
    if (has_subtitle) {
      utils::log("[OK] 仅字幕模式，字幕获取成功 (" + std::to_string(utils::cp_len(subtitle)) + "字)", "BRAIN");
      co_return Result{true, subtitle};
    }
    utils::log("[WARN] 仅字幕模式，但无可用字幕: " + first_or_na(fetched), "BRAIN");
    co_return Result{false, fetched.empty() ? std::string("[无可用字幕]") : fetched};
  }

  const bool frames_live = live_switch("vision", "frames_enabled", true);
  if (has_subtitle && flags.judge) {
    // Text with this prefix skips the sufficiency judge and goes out with the prefix intact, so
    // the reader of the result can see how weak it is.
    if (subtitle.starts_with("[低置信度字幕")) {
      utils::log("[OK] 低置信度字幕(有关键词弱关联)，跳过AI二次判断，直接使用供AI分析", "BRAIN");
      co_return Result{true, subtitle};
    }
    auto [sufficient, reason] = co_await _ai_judge_subtitle_sufficiency(
        title, utils::cp_cut(subtitle, 2000), _current_video_tags, _current_video_category, _current_video_duration,
        _current_video_cover_desc, _last_video_desc);
    if (sufficient) {
      utils::log("[OK] AI判断字幕充分: " + reason + " | 无需下载视频", "BRAIN");
      const bool vision_ok = flags.vision && frames_live && !self._is_vision_globally_disabled();
      // Frames on top of a sufficient subtitle cost a download, hence the separate switch that
      // defaults to off. If they yield nothing, the subtitle is still returned as a success.
      if (vision_ok && live_switch("vision", "analyze_frames_with_sufficient_subtitles", false)) {
        utils::log("[EYE] 字幕充分，但已启用画面补充分析；开始下载并抽帧", "EYE");
        auto frames = co_await _understand_with_vision_frames(bvid, title, subtitle);
        if (frames && !frames->empty()) co_return Result{true, "【CC字幕】\n" + subtitle + "\n\n" + *frames};
        utils::log("[EYE] 画面补充分析未得到结果，继续使用字幕", "WARN");
      } else if (vision_ok) {
        utils::log("[EYE] 字幕充分，智能流程未抽帧；可在视觉设置开启“字幕充分时仍分析画面”", "EYE");
      }
      co_return Result{true, subtitle};
    }
    // Remembered for the route without speech recognition, which won't return a rejected subtitle.
    // The later fallbacks test only `has_subtitle` and do return it, as better than nothing.
    rejected = true;
    if (_is_music_only_subtitle(subtitle)) {
      utils::log("[WARN] 字幕以音乐标记为主，跳过视频下载，直接使用字幕兜底", "BRAIN");
      co_return Result{true, subtitle};
    }
    utils::log("[WARN] AI判断字幕不足: " + reason + " | 将下载视频进行ASR+视觉联合理解...", "BRAIN");
  } else if (!has_subtitle) {
    utils::log("📭 无可用字幕: " + first_or_na(fetched), "BRAIN");
  }

  // Frame vision on its own download, as the last resort of several routes.
  auto frames_fallback = [&]() -> awaitable<std::optional<std::string>> {
    if (!flags.vision) co_return std::nullopt;
    auto text = co_await _understand_with_vision_frames(bvid, title, subtitle);
    // Empty text becomes no value, so callers need only test the optional.
    if (text && text->empty()) text.reset();
    co_return text;
  };

  // Either the mode or the setting can rule out speech recognition. Frames are tried first here,
  // and the subtitle follows only if the judge did not reject it.
  if (!flags.asr || !frozen.get_bool(S::ASR_ENABLED)) {
    const std::string reason = !flags.asr ? "force_mode指定跳过" : "ASR未开启";
    utils::log("⚙️ " + reason + "，跳过语音识别", "INFO");
    if (auto text = co_await frames_fallback()) co_return Result{true, *text};
    if (has_subtitle && !rejected) co_return Result{true, subtitle};
    co_return Result{false, insufficiency(reason)};
  }

  {
    // Rules on the title, tags and other metadata run before the download to save its cost. The
    // duration is truncated to whole seconds, 90.9 to 90. On a skip the subtitle comes before the
    // frames, the reverse of the route above.
    auto [skip, reason] = corvane_bot::should_skip_asr(title, _current_video_tags, _current_video_category,
                                                       _current_video_cover_desc,
                                                       static_cast<long long>(_current_video_duration));
    if (skip) {
      utils::log("🤖 规则预判跳过ASR: " + reason, "BRAIN");
      if (has_subtitle) co_return Result{true, subtitle};
      if (auto text = co_await frames_fallback()) co_return Result{true, *text};
      co_return Result{false, fetched + " | [ASR跳过: " + reason + "]"};
    }
  }

  const std::string route = flags.vision ? "ASR+VISION" : "ASR";
  utils::log("[" + route + "] 下载视频进行理解: 《" + title + "》", "CONFIG");
  std::optional<fs::path> video;
  std::string failure;
  bool engine_missing = false;
  corvane_bot::ASREngine* engine_ptr = nullptr;
  // A separate try tells an engine that can't be set up from a failure during the work, and the
  // last line words the two differently. No download has started at this point.
  try {
    engine_ptr = &corvane_bot::get_asr_engine(live_section("asr"));
  } catch (const std::exception& e) {
    engine_missing = true;
    failure = utils::failure_words(e);
    utils::log("ASR依赖缺失: " + failure, "WARN");
  }
  if (engine_ptr) try {
    corvane_bot::ASREngine& engine = *engine_ptr;
    const auto download_start = std::chrono::steady_clock::now();
    // `video` is declared outside the try so that the code after the handler can still delete the
    // file when a later step throws.
    video = co_await _download_video_for_asr(bvid, "ASR+视觉下载");
    const double download_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - download_start).count();
    if (!video) {
      utils::log("[" + route + "] 视频下载失败(耗时" + fixed(download_seconds, 1) + "s)", "WARN");
      if (has_subtitle) co_return Result{true, subtitle};
      co_return Result{false, fetched + " | [下载失败]"};
    }
    std::error_code size_ec;
    const double download_mb = static_cast<double>(fs::file_size(*video, size_ec)) / (1024.0 * 1024.0);

    // The initial plan extracts nothing and stays in force when the mode excludes vision.
    FrameCountDecision frame_plan{false, 0, ""};
    if (flags.vision) {
      frame_plan = co_await _ai_decide_frame_count(title, _current_video_duration, _current_video_tags,
                                                   _current_video_category, subtitle);
      utils::log(frame_plan.extract ? "[SMART_FRAME] AI决定抽" + std::to_string(frame_plan.count) + "帧: " +
                                          frame_plan.reason
                                    : "[SMART_FRAME] AI决定不抽帧: " + frame_plan.reason,
                 "EYE");
    }

    const auto tasks_start = std::chrono::steady_clock::now();
    const bool run_speech = engine.is_available();
    if (run_speech && !engine.has_ffmpeg()) utils::log("未找到 ffmpeg，音频提取改用识别引擎自带的读取方式", "DEBUG");
    const bool run_frames = flags.vision && frozen.get_bool(S::VISION_FRAMES_ENABLED) && frame_plan.extract &&
                            !self._is_vision_globally_disabled();

    // Both tasks catch their own exceptions. The && operator cancels the other side when one
    // throws, so an escaping ASR error would also lose the frame analysis.
    auto speech_task = [&]() -> awaitable<std::optional<corvane_bot::ASRResult>> {
      if (!run_speech) co_return std::nullopt;
      try {
        co_return co_await engine.process_video(*video, title);
      } catch (const std::exception& e) {
        if (!utils::is_cancellation(e)) utils::log("[ASR] ASR异常: " + utils::failure_words(e), "WARN");
      }
      co_return std::nullopt;
    };
    auto frames_task = [&]() -> awaitable<std::optional<std::string>> {
      if (!run_frames) co_return std::nullopt;
      try {
        co_return co_await _extract_and_analyze_frames(*video, bvid, title, subtitle, frame_plan.count);
      } catch (const std::exception& e) {
        if (!utils::is_cancellation(e)) utils::log("[EYE] 视觉帧理解异常: " + utils::failure_words(e), "WARN");
      }
      co_return std::nullopt;
    };
    using namespace boost::asio::experimental::awaitable_operators;
    // Waits for both tasks, which is also what makes their by-reference captures valid: the file,
    // the plan and the subtitle outlive them.
    auto [speech, frames] = co_await (speech_task() && frames_task());

    std::string speech_text;
    if (speech && speech->success) {
      speech_text = corvane_bot::format_result(*speech);
      bool speakers = false;
      for (const auto& seg : speech->segments) speakers = speakers || !seg.speaker.empty();
      std::string done = "[ASR] ASR完成！识别 " + std::to_string(speech->segments.size()) + " 片段";
      if (speakers) done += "，" + std::to_string(speech->speakers.size()) + " 位说话人";
      utils::log(done, "SUCCESS");
      if (frozen.get_bool(S::SUBTITLE_STRICT_CHECK) && !title.empty()) {
        // Prefers the plain transcript, because the formatted result may carry more than the
        // spoken words into the keyword comparison.
        const std::string plain = speech->text.empty() ? speech_text : speech->text;
        const auto check = api::_check_subtitle_mismatch(title, plain);
        if (check.reason) {
          utils::log("[ASR] ⚠️ ASR内容可能与视频不匹配: " + *check.reason + " | ASR开头: " + utils::cp_cut(plain, 60) +
                         "...",
                     "WARN");
          // A mismatch only marks the transcript; it stays in the result for the reader to weigh.
          speech_text = "[⚠️ ASR内容可能与视频标题不匹配] " + speech_text;
        }
      }
      // Taken after both tasks have finished, so it covers the slower one, and rounded to
      // hundredths: 12.346 becomes 12.35. The download time is reported separately.
      speech->timing["total_elapsed_seconds"] =
          std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - tasks_start).count() * 100) /
          100;
      utils::log(corvane_bot::timing_summary(*speech, download_seconds, download_mb), "INFO");
    } else if (speech) {
      utils::log("[ASR] ASR识别失败: " + speech->error, "WARN");
    }
    if (frames && !frames->empty()) {
      utils::log("[EYE] 视觉帧理解完成 (" + std::to_string(utils::cp_len(*frames)) + "字)", "SUCCESS");
    }

    std::vector<std::string> sections;
    // Even a rejected subtitle is kept, cut and labelled incomplete, as context for the other
    // sections. One section is enough for success, so the failure text below appears only when
    // there was no subtitle either.
    if (has_subtitle) sections.push_back("【CC字幕（不完整）】\n" + utils::cp_cut(subtitle, 2000));
    if (!speech_text.empty()) sections.push_back("【ASR语音识别】\n" + speech_text);
    if (frames && !frames->empty()) sections.push_back("【视觉画面理解】\n" + *frames);
    Result out = sections.empty()
                     ? Result{false, "【理解失败】标题: " + title + "\n分区: " + _current_video_category +
                                         "\n时长: " + duration_text(_current_video_duration) + "s"}
                     : Result{true, utils::join(sections, "\n\n---\n\n")};
    // Must follow the join above, since both tasks read this file.
    remove_downloaded_video(*video);
    co_return out;
  } catch (const std::exception& e) {
    failure = utils::failure_words(e);
    if (!utils::is_cancellation(e)) utils::log("联合理解流程异常: " + failure, "WARN");
  }
  // The fallbacks sit after the handler because C++ forbids co_await inside a catch block. An
  // engine that could not be set up arrives here too, with no file to delete.
  if (video) remove_downloaded_video(*video);
  if (has_subtitle) co_return Result{true, subtitle};
  if (auto text = co_await frames_fallback()) co_return Result{true, *text};
  co_return Result{false, fetched + (engine_missing ? " | [ASR依赖缺失: " : " | [异常: ") + failure + "]"};
}

}  // namespace mirawen::brain
