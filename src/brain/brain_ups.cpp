/*
 * Keeps the agent's memory of uploaders in the known_ups map, keyed by name, and uses it to decide
 * whom to follow and whose videos to browse. Recording methods add or update an entry and then
 * save the memory, so views, average score and favourite marks build up across calls. A follow
 * passes the cheap limits first, then a look at the uploader's page, then a dice roll and possibly
 * a review, before the request goes out. Browsing picks an uploader from the favourites or the
 * known names and returns one random video. Ids are whole numbers, with 0 meaning unknown
 * throughout.
 */
#include "brain/brain_ups.hpp"

#include "api/client.hpp"
#include "brain/agent_brain.hpp"
#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "persona/user_memory.hpp"
#include "services/like_review.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace mirawen::brain {

namespace {

using S = core::Setting;

const core::SettingsSnapshot& settings() { return core::frozen_settings(); }

std::string iso(TimePoint t) { return utils::local_iso(t); }

// Fixed number of decimals for log text, so 0.24 with three decimals prints as 0.240. snprintf
// cuts an overlong result to the buffer and still terminates it.
std::string ups_fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// A score as the agent has always printed it (8.0, 7.25).
std::string ups_score_text(double score) { return Json(score).dump(); }

// A whole number from a stored id (a number or its digits); 0 when it is none.
std::int64_t uid_of(const Json& v) {
  // Ids may arrive as a number or as text, and callers treat 0 as "no id". Thus 42, 42.0 and " 42
  // " all give 42, while "42a", "-42", null and an empty string give 0.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) {
    const std::string text(utils::strip(v.get<std::string>()));
    // The limit of 18 digits keeps std::stoll inside the 64-bit range, so it cannot throw here.
    // The digit test also rejects signs.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return 0;
    return std::stoll(text);
  }
  return 0;
}

// Falls back both when the key is missing and when the value has another type, so a count stored
// as the text "3" is not parsed but replaced by the fallback.
double number_member_or(const Json& entry, const char* key, double fallback) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

// Keeps fractions, so 90 seconds give 1.5. The result is negative when from lies after to, which
// the cooldown checks treat as still cooling down.
double minutes_between(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count() / 60.0;
}

// One label with up to seven search terms. Shorter lists are padded with nullptr, which the
// matcher must skip before calling find.
struct LabelRule {
  const char* label;
  std::array<const char*, 7> terms;
};

// Order matters: earlier rules win, because the matcher stops after two labels. Latin terms must
// be written in lower case, since they are compared with lowered text.
constexpr LabelRule kLabels[] = {
    {"AI / 科技博主", {"ai", "模型", "编程", "科技", "软件", "硬件", "代码"}},
    {"知识分享博主", {"教程", "科普", "学习", "知识", "课程", "解析", nullptr}},
    {"游戏内容创作者", {"游戏", "实况", "攻略", "电竞", "玩家", nullptr, nullptr}},
    {"音乐分享博主", {"音乐", "翻唱", "歌曲", "演奏", "mv", nullptr, nullptr}},
    {"生活 / 观点博主", {"生活", "日常", "访谈", "观点", "故事", nullptr, nullptr}},
};

}  // namespace

// Matches by plain substring and needs text that is already lowered. Text containing 编程, 教程 and 游戏
// yields "AI / 科技博主、知识分享博主"; the game label is never reached because two were found. With no hit,
// a general label is returned, so the result is never empty.
std::string up_content_label(const std::string& lowered_text) {
  std::vector<std::string> found;
  for (const auto& rule : kLabels) {
    const bool hit = std::any_of(rule.terms.begin(), rule.terms.end(), [&](const char* term) {
      return term != nullptr && lowered_text.find(term) != std::string::npos;
    });
    if (hit) found.emplace_back(rule.label);
    if (found.size() == 2) break;
  }
  return found.empty() ? std::string("综合内容创作者") : utils::join(found, "、");
}

// ---- memory -------------------------------------------------------------------------------------

