/*
 * Logs what a user does with videos and derives a layered profile from it, which is rendered as
 * prompt text. ActionTracker queues actions in memory and answers queries from the stored and
 * queued ones together. PsychoProfile loads its document once, completes it with defaults and then
 * works on that copy: direct updates and local heuristics change single scores, while
 * deep_analyze() sends a digest to a model and blends in the answer. Changes set a flag, and
 * flush() writes the profile and the queued actions, so both stay in memory until it succeeds.
 */
#include "persona/psycho_profile.hpp"

#include "core/user_data.hpp"
#include "persona/store_common.hpp"
#include "utils/cancellation.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace mirawen::persona {
namespace {

// Caps the stored log and the queue alike, so neither grows without bound.
constexpr std::size_t kMaxActions = 2000;

std::string now_seconds() { return utils::now_iso(utils::IsoPrecision::kSeconds); }

// A missing member, a value that is not a number and an obj that is not a map all give the
// fallback, so damaged entries do not throw.
double num(const Json& obj, std::string_view key, double fallback = 0.0) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

// Returns a copy, empty when the member is missing or not a list, so callers can loop over it or
// extend it without checks.
Json list_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return Json::array();
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : Json::array();
}

// Lists here grow at the end, so the oldest entries are at the front and go first.
void keep_last(Json& list, std::size_t n) {
  if (list.size() > n) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - n));
}

// Defaults under the stored document: missing members, missing keys of map sections and sections
// that are not maps are taken from the defaults.
void fill_missing(Json& doc, const Json& defaults) {
  for (auto it = defaults.begin(); it != defaults.end(); ++it) {
    // Stored values win: {"visual_lean": 0.8} keeps 0.8 and just gains the other scores. A list or
    // plain value of the wrong type is left as it is, which is why later code still checks with
    // is_array() and is_number().
    auto d = doc.find(it.key());
    if (d == doc.end() || (it->is_object() && !d->is_object()))
      doc[it.key()] = *it;
    else if (it->is_object())
      fill_missing(*d, *it);
  }
}

// Year and month in the machine's local time zone, used as the period label of interest_evolution
// entries.
std::string this_month() {
  std::time_t t = std::chrono::system_clock::to_time_t(utils::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m", &tm);
  return buf;
}

// Local hour from 0 to 23, the values collected in active_hours.
int local_hour() {
  std::time_t t = std::chrono::system_clock::to_time_t(utils::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_hour;
}

// Expects a share of 1 and prints it without decimals, so 0.55 becomes "55%".
std::string whole_percent(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f%%", v * 100);
  return buf;
}

std::string join_names(const Json& list, std::size_t n, std::string_view sep) {
  std::vector<std::string> names;
  for (const Json& v : list) {
    if (names.size() >= n) break;
    names.push_back(text_of(v));
  }
  return utils::join(names, sep);
}

// Highest value first, equal values in their given order.
void sort_by_value(std::vector<std::pair<std::string, double>>& items) {
  std::vector<std::pair<std::pair<std::string, double>, std::size_t>> keyed;
  // std::sort may reorder equal elements, so each item carries its original index as the second
  // sort key.
  for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(items[i], i);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first.second != b.first.second ? a.first.second > b.first.second : a.second < b.second;
  });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = keyed[i].first;
}

}  // namespace

// The checked at() calls throw when the reply has another shape, and the catch turns this into an
// empty text. The caller then finds no JSON in it and needs no separate error path.
std::string completion_text(const Json& reply) {
  try {
    const Json& content = reply.at("choices").at(0).at("message").at("content");
    return content.is_string() ? content.get<std::string>() : "";
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<std::string> find_json_object(std::string_view answer) {
  std::string text(utils::strip(answer));
  // A fenced answer loses its first line, including a language word behind the fence, and the
  // closing fence. A fence without a line break leaves nothing, and the result is nullopt.
  if (text.starts_with("```")) {
    auto nl = text.find('\n');
    text = nl == std::string::npos ? "" : text.substr(nl + 1);
    if (text.ends_with("```")) text.resize(text.size() - 3);
  }
  auto start = text.find('{');
  if (start == std::string::npos) return std::nullopt;
  // Follows the nesting from the first brace to its partner: for {"a":{"b":1}} the depth runs 1,
  // 2, 1, 0, and text after the last brace is ignored.
  int depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return text.substr(start, i - start + 1);
  }
  // The braces never balanced, so the widest span is offered instead. It need not be valid JSON;
  // the caller's parse decides.
  auto last = text.rfind('}');
  if (last != std::string::npos && last > start) return text.substr(start, last - start + 1);
  return std::nullopt;
}

std::vector<std::pair<std::string, double>> top_items(const Json& map, std::size_t n) {
  std::vector<std::pair<std::string, double>> items;
  if (map.is_object())
    for (auto it = map.begin(); it != map.end(); ++it)
      if (it->is_number()) items.emplace_back(it.key(), it->get<double>());
  // Sorting before the cut makes the n entries the highest ones. Values that are not numbers were
  // skipped above.
  sort_by_value(items);
  if (items.size() > n) items.resize(n);
  return items;
}

std::string percent_items(const std::vector<std::pair<std::string, double>>& items) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : items) parts.push_back(name + "(" + whole_percent(value) + ")");
  return utils::join(parts, ", ");
}

