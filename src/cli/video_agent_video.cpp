// The multi-turn agent's video tools (subtitles, preview, the full analysis with archiving) and the
// site reads both agents share.

#include "cli/video_agent.hpp"

#include "brain/agent_brain.hpp"
#include "brain/video_analysis.hpp"
#include "core/globals.hpp"
#include "utils/async.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/hosts.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>

namespace mirawen::cli {
namespace {

using utils::text_of;

// Guards g_fetch, which set_agent_subtitle_fetch_for_tests writes and agent_fetch_subtitles reads.
std::mutex g_fetch_mutex;
// When empty, the real site fetch is used.
AgentSubtitleFetch g_fetch;

// The first `n` bullet comments, one per line, indented by two blanks.
std::string danmaku_lines(const std::vector<api::DanmakuRecord>& list, std::size_t n) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < list.size() && i < n; ++i) lines.push_back("  " + list[i].text);
  return utils::join(lines, "\n");
}

}  // namespace

// Replaces the fetch for calls that start afterwards; a call already under way works on its own
// copy. Passing an empty function brings back the real fetch.
void set_agent_subtitle_fetch_for_tests(AgentSubtitleFetch fetch) {
  std::lock_guard lock(g_fetch_mutex);
  g_fetch = std::move(fetch);
}

awaitable<api::SubtitleFetchResult> agent_fetch_subtitles(brain::AgentBrain& brain, std::string bvid) {
  AgentSubtitleFetch fetch;
  {
    // The function is copied under the lock and the lock is released before anything is awaited. A
    // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread that
    // locked it.
    std::lock_guard lock(g_fetch_mutex);
    fetch = g_fetch;
  }
  std::optional<Json> cookies;
  // The cookies are copied, so the fetch owns its set; without any, the optional stays empty.
  if (brain.cookies) cookies = *brain.cookies;
  if (fetch) co_return co_await fetch(std::move(bvid), std::move(cookies));
  co_return co_await api::fetch_bilibili_subtitles(std::move(bvid), std::move(cookies));
}

// Returns the "data" object of the site's view reply and throws when the body is not JSON or the
// reply does not report success.
awaitable<Json> agent_view_data(brain::AgentBrain& brain, std::string bvid) {
  const std::string page = std::string(vidkit::MAIN_HOST) + "/video/" + bvid;
  const vidkit::HttpResponse res = co_await brain.bili._wbi_get(
      std::string(vidkit::API_HOST) + "/x/web-interface/view", Json{{"bvid", bvid}},
      api::DirectRequestOptions{{{"Referer", page}}, brain.bili.raw_cookies});
  const Json reply = Json::parse(res.body);
  const Json code = reply.is_object() ? reply.value("code", Json()) : Json();
  // Only the integer 0 counts as success. A reply that is no object or has no code fails as
  // "code=None".
  if (!code.is_number_integer() || code.get<std::int64_t>() != 0) {
    throw std::runtime_error("code=" + (code.is_null() ? std::string("None") : text_of(code)));
  }
  const Json data = reply.value("data", Json::object());
  // The result is an object in every case, so callers can use value() on it without a type check;
  // missing data shows up as missing keys.
  co_return data.is_object() ? data : Json::object();
}

// Answers from the run's cache when it holds text, otherwise tries the site's subtitles and then
// the full video understanding. The text it settles on is cached for later calls and for
// _agent_analyze_video.
awaitable<std::string> _agent_fetch_subtitles(AgentRun& run) {
  print("[Agent] 获取视频字幕...", Colour::kCyan);
  if (!run.cache.subtitle_text.empty()) {
    print("[Agent] 使用缓存字幕 (" + std::to_string(utils::cp_len(run.cache.subtitle_text)) + "字)", Colour::kGreen);
    co_return run.cache.subtitle_text;
  }
  std::string text;
  std::string error;
  bool failed = false;
  try {
    const api::SubtitleFetchResult fetched = co_await agent_fetch_subtitles(run.brain, run.bvid);
    // A failed fetch counts as 0 characters, whatever text came with it, so the notice below does
    // not report an error message as subtitles.
    const std::size_t chars = fetched.success ? utils::cp_len(fetched.text) : 0;
    if (fetched.success && chars > 100) {
      print("[Agent] 获取到B站字幕 (" + std::to_string(chars) + "字)", Colour::kGreen);
      text = fetched.text;
    } else {
      print("[Agent] B站字幕不足(" + std::to_string(chars) + "字)，尝试完整视频理解...", Colour::kYellow);
      auto [understood, content] = co_await run.brain.understand_video_for_decision(run.bvid, run.title);
      if (understood && !content.empty()) text = content;
    }
  } catch (const std::exception& e) {
    failed = true;
    error = utils::failure_words(e);
  }
  if (failed) {
    co_await utils::throw_if_caller_cancelled();
    print("[Agent] 字幕获取异常: " + error, Colour::kRed);
    text = "[字幕获取失败] " + error;
  }
  // The failure text is kept too: the run does not fetch again.
  if (!text.empty()) run.cache.subtitle_text = text;
  // When neither source gave anything, the placeholder is returned but not cached, so a later call
  // tries again.
  co_return text.empty() ? std::string("[无字幕]") : text;
}

