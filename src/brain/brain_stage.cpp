// The video stage of a pass: observation, judgement, study, decision, side effects and learning,
// then, at or above the interest threshold, the interaction stage with its account actions.
#include "brain/brain_loop.hpp"

#include "api/subtitles.hpp"
#include "api/throttle.hpp"
#include "brain/agent_brain.hpp"
#include "brain/comment_manager.hpp"
#include "brain/outbox.hpp"
#include "brain/conversations.hpp"
#include "brain/decision.hpp"
#include "brain/work_items.hpp"
#include "core/config.hpp"
#include "core/platform_actions.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/video_modes.hpp"
#include "persona/persona_manager.hpp"
#include "persona/psycho_profile.hpp"
#include "persona/user_memory.hpp"
#include "security/guard.hpp"
#include "services/like_review.hpp"
#include "services/local_favorites.hpp"
#include "services/owner_share.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/favorite_list.hpp"
#include "vidkit/video.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <shared_mutex>

namespace mirawen::brain {

namespace {

// Prefix by which read_content tells an understanding that fell short from other failures. It has
// no closing bracket because the detail follows it in the same text. A match sets
// understanding_short, on which decide caps the score and clears the wishes.
const char* const kUnderstandingShort = "[视频理解不足:";

// Strings come back as they are and numbers as their JSON text, so an id stored as 123 and one
// stored as "123" compare equal in reply_comments. Null, booleans, arrays and objects give an
// empty string, which callers treat as missing.
std::string stage_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return {};
}

// A score or threshold as the agent prints numbers (8.0, 6.5).
std::string num(double v) { return Json(v).dump(); }

// Fixed-point text with one digit, for example 85.04 becomes "85.0". snprintf cuts what does not
// fit into the buffer instead of writing past it.
std::string stage_one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// lround rounds halves away from zero, so 0.125 is shown as "13%" and 0.2 as "20%".
std::string whole_percent(double p) { return std::to_string(static_cast<long long>(std::lround(p * 100))) + "%"; }

// A value of the in-memory configuration; null when missing.
Json stage_live_value(const char* section, const char* key) {
  const Json& cfg = core::config();
  // The shared lock covers both lookups and the copy made by the return statement. The caller gets
  // its own value, so no reference into the configuration outlives the lock and a coroutine can
  // suspend afterwards without holding it.
  std::shared_lock lock(core::config_mutex());
  auto s = cfg.find(section);
  if (s == cfg.end() || !s->is_object()) return nullptr;
  auto v = s->find(key);
  return v == s->end() ? Json(nullptr) : *v;
}

// Read afresh before each action: approvals switched on in the panel reach a running agent.
bool needs_review(std::string_view type) { return services::requires_review_now(type); }

// Starts from an explicit array, so a video without tags is reported as [] and not as null.
Json tags_json(const std::vector<std::string>& tags) {
  Json out = Json::array();
  for (const auto& t : tags) out.push_back(t);
  return out;
}

// A case-sensitive substring search, not a match of whole words: callers lower the text first when
// case should not matter, and a short entry such as "ai" is also found inside a longer word. An
// empty list gives false.
bool has_any_word(const std::string& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}

// Fractional minutes, so 90 seconds give 1.5. The result is negative when `to` lies before `from`,
// and a cooldown test with a positive limit then counts as not yet over.
double stage_minutes_since(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count() / 60.0;
}

// Up to 160 characters of a text for a log line: one line, web addresses masked.
std::string log_excerpt(const std::string& text) {
  std::string cut = utils::cp_cut(text, 160);
  // Replacing single bytes is sound in UTF-8, since no byte of a multi-byte character equals a
  // line break.
  std::replace(cut.begin(), cut.end(), '\n', ' ');
  std::replace(cut.begin(), cut.end(), '\r', ' ');
  return utils::_mask_urls(cut);
}

// What one pass knows of its video.
struct Pass {
  TargetRecord r;
  std::string cover_desc;
  double cover_score = 0;
  std::string interest_reason;
  // The bracketed placeholders are compared as literal text further down, by decide, learning_text
  // and learn. Changing the wording here means changing it there, and the comment placeholder also
  // has a twin in CommentRead.
  std::string content = "[未读取字幕]";
  std::string comment_text = "[未读取评论]";
  Json comment_list = Json::array();
  std::string danmaku_text;
  bool understanding_short = false;
  // Stays null until the model's answer is taken over. decide tests for null to see that the call
  // brought nothing and the local scoring has to step in.
  VideoDecision decision;
  // Only a usable decision acts on the site or changes a stored belief (the blacklist, the
  // interests, the uploader's affinity and impression, the persona's evolution). A repaired one keeps
  // the model's score for the record and for learning; an unusable one carries the local estimate.
  AnswerState decision_state = AnswerState::kUnusable;
  bool usable() const { return decision_state == AnswerState::kUsable; }
  double score = 0;
  std::string mode, thought, topic;
  // Set by learn and read by interact and _video_stage, so learn has to run before both. It
  // decides about the owner share, the follow-up goal and the closing message.
  bool learned = false;
};

// Result of one of the two study tasks. Each task writes into its own object and _video_stage
// moves the fields into the pass once both are done, so the tasks do not write to the same texts
// while they interleave.
struct ContentRead {
  std::string content;
  bool understanding_short = false;
};

struct CommentRead {
  std::string comment_text = "[未读取评论]";
  Json comment_list = Json::array();
  std::string danmaku_text;
};

// The strings are taken by value because the coroutine is suspended while the other study task
// runs; it then owns its copies and does not depend on the target record, which that task may
// change.
awaitable<ContentRead> read_content(AgentBrain& agent, std::string bvid, std::string title) {
  agent.update_video_observation("读取字幕", Json::object());
  utils::log("开始研究视频内容... 当前视频理解模式: " + corvane_bot::normalize_mode(agent.stage_settings.video_mode),
             "BRAIN");
  auto [ok, result] =
      co_await agent.understand_video_for_decision(bvid, title, agent.smart_token_mode ? "subtitle_only" : "");
  ContentRead out;
  if (ok) {
    out.content = result;
    const Json timeline = api::get_cached_subtitle_timeline(bvid);
    const Json segments = timeline.is_object() ? timeline.value("segments", Json::array()) : Json::array();
    const std::size_t total = segments.is_array() ? segments.size() : 0;
    agent.update_video_observation("字幕读取完成", Json{{"subtitle_available", total > 0},
                                                        {"subtitle_total", total},
                                                        {"subtitle_track", stage_text_of(timeline.value("track", Json()))}});
    utils::log("视频理解GET: " + std::string(utils::strip(utils::cp_cut(result, 80))) + "...", "SUCCESS");
  } else {
    utils::log("视频理解遇到问题: " + result, "WARN");
    // A failure with this prefix keeps its text and restricts the whole pass. Other failures are
    // replaced by a fixed text that decide recognises, so the video is still judged from its
    // title, comments and bullet comments.
    if (result.starts_with(kUnderstandingShort)) {
      out.content = result;
      out.understanding_short = true;
    } else {
      out.content = "[无可用字幕/语音内容]";
    }
  }
  co_return out;
}

// Takes the record by pointer because ensure_target_aid can change it. The change stays in the
// pass, where the video's later record and the replies use the aid.
awaitable<CommentRead> read_comments(AgentBrain& agent, TargetRecord* record) {
  agent.update_video_observation("读取评论与弹幕", Json::object());
  CommentRead out;
  const Json read = stage_live_value("learning_workflow", "read_comments");
  // A missing setting counts as on, so comment reading is switched off by an explicit falsy value
  // and not by an incomplete configuration.
  if (read.is_null() || utils::truthy(read)) {
    utils::log("看看大家都在说啥...", "BRAIN");
    // When no aid can be had, the comment text keeps its placeholder and the list stays empty. The
    // bullet comments are still tried, as they go by bvid.
    if (co_await agent.ensure_target_aid(*record)) {
      auto [text, list] = co_await agent._get_comments_context(record->aid);
      out.comment_text = std::move(text);
      // An answer that is not an array becomes an empty one, so the later size checks and index
      // loops can rely on an array.
      out.comment_list = list.is_array() ? std::move(list) : Json::array();
    }
  } else {
    out.comment_text = "[评论读取已在学习流程中关闭]";
    utils::log("评论读取已在学习流程中关闭", "COMMENT");
  }
  // The false leaves the configured reading chance in force. This is more than a read: it may also
  // like a bullet comment or post one, for which the title is handed over, so account actions can
  // happen before the video has been judged.
  const auto danmaku = co_await agent.maybe_read_danmaku(record->bvid, false, record->title);
  if (!danmaku.empty()) {
    out.danmaku_text = "【视频弹幕（共" + std::to_string(danmaku.size()) + "条，随机采样）】:";
    // The heading gives the full count while at most 15 texts are listed: with 30 read, the prompt
    // says 30 and shows 15. This keeps the prompt short.
    for (std::size_t i = 0; i < danmaku.size() && i < 15; ++i) out.danmaku_text += "\n  " + danmaku[i].text;
  }
  if (out.comment_list.empty()) {
    utils::log("评论区空空如也...", "COMMENT");
  } else {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < out.comment_list.size() && i < 5; ++i) {
      const Json& c = out.comment_list[i];
      std::string line = "#" + std::to_string(i + 1) + "[" + stage_text_of(c.value("user", Json())) +
                         "]: " + utils::cp_cut(stage_text_of(c.value("content", Json())), 30);
      if (const std::string pic = stage_text_of(c.value("pic_info", Json())); !pic.empty()) {
        line += " [图:" + (utils::cp_len(pic) > 15 ? utils::cp_cut(pic, 15) + "..." : pic) + "]";
      }
      shown.push_back(std::move(line));
    }
    utils::log("评论区速览(" + std::to_string(out.comment_list.size()) + "条): " + utils::join(shown, ", "), "COMMENT");
  }
  co_return out;
}