// ---- ActionTracker ----------------------------------------------------------------------------

ActionTracker::ActionTracker() : doc_(utils::SharedDocument::open(core::DATA_DIR() / "action_log.json")) {}

// Puts the queued actions behind the stored ones, oldest first, so queries see records that are
// not flushed yet. The cap matches the one flush() applies, so a flush does not change which of
// this tracker's actions are visible.
std::vector<Json> ActionTracker::all_actions() {
  Json stored = list_of(doc_->read(), "actions");
  std::vector<Json> all(stored.begin(), stored.end());
  all.insert(all.end(), pending_.begin(), pending_.end());
  if (all.size() > kMaxActions) all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() - kMaxActions));
  return all;
}

void ActionTracker::record(const std::string& type) { record(type, Json::object()); }

void ActionTracker::record(const std::string& type, const Json& fields) {
  Json action = {{"type", type}, {"time", now_seconds()}};
  // The fields are laid over the two base members, so a field named "type" or "time" replaces the
  // value set above.
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) action[it.key()] = *it;
  pending_.push_back(std::move(action));
  // Flushing may fail repeatedly, so the queue drops its oldest action once it exceeds the cap.
  if (pending_.size() > kMaxActions) pending_.erase(pending_.begin());
}

// The member names are a contract with the readers: heuristic_update_l2() uses title, tags,
// duration and category, and get_stats() counts distinct bvid values.
void ActionTracker::record_view(const std::string& bvid, const std::string& title, const std::vector<std::string>& tags,
                                double duration, const std::string& up_name, const Json& up_uid, const std::string& category,
                                double watched_ratio, double score, bool interested) {
  record("view", {{"bvid", bvid},
                  {"title", title},
                  {"tags", tags},
                  {"duration", duration},
                  {"up_name", up_name},
                  {"up_uid", up_uid},
                  {"category", category},
                  {"watched_ratio", watched_ratio},
                  {"score", score},
                  {"interested", interested}});
}

// get_stats() has totals of its own for "like", "favorite" and "follow"; another type shows up
// just in type_counts.
void ActionTracker::record_interaction(const std::string& type, const std::string& bvid, const std::string& title,
                                       const std::string& up_name) {
  record(type, {{"bvid", bvid}, {"title", title}, {"up_name", up_name}});
}

void ActionTracker::record_search(const std::string& keyword, int result_count, const std::string& clicked_bvid) {
  record("search", {{"keyword", keyword}, {"result_count", result_count}, {"clicked_bvid", clicked_bvid}});
}

void ActionTracker::record_chat(const std::string& topic, const std::string& sentiment) {
  record("chat", {{"topic", topic}, {"sentiment", sentiment}});
}

void ActionTracker::record_skip(const std::string& bvid, const std::string& title, const std::string& reason) {
  record("skip", {{"bvid", bvid}, {"title", title}, {"reason", reason}});
}

std::vector<Json> ActionTracker::get_recent_actions(std::size_t n) {
  std::vector<Json> all = all_actions();
  if (all.size() > n) all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() - n));
  return all;
}

// Filters first and cuts afterwards, so n counts matching actions and not log entries searched.
// The newest matches remain, oldest first.
std::vector<Json> ActionTracker::get_actions_by_type(const std::string& type, std::size_t n) {
  std::vector<Json> out;
  for (const Json& a : all_actions())
    if (a.is_object() && a.value("type", Json()) == type) out.push_back(a);
  if (out.size() > n) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - n));
  return out;
}