awaitable<std::string> _agent_quick_preview(AgentRun& run) {
  print("[Agent] 快速预览视频信息...", Colour::kCyan);
  std::string description;
  std::string error;
  try {
    description = utils::cp_cut(text_of((co_await agent_view_data(run.brain, run.bvid)).value("desc", Json(""))), 500);
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  // A failed read of the description is only logged; the preview then shows "无" for it.
  if (!error.empty()) {
    co_await utils::throw_if_caller_cancelled();
    utils::log("非预期异常: " + error, "WARN");
  }
  std::string comment_text = "[无评论]";
  // An id of 0 means there is nothing to look up, so the default text stays.
  if (run.aid != 0) {
    comment_text = (co_await utils::or_default(run.brain._get_comments_context(run.aid),
                                               std::pair<std::string, Json>{"[无评论]", Json::array()}))
                       .first;
  }
  // Without forcing: read only by the reading chance.
  const auto danmaku = co_await utils::or_default(run.brain.maybe_read_danmaku(run.bvid, false, run.title),
                                                  std::vector<api::DanmakuRecord>{});
  // Limited twice: to 10 entries here and to 300 characters in the result below.
  const std::string danmaku_text = danmaku_lines(danmaku, 10);
  const std::string shown_desc = description.empty() ? std::string("无") : utils::cp_cut(description, 300);
  co_return "【视频信息】\n标题: " + run.title + "\nUP主: " + run.uploader + "\n简介: " + shown_desc +
      "\n\n【评论区摘要】\n" + utils::cp_cut(comment_text, 500) + "\n\n【弹幕摘录】\n" +
      (danmaku_text.empty() ? std::string("无弹幕数据") : utils::cp_cut(danmaku_text, 300));
}

// Runs understanding, comment reading, scoring and archiving in that order, each using what came
// before, then writes the outcome to the run's cache and returns a summary. Failures after the
// understanding step are caught, so the summary is still built unless a cancellation check throws.
awaitable<std::string> _agent_analyze_video(AgentRun& run) {
  brain::AgentBrain& agent = run.brain;
  print("[Agent] 触发完整视频分析管道...", Colour::kCyan);
  print("[Agent] [1/4] 视频内容理解 (字幕/ASR/视觉帧)...", Colour::kCyan);
  bool understood = false;
  std::string content;
  // Text already in the cache saves a second pass through the understanding step, the first source
  // otherwise.
  if (!run.cache.subtitle_text.empty()) {
    print("[Agent] 复用已获取的字幕 (" + std::to_string(utils::cp_len(run.cache.subtitle_text)) + "字)", Colour::kGreen);
    understood = true;
    content = run.cache.subtitle_text;
  } else {
    std::tie(understood, content) = co_await agent.understand_video_for_decision(run.bvid, run.title);
    if (understood && !content.empty()) run.cache.subtitle_text = content;
  }
  if (!understood) content = "[理解受限] " + content;

  std::string comment_text;
  Json c_list = Json::array();
  std::string danmaku_text;
  if (run.aid != 0) {
    std::string error;
    try {
      auto [text, list] = co_await agent._get_comments_context(run.aid);
      comment_text = std::move(text);
      // Anything but an array is dropped, so c_list.size() below is a number of entries.
      if (list.is_array()) c_list = std::move(list);
      // Read after the comments are stored, so a failure here leaves them in place. At most 15
      // entries are kept.
      danmaku_text = danmaku_lines(co_await agent.maybe_read_danmaku(run.bvid, false, run.title), 15);
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    if (!error.empty()) {
      co_await utils::throw_if_caller_cancelled();
      utils::log("非预期异常: " + error, "WARN");
    }
  }

  print("[Agent] [2/4] AI决策分析...", Colour::kCyan);
  const std::string system = brain::objective_decision_prompt(agent.get_known_up_names()) +
                             "\n\n【Agent模式】用户会通过对话指定分析目标，请结合对话上下文和用户意图做决策。";
  // The model gets the whole content and the comments. The danmaku lines are not part of the
  // prompt; they are only cached and counted.
  const std::string user =
      "视频标题: " + run.title + "\nUP主: " + run.uploader + "\n【视频内容】: " + content + "\n" + comment_text;
  brain::ManualDecision decision;
  std::string error;
  try {
    const std::string reply = co_await agent_model_reply(
        agent, Json::array({chat_message("system", system), chat_message("user", user)}), 120);
    decision = brain::decode_manual_decision(reply, "");
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  // Empty means a score exists. The archiving step tests this string and not the score, because
  // the reset decision still holds a number.
  std::string unscored;  // why the model gave no score
  if (!error.empty()) {
    co_await utils::throw_if_caller_cancelled();
    utils::log("AI评分失败: " + error, "WARN");
    unscored = brain::scoring_failure(error);
    decision = brain::ManualDecision{};
  }
  // No score is made up: without one the analysis says the scoring failed and files nothing.
  const std::string score = unscored.empty() ? brain::format_score(decision.score) + "/10"
                                             : std::string(brain::kScoringFailed) + unscored;

  print("[Agent] [3/4] 学习归档...", Colour::kCyan);
  const double min_score = core::frozen_settings().get_real(core::Setting::LEARN_MIN_SCORE);
  std::string archive_line;
  // Either condition is enough to archive: with a minimum of 6, a video scored 4 is still filed
  // when the model named a learning topic, and one scored 6 is filed without a topic.
  if (!unscored.empty()) {
    print("[Agent] " + score + "，未归档", Colour::kYellow);
  } else if (decision.score >= min_score || !decision.learning_topic.empty()) {
    // Content under 30 characters is too thin to learn from, so the title and the model's
    // judgement take its place.
    const std::string learning_text = utils::cp_len(content) < 30
                                          ? "【视频标题】" + run.title + "\n【AI判断】" + decision.thought
                                          : content;
    std::string topic = decision.learning_topic;
    // The topic is never empty: the model's own comes first, then the first 15 characters of the
    // title, then a fixed word.
    if (topic.empty()) topic = run.title.empty() ? std::string("手动分析") : utils::cp_cut(run.title, 15);
    error.clear();
    bool learned = false;
    try {
      learned = (co_await agent.learn_from_video(run.bvid, run.title, run.uploader, run.link, learning_text, topic,
                                                 agent._last_video_desc, decision.score, std::nullopt, false,
                                                 knowledge::Filing::kForUser))
                    .ok;
    } catch (const std::exception& e) {
      // A failed archiving costs only the archive line; the analysis is still cached and returned.
      error = utils::failure_words(e);
    }
    if (!error.empty()) {
      co_await utils::throw_if_caller_cancelled();
      print("[Agent] 归档失败: " + error, Colour::kRed);
    } else if (learned) {
      print("[Agent] 已归档到知识库", Colour::kGreen);
      archive_line = "已归档: [" + run.bvid + "] - " + utils::cp_cut(run.title, 30) + ".md";
    } else {
      print("[Agent] 可能已存在，跳过归档", Colour::kYellow);
    }
  } else {
    print("[Agent] 评分 " + score + " < " + brain::format_score(min_score) + "，未触发归档", Colour::kYellow);
  }

  // Written whether or not anything was filed. After a failed scoring, the score, thought and
  // topic stored here are those of a default decision.
  run.cache.analyzed = true;
  run.cache.subtitle_text = content;
  run.cache.comment_text = comment_text;
  // Held as a shared pointer to const, so those who keep it share one list that none of them
  // changes through it.
  run.cache.c_list = std::make_shared<const Json>(c_list);
  run.cache.danmaku_text = danmaku_text;
  run.cache.score = decision.score;
  run.cache.thought = decision.thought;
  run.cache.learning_topic = decision.learning_topic;

  // The empty case is handled apart, so that no danmaku counts as 0 whatever split makes of an
  // empty text. The figure covers the excerpt kept above, not the video's total.
  const std::size_t danmaku_count = danmaku_text.empty() ? 0 : utils::split(danmaku_text, "\n").size();
  co_return "【视频分析完成】\nAI评分: " + score + "\nAI判断: " + decision.thought + "\n学习主题: " +
      (decision.learning_topic.empty() ? std::string("无") : decision.learning_topic) + "\n视频内容摘要: " +
      utils::cp_cut(content, 300) + "...\n评论数: " + std::to_string(c_list.size()) + "条\n弹幕数: " +
      std::to_string(danmaku_count) + "条\n" + archive_line;
}

}  // namespace mirawen::cli