// The model's decision on the studied video, or the local fallback.
awaitable<void> decide(AgentBrain& agent, Pass& p) {
  agent.update_video_observation("信息整合与 AI 判断", Json::object());
  utils::log("信息整合，AI决策中...", "BRAIN");
  std::string system = agent.build_dynamic_brain_prompt(p.r.up_name);
  if (const std::string fw = co_await agent._inject_fw_profile_to_prompt(); !fw.empty()) system += "\n" + fw;
  std::string user = "视频标题: " + p.r.title + "\nUP主: " + p.r.up_name + "\n封面描述: " + p.cover_desc +
                     "\n封面印象分: " + num(p.cover_score) + "\n";
  // Looks for the texts that stand for a missing transcript, including the initial placeholder
  // that remains when the study task failed. The model is then told to judge from comments,
  // reactions and title instead of taking the placeholder for content.
  if (has_any_word(p.content, {"【无字幕无人声】", "无可用字幕", "无可用字幕/语音", "[未读取"})) {
    user += "\n[WARN] 视频字幕/语音内容不可用，请主要根据评论区讨论、弹幕反应和标题来推断视频质量与价值。\n";
  }
  user += "【📺 视频内容字幕】: " + p.content + "\n" + p.comment_text + p.danmaku_text;

  // The same five values the local scoring works from. They go along with the raw answer so that
  // the reader can put a local estimate in place of an answer it cannot use.
  const LocalEstimateInputs inputs{p.r.title, p.content, p.comment_text, p.danmaku_text, p.cover_score};
  std::string model = agent.stage_settings.model_brain;
  if (agent.smart_token_mode) {
    // In token-saving mode the fast model takes over if one is configured; an empty or missing
    // name keeps the normal model.
    if (const std::string fast = stage_text_of(stage_live_value("models", "fast")); !fast.empty()) model = fast;
  }
  std::string error;
  try {
    const Json reply = co_await agent._call_ai_with_retry(
        Json{{"model", model},
             {"messages", Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}})},
             {"temperature", 0.2},
             {"max_tokens", 1000},
             {"request_timeout", 60}});
    const std::string raw = response_text(reply);
    ModelAnswer<VideoDecision> answer = read_video_decision(raw, inputs);
    const std::string excerpt = raw.empty() ? std::string("<空响应>") : log_excerpt(raw);
    // An unusable answer is logged but its value is still taken over below, since it carries a
    // local estimate. The state saved next to it is what later keeps that estimate from triggering
    // interaction.
    if (answer.state == AnswerState::kUnusable) {
      utils::log(answer.note == kNoDecisionInAnswer
                     ? "AI决策格式不可解析，已按内容质量本地评分 | 返回片段: " + excerpt
                     : "AI决策不可用（" + answer.note + "），已按内容质量本地评分 | 返回片段: " + excerpt,
                 "WARN");
    } else if (answer.state == AnswerState::kRepaired) {
      utils::log("AI决策回答经过修补（" + answer.note + "） | 返回片段: " + excerpt, "WARN");
    }
    p.decision = std::move(answer.value);
    p.decision_state = answer.state;
  } catch (const std::exception& e) {
    // co_await is not allowed inside a handler, so the message is kept here and both the
    // cancellation check and the local scoring follow after the block.
    error = e.what();
  }
  if (p.decision.is_null()) {
    // A cancelled call also ends up here as an exception. Checking first lets the cancellation end
    // the stage; otherwise the video would be scored locally and the pass would go on. After a
    // thrown call decision_state still has its initial kUnusable, so the local score cannot lead
    // to interaction.
    co_await utils::throw_if_caller_cancelled();
    utils::log("AI决策不可用，转为本地内容评分: " + log_excerpt(error), "WARN");
    p.decision = local_fallback_decision(p.r.title, p.content, p.comment_text, p.danmaku_text, p.cover_score);
  }

  if (p.understanding_short) {
    // A lid, not a fixed score: 8.5 becomes 4.0 while 3.0 stays. With the wishes cleared below and
    // the score under the 6.5 that a lone like needs, interact would find no reason for a like,
    // coin, favourite or reply even if the interest threshold were set very low.
    p.decision["score"] = std::min(p.decision.value("score", 0.0), 4.0);
    p.decision["thought"] = "字幕与视频不匹配，且未完成 ASR/视觉理解；仅记录浏览，不据此学习或互动。";
    // An empty topic is what stops learning here: learn returns without one, whatever its minimum
    // score.
    p.decision["learning_topic"] = "";
    p.decision["coin_intention"] = false;
    p.decision["fav_intention"] = false;
    p.decision["remember_up"] = false;
    p.decision["replies"] = Json::array();
    utils::log("[WARN] 视频理解不足，已禁用学习归档与平台互动", "BRAIN");
  }
  // Copied after the restrictions above, so the later steps see the lowered score and the replaced
  // texts. A change to the decision's score, thought or topic below this point would no longer
  // reach them.
  p.score = p.decision.value("score", 0.0);
  p.mode = stage_text_of(p.decision.value("mode", Json("普通")));
  p.thought = stage_text_of(p.decision.value("thought", Json("")));
  p.topic = stage_text_of(p.decision.value("learning_topic", Json("")));
  agent.update_video_observation("AI 判断完成", Json{{"score", p.score}, {"thought", p.thought}});

  const Json signal = p.decision.value("engagement_signal", Json::object());
  // Drops the replies alone, so a video that asks viewers to post a keyword gets no comment.
  // Likes, coins and favourites are still decided on their own terms in interact.
  if (signal.is_object() && utils::truthy(signal.value("keyword_campaign", Json(false))) &&
      !utils::truthy(stage_live_value("engagement", "allow_keyword_comment_campaigns"))) {
    p.decision["replies"] = Json::array();
    utils::log("互动诉求包含指定口令/领取条件，按安全策略不自动评论", "WARN");
  }
  utils::log("[" + p.mode + "模式] AI想法: " + p.thought, "BRAIN");
  utils::log("AI最终评分: " + num(p.score) + " / 10", "BRAIN");
  if (p.decision_state == AnswerState::kUnusable) {
    utils::log("本视频未经模型评分（本地估分 " + num(p.score) + "），不据此互动，也不更新黑名单、兴趣画像与UP主好感", "WARN");
  } else if (p.decision_state == AnswerState::kRepaired) {
    utils::log("AI决策不完整（评分按修补结果 " + num(p.score) + "），不据此互动，也不更新黑名单、兴趣画像与UP主印象", "WARN");
  }
  // The second record of this video in the pass, now with a score. _video_stage wrote one without
  // a score before the study, so a pass that ends in between still leaves a trace.
  agent.record_watched_video(p.r.bvid, p.r.title, p.r.up_name, Json(p.r.aid),
                             WatchedVideo{.pic = p.r.pic,
                                          .duration = static_cast<double>(p.r.duration),
                                          .source = p.r.source_label,
                                          .result = "AI 筛选通过",
                                          .interest_reason = p.interest_reason,
                                          .score = p.score});
}