Json ActionTracker::get_stats() {
  std::vector<Json> all = all_actions();
  Json counts = Json::object();
  std::vector<std::string> videos;
  for (const Json& a : all) {
    // An entry that is not a map is counted under the empty type, so the type counts still add up
    // to the total.
    std::string type = a.is_object() ? member_text(a, "type") : "";
    counts[type] = counts.value(type, 0) + 1;
    std::string bvid = a.is_object() ? member_text(a, "bvid") : "";
    // Repeated views of one video count once here: views of A, A and B give three views but two
    // unique videos.
    if (type == "view" && !bvid.empty() && std::find(videos.begin(), videos.end(), bvid) == videos.end()) videos.push_back(bvid);
  }
  auto count = [&](const char* type) { return counts.value(type, 0); };
  return {{"total_actions", all.size()}, {"views", count("view")},       {"likes", count("like")},
          {"favorites", count("favorite")}, {"follows", count("follow")}, {"skips", count("skip")},
          {"searches", count("search")},   {"type_counts", counts},       {"unique_videos", videos.size()}};
}

// Moves the queue into the log. True also when there was nothing to write; false means the queue
// is kept and the next call tries again.
bool ActionTracker::flush() {
  if (pending_.empty()) return true;
  const bool ok = doc_->update([&](Json& doc) {
    // Appends to the document that update() hands in, not to an earlier read, so actions stored
    // there by another instance are kept, up to the cap.
    Json actions = list_of(doc, "actions");
    for (const Json& a : pending_) actions.push_back(a);
    keep_last(actions, kMaxActions);
    if (!doc.is_object()) doc = Json::object();
    doc["actions"] = std::move(actions);
    return true;
  });
  // Cleared after a successful write and not before, since otherwise a failed one would lose the
  // actions.
  if (ok) pending_.clear();
  return ok;
}

// ---- PsychoProfile ----------------------------------------------------------------------------

Json default_psycho_profile() {
  // Besides giving start values, this fixes the shape the rest of the code relies on: the
  // constructor fills gaps from it, and deep_analyze() blends scores into keys that already hold a
  // number. Most scores start at the neutral 0.5.
  return {
      {"version", 2},
      {"created_at", ""},
      {"last_analyzed_at", ""},
      {"total_actions_analyzed", 0},
      {"surface_interests",
       {{"tags", Json::object()},
        {"categories", Json::object()},
        {"content_types", Json::object()},
        {"preferred_duration", 0},
        {"active_hours", Json::array()},
        {"up_preferences", Json::object()}}},
      {"cognitive_style",
       {{"analytical_score", 0.5},
        {"depth_preference", 0.5},
        {"visual_lean", 0.5},
        {"novelty_seeking", 0.5},
        {"systematic_processing", 0.5},
        {"learning_style", "mixed"}}},
      {"emotional_needs",
       {{"intellectual_stimulation", 0.5},
        {"achievement_satisfaction", 0.5},
        {"comfort_entertainment", 0.5},
        {"social_connection", 0.5},
        {"aesthetic_appreciation", 0.5},
        {"emotional_resonance", 0.5},
        {"stress_relief", 0.5}}},
      {"deep_motivations",
       {{"self_improvement", 0.5},
        {"curiosity_exploration", 0.5},
        {"skill_mastery", 0.5},
        {"career_advancement", 0.5},
        {"creative_expression", 0.5},
        {"social_identity", 0.5},
        {"entertainment_escape", 0.5}}},
      {"interest_evolution", Json::array()},
      {"contradictions", Json::array()},
      {"growth_trajectory", ""},
      {"personality_summary", ""},
      {"recommendation_state",
       {{"last_surprise_at", ""},
        {"last_explore_at", ""},
        {"last_anticocoon_at", ""},
        {"surprise_count_today", 0},
        {"explore_count_today", 0},
        {"anticocoon_count_today", 0}}},
      {"cocoon_metrics",
       {{"diversity_score", 0.5},
        {"concentration_ratio", 0.0},
        {"dominant_categories", Json::array()},
        {"underrepresented_areas", Json::array()},
        {"content_type_entropy", 0.0},
        {"last_detected_at", ""}}},
  };
}