namespace {

// Returns a reference into the live memory, creating the map when it is missing and replacing it
// when it is not an object. Changes through it still need _save_memory to be kept.
Json& known_ups_of(Json& memory) {
  Json& ups = memory["known_ups"];
  if (!ups.is_object()) ups = Json::object();
  return ups;
}

// An unknown id is stored as null rather than 0, and uid_of turns that null back into 0 on
// reading.
Json uid_value(std::int64_t uid) { return uid != 0 ? Json(uid) : Json(nullptr); }

// The entry must be an object, because value() throws on other JSON types. A missing, null or
// unreadable uid counts as no id.
bool has_uid(const Json& entry) { return uid_of(entry.value("uid", Json(nullptr))) != 0; }

// The uploader's entry, or an empty map when the memory has none.
Json entry_of(const Json& memory, const std::string& name) {
  // The result is a copy, so it stays usable across a co_await even if the memory changes, but
  // edits to it are not stored. Writers go through known_ups_of instead.
  auto ups = memory.find("known_ups");
  if (ups == memory.end() || !ups->is_object()) return Json::object();
  auto it = ups->find(name);
  return it != ups->end() && it->is_object() ? *it : Json::object();
}

}  // namespace

// Counts one more viewing and keeps the average up to date. A missing or damaged entry starts
// afresh with one view, whose average is the score itself.
void BrainUpsMixin::record_up_impression(const std::string& up_name, std::int64_t uid, double score) {
  Json& ups = known_ups_of(*memory);
  const std::string at = iso(now());
  auto it = ups.find(up_name);
  if (it == ups.end() || !it->is_object()) {
    ups[up_name] = Json{{"uid", uid_value(uid)},
                        {"favorited", false},
                        {"followed", false},
                        {"views", 1},
                        {"total_score", score},
                        {"avg_score", utils::round_places(score, 2)},
                        {"first_seen", at},
                        {"last_viewed_at", at}};
  } else {
    Json& entry = *it;
    // Entries made by remember_up, favorite_up or a page inspection have no views yet, so the
    // count starts from 0 and becomes 1 here.
    const std::int64_t views = static_cast<std::int64_t>(number_member_or(entry, "views", 0)) + 1;
    const double total = number_member_or(entry, "total_score", 0) + score;
    entry["views"] = views;
    entry["total_score"] = total;
    // The average is taken from the unrounded total, so rounding errors do not pile up. With 2
    // views and a total of 15.0, a score of 8.0 gives 3 views, 23.0 in total and an average of
    // 7.67.
    entry["avg_score"] = utils::round_places(total / static_cast<double>(views), 2);
    entry["last_viewed_at"] = at;
    // Fills in a missing id but never replaces one already known.
    if (!has_uid(entry) && uid != 0) entry["uid"] = uid;
  }
  agent()._save_memory();
}

// Makes sure the uploader is in memory without counting a view. It writes in two cases: the entry
// is new, or it lacks an id and one is now given.
void BrainUpsMixin::remember_up(const std::string& up_name, std::int64_t uid) {
  Json& ups = known_ups_of(*memory);
  auto it = ups.find(up_name);
  if (it == ups.end() || !it->is_object()) {
    ups[up_name] = Json{{"uid", uid_value(uid)}, {"favorited", false}, {"followed", false}, {"first_seen", iso(now())}};
    agent()._save_memory();
    utils::log("已记住UP主: " + up_name + (uid != 0 ? " (UID:" + std::to_string(uid) + ")" : std::string()), "MEM");
    return;
  }
  Json& entry = *it;
  // Nothing new to learn, so the memory is not saved again.
  if (has_uid(entry) || uid == 0) return;
  entry["uid"] = uid;
  if (!entry.contains("followed")) entry["followed"] = false;
  entry["updated_at"] = iso(now());
  agent()._save_memory();
  utils::log("补充UP主UID: " + up_name + " → " + std::to_string(uid), "MEM");
}