// Local favourites, uploader memory and follow, the interest profile and the energy point.
awaitable<void> file_side_effects(AgentBrain& agent, Pass& p, bool interested) {
  const StageSettings& s = agent.stage_settings;
  try {
    Json config;
    {
      // Copies the configuration under the lock and lets go of it at the end of the block, so the
      // lock is not held while the favourites are worked on.
      std::shared_lock lock(core::config_mutex());
      config = core::config();
    }
    const Json result = services::auto_collect_video(config,
                                                     Json{{"bvid", p.r.bvid},
                                                          {"title", p.r.title},
                                                          {"up", p.r.up_name},
                                                          {"cover", p.r.pic},
                                                          {"duration", p.r.duration},
                                                          {"score", p.score},
                                                          {"category", p.r.category},
                                                          {"interest_reason", p.interest_reason}},
                                                     interested);
    if (utils::truthy(result.value("added", Json(false)))) {
      const Json folder = result.value("folder", Json::object());
      std::string name = folder.is_object() ? stage_text_of(folder.value("name", Json())) : std::string();
      if (name.empty()) name = "AI 精选";
      utils::log("[LOCAL_FAVORITE] 已加入本地收藏夹“" + name + "”: 《" + p.r.title + "》", "SUCCESS");
    }
  } catch (const std::exception& e) {
    utils::log("[LOCAL_FAVORITE] 本地收藏写入失败: " + std::string(e.what()), "WARN");
  }

  // The local favourites above are handled for each kind of decision. What follows changes stored
  // beliefs or the account's follows and needs a usable one. Both ways out charge the same single
  // energy point, here or at the end of the function.
  if (!p.usable()) {
    agent.set_energy(agent.energy - 1);
    co_return;
  }
  // The "up::" prefix marks the entry as an uploader among the user profiles. record_liked_signals
  // builds the same key, so impressions and affinity meet in one entry; change both together.
  if (agent.user_profile_mgr) agent.user_profile_mgr->update_impression("up::" + p.r.up_name, p.r.up_name, p.thought);
  // A uid of 0 means the uploader is not known by number. The impression under the name is still
  // kept above, while the affinity record and the follow need a real uid.
  if (p.r.up_uid != 0) {
    agent.record_up_impression(p.r.up_name, p.r.up_uid, p.score);
    // A follow is optional and logs its own outcome; the pass goes on either way.
    if (!p.understanding_short) (void)co_await agent.maybe_follow_up(p.r.up_uid, p.r.up_name, p.score);
  }

  if (agent.psycho_profile) {
    auto& profile = *agent.psycho_profile;
    const std::string uid = p.r.up_uid != 0 ? std::to_string(p.r.up_uid) : std::string();
    profile.tracker.record_view(p.r.bvid, p.r.title, p.r.tags, static_cast<double>(p.r.duration), p.r.up_name,
                                Json(p.r.up_uid), p.r.category, 1.0, p.score, p.score >= s.interest_threshold);
    // Fed with the score whether it is high or low; the tracker call above additionally says
    // whether it reached the interest threshold. Likes, coins and favourites update the same
    // profile again later through record_liked_signals.
    profile.update_surface_interest(persona::SurfaceUpdate{.title = p.r.title,
                                                           .tags = p.r.tags,
                                                           .category = p.r.category,
                                                           .duration = static_cast<double>(p.r.duration),
                                                           .up_uid = uid,
                                                           .up_name = p.r.up_name,
                                                           .score = p.score});
    agent._psycho_profile_analysis_count += 1;
    const std::int64_t count = agent._psycho_profile_analysis_count;
    // Runs at multiples of the interval: with 5, at counts 5, 10 and 15. The test for a positive
    // value comes first because it lets 0 switch the update off and keeps the modulo from dividing
    // by zero.
    if (s.heuristic_interval > 0 && count % s.heuristic_interval == 0) {
      profile.heuristic_update_l2();
      const Json metrics = profile.update_cocoon_metrics();
      // A missing diversity score counts as 1.0, so absent metrics do not raise a warning as long
      // as the warning level is not set above 1.
      const double diversity = metrics.is_object() ? metrics.value("diversity_score", 1.0) : 1.0;
      if (diversity < s.cocoon_warning) {
        utils::log("[STATS] 内容多样性提醒: " + stage_text_of(metrics.value("cocoon_risk", Json())) + " | 多样性=" + num(diversity) +
                       " | 稀少领域=" + metrics.value("underrepresented_areas", Json::array()).dump(),
                   "WARN");
      }
    }
    if (s.deep_analyze_interval > 0 && count % s.deep_analyze_interval == 0 && !agent.smart_token_mode) {
      // A second owner of the profile for the background task, which can still be running after
      // this pass has ended.
      std::shared_ptr<persona::PsychoProfile> held = agent.psycho_profile;
      // The lambda captures nothing and gets the pointer as a parameter on purpose. Parameters are
      // stored in the coroutine frame, while captures live in the lambda object, a temporary that
      // is gone while the task still runs.
      co_await agent.background_tasks.spawn(
          [](std::shared_ptr<persona::PsychoProfile> profile) -> awaitable<void> {
            // A background refinement: a failed model call or write is logged where it happens,
            // and the profile is analysed again at the next interval.
            (void)co_await profile->deep_analyze();
          }(std::move(held)),
          "deep_analyze");
      profile.detect_interest_shifts();
    }
  }
  agent.set_energy(agent.energy - 1);
}

// The text a note is written from: the understood content, else what the pass saw around it.
std::string learning_text(const Pass& p) {
  // Content is used as it stands unless it is empty or contains one of the two placeholders.
  // Otherwise the text is put together from labelled lines, leaving out empty parts. learn
  // measures the length of this result, so bullet comments and comments can lift a video without a
  // transcript over the limit.
  if (!p.content.empty() && p.content.find("[未读取字幕]") == std::string::npos &&
      p.content.find("[该视频无有效CC字幕]") == std::string::npos) {
    return p.content;
  }
  std::vector<std::string> lines;
  auto add = [&](const std::string& label, const std::string& value) {
    if (!value.empty()) lines.push_back(label + value);
  };
  add("【视频标题】", p.r.title);
  add("【UP主】", p.r.up_name);
  add("【AI判断】", p.thought);
  add("【弹幕】", p.danmaku_text);
  if (p.comment_text != "[未读取评论]") add("【评论】", p.comment_text);
  return std::string(utils::strip(utils::join(lines, "\n")));
}

awaitable<void> learn(AgentBrain& agent, Pass& p) {
  const std::string text = learning_text(p);
  const double min_score = agent.learn_settings.learn_min_score;
  const std::int64_t min_duration = agent.stage_settings.learn_min_duration;
  const std::size_t length = utils::cp_len(text);
  std::string skip;
  // The three gates are tried in order and the first that fails names the reason in the log. With
  // a score of 5.0 and a minimum of 6.0 the line reads "分数过低(5.0<6.0)", even if the video is also
  // too short.
  if (p.score < min_score) {
    skip = "分数过低(" + stage_one_decimal(p.score) + "<" + num(min_score) + ")";
  } else if (p.r.duration > 0 && p.r.duration < min_duration) {
    skip = "视频太短(" + std::to_string(p.r.duration) + "s<" + std::to_string(min_duration) + "s)";
  } else if (length < 150) {
    skip = "可学内容不足(" + std::to_string(length) + "字<150)";
  }
  if (!skip.empty()) {
    utils::log("📭 跳过学习归档: " + skip + " | 《" + p.r.title + "》", "LEARN");
    co_return;
  }
  // Without a topic there is nothing to file the note under, and the function ends without a log
  // line.
  if (p.topic.empty() || length <= 20) co_return;
  try {
    std::optional<std::string> summary;
    // Comments are worth a separate model call from five upward. The inner try keeps this step
    // optional: when it fails, summary stays empty and the video itself is still learned from.
    if (p.comment_list.size() >= 5 && !p.comment_text.empty() && p.comment_text != "[未读取评论]") {
      try {
        auto [supplement, reason] = co_await agent.learn_from_comments(p.r.bvid, p.r.title, p.r.up_name, p.r.link,
                                                                       p.comment_text, p.comment_list, p.topic, p.score);
        if (supplement) {
          summary = std::move(supplement);
          utils::log("评论区知识已提炼，将合并到归档", "LEARN");
        }
      } catch (const std::exception& e) {
        if (!utils::is_cancellation(e)) utils::log("评论区知识收集异常: " + std::string(e.what()), "WARN");
      }
    }
    p.learned = (co_await agent.learn_from_video(p.r.bvid, p.r.title, p.r.up_name, p.r.link, text, p.topic,
                                                 agent._last_video_desc, p.score, summary)).ok;
    if (p.learned) {
      if (agent.mood_mgr) agent.mood_mgr->shift("学到有价值内容", 2);
      // Added to the point taken in file_side_effects. A learned video at or above the threshold
      // costs 1 + 2 here, and interact takes another 3, so 6 in all without a curiosity dive.
      if (p.score >= agent.stage_settings.interest_threshold) {
        agent.set_energy(agent.energy - 2);
        utils::log("学习归档消耗2点精力，当前剩余精力: " + std::to_string(agent.energy) + "%", "LEARN");
      }
    }
  } catch (const std::exception& e) {
    // Also covers an exception raised after the note was filed, for example by the mood update:
    // the flag goes back to false, so interact neither shares the video nor starts the follow-up
    // goal for it.
    p.learned = false;
    if (!utils::is_cancellation(e)) utils::log("学习归档异常: " + std::string(e.what()), "WARN");
  }
  // The handlers above stay silent on a cancellation and do not pass it on. This check brings it
  // back, so that a cancelled stage stops here and does not move on to account actions.
  co_await utils::throw_if_caller_cancelled();
}