PsychoProfile::PsychoProfile(ModelCaller caller)
    : caller_(std::move(caller)),
      doc_(utils::SharedDocument::open(core::DATA_DIR() / "psycho_profile.json")),
      profile_(std::make_unique<Json>()) {
  Json& profile = *profile_;
  Json stored = doc_->read();
  // From here on the object works on its own copy; a document that is not a map is treated as
  // empty.
  profile = stored.is_object() ? stored : Json::object();
  fill_missing(profile, default_psycho_profile());
  // A new profile gets its creation time once. The flag makes the next flush() store it together
  // with the filled-in defaults.
  if (!profile["created_at"].is_string() || profile["created_at"].get<std::string>().empty()) {
    profile["created_at"] = now_seconds();
    changed_ = true;
  }
}

PsychoProfile::~PsychoProfile() = default;

std::unique_ptr<PsychoProfile> create_psycho_engine(ModelCaller caller) { return std::make_unique<PsychoProfile>(std::move(caller)); }

// Raises the scores of the tags, category and uploader of one viewed video, and updates the usual
// duration and the active hours. Entries that the video does not touch keep their scores, as
// nothing fades with time alone.
void PsychoProfile::update_surface_interest(const SurfaceUpdate& u) {
  // The signals add up: a plain view weighs 0.05, a like makes it 0.2, and all four extras
  // together reach 0.6.
  double weight = 0.05;
  if (u.liked) weight += 0.15;
  if (u.favorited) weight += 0.2;
  if (u.coined) weight += 0.12;
  if (u.score >= 8) weight += 0.08;
  Json& surface = profile()["surface_interests"];
  auto raise = [&](Json& map, const std::string& key) {
    if (!map.is_object()) map = Json::object();
    double old = map.contains(key) && map[key].is_number() ? map[key].get<double>() : 0.5;
    // A new tag starts from 0.5. A plain view leaves it at 0.5 * 0.9 + 0.05 = 0.5, while a like
    // lifts it to 0.65. Plain views also pull a high score back towards 0.5, for example from 0.8
    // to 0.77.
    map[key] = std::min(1.0, old * 0.9 + weight);
  };
  for (const std::string& tag : u.tags) {
    std::string t(utils::strip(tag));
    if (!t.empty()) raise(surface["tags"], t);
  }
  if (!u.category.empty()) raise(surface["categories"], u.category);
  if (!u.up_uid.empty()) {
    Json& ups = surface["up_preferences"];
    if (!ups.is_object()) ups = Json::object();
    Json& up = ups[u.up_uid];
    if (!up.is_object()) up = {{"name", u.up_name}, {"affinity", 0.5}, {"category", u.category}};
    up["affinity"] = std::min(1.0, num(up, "affinity", 0.5) * 0.9 + weight);
    // Empty names and categories are skipped, so an update without them does not wipe what is
    // known.
    if (!u.up_name.empty()) up["name"] = u.up_name;
    if (!u.category.empty()) up["category"] = u.category;
  }
  if (u.duration > 0) {
    double old = num(surface, "preferred_duration");
    // Zero means no duration is known, so the first one is taken whole. Later ones move it by 15
    // percent: 600 and a new 300 give 510 + 45 = 555, with fractions cut off.
    surface["preferred_duration"] = old != 0 ? static_cast<long long>(old * 0.85 + u.duration * 0.15) : static_cast<long long>(u.duration);
  }
  Json& hours = surface["active_hours"];
  if (!hours.is_array()) hours = Json::array();
  int hour = local_hour();
  // Each hour is stored once and the list is kept sorted.
  if (std::find(hours.begin(), hours.end(), Json(hour)) == hours.end()) {
    hours.push_back(hour);
    std::vector<Json> sorted(hours.begin(), hours.end());
    std::sort(sorted.begin(), sorted.end());
    hours = sorted;
  }
  changed_ = true;
  // A failed periodic write is logged by the store kit; the updates stay for the next flush.
  if (++updates_since_flush_ >= kAutoFlushEvery) (void)flush();
}

