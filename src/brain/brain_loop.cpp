/*
 * Picks the video the agent handles next and flattens its JSON into a TargetRecord. choose_target
 * tries the sources in a fixed order: a given revisit target, a followed uploader's video, a
 * profile-driven search hit, then the recommendation feed, where select_candidate_video may narrow
 * the batch. Each source hands on raw JSON with marker keys such as _is_revisit or _rec_mode, and
 * target_record reads those keys to decide which fields win. A source that yields nothing returns
 * nullopt. The shared state is the agent's dice, its cool-down time, the last recommendation mode
 * and the counter of processed videos.
 */
#include "brain/brain_loop.hpp"

#include "api/throttle.hpp"
#include "brain/agent_brain.hpp"
#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/json_util.hpp"
#include "persona/psycho_profile.hpp"
#include "persona/recommendation_engine.hpp"
#include "services/interest_engine.hpp"
#include "services/interest_manager.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/video.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace mirawen::brain {

namespace {

using utils::member;

using S = core::Setting;

// A member as text; numbers in their JSON form, anything else empty.
std::string scalar_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return {};
}

// Fractions are cut toward zero, so 12.7 gives 12. Text gives 0 even when it holds digits; callers
// that accept numeric text go through digits_of instead.
std::int64_t whole_of(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return 0;
}

// The first of the keys whose value is set (not null, not empty text, not 0).
const Json& first_set(const Json& map, std::initializer_list<const char*> keys) {
  // The result refers into `map` or to the static null below, so `map` must outlive it. Key order
  // is priority: a 0 or empty text under the first key lets the next one be used.
  for (const char* key : keys) {
    const Json& v = member(map, key);
    if (utils::truthy(v)) return v;
  }
  static const Json none;
  return none;
}

// A whole number from digits only; nullopt otherwise.
std::optional<std::int64_t> digits_of(std::string_view text) {
  text = utils::strip(text);
  // Eighteen digits are at most 999999999999999999, which fits in 64 bits, so stoll below cannot
  // overflow. Signs, decimal points and inner spaces are refused as well; spaces at the ends were
  // stripped before.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoll(std::string(text));
}

// Brings the duration forms of the different sources to seconds: numbers and plain digits are
// taken as they are, while minutes:seconds text is computed, so "12:34" gives 12 * 60 + 34 = 754.
// Text that does not parse gives 0 instead of an error.
std::int64_t duration_of(const Json& v) {
  if (v.is_number()) return whole_of(v);
  if (!v.is_string()) return 0;
  const std::string text = v.get<std::string>();
  if (text.find(':') != std::string::npos) {
    const auto fields = utils::split(text, ":");
    const auto minutes = digits_of(fields[0]);
    const auto seconds = digits_of(fields[1]);
    return minutes && seconds ? *minutes * 60 + *seconds : 0;
  }
  return digits_of(text).value_or(0);
}

std::string title_of(const Json& item) {
  const std::string title = scalar_text(member(item, "title"));
  return title.empty() ? std::string("无标题") : title;
}

// The uploader's name shown for a feed item: the owner's, else the item's `author`.
std::string uploader_of(const Json& item) {
  const Json& owner = member(item, "owner");
  if (!owner.is_object()) return scalar_text(member(item, "author"));
  const std::string name = scalar_text(member(owner, "name"));
  return name.empty() ? std::string("未知") : name;
}

// The uploader's name as the item gives it, for matching: the owner's, else the item's `author`.
std::string raw_uploader_of(const Json& item) {
  // Unlike uploader_of this adds no placeholder, because the result goes into interest matching,
  // where a made-up name could count as a hit.
  const Json& owner = member(item, "owner");
  return owner.is_object() ? scalar_text(member(owner, "name")) : scalar_text(member(item, "author"));
}

