/*
 * Turns what the agent learned into profile edits sent through an FWClient. An evolution result
 * enters at apply_evolution_to_fw, which sends edits for its numeric and interest fields, then
 * hands the lines picked by extract_strategy_lines to parse_and_apply_strategy; there a pattern
 * table maps each line to an action. Both collect their records in one JSON shape with `applied`
 * and `skipped` lists. Knowledge gaps and diary entries take separate, shorter routes and report a
 * count or a word list instead. The client is borrowed as a pointer, and a null one ends a call
 * before anything is sent. Edits are awaited one after another, so they go out in code order.
 */
#include "fw_bridge/config_bridge.hpp"

#include "fw_bridge/fw_auditor.hpp"
#include "fw_bridge/fw_client.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <stdexcept>

namespace mirawen::fw_bridge {

namespace {

constexpr const char* kNoClient = "FW 客户端未初始化";

// Both lists exist from the start, even when empty, so callers can append to them or loop over
// them without checking for the key.
Json empty_result() { return Json{{"applied", Json::array()}, {"skipped", Json::array()}}; }

// Files the record of a profile edit: under `applied` when the service took it, else under
// `skipped` with the reason, so that a refused edit is never counted as applied. True when taken.
bool file_edit(Json& result, Json record, const utils::Outcome& sent) {
  // Only records that already carry `ok` have it refreshed here; for the others the list they land
  // in tells the outcome.
  if (record.contains("ok")) record["ok"] = sent.ok;
  if (sent) {
    result["applied"].push_back(std::move(record));
    return true;
  }
  record["error"] = sent.message;
  result["skipped"].push_back(std::move(record));
  return false;
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// Compiled once; the order is the order of trying.
const std::vector<std::pair<const StrategyPattern*, utils::Regex>>& compiled_patterns() {
  // Built on the first call. The stored pointers stay valid because they point into the static
  // vector of STRATEGY_PATTERNS, which is never changed afterwards.
  static const auto compiled = [] {
    std::vector<std::pair<const StrategyPattern*, utils::Regex>> out;
    for (const auto& p : STRATEGY_PATTERNS()) out.emplace_back(&p, utils::Regex(p.pattern, utils::Regex::kIgnoreCase));
    return out;
  }();
  return compiled;
}

// Throws when the digits exceed the range of long long; parse_and_apply_strategy catches that and
// files the line under `skipped`.
long long whole_number(std::string_view digits) { return std::stoll(std::string(digits)); }
double decimal_number(std::string_view digits) { return std::stod(std::string(digits)); }

// Runs the action of a recognised line; throws when its value cannot be used.
awaitable<Json> run_action(const std::string& action, const utils::Regex::Match& m, const std::string& line,
                           FWClient& client) {
  // Logs the action and builds its record without calling the client. The record has no `ok`, and
  // parse_and_apply_strategy reads a missing `ok` as true, so it is filed under `applied`.
  auto recognised = [&](const std::string& what, Json params) {
    utils::log("[FW Bridge] 策略识别：" + what, "CONFIG");
    Json record{{"action", action}, {"line", line}};
    if (!params.is_null()) record["params"] = std::move(params);
    return record;
  };
  if (action == "knowledge_gap_weight") {
    long long pct = whole_number(m.str(1));
    co_return recognised("盲区加权 " + std::to_string(pct) + "%", Json{{"pct", pct}});
  }
  if (action == "long_video_no_penalty") co_return recognised("长视频不降权", nullptr);
  if (action == "practical_weight" || action == "entertainment_weight") {
    double weight = decimal_number(m.str(1));
    std::string what = action == "practical_weight" ? "实战权重 " : "泛娱乐权重 ";
    co_return recognised(what + number_text(weight), Json{{"weight", weight}});
  }
  if (action == "diversity_quota" || action == "explore_ratio") {
    long long pct = whole_number(m.str(1));
    std::string what = action == "diversity_quota" ? "多样性配额 " : "探索比例 ";
    co_return recognised(what + std::to_string(pct) + "%", Json{{"pct", pct}});
  }
  if (action == "up_downgrade") {
    std::string up(m.str(1));
    const utils::Outcome sent = co_await client.add_dislike_up(up, "审计发现内容低准确率");
    if (sent) utils::log("[FW Bridge] UP主降权已应用: " + up, "CONFIG");
    Json record{{"action", action}, {"line", line}, {"up", up}, {"ok", sent.ok}};
    if (!sent) record["error"] = sent.message;
    co_return record;
  }
  // new_interest / remove_interest
  std::string topic(utils::strip(m.str(1)));
  // Only the two interest actions reach this point, so a new name in the pattern table needs its
  // own branch above or it would be handled as a removal. Adding sends weight 1.0, removing sends
  // 0.0.
  bool adding = action == "new_interest";
  const utils::Outcome sent = co_await client.adjust_interest_weight(topic, adding ? 1.0 : 0.0);
  if (sent) utils::log(std::string("[FW Bridge] ") + (adding ? "新增兴趣已同步FW: " : "移除兴趣已同步FW: ") + topic, "CONFIG");
  Json record{{"action", action}, {"line", line}, {"topic", topic}, {"ok", sent.ok}};
  if (!sent) record["error"] = sent.message;
  co_return record;
}

// The keywords of a text: split at Chinese and Latin separators, the first `n` pieces (empty ones
// count), each trimmed piece of 2 to 30 characters.
void keywords_of(const Json& entry, const char* key, std::size_t n, std::vector<std::string>& out) {
  // Full-width and ASCII separators are both listed, since a text may mix them.
  static const utils::Regex separators("[，,；;、\\n]");
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return;
  auto pieces = separators.split(it->get_ref<const std::string&>());
  for (std::size_t i = 0; i < pieces.size() && i < n; ++i) {
    std::string word(utils::strip(pieces[i]));
    std::size_t len = utils::cp_len(word);
    if (len >= 2 && len <= 30) out.push_back(std::move(word));
  }
}

bool has_any(std::string_view text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string_view::npos; });
}

// A number, a flag (true counts 1.0) or a numeric text; nullopt otherwise.
std::optional<double> numeric(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // The text must be a number from start to end, apart from surrounding blanks: "0.7 " gives
    // 0.7, while "0.7x" leaves "x" over and gives nullopt. A text that stod rejects throws and
    // ends as nullopt too.
    try {
      std::size_t used = 0;
      double d = std::stod(s, &used);
      if (utils::strip(std::string_view(s).substr(used)).empty()) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// `key`, or `fallback` when the first is missing or zero.
Json first_nonzero(const Json& parsed, const char* key, const char* fallback) {
  // Null and false count as zero here. A string does not, not even "0", so it is returned as it is
  // and the fallback is not consulted. With both keys absent the result is null, which the
  // callers' number checks filter out.
  auto it = parsed.find(key);
  bool zero = it == parsed.end() || it->is_null() || (it->is_number() && it->get<double>() == 0) ||
              (it->is_boolean() && !it->get<bool>());
  if (!zero) return *it;
  auto fb = parsed.find(fallback);
  return fb != parsed.end() ? *fb : Json(nullptr);
}

}  // namespace

// Order matters, because the first pattern that matches and runs without an exception claims the
// line: "盲区加权后探索比例 20" is taken as knowledge_gap_weight with 20 and never reaches explore_ratio.
// Each action name must have a branch in run_action, and the patterns that capture a value must
// keep it in group 1.
const std::vector<StrategyPattern>& STRATEGY_PATTERNS() {
  // The captures take the whole number and the whole uploader name: the run before a number is
  // lazy, and the name is the first word after "UP主" that leaves the rest of the line a match.
  static const std::vector<StrategyPattern> patterns{
      {"knowledge_gap_weight", "盲区.*[加权重|加权|增强].*?(\\d+)"},
      {"long_video_no_penalty", "长视频.*[不降权|不惩罚|不加惩罚]"},
      {"practical_weight", "实战.*权重.*?(\\d+\\.?\\d*)"},
      {"entertainment_weight", "泛娱乐.*权重.*?(\\d+\\.?\\d*)"},
      {"diversity_quota", "Top\\d+.*至少.*?(\\d+)%.*非舒适区"},
      {"up_downgrade", "某?UP主.*?([\\w\\x{4e00}-\\x{9fff}]+).*低.*[准确率|质量].*降权"},
      {"explore_ratio", "探索.*比例.*?(\\d+)"},
      {"new_interest", "新增兴趣.*?[：:]\\s*(.+)"},
      {"remove_interest", "不再关注.*?[：:]\\s*(.+)"},
  };
  return patterns;
}

// Works line by line; blank lines and lines starting with '#' are passed over, and a line that no
// pattern matches leaves no record. The text is taken by value so that it lives in the coroutine
// across the awaits.
awaitable<Json> parse_and_apply_strategy(std::string strategy_text, FWClient* client) {
  Json result = empty_result();
  if (!client) {
    result["error"] = kNoClient;
    co_return result;
  }
  for (const auto& raw : utils::split(strategy_text, "\n")) {
    std::string line(utils::strip(raw));
    if (line.empty() || line.front() == '#') continue;
    for (const auto& [pattern, re] : compiled_patterns()) {
      auto m = re.search(line);
      if (!m) continue;
      std::string error;
      try {
        Json record = co_await run_action(pattern->action, *m, line, *client);
        // An edit the service refused is listed under `skipped`, never as applied.
        result[record.value("ok", Json(true)) == Json(false) ? "skipped" : "applied"].push_back(std::move(record));
        // Reached for an accepted and for a refused edit alike. Only an exception skips it, and
        // then the later patterns are still tried, so one line can leave several `skipped` records
        // and an `applied` one as well.
        break;
      } catch (const std::exception& e) {
        error = utils::failure_words(e);
      }
      utils::log(std::string("[FW Bridge] 策略应用失败 (") + pattern->action + "): " + error, "WARN");
      result["skipped"].push_back(Json{{"action", pattern->action}, {"line", line}, {"error", error}});
    }
  }
  co_return result;
}

// Returns how many topics had their weight raised with the service's consent; lowered topics are
// not counted. Coverage from the threshold up to and including 0.85 causes no edit.
awaitable<int> sync_knowledge_gaps_to_fw(Json gaps, FWClient* client, double threshold) {
  if (!client || !gaps.is_array()) co_return 0;
  int raised = 0;
  for (const auto& gap : gaps) {
    if (!gap.is_object()) continue;
    auto t = gap.find("topic");
    if (t == gap.end() || !t->is_string() || t->get_ref<const std::string&>().empty()) continue;
    std::string topic = *t;
    auto c = gap.find("coverage");
    // A missing or non-numeric coverage counts as 1.0, that is, as fully covered.
    double coverage = c != gap.end() && c->is_number() ? c->get<double>() : 1.0;
    std::string pct = fixed(coverage * 100, 0) + "%";
    if (coverage < threshold) {
      // The weight grows by twice the shortfall: with a threshold of 0.6 and a coverage of 0.3 it
      // is 1.0 + 0.3 * 2 = 1.6.
      double weight = round_to(1.0 + (threshold - coverage) * 2, 2);
      if (co_await client->adjust_interest_weight(topic, weight, "mirabot_knowledge_gap")) {
        ++raised;
        utils::log("[FW Bridge] 知识盲区加权: " + topic + " (覆盖率 " + pct + " → 权重 " + fixed(weight, 2) + ")",
                   "CONFIG");
      }
    } else if (coverage > 0.85) {
      if (co_await client->adjust_interest_weight(topic, 0.5, "mirabot_saturated")) {
        utils::log("[FW Bridge] 知识饱和降权: " + topic + " (覆盖率 " + pct + " → 权重 0.5)", "CONFIG");
      }
    }
  }
  co_return raised;
}

// Gathers at most nine candidates: five from `growth_points`, three from `curiosity` and the
// title. The returned list holds just the words the service accepted, in the order they were sent.
awaitable<std::vector<std::string>> inject_curiosity_from_diary(Json diary_entry, FWClient* client,
                                                                double ttl_hours) {
  std::vector<std::string> accepted;
  if (!client || !diary_entry.is_object()) co_return accepted;
  std::vector<std::string> words;
  keywords_of(diary_entry, "growth_points", 5, words);
  keywords_of(diary_entry, "curiosity", 3, words);
  if (auto t = diary_entry.find("title"); t != diary_entry.end() && t->is_string()) {
    const std::string& title = t->get_ref<const std::string&>();
    // The title is used whole, not split, and only when it is short enough to serve as a keyword.
    if (!title.empty() && utils::cp_len(title) <= 20) words.push_back(title);
  }
  // Drops repeats but keeps the first occurrence in place, so a word named in two fields is sent
  // once.
  std::vector<std::string> unique;
  for (auto& w : words) {
    if (std::find(unique.begin(), unique.end(), w) == unique.end()) unique.push_back(std::move(w));
  }
  for (const auto& w : unique) {
    if (co_await client->add_curiosity_keyword(w, 1.5, ttl_hours, "mirabot_diary")) accepted.push_back(w);
  }
  if (!accepted.empty()) {
    // The log names five words at most, though its count covers all accepted ones.
    std::vector<std::string> shown(accepted.begin(), accepted.begin() + std::min<std::size_t>(5, accepted.size()));
    utils::log("[FW Bridge] 好奇心注入 " + std::to_string(accepted.size()) + " 个关键词: " + utils::join(shown, ", "),
               "CONFIG");
  }
  co_return accepted;
}

// Gives nullopt when there is no `parsed` object or nothing in it qualifies, so the caller can
// skip the strategy step. `new_rule` and `style_delta` go in unfiltered, while `reflection` and
// `fw_strategy` are prose from which only lines with a telling word are kept. The pieces are
// joined with newlines because parse_and_apply_strategy splits at them again.
std::optional<std::string> extract_strategy_lines(const Json& evolution_result) {
  if (!evolution_result.is_object()) return std::nullopt;
  auto p = evolution_result.find("parsed");
  if (p == evolution_result.end() || !p->is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = p->find(key);
    return it != p->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<std::string> lines;
  for (const char* key : {"new_rule", "style_delta"}) {
    if (std::string t = text(key); !t.empty()) lines.push_back(t);
  }
  for (const auto& line : utils::split(text("reflection"), "\n")) {
    if (has_any(line, {"权重", "降权", "比例", "盲区", "探索", "不再", "新增"})) lines.push_back(line);
  }
  for (const auto& line : utils::split(text("fw_strategy"), "\n")) {
    // This field accepts more words than `reflection`: a line whose only telling word is "召回" is
    // kept here but dropped there.
    if (has_any(line, {"权重", "降权", "比例", "盲区", "探索", "不再", "新增", "召回", "多样", "epsilon", "ε"})) {
      lines.push_back(line);
    }
  }
  if (lines.empty()) return std::nullopt;
  return utils::join(lines, "\n");
}

// The steps are independent, and a refused edit does not stop the later ones. An exception from a
// direct edit leaves this coroutine, whereas one raised while running a strategy line is caught
// and recorded by parse_and_apply_strategy.
awaitable<Json> apply_evolution_to_fw(Json evolution_result, FWClient* client, std::string ab_context) {
  Json result = empty_result();
  if (!client) {
    result["error"] = kNoClient;
    co_return result;
  }
  // Anything but an object becomes an empty one, so the look-ups below simply find nothing.
  Json parsed = evolution_result.is_object() && evolution_result.contains("parsed") &&
                        evolution_result["parsed"].is_object()
                    ? evolution_result["parsed"]
                    : Json::object();
  // This reference points into `result`, the same list file_edit appends to. It stays valid
  // because empty_result created both keys, so later look-ups insert none.
  Json& applied = result["applied"];

  if (Json change = first_nonzero(parsed, "epsilon_delta", "curiosity_delta"); change.is_number()) {
    double delta = change.get<double>();
    // Changes of 0.1 or less in either direction are ignored. An increase sets the weight from its
    // size, capped at 2.0: a delta of 0.3 gives 1.8, and 0.8 gives 1.5 + 0.5 = 2.0. A decrease
    // sends a fixed 1.2 whatever its size.
    if (std::abs(delta) > 0.1) {
      utils::log(std::string("[FW Bridge] ε 变化: ") + (delta > 0 ? "↑" : "↓") + fixed(std::abs(delta), 2) +
                     " → 调整FW探索策略",
                 "CONFIG");
      if (delta > 0) {
        file_edit(result, Json{{"action", "epsilon_increase"}, {"delta", delta}},
                  co_await client->edit_profile("surface", "add_curiosity_keyword", "广域探索",
                                                1.5 + std::min(delta, 0.5), 48));
      } else {
        file_edit(result, Json{{"action", "epsilon_decrease"}, {"delta", delta}},
                  co_await client->edit_profile("surface", "set_weight", "兴趣精化", 1.2));
      }
    }
  }

  struct Shift {
    const char* key;
    double weight;
    const char* source;
    const char* action;
    const char* log;
  };
  // Rising and fading interests share one loop and differ only in the table row. Rising ones are
  // sent first, so a topic named in both fields gets its 0.2 last.
  for (const Shift& s : {Shift{"new_interests", 1.5, "mirabot_evolution_interest_shift", "interest_shift",
                               "[FW Bridge] 兴趣偏移 → FW加权: "},
                         Shift{"fade_interests", 0.2, "mirabot_evolution_interest_fade", "interest_fade",
                               "[FW Bridge] 兴趣消退 → FW降权: "}}) {
    auto it = parsed.find(s.key);
    if (it == parsed.end() || !it->is_string()) continue;
    for (const auto& piece : utils::split(it->get_ref<const std::string&>(), ",")) {
      std::string topic(utils::strip(piece));
      // Also drops the empty pieces that doubled or trailing commas leave.
      if (utils::cp_len(topic) < 2) continue;
      const utils::Outcome sent = co_await client->adjust_interest_weight(topic, s.weight, s.source);
      if (file_edit(result, Json{{"action", s.action}, {"topic", topic}, {"ok", sent.ok}}, sent)) {
        utils::log(s.log + topic, "CONFIG");
      }
    }
  }

  // Accepts a number, a flag or a numeric text. A need of 0.7 gives weight 1.7, and true counts as
  // 1.0 and gives the ceiling of 2.0; 0.5 or less sends nothing.
  if (auto need = numeric(first_nonzero(parsed, "diversity_need", "cocoon_alert")); need && *need > 0.5) {
    const double weight = *need >= 1.0 ? 2.0 : 1.0 + *need;
    if (file_edit(result, Json{{"action", "diversity_boost"}, {"weight", weight}},
                  co_await client->edit_profile("values", "set_weight", "内容多样性", weight))) {
      utils::log(*need >= 1.0 ? std::string("[FW Bridge] 茧房告警 → FW多样性配额拉满")
                              : "[FW Bridge] 多样性需求 → FW权重 " + fixed(weight, 2),
                 "CONFIG");
    }
  }

  // The verdict is found by its exact wording, so whatever writes `ab_context` must keep these two
  // phrases. If both occur, this first one wins.
  if (ab_context.find("FW推荐质量显著优于B站原生") != std::string::npos) {
    if (file_edit(result, Json{{"action", "ab_boost_fw"}, {"reason", "AB_winner_fw"}},
                  co_await client->edit_profile("surface", "set_weight", "fw_prefer", 1.5))) {
      utils::log("[FW Bridge] AB建议：加大FW配额（FW质量更优）", "CONFIG");
    }
  } else if (ab_context.find("原生推荐质量显著优于FW") != std::string::npos) {
    utils::log("[FW Bridge] AB建议：降低FW配额，增加探索混合模式", "CONFIG");
    applied.push_back(Json{{"action", "ab_reduce_fw"}, {"reason", "AB_winner_native"}});
  }

  // Takes the whole evolution result, since extract_strategy_lines looks up `parsed` itself. The
  // client is known to be non-null here, so the sub-result carries no `error` that would need
  // copying.
  if (auto lines = extract_strategy_lines(evolution_result)) {
    Json sub = co_await parse_and_apply_strategy(*lines, client);
    for (auto& r : sub["applied"]) applied.push_back(r);
    for (auto& r : sub["skipped"]) result["skipped"].push_back(r);
  }
  co_return result;
}

}  // namespace mirawen::fw_bridge