// ---- the interaction stage ------------------------------------------------------------------------

std::string mark(bool ok) { return ok ? "✓" : "✗"; }

// Expects a private-message manager; interact checks for one before calling. The local shared_ptr
// and the copied strings are captured by value, so the sender keeps what it needs across
// suspensions.
awaitable<void> share_with_owner(AgentBrain& agent, const Pass& p) {
  std::shared_ptr<PrivateMessageManager> manager = agent.private_message_mgr;
  try {
    const std::string bvid = p.r.bvid, title = p.r.title;
    services::OwnerShareSender sender = [manager, bvid, title](std::int64_t receiver, std::string text) -> awaitable<Json> {
      // One share per video, also when the process ended before the share was recorded.
      const PostOutcome sent = co_await manager->send_once(
          WorkItems::post_key("share", bvid), receiver, std::move(text),
          Json{{"owner_share", true}, {"owner_share_bvid", bvid}, {"owner_share_title", title}}, true);
      // Turns the outcome of the post into the fields the share service reads. The queued case is
      // tested first so that a message waiting for approval is reported as queued and not as a
      // failed send.
      if (sent.how == PostOutcome::How::kQueued) co_return Json{{"queued", true}, {"message", sent.reason}};
      if (!sent.sent()) co_return Json{{"sent", false}, {"message", outcome_words(sent, "分享私信")}};
      co_return Json{{"sent", true}};
    };
    const Json result = co_await services::OwnerShareService().share_learned_video(sender, p.r.bvid, p.r.title, p.r.link,
                                                                                   p.score, p.topic, p.thought);
    const std::string status = stage_text_of(result.value("status", Json()));
    const std::string reason = stage_text_of(result.value("reason", Json()));
    if (status == "sent") {
      utils::log("[Owner share] Sent learned video: " + p.r.title, "SUCCESS");
    } else if (status == "queued") {
      utils::log("[Owner share] Queued for review: " + p.r.title, "INFO");
    } else if (status == "failed") {
      utils::log("[Owner share] Platform send failed: " + (reason.empty() ? std::string("unknown") : reason), "WARN");
    } else {
      utils::log("[Owner share] Skipped: " + (reason.empty() ? std::string("not triggered") : reason), "DEBUG");
    }
  } catch (const std::exception& e) {
    // A failed share is logged and dropped. The learning has been filed by then and p.learned
    // stays true, so the follow-up goal is still started.
    if (!utils::is_cancellation(e)) {
      utils::log("[Owner share] Share failed without affecting learning: " + std::string(e.what()), "WARN");
    }
  }
  co_await utils::throw_if_caller_cancelled();
}

// A plain function that does not wait for the goal, so it needs the executor handed in by
// interact, which can ask for its own. last_agent_run_at is the start time of the run, not its
// end.
void start_goal(AgentBrain& agent, const boost::asio::any_io_executor& ex, std::string goal, double score,
                std::string name) {
  agent.last_agent_run_at = agent.now();
  agent.background_tasks.spawn(ex, agent._agent_goal_async(std::move(goal), score), std::move(name));
}

awaitable<void> maybe_dive(AgentBrain& agent, const Pass& p) {
  const StageSettings& s = agent.stage_settings;
  if (!s.curiosity_enabled || agent.smart_token_mode || p.score < s.curiosity_min_score) co_return;
  const TimePoint now = agent.now();
  const bool cooled = stage_minutes_since(agent._last_curiosity_dive_at, now) >= static_cast<double>(s.curiosity_cooldown_minutes);
  const std::string local = utils::local_iso(now);
  // Cuts the separators out of the ISO text, so YYYY-MM-DD becomes YYYYMMDD. The day is the local
  // one, and the counter is reset by the first call that sees a new date, not by a timer.
  const std::string today = local.substr(0, 4) + local.substr(5, 2) + local.substr(8, 2);
  if (agent._curiosity_dive_date != today) {
    agent._curiosity_dive_count_today = 0;
    agent._curiosity_dive_date = today;
  }
  const std::string lowered = utils::to_lower(p.thought + p.r.title);
  // Evaluated from left to right: a topic from the decision is enough, then one of the words in
  // the thought or title, and the dice are rolled when both are missing. A pass with a topic
  // therefore uses no draw here.
  const bool trigger = !p.topic.empty() ||
                       has_any_word(lowered, {"想了解", "深入", "探索", "好奇", "不懂", "学习", "研究"}) ||
                       agent.dice.random() < s.curiosity_prob;
  // A trigger alone is not enough: the cooldown must be over, fewer than three dives done today
  // and at least 10 energy left. With the count at 2 one more dive is possible, at 3 none until
  // the date changes.
  if (!trigger || !cooled || agent._curiosity_dive_count_today >= 3 || agent.energy < 10) co_return;
  const std::string topic = p.topic.empty() ? utils::cp_cut(p.r.title, 20) : p.topic;
  utils::log("🧭 触发好奇心深度搜索！主题: '" + topic + "' (评分:" + num(p.score) + ")", "LEARN");
  // Time, count and energy are charged before the search starts, so a dive that fails has still
  // used its cooldown and one of the day's three places.
  agent._last_curiosity_dive_at = now;
  agent._curiosity_dive_count_today += 1;
  agent.set_energy(agent.energy - 3);
  co_await agent.curiosity_deep_dive(topic, p.r.title, p.r.bvid);
}

// The caller sets the one flag that tells the action, and the fields describing the video are
// filled in here. `update` is taken by value, so this works on a copy. The affinity step is passed
// in: 1 for a like, 2 for a favourite, 3 for a coin. It is applied even without a psycho profile.
void record_liked_signals(AgentBrain& agent, const Pass& p, const char* interaction, persona::SurfaceUpdate update,
                          int affinity, const char* note) {
  if (agent.psycho_profile) {
    agent.psycho_profile->tracker.record_interaction(interaction, p.r.bvid, p.r.title, p.r.up_name);
    update.title = p.r.title;
    update.tags = p.r.tags;
    update.category = p.r.category;
    update.duration = static_cast<double>(p.r.duration);
    update.up_uid = p.r.up_uid != 0 ? std::to_string(p.r.up_uid) : std::string();
    update.up_name = p.r.up_name;
    update.score = p.score;
    agent.psycho_profile->update_surface_interest(update);
  }
  if (agent.user_profile_mgr) agent.user_profile_mgr->adjust_affinity("up::" + p.r.up_name, p.r.up_name, affinity, note);
}

Json proposal_metadata(const Pass& p) {
  return Json{{"up_name", p.r.up_name}, {"score", p.score}, {"url", p.r.link}};
}

