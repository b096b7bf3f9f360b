/*
 * Keeps running counts and recent scores of recommended videos in memory and turns them into JSON
 * figures, report text and short context lines. The recording calls only change counters and
 * windows; rates, deltas and verdicts are worked out afresh at each read. In the auditor both text
 * builders start from one summary() result, and in the A/B tracker the text starts from compare(),
 * so the wording rests on the same figures as the JSON. Recommendations and decisions are recorded
 * by separate calls, and a conversion rate means something only when both are made under the same
 * name. Reporting is a two-step affair: should_report() only looks at the clock, mark_reported()
 * moves it.
 */
#include "fw_bridge/fw_auditor.hpp"

#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace mirawen::fw_bridge {

namespace {

// An empty window gives 0 instead of dividing by zero, so a source without decisions shows an
// average of 0.
double mean(const std::deque<double>& values) {
  if (values.empty()) return 0;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// Once the window is full the oldest value leaves for each new one, so averages follow recent
// behaviour and memory stays bounded.
void push_window(std::deque<double>& values, double v, std::size_t window) {
  values.push_back(v);
  while (values.size() > window) values.pop_front();
}

// Percentage with one decimal: 3 of 8 gives 37.5. A whole of 0 is divided as 1, so 0 of 0 gives 0
// and not NaN.
double rate(int part, int whole) { return round_to(part * 100.0 / std::max(whole, 1), 1); }

// The sign is printed for gains too: 1.25 with two digits becomes "+1.25", and zero becomes
// "+0.00".
std::string signed_fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%+.*f", digits, v);
  return buf;
}

// Measured on the steady clock, so setting the system time does not disturb it; 5400 seconds give
// 1.5.
double hours_since(std::chrono::steady_clock::time_point start) {
  return round_to(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 3600.0, 1);
}

// Each topic becomes a [topic, count] pair inside an array, which keeps the ranking that an object
// keyed by topic might lose.
Json topics_json(const TopicCounts& topics) {
  Json out = Json::array();
  for (const auto& [topic, n] : topics.top(5)) out.push_back(Json::array({topic, n}));
  return out;
}

}  // namespace

double round_to(double v, int digits) {
  double scale = std::pow(10.0, digits);
  return std::round(v * scale) / scale;
}

// to_chars writes 7.0 as "7", so ".0" is appended when the text has no point. The search for 'e'
// and 'n' leaves exponent forms, "inf" and "nan" as they are.
std::string number_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, ec == std::errc() ? end : buf);
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

// A linear search over a vector instead of a map, because the position of an entry records when
// its topic first appeared and top() relies on that.
void TopicCounts::add(const std::string& topic) {
  for (auto& [name, n] : counts_) {
    if (name == topic) {
      ++n;
      return;
    }
  }
  counts_.emplace_back(topic, 1);
}

std::vector<std::pair<std::string, int>> TopicCounts::top(std::size_t n) const {
  // Ties keep their order of first appearance, which is the order of `counts_`.
  std::vector<std::size_t> order(counts_.size());
  std::iota(order.begin(), order.end(), 0);
  // Indices are sorted, not entries, so counts_ stays untouched in this const method. std::sort is
  // not stable, hence the explicit a < b on equal counts: counts 2, 5, 2 give the order 1, 0, 2.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return counts_[a].second != counts_[b].second ? counts_[a].second > counts_[b].second : a < b;
  });
  std::vector<std::pair<std::string, int>> out;
  for (std::size_t i = 0; i < order.size() && i < n; ++i) out.push_back(counts_[order[i]]);
  return out;
}

// ---- auditor -------------------------------------------------------------------------------------

FWAuditor::FWAuditor() { reset(); }

// Both steady clocks restart at the same moment, so the first report falls due one full interval
// after construction or reset.
void FWAuditor::reset() {
  sources_.clear();
  created_ = std::chrono::system_clock::now();
  started_ = last_report_ = std::chrono::steady_clock::now();
}

// Finds the entry or appends a fresh one. The reference points into a vector and may dangle after
// the next new name is added, so use it at once and do not store it.
FWAuditor::Source& FWAuditor::source(const std::string& name) {
  for (auto& s : sources_) {
    if (s.name == name) return s;
  }
  sources_.push_back(Source{});
  sources_.back().name = name;
  return sources_.back();
}

