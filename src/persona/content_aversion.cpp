/*
 * Scores how strongly a video goes against the user's recorded dislikes and measures how varied a
 * list of viewed items is. AversionSystem keeps what it learns in one shared JSON document:
 * report_aversion raises uploader counts and phrase weights there, and the scoring and exclusion
 * methods read them back through document(). InfoCocoonDetector uses no stored file; analyze maps
 * views to content groups, turns the group shares into a diversity figure and keeps the result in
 * memory for metrics().
 */
#include "persona/content_aversion.hpp"

#include "core/user_data.hpp"
#include "persona/store_common.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace mirawen::persona {
namespace {

// The value types here act as the schema, because filled() accepts a stored section only if its
// type matches.
Json default_aversions() {
  return {{"tags", Json::object()},
          {"up_blacklist", Json::object()},
          {"patterns", Json::object()},
          {"auto_detected", Json::array()},
          {"last_updated", ""}};
}

// The stored document with every missing or mistyped section taken from the defaults.
Json filled(const Json& stored) {
  Json doc = default_aversions();
  if (!stored.is_object()) return doc;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    auto d = doc.find(it.key());
    // A key without a default is copied as it stands, so unknown sections survive a later report.
    // A known key of the wrong type is passed over: a "tags" stored as an array leaves the empty
    // object in place.
    if (d == doc.end() || d->type() == it->type() || (d->is_string() && it->is_string())) doc[it.key()] = *it;
  }
  return doc;
}

// Takes a fraction, so 0.456 gives "45.6%".
std::string percent_one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%%", v * 100);
  return buf;
}

}  // namespace

// Some phrases contain others, and a report counts each match: a title with "震惊部" raises both "震惊"
// and "震惊部".
const std::vector<std::string>& clickbait_phrases() {
  static const std::vector<std::string> p = {"震惊", "竟然", "万万没想到", "揭秘",  "曝光",   "千万别", "必看", "紧急",   "深度好文",
                                             "不转不是", "标题党", "营销号", "洗稿", "搬运", "AI配音", "震惊部", "速看", "删前速看"};
  return p;
}

// The order decides which group wins when a category fits several. analyze uses a literal 10 for
// the number of groups, so adding one here means changing it there too.
const std::vector<std::pair<std::string, std::vector<std::string>>>& category_groups() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> g = {
      {"科技数码", {"科技", "数码", "计算机技术", "软件应用", "编程", "人工智能"}},
      {"知识", {"科学科普", "社科", "人文历史", "设计", "校园学习"}},
      {"生活", {"日常", "美食", "家居", "健身", "旅游", "汽车"}},
      {"娱乐", {"搞笑", "鬼畜", "综艺", "娱乐"}},
      {"影视", {"电影", "电视剧", "纪录片", "短片"}},
      {"游戏", {"单机游戏", "网络游戏", "手机游戏", "桌游棋牌"}},
      {"音乐", {"原创音乐", "翻唱", "演奏", "音乐现场", "音乐综合"}},
      {"动画", {"MAD", "MMD", "手书", "配音"}},
      {"时尚", {"美妆", "服饰", "时尚"}},
      {"资讯", {"热点", "环球", "社会", "综合"}},
  };
  return g;
}

// ---- AversionSystem ---------------------------------------------------------------------------

AversionSystem::AversionSystem() : doc_(utils::SharedDocument::open(core::DATA_DIR() / "content_aversions.json")) {}

// The defaults go into the returned copy; the stored document receives them when report_aversion
// next writes.
Json AversionSystem::document() { return filled(doc_->read()); }

// One report is enough to be listed here, while the search exclusions wait for a count of 3.
bool AversionSystem::is_blacklisted_up(const std::string& up_uid) { return document()["up_blacklist"].contains(up_uid); }