awaitable<void> like_video(AgentBrain& agent, const Pass& p, std::vector<std::string>& actions) {
  // Approval is looked at before the liking switch, so with approval on a proposal is filed
  // whatever the switch says. Nothing is added to `actions` on this path, so a proposal by itself
  // does not cost the interaction energy.
  if (needs_review("video_like")) {
    services::LikeReviewInbox(core::DATA_DIR()).propose(p.r.bvid, p.r.title, p.r.up_name, p.score, p.thought, p.r.link);
    utils::log("AI 点赞建议已进入审核收件箱，等待用户决定", "INFO");
    co_return;
  }
  if (!core::video_liking_enabled()) co_return;
  try {
    co_await agent.clock->sleep(agent.dice.uniform(2, 4));
    vidkit::video::Video video(p.r.bvid, std::nullopt, agent.credential.value_or(vidkit::Credential{}));
    // Asks the site first, so that an existing like is not sent again, nor counted as an action or
    // added to the history and affinity a second time.
    if (utils::truthy(co_await video.has_liked())) {
      utils::log("视频已经点过赞了。", "INFO");
      co_return;
    }
    utils::log("正在尝试点赞...", "ACT");
    const std::int64_t aid = co_await video.get_aid();
    co_await api::_bili_throttle();
    // The lines after this run when the request did not throw. Action list, interest signals and
    // history thus follow a completed like and not an attempt.
    co_await video.like(true);
    utils::log("点赞成功！", "SUCCESS");
    actions.push_back("点赞");
    record_liked_signals(agent, p, "like", persona::SurfaceUpdate{.liked = true}, 1, "点赞视频");
    agent.add_history_video(p.r.bvid, p.r.title, p.r.up_name, Json(aid), "like", p.score, p.r.pic);
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("点赞失败 (可能受限): " + std::string(e.what()), "ERROR");
  }
  co_await utils::throw_if_caller_cancelled();
}

awaitable<void> favourite_video(AgentBrain& agent, const Pass& p, std::vector<std::string>& actions) {
  if (needs_review("favorite")) {
    services::ActionReviewInbox(core::DATA_DIR())
        .propose("favorite", "收藏视频《" + p.r.title + "》", p.thought, Json{{"bvid", p.r.bvid}}, proposal_metadata(p),
                 "favorite:" + p.r.bvid);
    utils::log("AI 收藏建议已进入行为审核", "INFO");
    co_return;
  }
  try {
    co_await agent.clock->sleep(agent.dice.uniform(0.5, 1.5));
    const vidkit::Credential credential = agent.credential.value_or(vidkit::Credential{});
    vidkit::video::Video video(p.r.bvid, std::nullopt, credential);
    if (utils::truthy(co_await video.has_favoured())) {
      utils::log("视频已在收藏夹中。", "INFO");
      co_return;
    }
    co_await api::_bili_throttle("收藏夹列表");
    // Stays 0 when the credential has no account id or one that stoll cannot parse. The list is
    // still requested, and the check on the folders below ends the attempt if no usable folder
    // comes back.
    std::int64_t account = 0;
    try {
      account = std::stoll(credential.dedeuserid.value_or("0"));
    } catch (const std::exception&) {
    }
    const Json folders = co_await vidkit::favorite_list::get_video_favorite_list(account, &video, credential);
    const Json list = folders.is_object() ? folders.value("list", Json::array()) : Json::array();
    // The order of the tests matters: the list must be a non-empty array before its first element
    // is touched, and that element an object with a numeric id. set_favorite below reads
    // list[0]["id"] without further checks and relies on this.
    if (!list.is_array() || list.empty() || !list[0].is_object() || !list[0].value("id", Json()).is_number()) {
      utils::log("未能获取到收藏夹列表，无法收藏。", "WARN");
      co_return;
    }
    utils::log("正在尝试收藏到默认收藏夹...", "ACT");
    const std::int64_t aid = co_await video.get_aid();
    co_await api::_bili_throttle();
    co_await video.set_favorite({list[0]["id"].get<std::int64_t>()});
    utils::log("收藏成功！", "SUCCESS");
    actions.push_back("收藏");
    record_liked_signals(agent, p, "favorite", persona::SurfaceUpdate{.favorited = true}, 2, "收藏视频");
    agent.add_history_video(p.r.bvid, p.r.title, p.r.up_name, Json(aid), "fav", p.score, p.r.pic);
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("收藏失败: " + std::string(e.what()), "ERROR");
  }
  co_await utils::throw_if_caller_cancelled();
}

// Drops the hour list's entries older than 3600 s.
void trim_coin_hour(AgentBrain& agent) {
  const TimePoint now = agent.now();
  // An entry exactly 3600 s old stays. interact trims before counting and coin_video after adding,
  // so the count compared with the hourly limit does not include expired coins.
  std::erase_if(agent._coin_hour_timestamps, [&](TimePoint t) {
    return std::chrono::duration<double>(now - t).count() > 3600.0;
  });
}

awaitable<void> coin_video(AgentBrain& agent, const Pass& p, std::vector<std::string>& actions) {
  // Under approval neither the session record nor the site is consulted; the proposal carries the
  // bvid and the number of coins for later.
  if (needs_review("coin")) {
    services::ActionReviewInbox(core::DATA_DIR())
        .propose("coin", "为视频《" + p.r.title + "》投币", p.thought, Json{{"bvid", p.r.bvid}, {"num", 1}},
                 proposal_metadata(p), "coin:" + p.r.bvid);
    utils::log("AI 投币建议已进入行为审核", "INFO");
    co_return;
  }
  // One coin per video: the session's own record first, then what the site says the account gave.
  if (agent._coined_bvids.contains(p.r.bvid)) {
    utils::log("本次会话已为该视频投过币，不再重复投币。", "INFO");
    co_return;
  }
  try {
    co_await agent.clock->sleep(agent.dice.uniform(2, 4));
    vidkit::video::Video video(p.r.bvid, std::nullopt, agent.credential.value_or(vidkit::Credential{}));
    const Json given = co_await video.get_pay_coins();
    // An answer that is not a number means it is unknown whether a coin was given. Throwing leads
    // to the handler below, so no coin is spent in doubt.
    if (!given.is_number()) throw std::runtime_error("无法确认是否已投币");
    if (given.get<double>() > 0) {
      // Remembers a coin given earlier, outside this session as well, so the next attempt in this
      // session ends at the set and needs no request.
      agent._coined_bvids.insert(p.r.bvid);
      utils::log("视频已经投过币了。", "INFO");
      co_return;
    }
    co_await api::_bili_throttle();
    co_await video.pay_coin(1, true);
    // Marked directly after the payment, before the counters and signals. If one of those steps
    // throws, the video is still known as paid and gets no second coin in this session.
    agent._coined_bvids.insert(p.r.bvid);
    agent.coins_spent += 1;
    agent.last_coin_at = agent.now();
    // The daily count, the cooldown time and the hour list are the three things interact checks
    // before the next coin, so all of them have to be updated with each payment.
    agent._coin_hour_timestamps.push_back(agent.last_coin_at);
    trim_coin_hour(agent);
    utils::log("投币成功！今日已投 " + std::to_string(agent.coins_spent) + " 枚。", "COIN");
    actions.push_back("投币");
    record_liked_signals(agent, p, "coin", persona::SurfaceUpdate{.coined = true}, 3, "投币支持");
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("投币失败: " + std::string(e.what()), "ERROR");
  }
  co_await utils::throw_if_caller_cancelled();
}

