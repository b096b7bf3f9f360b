/*
 * Turns the interest profile into search queries for a named mode, words the reasons for
 * recommending a video, and keeps a JSON log of what was recommended. The mode string picks the
 * branch at each step, and an unrecognised one falls through to general wording. Query generation
 * sends the profile summary, a task text and the top tags to the model caller; with no caller, or
 * when the attempt throws, fixed or tag-based queries stand in. The constructor fills the seen ids
 * from the log, log_recommendation extends both, and get_stats counts from the log.
 */
#include "persona/recommendation_engine.hpp"

#include "core/user_data.hpp"
#include "persona/store_common.hpp"
#include "utils/cancellation.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <iostream>

namespace mirawen::persona {
namespace {

bool is_mode(const std::string& mode, const char* name) { return mode == name; }

// Collects ids in log order, repeats included. Malformed levels are skipped one by one, so a
// damaged entry doesn't hide the ids in the others.
std::vector<std::string> logged_entries_ids(const Json& doc) {
  std::vector<std::string> ids;
  if (!doc.is_object() || !doc.contains("recommendations") || !doc["recommendations"].is_array()) return ids;
  for (const Json& entry : doc["recommendations"]) {
    if (!entry.is_object() || !entry.contains("videos") || !entry["videos"].is_array()) continue;
    for (const Json& v : entry["videos"])
      if (v.is_object()) ids.push_back(member_text(v, "bvid"));
  }
  return ids;
}

// Drops every leading digit, ".", "、", "-" and blank: list numbering the model puts before a query.
std::string without_list_marks(std::string_view q) {
  // Held as string views, not chars, because "、" takes several bytes and has to be removed whole.
  static const std::string_view marks[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ".", "、", "-", " "};
  // Marks can follow each other in any order, so passes repeat until one drops nothing. "10. 猫"
  // loses "1" in the first pass and "0", "." and the blank in the second; the third finds nothing
  // and ends the loop.
  for (bool dropped = true; dropped;) {
    dropped = false;
    for (std::string_view m : marks)
      if (q.starts_with(m)) {
        q.remove_prefix(m.size());
        dropped = true;
      }
  }
  return std::string(q);
}

// Returns a copy that the caller may edit. A missing or malformed list reads as empty, so logging
// and statistics need no check of their own.
Json log_list(const Json& doc) {
  return doc.is_object() && doc.contains("recommendations") && doc["recommendations"].is_array() ? doc["recommendations"]
                                                                                                   : Json::array();
}

}  // namespace

std::string get_mode_emoji(const std::string& mode) {
  if (mode == "surprise") return "🎁";
  if (mode == "explore") return "🔭";
  if (mode == "anticocoon") return "🌐";
  if (mode == "trend") return "📈";
  return "🎬";
}

std::string get_mode_label(const std::string& mode) {
  if (mode == "surprise") return "惊喜推荐";
  if (mode == "explore") return "兴趣探索";
  if (mode == "anticocoon") return "反茧房推荐";
  if (mode == "trend") return "趋势推荐";
  return "推荐";
}

// PsychoProfile holds a unique_ptr and can't be copied, so the engine works on the caller's
// object, which must outlive it.
RecommendationEngine::RecommendationEngine(PsychoProfile& profile, ModelCaller caller)
    : profile_(profile), caller_(std::move(caller)), doc_(utils::SharedDocument::open(core::DATA_DIR() / "recommendation_log.json")) {
  for (std::string& id : logged_entries_ids(doc_->read())) _seen_bvids.insert(std::move(id));
}

std::string RecommendationEngine::task_text(const std::string& mode) const {
  if (is_mode(mode, "explore"))
    return "生成B站搜索关键词，帮助用户探索全新的、从未接触过的领域。这些领域应与已有兴趣有微妙关联，但把用户带向新知识版图。";
  if (is_mode(mode, "anticocoon")) {
    const Json& metrics = profile_.profile()["cocoon_metrics"];
    // Without usable metrics the prompt still reads well: the risk becomes "未知" and the area list
    // stays "[]".
    std::string risk = metrics.is_object() && metrics.contains("cocoon_risk") ? text_of(metrics["cocoon_risk"]) : "未知";
    std::vector<std::string> areas;
    if (metrics.is_object() && metrics.contains("underrepresented_areas") && metrics["underrepresented_areas"].is_array())
      for (const Json& a : metrics["underrepresented_areas"]) areas.push_back("'" + text_of(a) + "'");
    return "用户茧房状态: " + risk + "，不足领域: [" + utils::join(areas, ", ") + "]。推送与既有偏好不完全一致但高质量的内容，打破信息茧房。";
  }
  if (is_mode(mode, "trend")) return "基于用户兴趣演变趋势，生成搜索关键词寻找与兴趣发展方向对齐的内容。";
  return "生成B站搜索关键词，找到用户大概率会喜欢但从没看过的视频。基于深层画像推测潜在兴趣，不要推荐已熟悉的内容。";
}

std::vector<std::string> RecommendationEngine::fallback_queries(const std::string& mode, int count) const {
  std::vector<std::string> tags;
  // surface_interests must be a JSON object here, since value() throws on other types; a missing
  // "tags" just gives no tags.
  for (const auto& [name, value] : top_items(profile_.profile()["surface_interests"].value("tags", Json::object()), 3))
    tags.push_back(name);
  std::vector<std::string> out;
  // Fewer tags mean fewer queries: with A and B, trend mode gives "A 2026", "B 2026" and "B 前沿";
  // with no tags the result is empty.
  auto from_tags = [&](const char* first, const char* second) {
    // tag 1 + first, tag 2 + first, tag 2 + second, tag 3 + second, as far as the tags exist
    const std::pair<std::size_t, const char*> plan[] = {{0, first}, {1, first}, {1, second}, {2, second}};
    for (const auto& [index, suffix] : plan)
      if (index < tags.size()) out.push_back(tags[index] + suffix);
  };
  if (is_mode(mode, "explore"))
    out = {"跨学科 科普", "思维模型", "认知科学 入门", "设计思维", "系统论"};
  else if (is_mode(mode, "anticocoon"))
    out = {"人文社科 入门", "哲学 通俗", "艺术欣赏", "历史 趣味", "自然科学 科普"};
  else if (is_mode(mode, "trend"))
    from_tags(" 2026", " 前沿");
  else
    from_tags(" 冷门宝藏", " 深度解析");
  // Only trims: a count of 3 keeps the first three of the five fixed queries, a larger count adds
  // nothing, and a negative one means no limit.
  if (count >= 0 && out.size() > static_cast<std::size_t>(count)) out.resize(static_cast<std::size_t>(count));
  return out;
}

// The mode is taken by value because a reference parameter could dangle once the coroutine
// suspends.
awaitable<std::vector<std::string>> RecommendationEngine::generate_search_queries(std::string mode, int count) {
  const std::string prompt =
      profile_.get_profile_summary() + "\n\n【任务】" + task_text(mode) + "\n用户Top兴趣: " +
      percent_items(top_items(profile_.profile()["surface_interests"].value("tags", Json::object()), 8)) + "\n\n返回正好" +
      std::to_string(count) + "个B站搜索关键词（纯关键词，每行一个）：";
  if (!caller_) co_return fallback_queries(mode, count);
  try {
    // The inner braces become one {role, content} object, and Json::array keeps it wrapped in the
    // message list the caller expects.
    Json reply = co_await caller_(Json::array({{{"role", "user"}, {"content", prompt}}}), 0.7, 200, std::nullopt);
    std::string answer(utils::strip(completion_text(reply)));
    std::vector<std::string> queries;
    for (const std::string& line : utils::split(answer, "\n")) {
      std::string_view q = utils::strip(line);
      if (q.empty()) continue;
      queries.emplace_back(without_list_marks(q));
    }
    if (count >= 0 && queries.size() > static_cast<std::size_t>(count)) queries.resize(static_cast<std::size_t>(count));
    co_return queries;
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) std::cout << "[Recommendation] 关键词生成失败: " << utils::failure_words(e) << std::endl;
  }
  // Reached only after the try block threw, since a completed model call has already returned its
  // queries.
  co_return fallback_queries(mode, count);
}