// `tag` as one text: a list joined by commas.
std::string tag_text(const Json& tag) {
  if (tag.is_string()) return tag.get<std::string>();
  if (!tag.is_array()) return {};
  std::vector<std::string> parts;
  for (const auto& t : tag) parts.push_back(scalar_text(t));
  return utils::join(parts, ",");
}

// The shared lock is held until the text has been copied out, so a writer holding the mutex cannot
// change the document halfway through the read. Unlike video_setting it does not load the
// configuration file, so target_record can call it for each record at little cost.
std::string in_memory_browse_mode() {
  const Json& cfg = core::config();
  std::shared_lock lock(core::config_mutex());
  return scalar_text(member(member(cfg, "video"), "browse_mode"));
}

// A setting of section `video` read from config.json now, else from the in-memory document.
Json video_setting(const char* key) {
  // Only a load that throws leads to the in-memory document. When the file loads but lacks the
  // key, that lookup's result is returned as it is, so callers have to supply their own default.
  try {
    return member(member(core::load_config(), "video"), key);
  } catch (const std::exception&) {
  }
  const Json& cfg = core::config();
  std::shared_lock lock(core::config_mutex());
  return member(member(cfg, "video"), key);
}

// The at() calls throw when the completion lacks a choice or a message; select_candidate_video
// catches that and falls back to its local pick. Content that is not text becomes an empty reply,
// in which no video id is found.
std::string loop_reply_text(const Json& completion) {
  const Json& content = completion.at("choices").at(0).at("message").at("content");
  return content.is_string() ? content.get<std::string>() : std::string();
}

// `size` must be at least 1, since 0 would ask the dice for the range 0 to -1. The callers rule
// out empty lists first. Drawing from the agent's dice keeps all random choices here on one
// source.
std::size_t pick(AgentDice& dice, std::size_t size) {
  return static_cast<std::size_t>(dice.randint(0, static_cast<std::int64_t>(size) - 1));
}

// Keeps the fraction, so a cool-down of 30 minutes is still running at 29.9.
double minutes_since(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count() / 60.0;
}

// Adapts verify_knowledge_file to a task without a result: the verdict tuple is dropped. The texts
// are taken by value because the coroutine can outlive the record they came from; `agent` is only
// referenced and must outlive the task.
awaitable<void> check_knowledge_file(AgentBrain& agent, std::string bvid, std::string title) {
  co_await agent.verify_knowledge_file(std::move(bvid), std::move(title));
}

}  // namespace