// Posts the stage's reply `text` to the comment `id` (a top-level comment of the video) once,
// through the outbox under the comment's claim: a comment another channel holds or closed is left
// alone, and one left sending is looked for under the comment before anything is posted. True when
// the reply is on the site.
awaitable<bool> post_reply_once(AgentBrain& agent, const Pass& p, const std::string& id, const std::string& text) {
  WorkItems items(core::DATA_DIR());
  Outbox outbox(items, site_outbox(agent.credential.value_or(vidkit::Credential{})));
  outbox.send_hook = agent.send_hook;
  // stoll throws on an id that is not a number or does not fit. The exception reaches the loop in
  // reply_comments, where it costs this one reply and not the rest.
  const std::int64_t rpid = std::stoll(id);
  // Both parts of the place are the comment itself, because a reply to a top-level comment has it
  // as thread root and as direct parent.
  const ToThread where{p.r.aid, ReplyPlace{rpid, rpid}};
  WorkItems::ClaimOptions options;
  // A comment another channel only liked or left was not answered.
  options.reopen_handled = true;
  Taken taken = co_await outbox.take(WorkItems::comment_key(Json(id)), "video_stage", options, where);
  // kHeld is the one case that leaves the switch and goes on to post; the others return false
  // first. taken.held is dereferenced below on the strength of this, so a new result value needs
  // its own return.
  switch (taken.result) {
    case Taken::Result::kBusy:
      utils::log("评论正由其他通道处理，跳过回复 ID:" + id, "COMMENT");
      co_return false;
    case Taken::Result::kUnstored:
      utils::log("评论工作记录无法读写，跳过回复 ID:" + id, "WARN");
      co_return false;
    case Taken::Result::kPending:
    case Taken::Result::kClosed:
      utils::log("该评论已回复、已放弃或结果待确认，跳过回复 ID:" + id, "COMMENT");
      co_return false;
    case Taken::Result::kHeld:
      break;
  }
  const PostOutcome posted = co_await outbox.post(*taken.held, where, text);
  if (!posted.sent()) utils::log("回复评论未成功 ID:" + id + ": " + outcome_words(posted, "评论回复"), "WARN");
  co_return posted.sent();
}

awaitable<void> reply_comments(AgentBrain& agent, Pass& p, const Json& replies, std::vector<std::string>& actions) {
  if (!co_await agent.ensure_target_aid(p.r)) co_return;
  // Simulation goes through the same checks and pauses and skips just the post. The reply is still
  // listed as an action, shifts the mood and marks the user as replied, so energy and reply pacing
  // behave as in a real run.
  const bool simulate = agent.stage_settings.comment_mode == "simulate";
  // Each reply has its own try, so a failure skips one reply and the loop goes on. The
  // cancellation check after the handler is what ends the loop when the stage is cancelled.
  for (const Json& reply : replies) {
    const std::string id = reply.is_object() ? stage_text_of(reply.value("target_id", Json())) : std::string();
    try {
      const std::string content = reply.is_object() ? stage_text_of(reply.value("content", Json())) : std::string();
      if (id.empty() || id == "0" || !utils::has_text_besides_ai_marker(content)) continue;
      const Json* target = nullptr;
      for (const Json& c : p.comment_list) {
        if (c.is_object() && stage_text_of(c.value("id", Json())) == id) target = &c;
      }
      // The model may name an id that was not in the list it was shown. Requiring a match ties
      // each reply to a comment that was read, whose text and author the pacing and safety checks
      // below need.
      if (!target) {
        utils::log("评论目标已不在当前列表，跳过回复 ID:" + id, "WARN");
        continue;
      }
      const std::string incoming = stage_text_of(target->value("content", Json()));
      const Json user_id = target->value("user_id", Json());
      if (agent.comment_mgr) {
        // Pacing per user; it works together with _mark_user_replied at the end of the loop body,
        // which is reached after a sent or simulated reply.
        const auto [allowed, reason] = agent.comment_mgr->_should_reply_user(user_id, incoming);
        if (!allowed) {
          utils::log("视频评论节奏控制跳过 ID:" + id + ": " + reason, "COMMENT");
          continue;
        }
      }
      // The marker is added before the review, so the guard judges the same text that is posted
      // afterwards.
      const std::string text = utils::ensure_ai_marker(content);
      const security::ReviewResult verdict = security::ReplySafetyGuard::stored_now().review(incoming, text);
      if (!verdict.allowed) {
        utils::log("已拦截视频评论回复 ID:" + id + ": " + verdict.reason + " | 命中: " + utils::join(verdict.hits, ", "),
                   "WARN");
        if (agent.comment_mgr) {
          const std::string user = stage_text_of(target->value("user", Json()));
          agent.comment_mgr->log_blocked_reply(id, incoming, text, verdict.reason, verdict.hits,
                                               user.empty() ? "视频评论" : user);
        }
        continue;
      }
      utils::log("正在回复评论 ID:" + id + ": " + utils::cp_cut(text, 50) + "...", "COMMENT");
      co_await agent.clock->sleep(utils::human_reply_delay());
      if (simulate) {
        utils::log("[模拟] 拟回复视频评论 ID:" + id + ": " + utils::cp_cut(text, 50) + "...", "SIMULATE");
      } else {
        // A reply that did not reach the site skips the bookkeeping below: no action, no mood
        // change, no log entry and no mark on the user, who can still be answered later.
        if (!co_await post_reply_once(agent, p, id, text)) continue;
        utils::log("回复评论成功！", "SUCCESS");
      }
      actions.push_back("回复评论(" + id + ")");
      if (agent.mood_mgr) agent.mood_mgr->shift("成功参与评论区互动", 1);
      if (agent.comment_mgr) {
        agent.comment_mgr->log_interaction(id, "reply", text, "视频评论");
        agent.comment_mgr->_mark_user_replied(user_id);
      }
      co_await agent.clock->sleep(agent.dice.uniform(1, 3));
    } catch (const std::exception& e) {
      if (!utils::is_cancellation(e)) utils::log("回复评论失败: " + std::string(e.what()), "ERROR");
    }
    co_await utils::throw_if_caller_cancelled();
  }
}