// Renders the profile as prompt lines without changing it. Indexing a const Json needs the key to
// exist, which the constructor's fill_missing() ensures for the sections read here.
std::string PsychoProfile::get_profile_summary() const {
  const Json& profile = *profile_;
  const Json& surface = profile["surface_interests"];
  const Json& cog = profile["cognitive_style"];
  std::vector<std::string> desc;
  double analytical = num(cog, "analytical_score", 0.5);
  desc.push_back(analytical > 0.6 ? "分析型思维" : analytical < 0.4 ? "直觉型思维" : "平衡型思维");
  // Adds a phrase above 0.6 or below 0.4 and stays silent in between, whereas the analytical score
  // always yields one of three phrases.
  auto lean = [&](const char* key, const char* high, const char* low) {
    double v = num(cog, key, 0.5);
    if (v > 0.6) desc.push_back(high);
    if (v < 0.4) desc.push_back(low);
  };
  lean("depth_preference", "偏好深度内容", "偏好碎片内容");
  lean("novelty_seeking", "高度探索精神", "偏好熟悉领域");
  lean("visual_lean", "视觉导向", "文本导向");
  desc.push_back("学习风格:" + member_text(cog, "learning_style"));

  // The defaults have no cocoon_risk, and update_cocoon_metrics() replaces the section as a whole,
  // so its members are tested before use.
  const Json& metrics = profile["cocoon_metrics"];
  std::vector<std::string> lines = {
      "【用户深层画像 — 基于L1~L5五层分析】",
      "📌 表层兴趣: " + percent_items(top_items(surface.value("tags", Json::object()), 8)),
      "📁 偏好分区: " + percent_items(top_items(surface.value("categories", Json::object()), 5)),
      "🧠 认知风格: " + utils::join(desc, " / "),
      "💭 情感需求: " + percent_items(top_items(profile["emotional_needs"], 3)),
      "🎯 深层动机: " + percent_items(top_items(profile["deep_motivations"], 3)),
      "🌐 信息茧房: " + (metrics.contains("cocoon_risk") ? text_of(metrics["cocoon_risk"]) : std::string("未知")) +
          " | 多样性=" + (metrics.contains("diversity_score") ? text_of(metrics["diversity_score"]) : std::string("?")),
  };
  const Json& contradictions = profile["contradictions"];
  if (contradictions.is_array() && !contradictions.empty())
    lines.push_back("⚡ 内在矛盾: " + member_text(contradictions.back(), "insight"));
  // The newest entry is the last one, and its line is left out when it has no rising interests.
  const Json& evolution = profile["interest_evolution"];
  if (evolution.is_array() && !evolution.empty()) {
    Json rising = list_of(evolution.back(), "rising");
    if (!rising.empty()) lines.push_back("📈 新兴兴趣: " + join_names(rising, 3, ", "));
  }
  std::string personality = member_text(profile, "personality_summary");
  if (!personality.empty()) lines.push_back("💡 个性洞察: " + personality);
  return utils::join(lines, "\n");
}