std::vector<std::string> BrainUpsMixin::get_known_up_names() const {
  std::vector<std::string> names;
  auto it = memory->find("known_ups");
  if (it == memory->end() || !it->is_object()) return names;
  for (const auto& [name, entry] : it->items()) names.push_back(name);
  return names;
}

// Marks the uploader as favourite in memory first, then adds a known id to the configured list.
// The memory is saved before the config is touched, so a failed config save does not lose the
// mark.
void BrainUpsMixin::favorite_up(const std::string& up_name, std::int64_t uid) {
  Json& ups = known_ups_of(*memory);
  auto it = ups.find(up_name);
  if (it == ups.end() || !it->is_object()) {
    ups[up_name] = Json{{"uid", uid_value(uid)}, {"favorited", true}, {"followed", false}, {"first_seen", iso(now())}};
  } else {
    Json& entry = *it;
    entry["favorited"] = true;
    if (!entry.contains("followed")) entry["followed"] = false;
    if (!has_uid(entry) && uid != 0) entry["uid"] = uid;
  }
  // Set after both branches, so new and existing entries alike carry the time of the latest
  // marking.
  ups[up_name]["favorited_at"] = iso(now());
  agent()._save_memory();

  // The configured list holds ids alone, so an uploader without one is a favourite in memory and
  // nowhere else.
  if (uid != 0) {
    auto& ids = favorite_uid_list();
    // An id already in this process's list skips the config update altogether. A new one is
    // appended before the save, so it can be picked when browsing even if the save fails.
    if (std::find(ids.begin(), ids.end(), uid) == ids.end()) {
      ids.push_back(uid);
      // Only this key changes, on the file as it is now: the panel may have saved other settings
      // since this process read its document.
      try {
        Json list;
        const core::ConfigSave saved = core::update_config([&](Json& fresh) {
          Json& section = fresh["up_follow"];
          if (!section.is_object()) section = Json::object();
          Json& stored = section["favorite_up_uid_list"];
          if (!stored.is_array()) stored = Json::array();
          // Compares through uid_of because the stored list may hold ids as digits in text; "42"
          // and 42 count as the same id.
          const bool present = std::any_of(stored.begin(), stored.end(), [&](const Json& v) { return uid_of(v) == uid; });
          if (!present) stored.push_back(uid);
          // Copied out so the in-memory config can take over the list as merged with the file,
          // including ids added there by others. The return value tells whether the document
          // changed.
          list = stored;
          return !present;
        });
        if (saved.ok()) {
          // The shared config document is changed under its exclusive lock, and after the save
          // succeeded, so it does not run ahead of the file.
          std::unique_lock lock(core::config_mutex());
          core::config()["up_follow"]["favorite_up_uid_list"] = list;
        } else {
          utils::log("保存喜爱UP主列表失败: " + saved.message, "WARN");
        }
      } catch (const std::exception& e) {
        utils::log("保存喜爱UP主列表失败: " + utils::failure_words(e), "WARN");
      }
    }
  }
  utils::log("[STAR] 已标记为喜欢的UP主: " + up_name + (uid != 0 ? " (UID:" + std::to_string(uid) + ")" : std::string()),
             "FAVORITE");
}

// Turns the map into rows that also carry the uploader's name, which is otherwise just the map
// key. The uid is present in each row, as null when the entry has none.
std::vector<Json> BrainUpsMixin::get_favorite_ups() const {
  std::vector<Json> out;
  auto it = memory->find("known_ups");
  if (it == memory->end() || !it->is_object()) return out;
  for (const auto& [name, entry] : it->items()) {
    if (!entry.is_object() || !core::detail::truthy(entry.value("favorited", Json(false)))) continue;
    Json row{{"name", name}, {"uid", entry.value("uid", Json(nullptr))}};
    // The entry's own fields are copied last, so they win over the two set above.
    for (const auto& [key, value] : entry.items()) row[key] = value;
    out.push_back(std::move(row));
  }
  return out;
}