awaitable<void> interact(AgentBrain& agent, Pass& p) {
  const StageSettings& s = agent.stage_settings;
  const auto ex = co_await boost::asio::this_coro::executor;
  const bool random_mode = s.random_enabled;
  // From 8.0 on the dice are left out and the checks keep their initial true. The wishes of the
  // model, the score thresholds and the coin limits still apply.
  const bool guaranteed = p.score >= 8.0;
  bool coin_check = true, fav_check = true, reply_check = true, solo_check = true;
  // All four dice are rolled together, also for actions that turn out not to be wanted. With a
  // coin probability of 0.3 and a score of 7.0, a draw of 0.25 passes and 0.3 does not. With
  // random mode off the checks stay true.
  if (!guaranteed && random_mode) {
    coin_check = agent.dice.random() < s.prob_coin;
    fav_check = agent.dice.random() < s.prob_fav;
    reply_check = agent.dice.random() < s.prob_reply_trigger;
    solo_check = agent.dice.random() < s.prob_like_solo;
  }

  const bool coin_wish = utils::truthy(p.decision.value("coin_intention", Json(false)));
  const bool fav_wish = utils::truthy(p.decision.value("fav_intention", Json(false)));
  Json replies = p.decision.value("replies", Json::array());
  if (!replies.is_array()) replies = Json::array();
  bool reply_wish = !replies.empty();

  {
    Json first = Json::array();
    for (std::size_t i = 0; i < p.comment_list.size() && i < 5; ++i) first.push_back(p.comment_list[i]);
    const security::ReviewResult verdict = security::ReplySafetyGuard::stored_now().review_video_for_comment(
        p.r.title, p.r.up_name, p.content, first.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!verdict.allowed) {
      if (reply_wish) {
        utils::log("视频命中涉政/敏感内容，强制清空评论意图: " + verdict.reason + " | 命中: " + utils::join(verdict.hits, ", "),
                   "WARN");
      }
      // Clears the replies and nothing else: coin, favourite and like are still decided from their
      // own conditions.
      replies = Json::array();
      reply_wish = false;
    }
  }

  const std::int64_t coins_today = agent.coins_spent_today();
  // A cooldown of 0 or less switches this limit off, and the hourly limit below works the same
  // way.
  const bool cooled = s.coin_cooldown_minutes <= 0 ||
                      stage_minutes_since(agent.last_coin_at, agent.now()) >= static_cast<double>(s.coin_cooldown_minutes);
  bool hour_ok = true;
  if (s.coin_max_per_hour > 0) {
    trim_coin_hour(agent);
    hour_ok = static_cast<std::int64_t>(agent._coin_hour_timestamps.size()) < s.coin_max_per_hour;
  }
  // Unlike the cooldown and the hourly limit, 0 does not mean unlimited here: no count is below 0,
  // so a daily maximum of 0 forbids coins.
  const bool under_daily = coins_today < s.max_coins_daily;
  const bool coin_score = p.score >= s.coin_threshold;
  const bool fav_score = p.score >= s.fav_threshold;

  const bool do_coin = coin_wish && coin_score && under_daily && coin_check && cooled && hour_ok;
  const bool do_fav = fav_wish && fav_score && fav_check;
  const bool do_reply = reply_wish && reply_check;
  const bool solo_score = p.score >= 6.5;
  // A like accompanies a planned favourite, coin or reply regardless of its own dice. Without
  // those it needs 6.5 and the solo check: a score of 7.0 with no other wish is liked if that draw
  // passes, a 6.0 is not.
  const bool do_like = do_fav || do_coin || do_reply || (solo_score && solo_check);

  const std::string prefix = random_mode ? "🎲" : "🔒";
  auto check_part = [&](double prob, bool ok) {
    return random_mode ? " 检定(" + whole_percent(prob) + "/" + (guaranteed ? "保底" : "骰子") + "):" + mark(ok)
                       : std::string();
  };
  auto line_end = [&](bool done, bool guarded) {
    return std::string(" => ") + (done ? "执行" : "跳过") + (guarded && random_mode && guaranteed ? " 🛡️高分保底" : "");
  };
  std::string limits = "限额:" + mark(under_daily);
  // One reason is shown at a time, and a full hour hides a running cooldown. Both belong to the
  // coin decision, whose daily limit is marked in front.
  if (!hour_ok) {
    limits += " 小时上限";
  } else if (!cooled) {
    limits += " 冷却中";
  }
  utils::log(prefix + " 投币 | 意图:" + mark(coin_wish) + " 分数:" + mark(coin_score) + " " + limits +
                 check_part(s.prob_coin, coin_check) + line_end(do_coin, true),
             "DIAG");
  utils::log(prefix + " 收藏 | 意图:" + mark(fav_wish) + " 分数:" + mark(fav_score) + check_part(s.prob_fav, fav_check) +
                 line_end(do_fav, true),
             "DIAG");
  utils::log(prefix + " 评论 | 意图:" + mark(reply_wish) + check_part(s.prob_reply_trigger, reply_check) +
                 line_end(do_reply, true),
             "DIAG");
  utils::log(prefix + " 点赞 | 收藏:" + mark(do_fav) + " 投币:" + mark(do_coin) + " 评论:" + mark(do_reply) +
                 (random_mode ? " 单独(分数/检定):" + mark(solo_score) + "/" + mark(solo_check)
                              : " 单独(分数):" + mark(solo_score)) +
                 line_end(do_like, false),
             "DIAG");

  std::vector<std::string> actions;
  if (p.learned) {
    if (agent.private_message_mgr) co_await share_with_owner(agent, p);
    // Counts as an action, so a learned video gets the energy charge and the journal entry below
    // even when nothing was done on the site.
    actions.push_back("学习归档");
    start_goal(agent, ex, "继续了解这个主题：" + p.topic + "。搜索相关视频，先看1-3个，如果内容有价值再继续多看。", p.score,
               "agent_goal1");
  }
  co_await maybe_dive(agent, p);
  // The counterpart of the goal above: it requires that nothing was learned, so one pass starts at
  // most one of these two goals. The title and thought are lowered to match the Latin keywords.
  if (!p.learned && p.score >= s.agent_auto_min_score &&
      has_any_word(utils::to_lower(p.r.title) + " " + utils::to_lower(p.thought),
                   {"模型", "ai", "gpt", "agent", "机器人", "开源", "教程", "工具", "开发"})) {
    start_goal(agent, ex, "深入了解这个主题：" + p.r.title + "。搜索相关视频，先看1-3个，有价值再继续。", p.score,
               "agent_goal2");
  }
  if (utils::truthy(p.decision.value("remember_up", Json(false)))) {
    const auto known = agent.get_known_up_names();
    if (std::find(known.begin(), known.end(), p.r.up_name) == known.end()) agent.remember_up(p.r.up_name, p.r.up_uid);
  }
  // The number and a real name are required because both are stored with the favourite; "未知"
  // stands for an uploader without a name. One who is already a favourite is not rolled for again.
  if (p.score >= 8.0 && p.r.up_uid != 0 && !p.r.up_name.empty() && p.r.up_name != "未知" &&
      !agent.is_favorite_up(p.r.up_name)) {
    // Rises with the score: 8.0 gives 12%, 9.0 gives 20% and 10.0 gives 28%.
    const double chance = 0.12 + (p.score - 8.0) * 0.08;
    if (agent.dice.random() < chance) {
      agent.favorite_up(p.r.up_name, p.r.up_uid);
      actions.push_back("[STAR]喜欢UP主");
      utils::log("[STAR] 自动标记喜欢的UP主: @" + p.r.up_name + " (UID:" + std::to_string(p.r.up_uid) + ") [评分:" +
                     num(p.score) + ", 概率:" + whole_percent(chance) + "]",
                 "FAVORITE");
    }
  }

  // The four actions run one after another and share the list of what was done. Each deals with
  // its own failed requests, so a like that fails does not hold back the coin, while a
  // cancellation ends the sequence.
  if (do_like) co_await like_video(agent, p, actions);
  if (do_fav) co_await favourite_video(agent, p, actions);
  if (do_coin) co_await coin_video(agent, p, actions);
  // Two further switches apply at this late point. do_like was settled from do_reply before them,
  // so a planned reply that is stopped here has still led to a like.
  if (do_reply && s.prob_comment_others > 0 && core::public_commenting_enabled()) {
    co_await reply_comments(agent, p, replies, actions);
  }

  if (!actions.empty()) {
    // Charged once for the stage and not per action: a like plus a coin costs 3, the same as a
    // like alone.
    agent.set_energy(agent.energy - 3);
    if (agent.mood_mgr) agent.mood_mgr->shift("主动互动完成", 1);
    utils::log("深度交互额外消耗3点精力，当前剩余精力: " + std::to_string(agent.energy) + "%", "INFO");
    agent.write_journal(p.r.title, p.r.up_name, Json(p.score), "[" + p.mode + "] " + p.thought,
                        utils::join(actions, " + "), p.r.link);
  } else {
    if (agent.mood_mgr) agent.mood_mgr->shift("观望未互动", -1);
    utils::log("所有互动检定均未通过或无需操作，本次不进行额外操作。", "INFO");
  }
  Json action_list = Json::array();
  for (const auto& a : actions) action_list.push_back(a);
  // Written with or without actions; an empty list records that the video was considered and left
  // alone.
  agent.record_session_event("video_processed", Json{{"title", p.r.title},
                                                     {"up", p.r.up_name},
                                                     {"score", p.score},
                                                     {"mode", p.mode},
                                                     {"thought", p.thought},
                                                     {"actions", action_list},
                                                     {"mood", agent.mood_mgr ? agent.mood_mgr->get_current() : std::string()},
                                                     {"url", p.r.link}});
}

}  // namespace