// Asks the model for a new analysis and merges it into the profile. The conditions are checked
// before the model is called, and force lifts the limits on action count and waiting time but not
// the one on views. An unmet condition gives a failure without a message.
awaitable<utils::Outcome> PsychoProfile::deep_analyze(bool force) {
  if (!caller_) co_return utils::Outcome::failed();
  std::vector<Json> actions = tracker.get_recent_actions(300);
  if (actions.size() < 50 && !force) co_return utils::Outcome::failed();
  // 14400 seconds are four hours, counted from the last analysis that was merged.
  if (!force && last_analysis_ && utils::now() - *last_analysis_ < std::chrono::seconds(14400)) {
    co_return utils::Outcome::failed();
  }
  // Counts views in the whole log of up to 2000 actions, not just in the 300 fetched above.
  if (tracker.get_actions_by_type("view", kMaxActions).size() < 20) co_return utils::Outcome::failed();

  try {
    const Json& surface = profile()["surface_interests"];
    std::vector<std::string> l1 = {"兴趣标签: " + percent_items(top_items(surface.value("tags", Json::object()), 10)),
                                   "偏好分区: " + percent_items(top_items(surface.value("categories", Json::object()), 5))};
    long long duration = static_cast<long long>(num(surface, "preferred_duration"));
    if (duration != 0) l1.push_back("偏好时长: " + std::to_string(duration) + "秒");

    std::vector<Json> views;
    int likes = 0, skips = 0;
    std::vector<Json> searches;
    for (const Json& a : actions) {
      std::string type = member_text(a, "type");
      if (type == "view") views.push_back(a);
      if (type == "like") ++likes;
      if (type == "skip") ++skips;
      if (type == "search") searches.push_back(a);
    }
    // The cut comes before the text is built, so the stated number of views is at most 50, while
    // likes, skips and searches are counted over all fetched actions.
    if (views.size() > 50) views.erase(views.begin(), views.end() - 50);
    std::vector<std::string> act = {"最近观看" + std::to_string(views.size()) + "个视频，点赞" + std::to_string(likes) + "个，跳过" +
                                    std::to_string(skips) + "个，搜索" + std::to_string(searches.size()) + "次"};
    if (!views.empty()) {
      std::vector<std::string> titles;
      // The last 8 titles, each cut to 40 characters, keep the prompt short.
      for (std::size_t i = views.size() > 8 ? views.size() - 8 : 0; i < views.size(); ++i)
        titles.push_back(utils::cp_cut(member_text(views[i], "title"), 40));
      act.push_back("观看标题采样: " + utils::join(titles, " | "));
    }
    if (!searches.empty()) {
      std::vector<std::string> words;
      for (std::size_t i = searches.size() > 5 ? searches.size() - 5 : 0; i < searches.size(); ++i)
        words.push_back(member_text(searches[i], "keyword"));
      act.push_back("搜索关键词: " + utils::join(words, ", "));
    }

    // The key names must match the sections and scores of default_psycho_profile(), since the
    // merge below looks them up by name.
    static const char* kTemplate = R"({
  "cognitive_style": {"analytical_score": "0.0-1.0", "depth_preference": "0.0-1.0", "visual_lean": "0.0-1.0", "novelty_seeking": "0.0-1.0", "systematic_processing": "0.0-1.0", "learning_style": "hands-on/theoretical/observational/mixed", "reasoning": "你的分析推理（50字内）"},
  "emotional_needs": {"intellectual_stimulation": "0.0-1.0", "achievement_satisfaction": "0.0-1.0", "comfort_entertainment": "0.0-1.0", "social_connection": "0.0-1.0", "aesthetic_appreciation": "0.0-1.0", "emotional_resonance": "0.0-1.0", "stress_relief": "0.0-1.0", "reasoning": "情感需求分析"},
  "deep_motivations": {"self_improvement": "0.0-1.0", "curiosity_exploration": "0.0-1.0", "skill_mastery": "0.0-1.0", "career_advancement": "0.0-1.0", "creative_expression": "0.0-1.0", "social_identity": "0.0-1.0", "entertainment_escape": "0.0-1.0", "reasoning": "动机分析"},
  "contradictions": [{"a": "表面行为A", "b": "实际行为B", "insight": "深层解释"}],
  "personality_summary": "100字中文个性特点和深层需求",
  "growth_trajectory": "80字兴趣成长轨迹",
  "interest_evolution": {"rising": [], "stable": [], "declining": [], "emerging": []}
})";
    std::string prompt = "你是一位认知心理学专家和行为分析师。请基于以下用户的B站行为数据，进行五层心理画像分析。\n\n"
                         "【用户表层兴趣数据】\n" + utils::join(l1, "\n") + "\n\n"
                         "【最近行为摘要】\n" + utils::join(act, "\n") + "\n\n"
                         "返回以下JSON（严格JSON格式，不做额外解释）：\n" + kTemplate + "\n只输出JSON。";

    Json reply = co_await caller_(Json::array({{{"role", "user"}, {"content", prompt}}}), 0.3, 2000, std::nullopt);
    std::optional<std::string> object = find_json_object(completion_text(reply));
    if (!object) co_return utils::Outcome::failed("模型回答中没有JSON");
    // Throws on malformed JSON, which the catch below reports; the profile has not been touched by
    // then.
    Json answer = Json::parse(*object);
    if (!answer.is_object()) co_return utils::Outcome::failed("模型回答不是JSON对象");

    // The copy is made after the model call, so updates that arrived during the wait are part of
    // it.
    Json next = profile();  // applied whole, so a failure halfway leaves the profile as it was
    for (const char* section : {"cognitive_style", "emotional_needs", "deep_motivations"}) {
      auto given = answer.find(section);
      if (given == answer.end() || !given->is_object()) continue;
      Json& mine = next[section];
      for (auto it = given->begin(); it != given->end(); ++it) {
        auto old = mine.find(it.key());
        // Blends just where both sides are numbers, so the "reasoning" texts and unknown keys do
        // not enter the profile. An old 0.5 and an answer of 0.9 give 0.7, so one answer moves a
        // score by half the distance.
        if (old == mine.end() || !old->is_number() || !it->is_number()) continue;
        *old = utils::round_places(old->get<double>() * 0.5 + it->get<double>() * 0.5, 2);
      }
    }
    if (answer.contains("contradictions") && answer["contradictions"].is_array()) {
      Json& list = next["contradictions"];
      if (!list.is_array()) list = Json::array();
      for (const Json& c : answer["contradictions"]) list.push_back(c);
      // New contradictions go to the end and five remain, so the summary's back() shows the
      // latest.
      keep_last(list, 5);
    }
    // An empty or non-text answer keeps the earlier text.
    for (const char* key : {"personality_summary", "growth_trajectory"})
      if (answer.contains(key) && answer[key].is_string() && !answer[key].get<std::string>().empty()) next[key] = answer[key];
    if (answer.contains("interest_evolution") && answer["interest_evolution"].is_object()) {
      const Json& evo = answer["interest_evolution"];
      Json& list = next["interest_evolution"];
      if (!list.is_array()) list = Json::array();
      // Each analysis adds its own entry, even within the same month. list_of() supplies an empty
      // list for a group the model left out, and twelve entries are kept.
      list.push_back({{"period", this_month()},
                      {"rising", list_of(evo, "rising")},
                      {"declining", list_of(evo, "declining")},
                      {"stable", list_of(evo, "stable")},
                      {"emerging", list_of(evo, "emerging")}});
      keep_last(list, 12);
    }
    // Set once the answer is merged, so a failed call does not start the four-hour wait. A failed
    // write below does not undo it.
    last_analysis_ = utils::now();
    next["last_analyzed_at"] = now_seconds();
    next["total_actions_analyzed"] = tracker.get_stats()["total_actions"];
    profile() = std::move(next);
    changed_ = true;
    // A failed write keeps the analysis in memory for the next flush, but it is not saved yet.
    if (!flush()) co_return utils::Outcome::failed("心理画像写入失败");
    co_return utils::Outcome::done();
  } catch (const std::exception& e) {
    // A cancelled call ends without a log line, as it is not an analysis error.
    if (utils::is_cancellation(e)) co_return utils::Outcome::failed();
    std::cout << "[PsychoProfile] AI分析失败: " << utils::failure_words(e) << std::endl;
  }
  co_return utils::Outcome::failed();
}