// Builds one line of reasons joined by " · " and, if there are details, a second line starting
// with "> ". The mode decides the headline; the profile adds tag matches and style remarks.
std::string RecommendationEngine::explain_recommendation(const Json& video, const std::string& mode, const std::string&) const {
  std::vector<std::string> reasons, details;
  const Json tag_prefs = profile_.profile()["surface_interests"].value("tags", Json::object());
  std::vector<std::string> matched;
  if (video.is_object() && video.contains("tags") && video["tags"].is_array())
    for (const Json& t : video["tags"]) {
      std::string tag = text_of(t);
      // contains() has to come before the lookup, because operator[] on a const Json must not be
      // given a missing key. The limit is strict: a weight of 0.4 doesn't match, 0.41 does.
      if (tag_prefs.is_object() && tag_prefs.contains(tag) && tag_prefs[tag].is_number() && tag_prefs[tag].get<double>() > 0.4)
        matched.push_back(tag);
    }
  if (!matched.empty()) {
    // Keeps the first two matches in the video's own tag order, not the two with the highest
    // weights.
    if (matched.size() > 2) matched.resize(2);
    reasons.push_back("与你喜欢的「" + utils::join(matched, "/") + "」相关");
  }
  // Inserts at the front because the tag match may already be in the list, and the mode's headline
  // has to precede it.
  auto headline = [&](const std::string& text) { reasons.insert(reasons.begin(), text); };
  if (mode == "surprise") {
    headline("🎁 AI高置信度惊喜推荐");
    details.push_back("虽不在常看范围，但基于深层画像AI认为你会非常喜欢");
  } else if (mode == "explore") {
    headline("🔭 新领域探索");
    std::string category = video.is_object() ? member_text(video, "category") : "";
    details.push_back("「" + (category.empty() ? std::string("新领域") : category) + "」是你未接触但可能引发兴趣的方向");
  } else if (mode == "anticocoon") {
    headline("🌐 打破信息茧房");
    details.push_back("与你常看的有点不一样，能拓展视野");
  } else if (mode == "trend") {
    headline("📈 趋势对齐");
    details.push_back("基于兴趣演变方向，可能是下一个会喜欢的领域");
  }
  const Json& cog = profile_.profile()["cognitive_style"];
  // A missing or non-numeric trait counts as a neutral 0.5, which stays under both 0.6 limits and
  // so adds no remark.
  auto value = [&](const char* key) { return cog.is_object() && cog.contains(key) && cog[key].is_number() ? cog[key].get<double>() : 0.5; };
  std::string title = video.is_object() ? member_text(video, "title") : "";
  if (value("depth_preference") > 0.6 &&
      (title.find("深度") != std::string::npos || title.find("解析") != std::string::npos || title.find("原理") != std::string::npos))
    details.push_back("匹配你偏好深度内容的认知风格");
  // Depends on the profile alone, unlike the depth remark, which also needs a keyword in the
  // title.
  if (value("novelty_seeking") > 0.6) details.push_back("符合你高度探索精神");

  // The general sentence appears only when the mode has no headline and no tag matched.
  std::string text = reasons.empty() ? "基于心理画像的智能推荐" : utils::join(reasons, " · ");
  if (!details.empty()) text += "\n> " + utils::join(details, "；");
  return text;
}