// Never fails on missing fields: texts get a placeholder or stay empty and numbers become 0. An
// aid of 0 therefore means "unknown", which ensure_target_aid can repair later.
TargetRecord target_record(const Json& target) {
  TargetRecord r;
  r.bvid = scalar_text(member(target, "bvid"));
  r.title = scalar_text(member(target, "title"));
  if (r.title.empty()) r.title = "无标题";
  // The mere presence of the key marks an item built by profile_recommendation. Such items carry
  // the uploader flat as `author` and `mid`, without an `owner` object.
  const bool recommendation = target.contains("_rec_mode");
  const Json& owner = member(target, "owner");
  if (owner.is_object()) {
    r.up_name = scalar_text(member(owner, "name"));
    r.up_uid = whole_of(member(owner, "mid"));
  }
  if (recommendation) {
    // The flat fields override the owner's only when they are set, so an empty author or a mid of
    // 0 does not erase a name or id already found.
    if (const std::string author = scalar_text(member(target, "author")); !author.empty()) r.up_name = author;
    if (const std::int64_t mid = whole_of(member(target, "mid")); mid != 0) r.up_uid = mid;
    r.aid = whole_of(first_set(target, {"aid", "id"}));
  } else {
    // Feed items are asked for `id` first and recommendations for `aid` first. A revisit target
    // carries the same number under both keys, so the order does not matter for it.
    r.aid = whole_of(first_set(target, {"id", "aid"}));
  }
  if (r.up_name.empty()) r.up_name = "未知";
  r.pic = scalar_text(member(target, "pic"));
  r.link = std::string(vidkit::MAIN_HOST) + "/video/" + r.bvid;
  const Json& tag = member(target, "tag");
  // Comma text is trimmed and blank pieces are dropped, so "a, ,b" gives the two tags a and b. A
  // list is copied entry by entry without that filter.
  if (tag.is_string()) {
    for (const auto& part : utils::split(tag.get<std::string>(), ",")) {
      const std::string trimmed(utils::strip(part));
      if (!trimmed.empty()) r.tags.push_back(trimmed);
    }
  } else if (tag.is_array()) {
    for (const auto& t : tag) r.tags.push_back(scalar_text(t));
  }
  r.duration = duration_of(member(target, "duration"));
  r.category = scalar_text(first_set(target, {"typename", "tname"}));
  r.description = utils::cp_cut(utils::strip(scalar_text(first_set(target, {"desc", "description"}))), 500);
  const Json& stat = member(target, "stat");
  // Counts come either from the nested `stat` object or from the flat *_count keys, never mixed:
  // once `stat` is an object, a count missing there is not looked up in the flat keys.
  if (stat.is_object()) {
    r.views = whole_of(member(stat, "view"));
    r.likes = whole_of(member(stat, "like"));
    r.favorites = whole_of(member(stat, "favorite"));
  } else {
    r.views = whole_of(member(target, "view_count"));
    r.likes = whole_of(member(target, "like_count"));
    r.favorites = whole_of(member(target, "favorite_count"));
  }
  // The order sets the priority: the revisit marker wins over the recommendation marker, which
  // wins over `_source`. Only an unmarked item is labelled by the browse mode.
  if (utils::truthy(member(target, "_is_revisit"))) {
    r.source_label = "复习回顾";
  } else if (recommendation) {
    r.source_label = "AI 主动推荐";
  } else if (scalar_text(member(target, "_source")) == "up_browse") {
    r.source_label = "关注 UP";
  } else {
    r.source_label = in_memory_browse_mode() == "candidate_review" ? "AI 候选筛选" : "推荐流";
  }
  return r;
}

// ---- the revisit --------------------------------------------------------------------------------

awaitable<std::optional<Json>> BrainLoopMixin::_try_revisit() {
  // The tests that need no candidate come first, and the dice are rolled only after the switch,
  // the history and the cool-down have passed. A pass blocked by one of those therefore uses up no
  // random number.
  const auto& s = core::frozen_settings();
  if (!s.get_bool(S::REVISIT_ENABLED)) co_return std::nullopt;
  const Json& videos = member(*history_videos, "videos");
  if (!videos.is_array() || videos.empty()) co_return std::nullopt;
  if (minutes_since(last_revisit_at, now()) < static_cast<double>(s.get_int(S::REVISIT_COOLDOWN_MINUTES))) {
    co_return std::nullopt;
  }
  // The roll must fall below the setting: with 0.3, a roll of 0.25 goes on and 0.3 stops.
  if (dice.random() >= s.get_real(S::PROB_REVISIT)) co_return std::nullopt;
  const std::optional<Json> entry = agent().get_revisit_candidate();
  if (!entry) co_return std::nullopt;

  const std::string bvid = scalar_text(member(*entry, "bvid"));
  const std::string action = scalar_text(member(*entry, "action"));
  try {
    utils::log("📖 学而时习之：回顾复习《" + utils::cp_cut(scalar_text(member(*entry, "title")), 30) + "》(" + action + ") ...",
               "REVISIT");
    co_await api::_bili_throttle("回顾复习-get_info");
    vidkit::video::Video video(bvid, std::nullopt, credential.value_or(vidkit::Credential{}));
    const Json info = co_await video.get_info();
    if (!info.is_object() || info.empty()) {
      utils::log("获取复习视频信息失败，跳过", "WARN");
      co_return std::nullopt;
    }
    // The history entry fills in for an aid the fresh info lacks, and likewise for the title
    // below. Both documents live until the target is built, so the reference stays valid.
    const Json& aid = utils::truthy(member(info, "aid")) ? member(info, "aid") : member(*entry, "aid");
    // Built in the shape of a feed item so that target_record can read it. `owner` becomes an
    // empty object when the info has none, which leads there to the placeholder name and a uid of
    // 0.
    Json target{{"bvid", bvid},
                {"title", utils::truthy(member(info, "title")) ? member(info, "title") : member(*entry, "title")},
                {"owner", member(info, "owner").is_object() ? member(info, "owner") : Json::object()},
                {"id", aid},
                {"aid", aid},
                {"pic", scalar_text(member(info, "pic"))},
                {"_is_revisit", true},
                {"_original_action", action}};
    // The cool-down and the revisit mark are set only once the info has arrived and the target is
    // built. A failed or empty fetch leaves both alone, so a later pass may try again without
    // waiting out the cool-down.
    last_revisit_at = now();
    agent().mark_revisited(bvid);
    utils::log("回顾复习锁定: 《" + scalar_text(target["title"]) + "》", "REVISIT");
    co_return target;
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("回顾复习异常: " + utils::failure_words(e), "WARN");
  }
  // C++ forbids co_await inside a catch handler, so the handler only stays silent about a
  // cancellation and the check for a cancelled caller follows here. Without it, a cancelled pass
  // would look like one that merely found no revisit.
  co_await utils::throw_if_caller_cancelled();
  co_return std::nullopt;
}