// Adjusts three cognitive scores from the log alone, without the model. It needs 20 views among
// the last 200 actions; each score keeps 70 percent of its old value, so a single run shifts it
// gently.
void PsychoProfile::heuristic_update_l2() {
  std::vector<Json> views;
  for (const Json& a : tracker.get_recent_actions(200))
    if (member_text(a, "type") == "view") views.push_back(a);
  if (views.size() < 20) return;
  Json& cog = profile()["cognitive_style"];
  double total = 0;
  int with_duration = 0;
  std::vector<std::string> categories;
  int analytic = 0;
  static const char* kMarkers[] = {"教程", "教学", "原理", "深入", "分析", "解读", "论文"};
  for (const Json& v : views) {
    double d = num(v, "duration");
    // Views without a known duration are left out of the average instead of pulling it down.
    if (d != 0) {
      total += d;
      ++with_duration;
    }
    std::string category = member_text(v, "category");
    if (!category.empty()) categories.push_back(category);
    std::vector<std::string> tags;
    for (const Json& t : list_of(v, "tags")) tags.push_back(text_of(t));
    std::string text = member_text(v, "title") + " " + utils::join(tags, " ");
    // A view counts once as analytic however many markers its title and tags contain.
    if (std::any_of(std::begin(kMarkers), std::end(kMarkers), [&](const char* m) { return text.find(m) != std::string::npos; }))
      ++analytic;
  }
  if (with_duration > 0) {
    double avg = total / with_duration;
    // An average of 1000 seconds gives the target 0.9, so an old score of 0.5 becomes 0.35 + 0.27
    // = 0.62. Exactly 900 falls into the middle band.
    double target = avg > 900 ? 0.9 : avg > 300 ? 0.5 : 0.2;
    cog["depth_preference"] = utils::round_places(num(cog, "depth_preference", 0.5) * 0.7 + target * 0.3, 2);
  }
  if (!categories.empty()) {
    std::vector<std::string> distinct = categories;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // Share of distinct categories among the views that name one. With 8 categories in 20 views it
    // is 0.4, scaled to 0.6, and a score of 0.5 becomes 0.53; from two thirds upwards the scaled
    // value stays at 1.
    double ratio = static_cast<double>(distinct.size()) / static_cast<double>(categories.size());
    cog["novelty_seeking"] = utils::round_places(num(cog, "novelty_seeking", 0.5) * 0.7 + std::min(1.0, ratio * 1.5) * 0.3, 2);
  }
  double share = static_cast<double>(analytic) / static_cast<double>(views.size());
  // The share is taken over all collected views, and 20 or more are certain here, so there is no
  // division by zero. With 4 of 20 analytic, 0.5 becomes 0.35 + 0.06 = 0.41.
  cog["analytical_score"] = utils::round_places(num(cog, "analytical_score", 0.5) * 0.7 + share * 0.3, 2);
  changed_ = true;
}