bool BrainUpsMixin::is_favorite_up(const std::string& up_name) const {
  auto ups = memory->find("known_ups");
  if (ups == memory->end() || !ups->is_object()) return false;
  auto it = ups->find(up_name);
  return it != ups->end() && it->is_object() && core::detail::truthy(it->value("favorited", Json(false)));
}

// Loads the configured ids on first use and keeps them for the life of the object. The reference
// is to that cached list, which favorite_up extends; ids that read as 0 are dropped.
std::vector<std::int64_t>& BrainUpsMixin::favorite_uid_list() {
  if (!_favorite_up_uid_list) {
    _favorite_up_uid_list.emplace();
    const Json& stored = settings().value(S::UP_FOLLOW_FAVORITE_UID_LIST);
    if (stored.is_array()) {
      for (const auto& v : stored) {
        if (const std::int64_t uid = uid_of(v); uid != 0) _favorite_up_uid_list->push_back(uid);
      }
    }
  }
  return *_favorite_up_uid_list;
}

// ---- follow -------------------------------------------------------------------------------------

void BrainUpsMixin::_reset_daily_follows() {
  // The first ten characters of the ISO time are the local date, so the count starts again at
  // local midnight. The reset happens when this is called, which is why maybe_follow_up calls it
  // before testing the daily limit.
  const std::string today = iso(now()).substr(0, 10);
  if (daily_follows_date != today) {
    daily_follows = 0;
    daily_follows_date = today;
  }
}

// Looks at the uploader's recent videos and stores a label and samples in memory. Success means
// there is a page profile to rely on, fresh or recent; failure makes maybe_follow_up give up. The
// name is taken by value so that it outlives the coroutine's suspensions.
awaitable<utils::Outcome> BrainUpsMixin::_inspect_up_before_follow(std::int64_t up_uid, std::string up_name) {
  {
    const Json entry = entry_of(*memory, up_name);
    const Json inspected = entry.value("profile_inspected_at", Json(nullptr));
    const Json samples = entry.value("profile_samples", Json(nullptr));
    // A past inspection counts only if it left samples and a readable time; otherwise the page is
    // fetched again.
    if (inspected.is_string() && samples.is_array() && !samples.empty()) {
      if (auto at = utils::parse_iso_datetime(inspected.get<std::string>())) {
        const auto age = std::chrono::floor<std::chrono::days>(now() - at->time_point());
        // Age is rounded down to whole days: 6 days and 23 hours is 6 and reuses the profile,
        // while exactly 7 days leads to a new look.
        if (age.count() < 7) co_return utils::Outcome::done("近期已查看主页");
      }
    }
  }
  const std::int64_t wanted = settings().get_int(S::UP_FOLLOW_MAX_BROWSE);
  // A setting of 0 means the default of 3, and the rest is held between 3 and 6: 2 becomes 3, 5
  // stays 5, 10 becomes 6.
  const int size = static_cast<int>(std::clamp<std::int64_t>(wanted == 0 ? 3 : wanted, 3, 6));
  utils::log("[FOLLOW] 先查看 @" + up_name + " 主页的 " + std::to_string(size) + " 条投稿，再决定是否关注...", "FOLLOW");
  const auto uploads = co_await bili.get_up_videos(up_uid, size);
  if (uploads.empty()) {
    utils::log("[FOLLOW] @" + up_name + " 主页视频暂时无法读取，本次不关注", "WARN");
    co_return utils::Outcome::failed("主页视频暂时无法读取");
  }
  std::vector<std::string> texts;
  Json samples = Json::array();
  for (const auto& v : uploads) {
    texts.push_back(v.title + " " + v.description);
    // Titles and descriptions are shortened for the copy kept in memory, while the label below is
    // worked out from the full texts.
    samples.push_back(Json{{"bvid", v.bvid},
                           {"title", utils::cp_cut(v.title, 120)},
                           {"description", utils::cp_cut(v.description, 180)},
                           {"pic", v.pic},
                           {"play", v.play}});
  }
  const std::string label = up_content_label(utils::to_lower(utils::join(texts, " ")));
  // The reference is taken after the co_await, since other work may have changed the map during
  // the wait. A missing entry is created here.
  Json& entry = known_ups_of(*memory)[up_name];
  if (!entry.is_object()) entry = Json::object();
  entry["profile_label"] = label;
  entry["profile_samples"] = samples;
  entry["profile_inspected_at"] = iso(now());
  entry["profile_inspection_count"] = static_cast<std::int64_t>(number_member_or(entry, "profile_inspection_count", 0)) + 1;
  agent()._save_memory();
  utils::log("[FOLLOW] @" + up_name + " 主页画像：" + label + " | 已查看 " + std::to_string(samples.size()) + " 条投稿",
             "FOLLOW");
  co_return utils::Outcome::done();
}