AversionScore AversionSystem::get_aversion_score(const std::string& title, const std::vector<std::string>& tags,
                                                 const std::string& up_uid) {
  // Indexing a const Json with a missing key is undefined, so the lookups below depend on filled()
  // having supplied every section.
  const Json doc = document();
  AversionScore r;
  if (!up_uid.empty() && doc["up_blacklist"].contains(up_uid)) {
    r.score = std::max(r.score, 0.9);
    r.reasons.push_back("UP主在黑名单中");
  }
  const Json& tag_map = doc["tags"];
  for (const std::string& tag : tags) {
    auto it = tag_map.find(tag);
    if (it == tag_map.end() || !it->is_number()) continue;
    double aversion = it->get<double>();
    // The score is a maximum, not a sum, and a reason is added only when it raises that maximum.
    // Tags at 0.5 and then 0.7 give two reasons, in the reverse order only one; after a
    // blacklisted uploader's 0.9, neither gives any.
    if (aversion > r.score) {
      r.score = aversion;
      r.reasons.push_back("标签「" + tag + "」反感度" + percent_one_decimal(aversion));
    }
  }
  const std::string lower_title = utils::to_lower(title);
  const Json& patterns = doc["patterns"];
  for (auto it = patterns.begin(); it != patterns.end(); ++it) {
    // Both sides are lowered, so a pattern matches whatever the case of its Latin letters.
    if (!it->is_number() || lower_title.find(utils::to_lower(it.key())) == std::string::npos) continue;
    double weight = it->get<double>();
    if (weight > r.score) {
      r.score = weight;
      r.reasons.push_back("匹配反感模式「" + it.key() + "」");
    }
  }
  return r;
}

void AversionSystem::report_aversion(const std::string&, const std::string& title, const std::string& reason,
                                     const std::vector<std::string>&, const std::string& up_uid, const std::string& up_name) {
  // Learned aversion: a failed write is logged by the store kit and the change is dropped.
  (void)doc_->update([&](Json& stored) {
    // Edits go to a filled copy, so the sections indexed below are certain to be objects even if
    // the stored document was empty or malformed.
    Json doc = filled(stored);
    if (!up_uid.empty()) {
      Json& entry = doc["up_blacklist"][up_uid];
      // A new uploader arrives here as null, because operator[] has just created the entry.
      if (!entry.is_object()) entry = {{"name", up_name}, {"count", 0}, {"reason", ""}};
      entry["count"] = (entry["count"].is_number_integer() ? entry["count"].get<long long>() : 0) + 1;
      if (!up_name.empty()) entry["name"] = up_name;
      if (!reason.empty()) entry["reason"] = reason;
    }
    if (!title.empty()) {
      Json& patterns = doc["patterns"];
      for (const std::string& phrase : clickbait_phrases()) {
        if (title.find(phrase) == std::string::npos) continue;
        auto it = patterns.find(phrase);
        double old = it != patterns.end() && it->is_number() ? it->get<double>() : 0.3;
        // An unseen phrase starts from 0.3, so the first report stores 0.45, the second 0.6, and
        // the cap of 1.0 is reached at the fifth.
        patterns[phrase] = std::min(1.0, old + 0.15);
      }
    }
    doc["last_updated"] = utils::now_iso(utils::IsoPrecision::kSeconds);
    stored = std::move(doc);
    return true;
  });
}

std::vector<std::string> AversionSystem::get_safe_search_exclusions() {
  const Json doc = document();
  std::vector<std::string> out;
  for (auto it = doc["tags"].begin(); it != doc["tags"].end(); ++it)
    if (it->is_number() && it->get<double>() >= 0.6) out.push_back(it.key());
  for (const Json& up : doc["up_blacklist"]) {
    if (!up.is_object()) continue;
    std::string name = member_text(up, "name");
    const Json& count = up.value("count", Json(0));
    // Uploaders are excluded by name, not id, so one reported without a name is left out however
    // high the count.
    if (count.is_number() && count.get<double>() >= 3 && !name.empty()) out.push_back(name);
  }
  return out;
}

// ---- InfoCocoonDetector -----------------------------------------------------------------------

namespace {

// The first group with a keyword inside the category wins. "音乐综合" also contains "综合" from the
// later "资讯" group, but "音乐" comes earlier and takes it.
std::string group_of(const std::string& category) {
  for (const auto& [group, keywords] : category_groups())
    for (const std::string& kw : keywords)
      if (category.find(kw) != std::string::npos) return group;
  return "其他";
}

}  // namespace

InfoCocoonDetector::InfoCocoonDetector() : metrics_(std::make_unique<Json>(Json::object())) {}
InfoCocoonDetector::~InfoCocoonDetector() = default;

Json InfoCocoonDetector::analyze(const Json& views, const Json&) { return analyze(views); }