// One pass over a single video, with all findings gathered in one Pass object that the steps fill
// in turn. A video stopped by aversion or by the interest check returns a default result; the
// others go through study, decision, side effects and learning before the outcome is chosen.
awaitable<VideoStageResult> BrainLoopMixin::_video_stage(Json target) {
  AgentBrain& agent = this->agent();
  const StageSettings& s = stage_settings;
  Pass p;
  p.r = target_record(target);
  _current_video_tags = p.r.tags;
  _current_video_category = p.r.category;
  _current_video_duration = static_cast<double>(p.r.duration);
  agent.update_video_observation("兴趣筛选中", Json{{"bvid", p.r.bvid},
                                                   {"aid", p.r.aid},
                                                   {"title", p.r.title},
                                                   {"up", p.r.up_name},
                                                   {"up_uid", p.r.up_uid},
                                                   {"cover", p.r.pic},
                                                   {"duration", p.r.duration},
                                                   {"category", p.r.category},
                                                   {"tags", tags_json(p.r.tags)},
                                                   {"source", p.r.source_label},
                                                   {"description", p.r.description},
                                                   {"view_count", p.r.views},
                                                   {"like_count", p.r.likes},
                                                   {"favorite_count", p.r.favorites}});
  // The score is optional because this recorder is used before a decision exists. It reads
  // interest_reason from the pass at the time of the call, so the reason has to be set first.
  auto watched = [&](const std::string& result, std::optional<double> score = std::nullopt) {
    agent.record_watched_video(p.r.bvid, p.r.title, p.r.up_name, Json(p.r.aid),
                               WatchedVideo{.pic = p.r.pic,
                                            .duration = static_cast<double>(p.r.duration),
                                            .source = p.r.source_label,
                                            .result = result,
                                            .interest_reason = p.interest_reason,
                                            .score = score});
  };

  // ---- judgement
  bool interested = true;
  // This mode passes over the cover, the aversion check and the interest question alike.
  // `interested` stays true and the cover score stays 0, which is what the decision prompt then
  // shows.
  if (s.filter_mode == "watch_all") {
    p.cover_desc = "全量模式，跳过封面分析";
    utils::log("[FAST] 全量模式：不看封面标题，直接看视频", "MODE");
    p.interest_reason = "全量模式(所有视频都看)";
  } else {
    if (smart_token_mode) {
      p.cover_desc = "省token模式·跳过封面分析";
    } else {
      std::tie(p.cover_desc, p.cover_score) = co_await agent.analyze_vision(p.r.pic);
      utils::log("封面速览: " + p.cover_desc + " [印象分:" + num(p.cover_score) + "]", "EYE");
    }
    _current_video_cover_desc = p.cover_desc;

    if (psycho_profile) {
      const persona::AversionScore aversion = psycho_profile->aversion.get_aversion_score(
          p.r.title, p.r.tags, p.r.up_uid != 0 ? std::to_string(p.r.up_uid) : std::string());
      // Two levels, the blocking one nested in the warning one. With 0.5 and 0.8, a score of 0.6
      // is logged and judged further, while 0.85 ends the pass. A blocking level below the warning
      // level takes effect from the warning level on.
      if (aversion.score >= s.aversion_warn) {
        const std::string parts = utils::cp_cut(p.r.title, 30) + "... | 反感度" + stage_one_decimal(aversion.score * 100) + "% | " +
                                  utils::join(aversion.reasons, "; ");
        if (aversion.score >= s.aversion_block) {
          utils::log("[DEF] 避雷拦截: " + parts, "AVERSION");
          psycho_profile->tracker.record_skip(p.r.bvid, p.r.title, "避雷: " + utils::join(aversion.reasons, "; "));
          p.interest_reason = utils::join(aversion.reasons, "；");
          watched("避雷策略拦截");
          // Ends without reporting a view to the site and without the notification checks, unlike
          // the video that fails the interest check below.
          co_return VideoStageResult{};
        }
        utils::log("[DEF] 避雷提示: " + parts + " (仍继续判断)", "AVERSION");
      }
    }

    const InterestVerdict verdict = co_await agent.judge_interest_with_ai(
        p.r.title, p.r.up_name, p.cover_desc, p.cover_score, utils::join(p.r.tags, ","), p.r.category,
        utils::cp_cut(p.r.description, 500));
    interested = verdict.interested;
    p.interest_reason = verdict.reason;
    if (!interested) {
      utils::log("视频《" + p.r.title + "》与兴趣不匹配，跳过 | " + verdict.reason, "INTEREST");
      watched("兴趣不匹配，已跳过");
      // A rejected video is still reported as viewed and followed by the notification checks. No
      // energy point is taken, because that happens in file_side_effects, which is not reached.
      co_await agent.watch_and_sync_history(p.r.bvid);
      co_await agent.check_notifications_after_video();
      co_return VideoStageResult{};
    }
    std::vector<std::string> matched;
    for (const auto& m : verdict.matched) {
      // Drops repeated matches and keeps their order, so the first three taken for the topic below
      // are the first the verdict named.
      if (std::find(matched.begin(), matched.end(), m) == matched.end()) matched.push_back(m);
    }
    if (!matched.empty()) {
      utils::log("视频《" + p.r.title + "》匹配兴趣: " + utils::join(matched, ", ") + " | " + verdict.reason, "INTEREST");
      // The min keeps the end of the range inside the vector: five matches give three, two give
      // two.
      const std::vector<std::string> first(matched.begin(), matched.begin() + std::min<std::size_t>(matched.size(), 3));
      _last_interesting_topic = "深入了解「" + utils::cp_cut(p.r.title, 40) + "」（匹配: " + utils::join(first, ", ") + "）";
    } else {
      utils::log("视频《" + p.r.title + "》通过兴趣判断 | " + verdict.reason, "INTEREST");
    }
  }
  watched("AI 筛选通过");
  agent.update_video_observation("读取字幕、评论与弹幕", Json{{"interest_reason", p.interest_reason}});

  // ---- study: content and comments side by side; a task that fails leaves its initial texts
  co_await clock->sleep(dice.uniform(0.2, 0.5));
  {
    ContentRead content{p.content, false};
    CommentRead comments;
    std::vector<awaitable<bool>> tasks;
    // These lambdas capture nothing and get the agent, the record and the target object as
    // arguments, since captures would vanish with the temporary lambda while the coroutine is
    // suspended. The pointers refer to locals of this block, which therefore has to stay open
    // until the gather is done.
    tasks.push_back([](AgentBrain& a, const TargetRecord& r, ContentRead* out) -> awaitable<bool> {
      *out = co_await read_content(a, r.bvid, r.title);
      co_return true;
    }(agent, p.r, &content));
    tasks.push_back([](AgentBrain& a, TargetRecord* r, CommentRead* out) -> awaitable<bool> {
      *out = co_await read_comments(a, r);
      co_return true;
    }(agent, &p.r, &comments));
    co_await utils::gather(std::move(tasks), false);
    // Taken over after both tasks have ended. decide reads all five fields, so it must not start
    // before this point.
    p.content = std::move(content.content);
    p.understanding_short = content.understanding_short;
    p.comment_text = std::move(comments.comment_text);
    p.comment_list = std::move(comments.comment_list);
    p.danmaku_text = std::move(comments.danmaku_text);
  }

  // ---- decision, side effects, learning
  co_await decide(agent, p);
  // Runs before learning because the energy point and the uploader's impression belong to each
  // decided video, whether or not a note comes out of it.
  co_await file_side_effects(agent, p, interested);
  co_await learn(agent, p);

  VideoStageResult result{.decided = true,
                          .interaction = p.usable() && p.score >= s.interest_threshold,
                          .learned = p.learned,
                          .score = p.score,
                          .learning_topic = p.topic,
                          .usable_decision = p.usable()};
  if (result.interaction) {
    co_await interact(agent, p);
    co_return result;
  }
  if (!p.usable()) {
    // Tells the two states apart in the log: a repaired answer lacked parts, the other was not
    // scored by the model. This branch leaves mood and aversion untouched, as neither score is
    // firm enough for that.
    const std::string why = p.decision_state == AnswerState::kRepaired ? "AI决策不完整" : "未经模型评分";
    utils::log(p.learned ? "视频已学习归档；" + why + "，本次不点赞、不评论。"
                         : why + "，本次不互动，划走~ (消耗1点精力, 剩余: " + std::to_string(energy) + "%)",
               "INFO");
  } else if (p.learned) {
    utils::log("视频已学习归档；分数(" + num(p.score) + ")未达到互动阈值(" + num(s.interest_threshold) + ")，本次不点赞、不评论。",
               "LEARN");
    agent.record_session_event("video_learned_no_interaction", Json{{"title", p.r.title},
                                                                    {"up", p.r.up_name},
                                                                    {"score", p.score},
                                                                    {"thought", p.thought},
                                                                    {"reason", "已归档但未达到互动阈值"},
                                                                    {"url", p.r.link}});
  } else {
    // Reached with a usable decision below the threshold and nothing learned. Mood, skip record
    // and aversion report all rest on the model's own score.
    if (mood_mgr) mood_mgr->shift("刷到低分视频", -1);
    utils::log("分数(" + num(p.score) + ")未达到学习或互动阈值，划走~ (消耗1点精力, 剩余: " + std::to_string(energy) + "%)",
               "INFO");
    if (psycho_profile) {
      psycho_profile->tracker.record_skip(p.r.bvid, p.r.title, "低于兴趣阈值(score=" + num(p.score) + ")");
      // Goes to the same aversion store that is asked for a score before the interest check,
      // together with the tags and the uploader. An unknown uploader is passed as an empty id, as
      // in that query.
      psycho_profile->aversion.report_aversion(p.r.bvid, p.r.title, "低分(" + num(p.score) + ")", p.r.tags,
                                               p.r.up_uid != 0 ? std::to_string(p.r.up_uid) : std::string(),
                                               p.r.up_name);
    }
    agent.record_session_event("video_skipped", Json{{"title", p.r.title},
                                                     {"up", p.r.up_name},
                                                     {"score", p.score},
                                                     {"thought", p.thought},
                                                     {"reason", "低于兴趣阈值"},
                                                     {"url", p.r.link}});
  }
  co_return result;
}

}  // namespace mirawen::brain