// Done means the uploader is now followed or already was; everything else, including a suggestion
// sent to review, is failed. The checks that need no network come first, so most refusals cost no
// request.
awaitable<utils::Outcome> BrainUpsMixin::maybe_follow_up(std::int64_t up_uid, std::string up_name, double score) {
  const auto& s = settings();
  if (!s.get_bool(S::UP_FOLLOW_ENABLED) || up_uid == 0 || up_name.empty()) co_return utils::Outcome::failed();
  _reset_daily_follows();
  const std::int64_t max_daily = s.get_int(S::UP_FOLLOW_MAX_DAILY);
  if (daily_follows >= max_daily) co_return utils::Outcome::failed();
  if (minutes_between(last_follow_at, now()) < static_cast<double>(s.get_int(S::UP_FOLLOW_COOLDOWN_MINUTES))) {
    co_return utils::Outcome::failed();
  }
  // An exceptional score skips the minimum score, the minimum number of views and the dice. It
  // does not skip the daily limit, the cooldown, the page inspection or the review.
  const bool exceptional = score >= s.get_real(S::UP_FOLLOW_EXCEPTIONAL_SCORE);
  if (!exceptional && score < s.get_real(S::UP_FOLLOW_MIN_SCORE)) co_return utils::Outcome::failed();
  if (core::detail::truthy(entry_of(*memory, up_name).value("followed", Json(false)))) {
    co_return utils::Outcome::failed();
  }
  if (!co_await _inspect_up_before_follow(up_uid, up_name)) co_return utils::Outcome::failed();

  const std::string who = std::to_string(up_uid);
  try {
    // Read again because the inspection may just have written the profile label that the review
    // proposal shows.
    const Json entry = entry_of(*memory, up_name);
    const double views = number_member_or(entry, "views", 0);
    const double average = number_member_or(entry, "avg_score", score);
    const std::int64_t min_impressions = s.get_int(S::UP_FOLLOW_MIN_IMPRESSIONS);
    if (!exceptional && views < static_cast<double>(min_impressions)) co_return utils::Outcome::failed();
    // Scales the base probability by score and by familiarity, each factor capped at 2, so at most
    // fourfold. With score 8, 3 views, a minimum of 2 and a base of 0.1, the factors are 1.6 and
    // 1.5 and the chance is 0.24. The minimum is raised to at least 1 to avoid dividing by zero.
    const double score_factor = score > 0 ? std::min(score / 5.0, 2.0) : 1.0;
    const double impression_factor =
        std::min(views / static_cast<double>(std::max<std::int64_t>(min_impressions, 1)), 2.0);
    const double chance = s.get_real(S::UP_FOLLOW_AUTO_PROB) * score_factor * impression_factor;
    if (!exceptional && dice.random() >= chance) co_return utils::Outcome::failed();

    const std::string views_text = std::to_string(static_cast<std::int64_t>(views));
    // With review on, the follow is proposed instead of sent. The daily count, the cooldown and
    // the followed mark stay untouched, because nothing has been followed yet.
    if (services::requires_review_now("follow_up")) {
      services::ActionReviewInbox(core::DATA_DIR())
          .propose("follow_up", "关注 UP 主 @" + up_name,
                   "AI 根据观看记录建议关注，当前视频评分 " + ups_score_text(score) + "，累计观看 " + views_text + " 次。",
                   Json{{"uid", up_uid}},
                   Json{{"up_name", up_name},
                        {"score", score},
                        {"views", static_cast<std::int64_t>(views)},
                        {"profile_label", entry.value("profile_label", Json(""))}},
                   "follow_up:" + who);
      utils::log("关注 @" + up_name + " 的建议已进入 AI 行为审核", "INFO");
      co_return utils::Outcome::failed();
    }

    utils::log("[*] 正在关注 UP主 @" + up_name + " (UID:" + who + ")... (评分:" + ups_score_text(score) + ", 观看" +
                   views_text + "次" + (views > 0 ? ", 均分:" + ups_fixed(average, 1) : std::string()) +
                   ", 概率:" + ups_fixed(chance, 3) + ")",
               "FOLLOW");
    const api::BiliActionResult result = co_await bili.follow_up(up_uid);
    // Fetched after the request for the same reason as in the inspection: a reference held across
    // the wait could have gone stale.
    Json& stored = known_ups_of(*memory)[up_name];
    if (result.code == 0) {
      // Just a new follow uses up the daily allowance and starts the cooldown; the
      // already-followed case below changes neither.
      daily_follows += 1;
      last_follow_at = now();
      stored["followed"] = true;
      stored["followed_at"] = iso(now());
      if (!has_uid(stored)) stored["uid"] = up_uid;
      agent()._save_memory();
      utils::log("[OK] 已关注 UP主 @" + up_name + "！今日已关注 " + std::to_string(daily_follows) + "/" +
                     std::to_string(max_daily),
                 "SUCCESS");
      // The event's average has one decimal; without recorded views, possible for an exceptional
      // score, the current score stands in.
      agent().record_session_event(
          "follow_up", Json{{"up_uid", up_uid},
                            {"up_name", up_name},
                            {"score", score},
                            {"views", static_cast<std::int64_t>(views)},
                            {"avg_score", views > 0 ? utils::round_places(average, 1) : score}});
      co_return utils::Outcome::done();
    }
    // This code is handled as "already followed": the memory is brought into line so that later
    // calls stop at the followed check before any request.
    if (result.code == 22014) {
      stored["followed"] = true;
      if (!has_uid(stored)) stored["uid"] = up_uid;
      agent()._save_memory();
      utils::log("已关注过 UP主 @" + up_name + " (之前已关注，已同步记录)", "INFO");
      co_return utils::Outcome::done();
    }
    utils::log("关注失败: " + result.msg, "WARN");
  } catch (const std::exception& e) {
    // Cancellation is not logged as an error. It is dealt with after the try block, because C++
    // does not allow co_await inside a catch handler.
    if (!utils::is_cancellation(e)) utils::log("关注 UP主异常: " + utils::failure_words(e), "WARN");
  }
  co_await utils::throw_if_caller_cancelled();
  co_return utils::Outcome::failed();
}