Json InfoCocoonDetector::analyze(const Json& views) {
  Json& metrics = *metrics_;
  if (!views.is_array() || views.empty()) {
    // This result has only two keys, so callers cannot count on the others being present when
    // there are no views.
    metrics = {{"diversity_score", 0.5}, {"message", "数据不足"}};
    return metrics;
  }
  std::vector<std::pair<std::string, int>> counts;  // in order of first appearance
  std::vector<std::pair<std::string, int>> tag_counts;
  // A vector searched linearly keeps the order of first appearance, which the tie-break below
  // relies on.
  auto bump = [](std::vector<std::pair<std::string, int>>& list, const std::string& key) {
    auto it = std::find_if(list.begin(), list.end(), [&](auto& p) { return p.first == key; });
    if (it == list.end())
      list.emplace_back(key, 1);
    else
      ++it->second;
  };
  std::size_t tag_total = 0;
  for (const Json& view : views) {
    // A view that is not a map still counts: "未知" matches no keyword and lands in "其他".
    Json category = view.is_object() ? view.value("category", Json("未知")) : Json("未知");
    bump(counts, group_of(category.is_string() ? category.get<std::string>() : text_of(category)));
    const Json tags = view.is_object() ? view.value("tags", Json::array()) : Json::array();
    if (!tags.is_array()) continue;
    for (const Json& tag : tags) {
      bump(tag_counts, text_of(tag));
      ++tag_total;
    }
  }
  const double n = static_cast<double>(views.size());
  double concentration = 0.0;
  int largest = 0;
  for (const auto& [group, count] : counts) {
    concentration += (count / n) * (count / n);
    largest = std::max(largest, count);
  }
  // The share of groups seen is multiplied by one minus the sum of squared shares. Ten views split
  // evenly over two groups give 0.2 * 0.5 = 0.1, hence a diversity of 0.19; a single group gives
  // the minimum, 0.1.
  const double raw = (static_cast<double>(counts.size()) / 10.0) * (1.0 - concentration);
  const double diversity = utils::round_places(0.1 + 0.9 * raw, 2);

  // Largest first, equal counts in order of first appearance.
  std::vector<std::size_t> by_size(counts.size());
  for (std::size_t i = 0; i < by_size.size(); ++i) by_size[i] = i;
  // std::sort is not stable, so the index comparison is what keeps equal counts in order.
  std::sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
    return counts[a].second != counts[b].second ? counts[a].second > counts[b].second : a < b;
  });
  Json dominant = Json::array();
  for (std::size_t i : by_size)
    if (counts[i].second / n >= 0.15) dominant.push_back(counts[i].first);
  Json missing = Json::array();
  for (const auto& [group, keywords] : category_groups()) {
    bool seen = std::any_of(counts.begin(), counts.end(), [&](auto& p) { return p.first == group; });
    // Only the first five absent groups are listed, in table order and not by relevance.
    if (!seen && missing.size() < 5) missing.push_back(group);
  }
  double entropy = 0.0;
  for (const auto& [tag, count] : tag_counts) {
    // Without tags this loop does not run, so tag_total is never a zero divisor. Two tags of equal
    // count give an entropy of 1 bit.
    double p = static_cast<double>(count) / static_cast<double>(tag_total);
    entropy -= p * std::log2(p);
  }

  metrics = {{"diversity_score", diversity},
             {"concentration_ratio", utils::round_places(largest / n, 2)},
             {"dominant_categories", dominant},
             {"underrepresented_areas", missing},
             {"content_type_entropy", utils::round_places(entropy, 3)},
             {"active_categories", counts.size()},
             {"total_categories", 10},
             {"cocoon_risk", diversity < 0.3 ? "🔴高风险" : diversity < 0.55 ? "🟡中度" : "🟢健康"},
             {"last_detected_at", utils::now_iso(utils::IsoPrecision::kSeconds)}};
  return metrics;
}

std::vector<std::string> InfoCocoonDetector::get_breakout_keywords(const std::vector<std::string>& dominant_groups) {
  static const std::map<std::string, std::vector<std::string>> lists = {
      {"科技数码", {"科技哲学", "科技伦理", "数字人文", "科技艺术", "技术史"}},
      {"编程", {"数学之美", "语言学", "认知科学", "系统思维", "逻辑学"}},
      {"游戏", {"游戏设计", "叙事学", "交互设计", "心理学", "世界构建"}},
      {"知识", {"跨学科", "元认知", "知识图谱", "思想史", "方法论"}},
  };
  std::vector<std::string> out;
  for (const std::string& group : dominant_groups) {
    auto it = lists.find(group);
    if (it != lists.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  // The default list is used only if no group matched; one match is enough to suppress it.
  if (out.empty()) out = {"跨学科思维", "元学习", "创意方法", "思想实验", "文明比较", "未来学", "冥想科学", "极简主义"};
  return out;
}

}  // namespace mirawen::persona