// Passes the last 100 views, reduced to category, tags and title, to the analysis. The result
// replaces the whole section and is also returned; it reaches the file with the next flush().
Json PsychoProfile::update_cocoon_metrics() {
  Json views = Json::array();
  for (const Json& v : tracker.get_actions_by_type("view", 100))
    views.push_back({{"category", member_text(v, "category")}, {"tags", list_of(v, "tags")}, {"title", member_text(v, "title")}});
  Json metrics = cocoon.analyze(views);
  profile()["cocoon_metrics"] = metrics;
  changed_ = true;
  return metrics;
}

// Compares the current tag scores with the newest evolution entry and appends another one when
// something moved. It needs an earlier entry to compare with, such as deep_analyze() adds, and at
// least three tags.
void PsychoProfile::detect_interest_shifts() {
  Json& profile = *profile_;
  const Json tags = profile["surface_interests"].value("tags", Json::object());
  if (!tags.is_object() || tags.size() < 3) return;
  Json& evolution = profile["interest_evolution"];
  if (!evolution.is_array() || evolution.empty()) return;
  // The names are copied out because the later push_back() may move the entries that back() refers
  // to.
  std::vector<std::string> previous;
  for (const char* key : {"rising", "stable"})
    for (const Json& name : list_of(evolution.back(), key)) previous.push_back(text_of(name));
  if (previous.empty()) return;

  std::vector<std::pair<std::string, double>> changes;
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    if (!it->is_number()) continue;
    bool known = std::find(previous.begin(), previous.end(), it.key()) != previous.end();
    // Tags named before are measured against 0.5, others against 0.3. A known tag at 0.65 and a
    // new one at 0.45 both gain 0.15 and count as rising; a known one at 0.35 is declining.
    // Differences up to 0.1 are ignored.
    double delta = it->get<double>() - (known ? 0.5 : 0.3);
    if (std::abs(delta) > 0.1) changes.emplace_back(it.key(), delta);
  }
  if (changes.empty()) return;
  sort_by_value(changes);
  Json rising = Json::array(), declining = Json::array(), stable = Json::array();
  for (const auto& [name, delta] : changes) {
    if (delta > 0 && rising.size() < 3) rising.push_back(name);
    if (delta < 0 && declining.size() < 3) declining.push_back(name);
  }
  // Fills up to five places, in stored order, with tags above 0.5 that were not listed as rising
  // or declining.
  for (auto it = tags.begin(); it != tags.end() && stable.size() < 5; ++it) {
    Json name = it.key();
    if (it->is_number() && it->get<double>() > 0.5 && std::find(rising.begin(), rising.end(), name) == rising.end() &&
        std::find(declining.begin(), declining.end(), name) == declining.end())
      stable.push_back(name);
  }
  evolution.push_back({{"period", this_month()}, {"rising", rising}, {"declining", declining}, {"stable", stable},
                       {"emerging", Json::array()}});
  keep_last(evolution, 12);
  changed_ = true;
}

// Writes the profile if it changed and then the queued actions. True means that nothing is left
// unwritten in either of them.
bool PsychoProfile::flush() {
  if (changed_) {
    // The whole stored document is replaced by this copy, unlike the action log, which is
    // extended. The flag stays set when the write fails, so the next flush() tries again.
    const Json snapshot = profile();
    if (doc_->update([&](Json& stored) {
          stored = snapshot;
          return true;
        }))
      changed_ = false;
  }
  // Reset even after a failure, so the automatic retry comes after another kAutoFlushEvery updates
  // and not at each one.
  updates_since_flush_ = 0;
  // Runs regardless of the profile's result, so a failed profile write does not hold back the
  // actions.
  const bool actions_written = tracker.flush();
  return !changed_ && actions_written;
}

}  // namespace mirawen::persona