void RecommendationEngine::log_recommendation(const std::string& mode, const Json& videos, const std::vector<std::string>& queries) {
  Json entry_videos = Json::array();
  if (videos.is_array())
    for (const Json& v : videos) {
      if (!v.is_object()) continue;
      entry_videos.push_back({{"bvid", v.value("bvid", Json(""))}, {"title", v.value("title", Json(""))}, {"reason", v.value("reason", Json(""))}});
      // Ids count as seen at once, before the log is written, and remain so in this engine even if
      // that write fails.
      _seen_bvids.insert(member_text(v, "bvid"));
    }
  Json entry = {{"time", utils::now_iso(utils::IsoPrecision::kSeconds)}, {"mode", mode}, {"queries", queries}, {"videos", entry_videos}};
  // A log of what was recommended: a failed write is logged by the store kit and the change is dropped.
  (void)doc_->update([&](Json& doc) {
    Json list = log_list(doc);
    list.push_back(entry);
    // Drops the oldest entries first: a full log grows to 201 and loses one. Ids that leave the
    // log this way are no longer loaded by an engine created later.
    if (list.size() > 200) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - 200));
    // Assigning by key throws on an array or a scalar, so a document of another type is replaced
    // by an object first.
    if (!doc.is_object()) doc = Json::object();
    doc["recommendations"] = std::move(list);
    return true;
  });
}

// The total counts each list element, while the mode counts cover only objects, so they can add up
// to less. Videos are counted per entry, so one recommended twice counts twice.
Json RecommendationEngine::get_stats() {
  Json list = log_list(doc_->read());
  // Must start as an object, because value() below throws on null; a mode met for the first time
  // then counts up from 0.
  Json by_mode = Json::object();
  std::size_t videos = 0;
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    std::string mode = member_text(e, "mode");
    by_mode[mode] = by_mode.value(mode, 0) + 1;
    if (e.contains("videos") && e["videos"].is_array()) videos += e["videos"].size();
  }
  return {{"total_recommendations", list.size()}, {"total_videos_recommended", videos}, {"by_mode", by_mode}};
}

}  // namespace mirawen::persona
