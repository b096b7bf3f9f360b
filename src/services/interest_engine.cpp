#include "services/interest_engine.hpp"
#include "utils/truthy.hpp"

#include "core/user_data.hpp"
#include "services/interest_manager.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace mirawen::services {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReset = "\033[0m";
constexpr const char* kGreenText = "\033[32m";
constexpr const char* kYellowText = "\033[33m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kCyanText = "\033[36m";

// The engine's own lines: "[TAG] message", coloured by tag.
void engine_say(std::string_view msg, std::string_view tag) {
  const char* colour = tag == "OK" ? kGreenText : tag == "WARN" ? kYellowText : tag == "ERR" ? kRed : kCyanText;
  std::cout << colour << "[" << tag << "] " << utils::shown_text(msg) << kReset << std::endl;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& builtin_synonyms() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> m = {
      {"ai", {"人工智能", "AI", "大模型", "LLM", "GPT", "深度学习", "机器学习", "神经网络", "AIGC"}},
      {"python", {"py", "python编程", "python教程", "pandas", "numpy"}},
      {"科技", {"技术", "黑科技", "前沿科技", "科技前沿", "数码"}},
      {"编程", {"代码", "开发", "程序员", "软件开发", "coding"}},
      {"游戏", {"gaming", "手游", "端游", "主机游戏", "电竞"}},
      {"历史", {"历史故事", "古代", "朝代", "历史人物"}},
      {"经济", {"财经", "金融", "投资", "商业", "理财"}},
      {"音乐", {"歌曲", "乐器", "音乐制作", "编曲", "作曲"}},
      {"电影", {"影视", "电影解说", "影评", "导演"}},
      {"动漫", {"二次元", "动画", "番剧", "ACG", "漫画"}},
      {"数学", {"数学题", "算术", "几何", "代数"}},
      {"物理", {"物理知识", "力学", "量子", "相对论"}},
      {"生物", {"生命科学", "基因", "进化", "生态"}},
      {"哲学", {"思想", "哲学史", "哲学家"}},
      {"心理学", {"心理", "认知", "行为科学", "脑科学"}},
      {"设计", {"UI", "UX", "平面设计", "工业设计", "交互设计"}},
      {"创业", {"startup", "商业模式", "融资", "企业管理"}},
      {"英语", {"英文", "english", "英语学习", "英语口语"}},
      {"摄影", {"拍照", "摄像", "相机", "构图", "后期"}},
      {"美食", {"烹饪", "做饭", "料理", "探店", "饮食"}},
      {"旅游", {"旅行", "景点", "户外", "探险", "自驾"}},
      {"健康", {"养生", "健身", "运动", "医疗", "营养"}},
      {"汽车", {"车辆", "新能源车", "自动驾驶", "评测"}},
      {"法律", {"法规", "律师", "司法", "民法典"}},
      {"教育", {"教学", "学习", "培训", "考试"}},
      {"社会学", {"社会现象", "人口", "城市化", "阶层"}},
      {"网络安全", {"黑客", "漏洞", "病毒", "安全攻防", "加密"}},
  };
  return m;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& related_terms() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> m = {
      {"python", {"django", "flask", "fastapi", "tornado", "jupyter", "anaconda", "pip", "pypi"}},
      {"ai", {"chatgpt", "claude", "copilot", "stable diffusion", "midjourney", "transformer", "attention"}},
      {"前端", {"react", "vue", "angular", "html", "css", "javascript", "typescript", "nodejs"}},
      {"后端", {"api", "rest", "graphql", "微服务", "docker", "kubernetes"}},
      {"数据库", {"mysql", "postgresql", "mongodb", "redis", "sql"}},
  };
  return m;
}

const std::vector<std::string>* lookup(const std::map<std::string, std::vector<std::string>, std::less<>>& m,
                                       std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string normalized(std::string_view text) { return utils::to_lower(utils::strip(text)); }

bool occurs(const std::string& haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

// Maps merge key by key; any other value of `over` replaces the default.
void deep_merge(Json& base, const Json& over) {
  for (auto it = over.begin(); it != over.end(); ++it) {
    auto b = base.find(it.key());
    if (b != base.end() && b->is_object() && it->is_object())
      deep_merge(*b, *it);
    else
      base[it.key()] = *it;
  }
}

Json merged_over_defaults(const Json& stored) {
  Json doc = default_engine_config();
  if (stored.is_object()) deep_merge(doc, stored);
  return doc;
}

double number_or(const Json& obj, std::string_view key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

bool flag_or(const Json& obj, std::string_view key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string text_or(const Json& obj, std::string_view key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const Json& v : list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Json& list_member(Json& doc, const char* key) {
  if (!doc[key].is_array()) doc[key] = Json::array();
  return doc[key];
}

double weight_factor(const Json& weight) {
  if (!weight.is_string()) return 1.0;
  const std::string& w = weight.get_ref<const std::string&>();
  return w == "high" ? 1.5 : w == "low" ? 0.5 : 1.0;
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string percent(double rate) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f%%", rate * 100);
  return buf;
}

// An interest entry's keyword, weight factor and synonyms; a plain text entry is a keyword of
// weight 1.0 without synonyms.
struct Entry {
  std::string keyword;
  double factor = 1.0;
  std::vector<std::string> synonyms;
  bool plain = false;
};

Entry entry_of(const Json& item) {
  Entry e;
  if (item.is_string()) {
    e.keyword = item.get<std::string>();
    e.plain = true;
  } else if (item.is_object()) {
    e.keyword = text_or(item, "keyword", "");
    e.factor = weight_factor(item.value("weight", Json("medium")));
    e.synonyms = texts_of(item.value("synonyms", Json::array()));
  }
  return e;
}

}  // namespace

const Json& default_engine_config() {
  static const Json d = {
      {"version", std::string(ENGINE_VERSION)},
      {"interests", Json::array()},
      {"negative_keywords", Json::array()},
      {"synonym_map", Json::object()},
      {"settings",
       {{"proxy_mode", "smart"},
        {"serendipity_rate", 0.0},
        {"auto_sync_psycho", true},
        {"use_synonyms", true},
        {"ai_suggest", true},
        {"ai_suggest_interval", 20},
        {"scoring",
         {{"enabled", true},
          {"weights", {{"relevance", 0.4}, {"novelty", 0.2}, {"diversity", 0.15}, {"quality", 0.25}}},
          {"dynamic_threshold", true},
          {"threshold_base", 6.0},
          {"threshold_min", 4.5},
          {"threshold_max", 7.5}}}}},
      {"history_tags", Json::array()},
      {"videos_watched_count", 0},
      {"updated_at", ""},
  };
  return d;
}

// ---- construction and storage -----------------------------------------------------------------

InterestEngine::InterestEngine() : InterestEngine(core::DATA_DIR() / "interest_engine.json") {}

InterestEngine::InterestEngine(const fs::path& path) : doc_(utils::SharedDocument::open(path)) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (doc_->read().is_null()) migrate_legacy_list();
}

void InterestEngine::migrate_legacy_list() {
  try {
    fs::path legacy = path().parent_path() / "interests.json";
    if (!fs::exists(legacy)) return;
    std::vector<std::string> keywords = legacy_interest_texts(utils::SharedDocument::open(legacy)->read());
    if (keywords.empty()) return;
    Json interests = Json::array();
    for (const std::string& kw : keywords)
      interests.push_back({{"keyword", utils::to_lower(kw)}, {"weight", "medium"}, {"synonyms", Json::array()},
                           {"auto_suggested", false}});
    bool migrated = false;
    const bool written = doc_->update([&](Json& doc) {
      if (!doc.is_null()) return false;  // another process wrote the file meanwhile
      doc = default_engine_config();
      doc["interests"] = interests;
      doc["updated_at"] = utils::now_iso();
      migrated = true;
      return true;
    });
    // A migration that could not be written is logged by the store kit; the next start tries again.
    if (migrated && written) engine_say("已从旧格式迁移 " + std::to_string(interests.size()) + " 个兴趣关键词", "OK");
  } catch (const std::exception&) {
    // A failed migration counts as none: the engine starts from the defaults.
  }
}

Json InterestEngine::document() { return merged_over_defaults(doc_->read()); }

bool InterestEngine::edit(const std::function<bool(Json& doc)>& fn) {
  bool changed = false;
  const bool written = doc_->update([&](Json& stored) {
    Json doc = merged_over_defaults(stored);
    if (!fn(doc)) return false;
    doc["updated_at"] = utils::now_iso();
    stored = std::move(doc);
    changed = true;
    return true;
  });
  return changed && written;
}

bool InterestEngine::save() {
  return doc_->update([&](Json& stored) {
    stored = merged_over_defaults(stored);
    stored["updated_at"] = utils::now_iso();
    return true;
  });
}

// ---- readers ----------------------------------------------------------------------------------

Json InterestEngine::settings() { return document()["settings"]; }
std::string InterestEngine::proxy_mode() { return text_or(settings(), "proxy_mode", "smart"); }
Json InterestEngine::interests_list() {
  Json list = document()["interests"];
  return list.is_array() ? list : Json::array();
}
std::vector<std::string> InterestEngine::negative_keywords() { return texts_of(document()["negative_keywords"]); }
bool InterestEngine::scoring_enabled() { return flag_or(settings().value("scoring", Json::object()), "enabled", true); }
double InterestEngine::serendipity_rate() { return number_or(settings(), "serendipity_rate", 0.0); }
std::vector<std::string> InterestEngine::history_tags() { return texts_of(document()["history_tags"]); }

std::vector<std::string> InterestEngine::get_keywords() {
  std::vector<std::string> out;
  for (const Json& item : interests_list()) out.push_back(entry_of(item).keyword);
  return out;
}

std::size_t InterestEngine::get_interest_count() { return interests_list().size(); }

// ---- edits ------------------------------------------------------------------------------------

bool InterestEngine::add_interest(std::string_view keyword, const std::string& weight,
                                  const std::vector<std::string>& synonyms, bool auto_suggested) {
  std::string kw = normalized(keyword);
  if (kw.empty()) return false;
  return edit([&](Json& doc) {
    Json& list = list_member(doc, "interests");
    for (const Json& item : list)
      if (item.is_object() && text_or(item, "keyword", "") == kw) return false;
    std::vector<std::string> syns = synonyms;
    const std::vector<std::string>* builtin = lookup(builtin_synonyms(), kw);
    if (builtin && flag_or(doc["settings"], "use_synonyms", true))
      for (const std::string& s : *builtin)
        if (std::find(syns.begin(), syns.end(), s) == syns.end()) syns.push_back(s);
    list.push_back({{"keyword", kw}, {"weight", weight}, {"synonyms", syns}, {"auto_suggested", auto_suggested}});
    return true;
  });
}

bool InterestEngine::remove_interest(std::string_view keyword) {
  std::string kw = normalized(keyword);
  return edit([&](Json& doc) {
    Json& list = list_member(doc, "interests");
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((it->is_object() && text_or(*it, "keyword", "") == kw) || (it->is_string() && *it == kw)) {
        list.erase(it);
        return true;
      }
    }
    return false;
  });
}

bool InterestEngine::update_weight(std::string_view keyword, const std::string& weight) {
  return edit([&](Json& doc) {
    for (Json& item : list_member(doc, "interests")) {
      if (item.is_object() && text_or(item, "keyword", "") == keyword) {
        item["weight"] = weight;
        return true;
      }
    }
    return false;
  });
}

bool InterestEngine::add_negative(std::string_view word) {
  std::string w = normalized(word);
  if (w.empty()) return false;
  return edit([&](Json& doc) {
    Json& list = list_member(doc, "negative_keywords");
    if (std::find(list.begin(), list.end(), Json(w)) != list.end()) return false;
    list.push_back(w);
    return true;
  });
}

bool InterestEngine::remove_negative(std::string_view word) {
  std::string w = normalized(word);
  return edit([&](Json& doc) {
    Json& list = list_member(doc, "negative_keywords");
    auto it = std::find(list.begin(), list.end(), Json(w));
    if (it == list.end()) return false;
    list.erase(it);
    return true;
  });
}

// ---- matching ---------------------------------------------------------------------------------

bool InterestEngine::should_serendipity() {
  double rate = serendipity_rate();
  return rate > 0.0 && utils::random_uniform(0.0, 1.0) < rate;
}

MatchResult InterestEngine::match(const VideoFacts& video) {
  const Json doc = document();
  const Json& settings = doc["settings"];
  const Json scoring = settings.value("scoring", Json::object());
  const Json interests = doc["interests"].is_array() ? doc["interests"] : Json::array();
  MatchResult r;
  if (interests.empty()) {
    r.passed = true;
    r.match_reason = "未设置兴趣，默认通过";
    r.total_score = 7.0;
    return r;
  }

  std::vector<std::string> parts;
  for (const std::string& p : {video.title, video.tags, utils::cp_cut(video.description, 200), video.up_name, video.category})
    if (!p.empty()) parts.push_back(p);
  const std::string text = utils::to_lower(utils::join(parts, " "));

  for (const std::string& word : texts_of(doc["negative_keywords"])) {
    if (!word.empty() && occurs(text, word)) {
      r.passed = false;
      r.match_reason = "命中排除词: " + word;
      return r;
    }
  }

  const std::string mode = text_or(settings, "proxy_mode", "smart");
  if (mode != "watch_all" && should_serendipity()) {
    r.passed = true;
    r.matched_keywords = {"灵光一闪"};
    r.match_reason = "🎲 灵光一闪: 随机探索非兴趣内容";
    r.total_score = 8.0;
    return r;
  }

  const bool use_synonyms = flag_or(settings, "use_synonyms", true);
  double sum = 0.0;
  for (const Json& item : interests) {
    Entry e = entry_of(item);
    if (e.keyword.empty()) continue;
    if (occurs(text, e.keyword)) {
      r.matched_keywords.push_back(e.keyword);
      sum += e.factor;
      continue;
    }
    bool matched = false;
    if (use_synonyms) {
      std::vector<std::string> syns = e.synonyms;
      if (const auto* builtin = lookup(builtin_synonyms(), e.keyword)) syns.insert(syns.end(), builtin->begin(), builtin->end());
      for (const std::string& s : syns) {
        if (occurs(text, utils::to_lower(s))) {
          matched = true;
          sum += 0.85 * e.factor;
          break;
        }
      }
    }
    if (!matched) {
      if (const auto* related = lookup(related_terms(), e.keyword)) {
        for (const std::string& t : *related) {
          if (occurs(text, t)) {
            matched = true;
            sum += 0.7 * e.factor;
            break;
          }
        }
      }
    }
    if (matched) r.matched_keywords.push_back(e.keyword);
  }
  const double keyword_score =
      r.matched_keywords.empty() ? 0.0 : std::min(10.0, sum / static_cast<double>(std::max<std::size_t>(1, interests.size())) * 7.0);
  const std::string keywords_text = utils::join(r.matched_keywords, ", ");

  if (mode == "simple" && !r.matched_keywords.empty()) {
    r.passed = true;
    r.match_reason = "关键词匹配: " + keywords_text;
    r.scores = {{"keyword_score", keyword_score}};
    r.total_score = keyword_score;
    return r;
  }

  if (!flag_or(scoring, "enabled", true)) {
    if (!r.matched_keywords.empty()) {
      r.passed = true;
      r.match_reason = "关键词匹配: " + keywords_text;
    } else {
      r.match_reason = "无关键词命中，需AI判断";
    }
    return r;
  }

  const double relevance = keyword_score > 0 ? keyword_score : 3.0;
  double novelty = 7.0;
  const std::vector<std::string> history = texts_of(doc["history_tags"]);
  if (!history.empty()) {
    const std::string tag_text = utils::to_lower(video.tags + " " + video.category);
    std::size_t count = 0;
    for (const std::string& h : history)
      if (occurs(tag_text, h)) ++count;
    const double window = static_cast<double>(std::min<std::size_t>(history.size(), 50));
    novelty = 10.0 * (1.0 - std::min(static_cast<double>(count) / window, 1.0));
  }
  const double diversity = 7.0;
  const double quality = std::max(video.cover_score, video.ai_quality_score == 0 ? 5.0 : video.ai_quality_score);
  const Json weights = scoring.value("weights", Json::object());
  const double total = relevance * number_or(weights, "relevance", 0.4) + novelty * number_or(weights, "novelty", 0.2) +
                       diversity * number_or(weights, "diversity", 0.15) + quality * number_or(weights, "quality", 0.25);
  double threshold = number_or(scoring, "threshold_base", 6.0);
  if (flag_or(scoring, "dynamic_threshold", true)) {
    threshold += utils::random_uniform(-0.5, 0.5);
    threshold = std::clamp(threshold, number_or(scoring, "threshold_min", 4.5),
                           std::max(number_or(scoring, "threshold_min", 4.5), number_or(scoring, "threshold_max", 7.5)));
  }
  r.scores = {{"relevance", relevance}, {"novelty", novelty}, {"diversity", diversity},
              {"quality", quality},     {"total", total},     {"threshold", threshold}};
  r.total_score = total;

  if (mode == "simple") {
    r.passed = total >= threshold;
    r.match_reason = "评分: " + one_decimal(total) + "/10 (阈值" + one_decimal(threshold) + ")";
  } else if (total >= threshold + 1.0) {
    r.passed = true;
    r.match_reason = "高分通过: " + one_decimal(total) + "/10";
  } else if (total < threshold - 2.0) {
    r.passed = false;
    r.matched_keywords.clear();
    r.match_reason = "低分拦截: " + one_decimal(total) + "/10";
  } else {
    r.match_reason = "中间区域(" + one_decimal(total) + "/10)，需AI判断";
  }
  return r;
}

// ---- growth -----------------------------------------------------------------------------------

Json psycho_sync_source(const Json& psycho_doc) {
  Json source = Json::object();
  if (!psycho_doc.is_object()) return source;
  if (psycho_doc.contains("surface_interests")) source["surface_interests"] = psycho_doc["surface_interests"];
  if (psycho_doc.contains("deep_motivations")) source["deep_motivations"] = psycho_doc["deep_motivations"];
  auto evo = psycho_doc.find("interest_evolution");
  if (evo != psycho_doc.end() && evo->is_array() && !evo->empty() && evo->back().is_object() &&
      evo->back().contains("declining"))
    source["declining"] = evo->back()["declining"];
  return source;
}

namespace {
}  // namespace

int InterestEngine::sync_from_psycho(const Json& profile) {
  if (!flag_or(settings(), "auto_sync_psycho", true) || !utils::truthy(profile) || !profile.is_object()) return 0;
  int added = 0;
  try {
    Json surface = profile.value("surface_interests", Json());
    if (!utils::truthy(surface)) surface = profile.value("L1", Json());
    if (surface.is_object()) {
      // The stored profile keeps its tag preferences in a `tags` map beside other sections.
      const Json strengths = surface.contains("tags") && surface["tags"].is_object() ? surface["tags"] : surface;
      for (auto it = strengths.begin(); it != strengths.end(); ++it) {
        if (!it->is_number()) continue;
        double strength = it->get<double>();
        if (strength > 0.5 && add_interest(it.key(), strength > 0.8 ? "high" : "medium", {}, true)) ++added;
      }
    } else if (surface.is_array()) {
      for (const Json& kw : surface)
        if (add_interest(kw.get<std::string>(), "medium", {}, true)) ++added;
    }
    const Json deep = profile.value("deep_motivations", Json());
    if (deep.is_object()) {
      for (auto it = deep.begin(); it != deep.end(); ++it) {
        double strength = it->get<double>();
        // Weights are tuned quietly; only additions are counted and reported.
        if (strength > 0.7)
          (void)update_weight(it.key(), "high");
        else if (strength > 0.4)
          (void)update_weight(it.key(), "medium");
      }
    }
    const Json declining = profile.value("declining", Json());
    if (declining.is_array())
      for (const Json& kw : declining) (void)update_weight(kw.get<std::string>(), "low");  // as above
    if (added > 0) engine_say("PsychoProfile 同步: 新增 " + std::to_string(added) + " 个兴趣关键词", "OK");
  } catch (const std::exception& e) {
    engine_say(std::string("PsychoProfile 同步失败: ") + utils::failure_words(e), "WARN");
  }
  return added;
}

void InterestEngine::record_watched(std::string_view tags, std::string_view category) {
  std::vector<std::string> fresh;
  for (const std::string& piece : utils::split(std::string(tags) + "," + std::string(category), ",")) {
    std::string t = normalized(piece);
    if (!t.empty() && t != "none" && t != "无" && t != "-") fresh.push_back(t);
  }
  // Watch history: a failed write is logged by the store kit, and this watch is not counted.
  (void)edit([&](Json& doc) {
    Json& history = list_member(doc, "history_tags");
    for (const std::string& t : fresh) history.push_back(t);
    if (history.size() > 200) history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - 200));
    const Json& count = doc["videos_watched_count"];
    doc["videos_watched_count"] = (count.is_number_integer() ? count.get<long long>() : 0) + 1;
    return true;
  });
}

bool InterestEngine::should_suggest_keywords() {
  const Json doc = document();
  const Json& s = doc["settings"];
  if (!flag_or(s, "ai_suggest", true)) return false;
  const Json& count_v = doc["videos_watched_count"];
  long long count = count_v.is_number() ? count_v.get<long long>() : 0;
  long long interval = static_cast<long long>(number_or(s, "ai_suggest_interval", 20));
  return count > 0 && interval > 0 && count % interval == 0;
}

std::string InterestEngine::generate_suggest_prompt(const std::vector<std::string>& recent_titles) {
  std::string titles;
  for (std::size_t i = 0; i < recent_titles.size() && i < 10; ++i) titles += "- " + utils::cp_cut(recent_titles[i], 60) + "\n";
  return "基于用户已看的视频，建议3-5个新的兴趣关键词。\n\n"
         "当前兴趣: " + utils::join(get_keywords(), ", ") + "\n\n"
         "最近观看:\n" + titles + "\n"
         "要求:\n"
         "1. 只建议当前兴趣中还没有的关键词\n"
         "2. 关键词应为简洁的2-4字中文词\n"
         "3. 只输出JSON: {\"suggestions\": [\"关键词1\", \"关键词2\", \"关键词3\"]}";
}

int InterestEngine::apply_ai_suggestions(const Json& suggestions) {
  if (!suggestions.is_array()) throw std::invalid_argument("suggestions must be a list");
  std::vector<std::string> all;
  for (const Json& s : suggestions) {
    if (!s.is_string()) throw std::invalid_argument("a suggested keyword is not text");
    all.push_back(s.get<std::string>());
  }
  int added = 0;
  for (const std::string& s : all)
    if (add_interest(s, "medium", {}, true)) ++added;
  if (added > 0) engine_say("AI建议: 新增 " + std::to_string(added) + " 个关键词 (" + utils::join(all, ", ") + ")", "OK");
  return added;
}

// ---- summaries --------------------------------------------------------------------------------

Json InterestEngine::get_stats() {
  const Json doc = document();
  const Json& s = doc["settings"];
  int manual = 0, auto_count = 0, high = 0, medium = 0, low = 0;
  for (const Json& item : doc["interests"]) {
    if (!item.is_object()) continue;
    (flag_or(item, "auto_suggested", false) ? auto_count : manual)++;
    std::string w = text_or(item, "weight", "medium");
    if (w == "high") ++high;
    if (w == "medium") ++medium;
    if (w == "low") ++low;
  }
  return {{"total", doc["interests"].size()},
          {"manual", manual},
          {"auto_suggested", auto_count},
          {"high_weight", high},
          {"medium_weight", medium},
          {"low_weight", low},
          {"negative_keywords", doc["negative_keywords"].size()},
          {"history_tags", doc["history_tags"].size()},
          {"videos_watched", doc["videos_watched_count"]},
          {"proxy_mode", text_or(s, "proxy_mode", "smart")},
          {"scoring_enabled", flag_or(s.value("scoring", Json::object()), "enabled", true)},
          {"serendipity", percent(number_or(s, "serendipity_rate", 0.0))},
          {"auto_sync_psycho", flag_or(s, "auto_sync_psycho", true)},
          {"ai_suggest", flag_or(s, "ai_suggest", true)}};
}

void InterestEngine::display_settings() {
  const Json stats = get_stats();
  const Json s = settings();
  const Json scoring = s.value("scoring", Json::object());
  const Json weights = scoring.value("weights", Json::object());
  auto mark = [](bool on) { return on ? std::string(kGreenText) + "✓" + kReset : std::string(kYellowText) + "✗" + kReset; };
  auto heading = [](const std::string& text) { std::cout << kCyanText << text << kReset << "\n"; };
  auto bullet = [](const std::string& text) { std::cout << "  • " << text << "\n"; };
  auto pct = [&](const char* key, double fallback) { return percent(number_or(weights, key, fallback)); };
  auto count = [&](const char* key) { return stats[key].dump(); };

  const std::string title = "🎯 兴趣偏好设置 (引擎 v" + std::string(ENGINE_VERSION) + ")";
  const std::string rule(44, '=');
  heading(rule);
  heading("  " + title);
  heading(rule);
  heading("【方案A】智能关键词增强:");
  bullet("兴趣总数: " + count("total") + " (手动" + count("manual") + " | AI建议" + count("auto_suggested") + ")");
  bullet("权重分布: 高" + count("high_weight") + " | 中" + count("medium_weight") + " | 低" + count("low_weight"));
  bullet("排除词: " + count("negative_keywords") + " 个");
  bullet("同义词扩展: " + mark(flag_or(s, "use_synonyms", true)));
  bullet("AI关键词建议: " + mark(flag_or(s, "ai_suggest", true)));
  heading("【方案B】AI驱动兴趣画像:");
  bullet("PsychoProfile同步: " + mark(flag_or(s, "auto_sync_psycho", true)));
  bullet("灵光一闪: " + stats["serendipity"].get<std::string>() + " (随机探索非兴趣)");
  bullet("历史标签追踪: " + count("history_tags") + " 个");
  heading("【方案C】智能过滤评分:");
  bullet("多维度评分: " + mark(flag_or(scoring, "enabled", true)));
  bullet("权重: 相关性" + pct("relevance", 0.4) + " | 新颖度" + pct("novelty", 0.2) + " | 多样性" + pct("diversity", 0.15) +
         " | 质量" + pct("quality", 0.25));
  bullet("动态阈值: " + mark(flag_or(scoring, "dynamic_threshold", true)) + " (基准" +
         scoring.value("threshold_base", Json(6.0)).dump() + ")");
  std::cout << kCyanText << "【方案D】过滤模式:" << kReset << " " << kGreenText << text_or(s, "proxy_mode", "smart") << kReset << "\n";
  bullet("simple=纯关键词 | smart=智能混合(推荐) | ai_only=纯AI | watch_all=全看");
  std::cout << std::flush;
}

// ---- the process-wide engine ------------------------------------------------------------------

namespace {
std::mutex& engine_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<InterestEngine>& engine_slot() {
  static std::shared_ptr<InterestEngine> e;
  return e;
}
}  // namespace

std::shared_ptr<InterestEngine> get_engine() {
  std::lock_guard lock(engine_mutex());
  if (!engine_slot()) engine_slot() = std::make_shared<InterestEngine>();
  return engine_slot();
}

void reset_engine() {
  std::lock_guard lock(engine_mutex());
  engine_slot().reset();
}

}  // namespace mirawen::services