// ---- the sources of a pass ----------------------------------------------------------------------

awaitable<std::optional<Json>> BrainLoopMixin::choose_target(std::optional<Json> revisit) {
  AgentBrain& self = agent();
  if (revisit) {
    const TargetRecord r = target_record(*revisit);
    videos_processed += 1;
    utils::log("📖 复习目标:《" + r.title + "》- @" + r.up_name, "REVISIT");
    // The fact check runs as a spawned task whose verdict is not read here, so the revisit goes
    // ahead whatever it finds. Smart token mode leaves the check out.
    if (!smart_token_mode) {
      co_await background_tasks.spawn(check_knowledge_file(self, r.bvid, r.title), "verify_knowledge_file");
    }
    // The browse lists the uploader's uploads and restarts the browse cool-down; its pick is unused.
    co_await self.maybe_browse_up_videos(r.up_uid, r.up_name);
    co_return revisit;
  }

  // A browsed item without a bvid counts as nothing found, and the later sources get their turn.
  if (auto browsed = co_await self.maybe_browse_up_videos(); browsed && !scalar_text(member(*browsed, "bvid")).empty()) {
    const TargetRecord r = target_record(*browsed);
    videos_processed += 1;
    utils::log(std::string(utils::truthy(member(*browsed, "_is_favorite_up")) ? "[STAR]喜爱UP" : "📺已关注UP") +
                   " 新视频:《" + r.title + "》- @" + r.up_name,
               "BROWSE");
    co_return browsed;
  }

  const auto& s = core::frozen_settings();
  // The view count must exceed the minimum: with a setting of 10, the eleventh analysis is the
  // first to qualify. The dice are rolled before smart_token_mode is tested, so moving that test
  // forward would change the sequence of random numbers.
  if (recommend_engine && _psycho_profile_analysis_count > s.get_int(S::PSYCHO_MIN_VIEWS_BEFORE_RECOMMEND) &&
      dice.random() < s.get_real(S::PSYCHO_RECOMMEND_PROB) && !smart_token_mode) {
    // An empty result or a hit without a bvid does not end the pass; control falls through to the
    // feed.
    if (auto recommended = co_await profile_recommendation();
        recommended && !scalar_text(member(*recommended, "bvid")).empty()) {
      const TargetRecord r = target_record(*recommended);
      const std::string mode = scalar_text(member(*recommended, "_rec_mode"));
      videos_processed += 1;
      utils::log(persona::get_mode_emoji(mode) + " 主动推荐:《" + r.title + "》- @" + r.up_name, "RECOMMEND");
      if (const std::string reason = scalar_text(member(*recommended, "_rec_reason")); !reason.empty()) {
        utils::log("  [IDEA] 为什么推荐: " + utils::cp_cut(reason, 120), "RECOMMEND");
      }
      // The click is recorded only for a recommendation that is really returned, and only when a
      // profile exists.
      if (psycho_profile) {
        psycho_profile->tracker.record("recommend_click", Json{{"bvid", r.bvid}, {"title", r.title}, {"mode", mode}});
      }
      co_return recommended;
    }
  }

  self.update_activity("刷新推荐流", "正在获取下一批候选视频", Json{{"phase", "scan"}});
  utils::log("正在刷新推荐流...", "SCAN");
  Json batch = co_await self._get_cached_recommendations();
  if (!batch.is_array() || batch.empty()) {
    self.update_activity("等待推荐流", "暂时没有可用候选，3 秒后重试", Json{{"phase", "wait"}});
    // Waits before giving the pass up, so that an empty feed does not make the caller's next
    // attempt follow at once.
    co_await clock->sleep(3);
    co_return std::nullopt;
  }
  // Read anew on each pass, so an edited configuration takes effect without a restart. A value
  // that is not text counts as candidate_review; any other text than that leads to a random pick
  // from the whole batch.
  const Json mode_value = video_setting("browse_mode");
  const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : std::string("candidate_review");
  std::optional<Json> chosen;
  if (mode == "candidate_review") {
    chosen = co_await select_candidate_video(self, std::move(batch));
  } else {
    chosen = batch[pick(dice, batch.size())];
  }
  // Comes from the candidate review when no usable video is in the batch or none matches the
  // interests. The pass then ends without falling back to a random video.
  if (!chosen) co_return std::nullopt;
  if (!chosen->is_object()) {
    utils::log("推荐流返回异常元素类型: " + std::string(chosen->type_name()), "WARN");
    co_return std::nullopt;
  }
  // Counted before the bvid test, so an object dropped just below for lacking one is included in
  // the total.
  videos_processed += 1;
  if (scalar_text(member(*chosen, "bvid")).empty()) {
    utils::log("推荐流元素缺少bvid，跳过", "WARN");
    co_return std::nullopt;
  }
  const TargetRecord r = target_record(*chosen);
  utils::log("锁定目标:《" + r.title + "》- @" + r.up_name, "SCAN");
  co_return chosen;
}