const FWAuditor::Source* FWAuditor::find(const std::string& name) const {
  for (const auto& s : sources_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The event type is ignored: each call counts as one recommendation, whatever happened.
void FWAuditor::record(const std::string&, const std::string& source_name) { ++source(source_name).total; }

// Every decision counts as watched, including one with a skip reason. The total is left alone,
// since record() counts recommendations. Learned and skipped are independent flags, so one
// decision may raise both.
void FWAuditor::record_decision(const std::string& source_name, const std::string&, const std::string&, double score,
                                bool learned, const std::string& topic, const std::string& skip_reason) {
  Source& s = source(source_name);
  ++s.watched;
  if (learned) ++s.learned;
  if (!skip_reason.empty()) ++s.skipped;
  // The average covers the last 100 decisions, while the counters beside it cover the whole time
  // since the reset.
  push_window(s.scores, score, 100);
  s.avg_score = round_to(mean(s.scores), 2);
  if (!topic.empty()) s.topics.add(topic);
}

// Rates are derived here from the raw counters. Conversion is watched over recommended; the learn
// and skip rates are taken over watched.
Json FWAuditor::summary() const {
  Json sources = Json::object();
  int recommended = 0, watched = 0, learned = 0;
  for (const auto& s : sources_) {
    sources[s.name] = Json{{"recommended", s.total},
                           {"watched", s.watched},
                           {"learned", s.learned},
                           {"skipped", s.skipped},
                           {"avg_score", s.avg_score},
                           {"conversion_rate_pct", rate(s.watched, s.total)},
                           {"learn_rate_pct", rate(s.learned, s.watched)},
                           {"skip_rate_pct", rate(s.skipped, s.watched)},
                           {"top_topics", topics_json(s.topics)}};
    recommended += s.total;
    watched += s.watched;
    learned += s.learned;
  }
  Json comparison = Json::object();
  // Without both sources there is nothing to compare and the object stays empty. The text builders
  // test for "verdict" to tell the two cases apart.
  if (sources.contains("fw") && sources.contains("native")) {
    const Json& fw = sources["fw"];
    const Json& nat = sources["native"];
    double fw_conv = fw["conversion_rate_pct"], nat_conv = nat["conversion_rate_pct"];
    double fw_avg = fw["avg_score"], nat_avg = nat["avg_score"];
    double conv_delta = fw_conv - nat_conv, score_delta = fw_avg - nat_avg;
    // Equality favours "fw": it needs to be at least level on both figures, while "native" must be
    // strictly ahead on both. Conversion 40 against 30 with averages 6 against 7 gives "mixed".
    std::string winner = fw_conv >= nat_conv && fw_avg >= nat_avg ? "fw"
                         : nat_conv > fw_conv && nat_avg > fw_avg  ? "native"
                                                                   : "mixed";
    // Stricter than the winner: both gaps must exceed 5 points and 0.5 score in the same
    // direction. Leads of 3 points and 0.2 therefore give the winner "fw" but the verdict of a
    // draw.
    std::string verdict = conv_delta > 5 && score_delta > 0.5     ? "FW 显著优于原生推荐"
                          : conv_delta < -5 && score_delta < -0.5 ? "原生推荐显著优于 FW"
                                                                  : "FW 与原生推荐旗鼓相当";
    // The stored score gap has one decimal, so 0.54 appears as 0.5 although the verdict saw it
    // above the threshold.
    comparison = Json{{"conversion_delta", round_to(conv_delta, 1)},
                      {"score_delta", round_to(score_delta, 1)},
                      {"winner", winner},
                      {"verdict", verdict}};
  }
  return Json{{"sources", sources},
              {"total", {{"recommended", recommended}, {"watched", watched}, {"learned", learned}}},
              {"comparison", comparison},
              {"generated_at", utils::now_iso(utils::IsoPrecision::kSeconds)},
              {"uptime_hours", hours_since(started_)}};
}

// Takes one snapshot and formats only from it, so all lines agree with each other. It does not
// mark the report as made.
std::string FWAuditor::format_report() const {
  Json s = summary();
  std::vector<std::string> lines{"📊 FW效能审计报告 (运行 " + number_text(s["uptime_hours"].get<double>()) + "h)"};
  static const std::map<std::string, std::string> marks{{"fw", "🤖"},         {"native", "📡"},
                                                        {"revisit", "📖"},    {"browse_up", "👤"},
                                                        {"psycho_recommend", "🧠"}};
  for (const auto& [name, d] : s["sources"].items()) {
    // A source name outside the table is still reported, with the pushpin as its mark.
    auto mark = marks.find(name);
    lines.push_back("  " + (mark != marks.end() ? mark->second : std::string("📌")) + " " + name + ": 推荐" +
                    std::to_string(d["recommended"].get<int>()) + "→观看" + std::to_string(d["watched"].get<int>()) +
                    "→学习" + std::to_string(d["learned"].get<int>()) + " | 转化" +
                    number_text(d["conversion_rate_pct"].get<double>()) + "%| 均分" +
                    number_text(d["avg_score"].get<double>()) + " | 学习率" +
                    number_text(d["learn_rate_pct"].get<double>()) + "%");
  }
  const Json& cmp = s["comparison"];
  if (cmp.contains("verdict")) {
    // The differences are printed from the unrounded values the verdict used.
    const Json& fw = s["sources"]["fw"];
    const Json& nat = s["sources"]["native"];
    double conv = fw["conversion_rate_pct"].get<double>() - nat["conversion_rate_pct"].get<double>();
    double score = fw["avg_score"].get<double>() - nat["avg_score"].get<double>();
    lines.push_back("  ⚖️ FW vs 原生: " + cmp["verdict"].get<std::string>() + " (转化差" + signed_fixed(conv, 1) +
                    "% 均分差" + signed_fixed(score, 2) + ")");
  }
  return utils::join(lines, "\n");
}

// Has no side effect: once the interval has passed it keeps answering true until mark_reported()
// or reset() is called.
bool FWAuditor::should_report() const {
  return std::chrono::steady_clock::now() - last_report_ >= std::chrono::seconds(static_cast<int>(kReportInterval));
}

void FWAuditor::mark_reported() { last_report_ = std::chrono::steady_clock::now(); }

// Only the two compared sources are described; others are left out. If neither has been recorded
// the result is an empty string.
std::string FWAuditor::get_evolution_context() const {
  Json s = summary();
  std::vector<std::string> parts;
  for (const auto& [name, d] : s["sources"].items()) {
    if (name != "fw" && name != "native") continue;
    parts.push_back("[" + name + "]推荐" + std::to_string(d["recommended"].get<int>()) + "视频→观看" +
                    std::to_string(d["watched"].get<int>()) + "→学习" + std::to_string(d["learned"].get<int>()) +
                    " | 均分" + number_text(d["avg_score"].get<double>()) + " | 学习率" +
                    number_text(d["learn_rate_pct"].get<double>()) + "%");
  }
  if (s["comparison"].contains("verdict")) parts.push_back("FW对比原生: " + s["comparison"]["verdict"].get<std::string>());
  return utils::join(parts, " | ");
}

// ---- A/B comparison --------------------------------------------------------------------------------

ABComparisonTracker::ABComparisonTracker(int window_size)
    : window_(static_cast<std::size_t>(std::max(window_size, 1))), started_(std::chrono::steady_clock::now()) {}

// Clears both groups and restarts the uptime; the window size chosen at construction stays.
void ABComparisonTracker::reset() {
  fw_ = Group{};
  native_ = Group{};
  started_ = std::chrono::steady_clock::now();
}

// Any name but "fw" lands in the native group, unlike the auditor, which keeps an entry per name.
void ABComparisonTracker::record_recommend(const std::string& name, int count) { group(name).recommended += count; }

void ABComparisonTracker::record_decision(const std::string& name, const std::string&, const std::string&,
                                          double score, bool learned, const std::string& up_name, double duration,
                                          const std::string& topic) {
  Group& g = group(name);
  ++g.watched;
  if (learned) ++g.learned;
  push_window(g.scores, score, window_);
  // A duration of 0, which is also the default argument, stays out of the window so that it cannot
  // pull the average down.
  if (duration > 0) push_window(g.durations, duration, window_);
  if (!up_name.empty()) g.ups.insert(up_name);
  if (!topic.empty()) g.topics.add(topic);
}

// Builds the same keys for either group, which lets compare() subtract them key by key. Scores and
// durations are windowed averages; counts and distinct ups cover the whole time since the reset.
Json ABComparisonTracker::figures(const Group& g) const {
  return Json{{"recommended", g.recommended},
              {"watched", g.watched},
              {"learned", g.learned},
              {"conversion_rate", rate(g.watched, g.recommended)},
              {"learn_rate", rate(g.learned, g.watched)},
              {"avg_score", round_to(mean(g.scores), 2)},
              {"avg_duration", static_cast<std::int64_t>(std::llround(mean(g.durations)))},
              {"unique_ups", g.ups.size()},
              {"top_topics", topics_json(g.topics)}};
}

Json ABComparisonTracker::compare() const {
  Json fw = figures(fw_), nat = figures(native_);
  // Weighted sum in points. Conversion 50, average 7, learn rate 25 and 10 distinct ups give 15 +
  // 21 + 5 + 2 = 43. The ups enter as a plain count, so 50 more of them add 10 points.
  auto score = [](const Json& f) {
    return f["conversion_rate"].get<double>() * 0.3 + f["avg_score"].get<double>() * 10 * 0.3 +
           f["learn_rate"].get<double>() * 0.2 + f["unique_ups"].get<double>() * 0.2;
  };
  double diff = score(fw) - score(nat);
  // A winner needs a lead of more than 10 points; 43 against 33 is still "comparable".
  std::string winner = diff > 10 ? "fw_better" : diff < -10 ? "native_better" : "comparable";
  Json deltas;
  for (const char* key : {"conversion_rate", "avg_score", "learn_rate", "unique_ups"}) {
    // Subtracting decimals leaves binary residue, such as 7.3 - 7.1 = 0.2000000000000002; rounding
    // removes it before the value reaches the JSON.
    deltas[key] = round_to(fw[key].get<double>() - nat[key].get<double>(), 2);
  }
  // sample_size gives the decisions behind each side, as the winner itself takes no account of how
  // few there were.
  return Json{{"fw", fw},
              {"native", nat},
              {"deltas", deltas},
              {"winner", winner},
              {"uptime_hours", hours_since(started_)},
              {"sample_size", {{"fw", fw_.watched}, {"native", native_.watched}}}};
}

// Returns text even before anything is recorded: both sides score 0, so the verdict is
// "comparable" and the figures are zeros.
std::string ABComparisonTracker::evolution_context() const {
  Json c = compare();
  const Json& fw = c["fw"];
  const Json& nat = c["native"];
  const Json& d = c["deltas"];
  std::string winner = c["winner"];
  std::string verdict = winner == "fw_better"       ? "FW推荐质量显著优于B站原生"
                        : winner == "native_better" ? "B站原生推荐质量显著优于FW"
                                                    : "FW与B站原生推荐质量接近";
  auto num = [](const Json& v) { return number_text(v.get<double>()); };
  std::vector<std::string> lines{
      "[AB对比] " + verdict,
      "FW均分" + num(fw["avg_score"]) + " vs 原生" + num(nat["avg_score"]) + "(Δ" +
          signed_fixed(d["avg_score"].get<double>(), 2) + ")",
      "FW转化率" + num(fw["conversion_rate"]) + "% vs 原生" + num(nat["conversion_rate"]) + "%(Δ" +
          signed_fixed(d["conversion_rate"].get<double>(), 1) + "%)",
      "FW学习率" + num(fw["learn_rate"]) + "% vs 原生" + num(nat["learn_rate"]) + "%(Δ" +
          signed_fixed(d["learn_rate"].get<double>(), 1) + "%)"};
  // Advice is added only for a clear winner; a comparable result ends after the four lines of
  // figures.
  if (winner == "native_better") lines.push_back("[建议] 降低FW推荐优先级，增加FW探索模式比例，或调整FW兴趣画像权重");
  if (winner == "fw_better") lines.push_back("[建议] FW推荐效果好，可加大FW配额，减少原生首页刷取");
  return utils::join(lines, "\n");
}

}  // namespace mirawen::fw_bridge