// ---- browse -------------------------------------------------------------------------------------

awaitable<std::optional<Json>> BrainUpsMixin::maybe_browse_up_videos(std::int64_t force_up_uid,
                                                                     std::string up_name_hint) {
  const auto& s = settings();
  if (!s.get_bool(S::UP_FOLLOW_ENABLED)) co_return std::nullopt;
  // A forced id skips this cooldown and all the dice that choose an uploader, but not the enabled
  // switch above. It still restarts the cooldown further down.
  if (force_up_uid == 0 &&
      minutes_between(last_up_browse_at, now()) < static_cast<double>(s.get_int(S::UP_FOLLOW_COOLDOWN_MINUTES))) {
    co_return std::nullopt;
  }
  std::int64_t uid = force_up_uid;
  std::string name = up_name_hint;
  bool favourite = false;
  if (uid == 0) {
    const std::vector<Json> favourites = get_favorite_ups();
    // The configured id list is reached through this branch alone, so at least one favourite in
    // memory is needed before it is consulted.
    if (!favourites.empty() && dice.random() < s.get_real(S::UP_FOLLOW_FAVORITE_PROB)) {
      const Json& pick = favourites[static_cast<std::size_t>(dice.randint(0, static_cast<std::int64_t>(favourites.size()) - 1))];
      if (const std::int64_t picked = uid_of(pick.value("uid", Json(nullptr))); picked != 0) {
        uid = picked;
        name = pick.value("name", std::string());
        favourite = true;
      } else if (const auto& ids = favorite_uid_list(); !ids.empty()) {
        uid = ids[static_cast<std::size_t>(dice.randint(0, static_cast<std::int64_t>(ids.size()) - 1))];
        // The id came from the list and not from the picked row, so the name must not be carried
        // over; it stays empty in the log and the result.
        name.clear();
        favourite = true;
      }
    }
    // Reached when the favourite roll failed or gave no id. A second roll then decides whether to
    // browse a known uploader at all.
    if (uid == 0) {
      if (dice.random() >= s.get_real(S::UP_FOLLOW_BROWSE_PROB)) co_return std::nullopt;
      const std::vector<std::string> names = get_known_up_names();
      if (names.empty()) co_return std::nullopt;
      name = names[static_cast<std::size_t>(dice.randint(0, static_cast<std::int64_t>(names.size()) - 1))];
      uid = uid_of(entry_of(*memory, name).value("uid", Json(nullptr)));
      // The user profile is the second place to look for an id; without one there is no page to
      // open and the browse is dropped.
      if (uid == 0 && user_profile_mgr) uid = uid_of(user_profile_mgr->get_profile("up::" + name).value("uid", Json(nullptr)));
      if (uid == 0) co_return std::nullopt;
    }
  }

  // Set before the request, so an empty or failed fetch also counts towards the cooldown and is
  // not retried at once.
  last_up_browse_at = now();
  utils::log(std::string(favourite ? "[STAR]喜爱" : "📺") + " 浏览 UP主 " + (name.empty() ? std::string() : "@" + name) +
                 " (UID:" + std::to_string(uid) + ") 的主页视频...",
             "BROWSE");
  try {
    const auto uploads = co_await bili.get_up_videos(uid, static_cast<int>(s.get_int(S::UP_FOLLOW_MAX_BROWSE)));
    if (uploads.empty()) {
      utils::log("该UP主暂无视频或获取失败", "INFO");
      co_return std::nullopt;
    }
    utils::log("获取到 " + std::to_string(uploads.size()) + " 个视频:", "BROWSE");
    for (const auto& v : uploads) {
      utils::log("  • " + utils::cp_cut(v.title, 40) + " | 播放:" + std::to_string(v.play), "BROWSE");
    }
    // The list is not empty here, so the upper bound of size minus one is a valid index.
    const auto& pick = uploads[static_cast<std::size_t>(dice.randint(0, static_cast<std::int64_t>(uploads.size()) - 1))];
    // The uploader's id goes into owner.mid and the video's aid under both id and aid. The last
    // two fields tell the caller that the video came from browsing and whether its uploader was
    // chosen as a favourite.
    co_return Json{{"bvid", pick.bvid},
                   {"title", pick.title},
                   {"owner", {{"name", name}, {"mid", uid}}},
                   {"id", pick.aid},
                   {"aid", pick.aid},
                   {"pic", pick.pic},
                   {"_source", "up_browse"},
                   {"_is_favorite_up", favourite}};
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("浏览UP主视频异常: " + utils::failure_words(e), "WARN");
  }
  co_await utils::throw_if_caller_cancelled();
  co_return std::nullopt;
}

}  // namespace mirawen::brain