// Tries at most two modes, each with one search, and returns the first usable hit. A mode that
// yields no query, finds nothing new or throws passes the turn to the next one; when both fail the
// result is nullopt and choose_target goes on to the feed.
awaitable<std::optional<Json>> BrainLoopMixin::profile_recommendation() {
  std::vector<std::string> modes = persona::RECOMMENDATION_MODES;
  if (_last_recommend_mode) {
    auto at = std::find(modes.begin(), modes.end(), *_last_recommend_mode);
    // Starts with the mode after the last one used. With modes a, b, c and b used last, the order
    // becomes c, a, b; with c used last it stays a, b, c.
    if (at != modes.end()) std::rotate(modes.begin(), at + 1 == modes.end() ? modes.begin() : at + 1, modes.end());
  }
  // Indexes the first two entries directly, so RECOMMENDATION_MODES must hold at least two.
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& mode = modes[i];
    try {
      const auto queries = co_await recommend_engine->generate_search_queries(mode, 2);
      if (queries.empty()) continue;
      const std::string& query = queries.front();
      utils::log(persona::get_mode_emoji(mode) + " " + persona::get_mode_label(mode) + ": 搜索「" + query + "」...",
                 "RECOMMEND");
      const auto hits = co_await bili.search_bilibili(query);
      // Holds pointers into `hits`, which must stay unchanged until `rec` and its explanation are
      // done. A hit without a bvid cannot be checked against the seen ones and is kept.
      std::vector<const api::VideoSearchItem*> fresh;
      for (const auto& hit : hits) {
        if (!hit.bvid || !recommend_engine->_seen_bvids.contains(*hit.bvid)) fresh.push_back(&hit);
      }
      if (fresh.empty()) continue;
      // Draws among the first five fresh hits only, which keeps the choice near the top of the
      // search result while still varying it.
      const api::VideoSearchItem& hit = *fresh[pick(dice, std::min<std::size_t>(fresh.size(), 5))];
      Json rec{{"title", hit.title},
               {"bvid", hit.bvid ? Json(*hit.bvid) : Json(nullptr)},
               {"author", hit.author},
               {"mid", hit.mid},
               {"tag", hit.tag},
               {"typename", hit.type_name},
               {"play", hit.play},
               {"duration", hit.duration},
               {"description", hit.description},
               {"pic", hit.pic},
               {"aid", hit.aid},
               {"_rec_mode", mode},
               {"_rec_query", query}};
      // Both marks are set before the explanation is asked for. If that call throws, this video
      // remains seen and the rotation has moved on, while the loop goes to its next mode.
      _last_recommend_mode = mode;
      if (hit.bvid) recommend_engine->_seen_bvids.insert(*hit.bvid);
      Json tags = Json::array();
      if (!hit.tag.empty()) {
        for (const auto& t : utils::split(hit.tag, ",")) tags.push_back(t);
      }
      const std::string reason = recommend_engine->explain_recommendation(
          Json{{"title", hit.title},
               {"tags", tags},
               {"up_name", hit.author},
               {"up_uid", hit.mid},
               {"category", hit.type_name},
               {"bvid", rec["bvid"]}},
          mode);
      rec["_rec_reason"] = reason;
      utils::log("  → 推荐理由: " + utils::cp_cut(reason, 80) + "...", "RECOMMEND");
      co_return rec;
    } catch (const std::exception& e) {
      if (!utils::is_cancellation(e)) utils::log("推荐生成失败(" + mode + "): " + utils::failure_words(e), "WARN");
    }
    co_await utils::throw_if_caller_cancelled();
  }
  co_return std::nullopt;
}

// Fills in `record` in place and sends no request when the aid is already known. Run it before
// steps that need the numeric id, such as those on comments, and skip them when the outcome is
// failed.
awaitable<utils::Outcome> BrainLoopMixin::ensure_target_aid(TargetRecord& record) {
  if (record.aid != 0) co_return utils::Outcome::done();
  try {
    co_await api::_bili_throttle("补全视频aid");
    vidkit::video::Video video(record.bvid, std::nullopt, credential.value_or(vidkit::Credential{}));
    record.aid = whole_of(member(co_await video.get_info(), "aid"));
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("获取视频aid失败: " + utils::failure_words(e), "WARN");
  }
  co_await utils::throw_if_caller_cancelled();
  // One test covers both a request that threw and an answer without a usable aid, since each
  // leaves the 0 in place.
  if (record.aid == 0) {
    utils::log("视频 " + record.bvid + " 缺少数字ID，跳过评论相关步骤", "WARN");
    co_return utils::Outcome::failed("视频缺少数字ID");
  }
  co_return utils::Outcome::done();
}

// ---- the candidate review -----------------------------------------------------------------------

awaitable<std::optional<Json>> select_candidate_video(AgentBrain& agent, Json batch) {
  const Json size_value = video_setting("candidate_pool_size");
  std::int64_t size = 20;
  // Accepts a number or digits as text and otherwise keeps 20. The clamp follows last, so "30"
  // gives 30, "abc" gives 20, 3 gives 5 and 500 gives 100.
  if (size_value.is_number()) size = whole_of(size_value);
  if (size_value.is_string()) size = digits_of(size_value.get<std::string>()).value_or(20);
  size = std::clamp<std::int64_t>(size, 5, 100);

  std::vector<Json> pool;
  std::set<std::string> seen;
  for (auto& item : batch) {
    if (static_cast<std::int64_t>(pool.size()) >= size) break;
    if (!item.is_object()) continue;
    const std::string bvid(utils::strip(scalar_text(member(item, "bvid"))));
    // Keeps the first of several items with the same bvid, and the feed's order. The size test
    // above counts accepted items, so skipped ones take no place in the pool.
    if (bvid.empty() || !seen.insert(bvid).second) continue;
    pool.push_back(std::move(item));
  }

  std::unique_ptr<services::InterestEngine> engine;
  std::vector<std::string> interests;
  try {
    engine = std::make_unique<services::InterestEngine>();
    for (const auto& k : engine->get_keywords()) {
      const std::string trimmed(utils::strip(k));
      if (!trimmed.empty()) interests.push_back(trimmed);
    }
  } catch (const std::exception& e) {
    utils::log("候选筛选兴趣引擎不可用，回退旧兴趣列表: " + utils::failure_words(e), "WARN");
    // Dropping the engine sends every item to the text match below, and clearing the list removes
    // keywords loaded before the failure, so the two interest sources are never mixed.
    engine.reset();
    interests.clear();
    if (agent.interest_mgr) interests = agent.interest_mgr->get_interests();
  }

  if (pool.empty()) {
    utils::log("候选筛选：推荐流中没有可用 BV 视频", "CANDIDATE");
    co_return std::nullopt;
  }
  const std::string n = std::to_string(pool.size());
  utils::log(static_cast<std::int64_t>(pool.size()) < size
                 ? "候选筛选：推荐流仅返回 " + n + " 条不重复视频（目标 " + std::to_string(size) + " 条）"
                 : "候选筛选：将 " + n + " 条不重复视频交给 AI",
             "CANDIDATE");
  // At most five lines are logged, so the two-digit number always fits its buffer.
  for (std::size_t i = 0; i < pool.size() && i < 5; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%02zu", i + 1);
    utils::log(std::string(number) + ". " + scalar_text(pool[i]["bvid"]) + " | " + title_of(pool[i]) + " | @" +
                   uploader_of(pool[i]),
               "CANDIDATE");
  }
  if (pool.size() > 5) {
    utils::log("候选详情已省略 " + std::to_string(pool.size() - 5) + " 条，可在“记忆 & 知识库”的 AI 候选筛选中查看",
               "CANDIDATE");
  }

  // With no interests there is nothing to filter by, so the whole pool is eligible. This differs
  // from interests that match nothing, where the pass is skipped further down.
  if (interests.empty()) {
    const Json& chosen = pool[pick(agent.dice, pool.size())];
    utils::log("无兴趣偏好，随机选择：" + scalar_text(chosen["bvid"]) + "《" + title_of(chosen) + "》", "CANDIDATE");
    co_return chosen;
  }
  const std::vector<std::string> shown(interests.begin(), interests.begin() + std::min<std::size_t>(interests.size(), 12));
  utils::log("候选兴趣引擎已加载 " + std::to_string(interests.size()) + " 个关键词：" + utils::join(shown, ", "),
             "CANDIDATE");

  std::vector<std::string> folded;
  for (const auto& i : interests) folded.push_back(utils::casefold(i));
  // Points into `pool`, which must not grow, shrink or be reordered from here on.
  std::vector<const Json*> matched;
  for (const auto& item : pool) {
    const std::string title = scalar_text(member(item, "title"));
    const std::string tags = tag_text(member(item, "tag"));
    const std::string desc = scalar_text(member(item, "desc"));
    const std::string up = raw_uploader_of(item);
    const std::string category = scalar_text(member(item, "tname"));
    bool hit = false;
    bool decided = false;
    // An answer from the engine is final, also when it is "no match". The text match runs only for
    // an item without such an answer, so an exception costs one item its engine result and not the
    // whole review.
    if (engine) {
      try {
        hit = !engine->match(services::VideoFacts{.title = title,
                                                  .tags = tags,
                                                  .description = desc,
                                                  .up_name = up,
                                                  .category = category,
                                                  .ai_quality_score = 0.0})
                   .matched_keywords.empty();
        decided = true;
      } catch (const std::exception&) {
      }
    }
    if (!decided) {
      // Both sides are case-folded, so the interest "Rust" hits a title containing "RUST". One
      // interest found anywhere in the joined fields is enough.
      const std::string text = utils::casefold(title + " " + category + " " + tags + " " + desc + " " + up);
      hit = std::any_of(folded.begin(), folded.end(), [&](const std::string& k) { return text.find(k) != std::string::npos; });
    }
    if (hit) matched.push_back(&item);
  }
  if (matched.empty()) {
    utils::log("候选池没有命中当前兴趣，跳过本轮推荐流，不随机选择无关视频", "CANDIDATE");
    co_return std::nullopt;
  }

  std::vector<std::string> lines;
  for (const Json* item : matched) {
    const Json& owner = member(*item, "owner");
    lines.push_back(scalar_text(member(*item, "bvid")) + " | " + scalar_text(member(*item, "title")) + " | " +
                    scalar_text(member(owner, "name")));
  }
  // The prompt carries at most 20 interests, although matching used all of them; the log line
  // above shows at most 12.
  const std::vector<std::string> asked(interests.begin(), interests.begin() + std::min<std::size_t>(interests.size(), 20));
  try {
    const Json completion = co_await agent._call_ai_with_retry(Json{
        {"model", core::frozen_settings().get_text(S::MODEL_BRAIN)},
        {"messages", Json::array({Json{{"role", "system"}, {"content", "从候选视频中选择最符合兴趣的一条。仅输出 BV 号。"}},
                                  Json{{"role", "user"},
                                       {"content", "兴趣：" + utils::join(asked, ", ") + "\n候选：\n" + utils::join(lines, "\n")}}})},
        {"temperature", 0.1},
        {"max_tokens", 30}});
    static const utils::Regex bv_id("BV[0-9A-Za-z]{10}");
    const std::string reply(utils::strip(loop_reply_text(completion)));
    // The id is searched for inside the reply, so words around it do no harm; only the first id
    // found is considered.
    if (const auto found = bv_id.search(reply)) {
      const std::string id(found->str());
      for (const Json* item : matched) {
        // The model's answer counts only if it names one of the matched items. An id it made up,
        // or one from the pool that matched no interest, leads to the local pick below.
        if (scalar_text(member(*item, "bvid")) == id) {
          utils::log("AI 选择：" + id + "《" + title_of(*item) + "》", "CANDIDATE");
          co_return *item;
        }
      }
      utils::log("AI 返回的 " + id + " 不在候选池，改用本地筛选", "WARN");
    }
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) {
      utils::log("候选视频 AI 筛选不可用，使用本地兜底: " + utils::failure_words(e), "WARN");
    }
  }
  // Separates a cancelled caller from a failed request: only the latter may go on to the local
  // pick.
  co_await utils::throw_if_caller_cancelled();
  // Reached when the request failed, the reply held no id or the id was not among the matches. The
  // list is not empty here, as pick requires, because the empty case returned earlier.
  const Json& chosen = *matched[pick(agent.dice, matched.size())];
  utils::log("本地兴趣匹配选择：" + scalar_text(member(chosen, "bvid")) + "《" + title_of(chosen) + "》", "CANDIDATE");
  co_return chosen;
}

}  // namespace mirawen::brain
