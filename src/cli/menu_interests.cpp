/*
 * Offers two console menus: one for a plain keyword list held by an InterestManager, the other for
 * the engine's document of weighted interests, synonyms, exclusion words and settings. Most engine
 * changes are lambdas passed to edit_engine, which tells a saved change from an unchanged document
 * and a failed save; report turns that into a coloured line or silence. List editors print from a
 * copy, let the user pick a number, and check inside the edit that the same entry still stands
 * there. Adding and syncing use the engine's own operations, followed by a separate save.
 */
#include "cli/menu_interests.hpp"

#include "cli/console_io.hpp"
#include "cli/menu_rows.hpp"
#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "services/interest_engine.hpp"
#include "services/interest_manager.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mirawen::cli {
namespace {

using services::InterestEngine;

constexpr std::string_view kPlainNotSaved = "[ERROR] 兴趣列表保存失败，修改未写入文件";
constexpr std::string_view kEngineNotSaved = "[ERROR] 兴趣偏好保存失败，修改未写入文件";

// The trimmed, lower-case form in which keywords, weights and modes are compared here.
std::string lowered(std::string_view text) { return utils::to_lower(utils::strip(text)); }

// Turns a fraction into a rounded percentage without the sign: 0.15 gives "15" and 0.256 gives
// "26".
std::string whole_percent(double fraction) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", fraction * 100);
  return buf;
}

// Keeps trailing zeros, so 0.4 gives "0.40".
std::string two_decimals(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

// The trimmed, lower-cased pieces of a comma-separated answer, empty ones dropped.
std::vector<std::string> comma_pieces(std::string_view answer) {
  std::vector<std::string> out;
  // "AI, , Tech" gives "ai" and "tech". Only the ASCII comma separates, so a full-width comma
  // stays inside its piece, and repeated pieces are kept.
  for (const std::string& piece : utils::split(answer, ",")) {
    std::string item = lowered(piece);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

// Anything but a single "y" or "Y" means no, including Enter and "yes".
bool confirmed(std::string_view answer) { return answer == "y" || answer == "Y"; }

// ---- the plain list ---------------------------------------------------------------------------

void show_plain_screen(services::InterestManager& manager) {
  print_framed_title("兴趣管理菜单");
  const std::vector<std::string>& list = manager.get_interests();
  print("当前兴趣列表 (" + std::to_string(list.size()) + "个):");
  if (list.empty()) print("  (空) 机器人将对所有视频感兴趣", Colour::kYellow);
  for (std::size_t i = 0; i < list.size(); ++i) print("  " + std::to_string(i + 1) + ". " + list[i]);
  print("请选择操作:");
  print("    1. ➕ 添加兴趣关键词");
  print("    2. ➖ 移除兴趣关键词");
  print("    3. 📋 清空所有兴趣");
  print("    0. ↩️  返回主菜单");
}

void add_plain_interest(services::InterestManager& manager) {
  const std::string keyword = ask("请输入兴趣关键词 (如: AI, 科技, 游戏): ");
  if (keyword.empty()) {
    print("[ERROR] 关键词不能为空！", Colour::kRed);
    return;
  }
  const auto& list = manager.get_interests();
  // Looked up before the add, so a keyword that was already listed is not mistaken for a failed
  // write when add_interest answers false, nor a newly added one for an old one.
  const bool known = std::find(list.begin(), list.end(), lowered(keyword)) != list.end();
  if (!manager.add_interest(keyword) && !known) print(kPlainNotSaved, Colour::kRed);
}

void remove_plain_interest(services::InterestManager& manager) {
  // A copy, because `entry` below refers into it and is still needed for the message after the
  // manager has been asked to remove it.
  const std::vector<std::string> list = manager.get_interests();
  if (list.empty()) {
    print("[WARN] 兴趣列表为空！", Colour::kYellow);
    return;
  }
  const auto number = parse_whole(ask("请输入要移除的编号: "));
  if (!number) {
    print("[ERROR] 请输入有效数字！", Colour::kRed);
  } else if (*number < 1 || *number > static_cast<long long>(list.size())) {
    print("[ERROR] 无效编号！", Colour::kRed);
  } else if (const std::string& entry = list[static_cast<std::size_t>(*number - 1)]; !manager.remove_interest(entry)) {
    // An entry stored with capitals is not matched by the removal; otherwise the write failed.
    print(lowered(entry) == entry ? std::string(kPlainNotSaved) : "[WARN] 以下兴趣未能清除: " + entry,
          lowered(entry) == entry ? Colour::kRed : Colour::kYellow);
  }
}

// Removes the listed keywords one by one. Success is reported only for a list that is empty
// afterwards and written so; an entry stored with capitals by hand is not matched by the removal
// and is named instead.
void clear_plain_interests(services::InterestManager& manager) {
  if (!confirmed(ask("确认清空所有兴趣？(y/N): "))) return;
  // A copy again, since the loop removes from the manager's list while walking through these
  // keywords.
  const std::vector<std::string> listed = manager.get_interests();
  // Each removal's failure shows below: what stayed is named, and the final write is checked.
  for (const std::string& keyword : listed) (void)manager.remove_interest(keyword);
  const std::vector<std::string>& stayed = manager.get_interests();
  if (!stayed.empty()) {
    print("[WARN] 以下兴趣未能清除: " + utils::join(stayed, ", "), Colour::kYellow);
  } else if (!manager._save_interests()) {
    print(kPlainNotSaved, Colour::kRed);
  } else {
    print("[OK] 已清空所有兴趣！", Colour::kGreen);
  }
}

// ---- the engine -------------------------------------------------------------------------------

enum class Outcome { kUnchanged, kSaved, kFailed };

// One read-change-write of the engine's document. `fn` answers whether it changed anything; a
// store that could not even be read for the change counts as a failed save.
Outcome edit_engine(InterestEngine& engine, const std::function<bool(Json& doc)>& fn) {
  // `called` shows that the document was read and handed to `fn`, and `changed` keeps the answer
  // of `fn`. They are needed because a false from the engine's edit does not say which step
  // stopped.
  bool called = false;
  bool changed = false;
  if (engine.edit([&](Json& doc) {
        called = true;
        // An assignment, not a comparison: the answer is remembered for the outcome below and also
        // returned to the engine.
        return changed = fn(doc);
      })) {
    return Outcome::kSaved;
  }
  // Three cases end here: `fn` ran and declined gives kUnchanged, `fn` ran and changed something
  // but the edit failed gives kFailed, and `fn` never ran gives kFailed too.
  return called && !changed ? Outcome::kUnchanged : Outcome::kFailed;
}

// The green line after a written change, the red line after a failed one.
void report(Outcome outcome, std::string_view ok_line) {
  // kUnchanged prints nothing, so an edit that finds its entry gone returns to the menu without a
  // line.
  if (outcome == Outcome::kSaved) print(ok_line, Colour::kGreen);
  if (outcome == Outcome::kFailed) print(kEngineNotSaved, Colour::kRed);
}

// Ends a change made through one of the engine's own operations with its save.
void report_saved(InterestEngine& engine, std::string_view ok_line) {
  report(engine.save() ? Outcome::kSaved : Outcome::kFailed, ok_line);
}

// An entry may be a bare string or an object with a `keyword` member; other shapes give an empty
// text.
std::string entry_keyword(const Json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  return entry.is_object() ? entry.value("keyword", std::string()) : std::string();
}

// Bare-string entries carry no weight and show "?", as do objects whose weight is missing or not a
// string.
std::string entry_weight(const Json& entry) {
  return entry.is_object() && entry.contains("weight") && entry["weight"].is_string() ? entry["weight"].get<std::string>()
                                                                                       : "?";
}

// The entry at `index` of the document's list when it is still the entry the user saw.
Json* listed_entry(Json& doc, std::size_t index, const Json& seen) {
  // A missing list becomes null through operator[] and then fails the array test. The whole entry
  // is compared, so one whose weight or synonyms changed since it was shown is refused as well.
  // The returned pointer holds only until the list is altered.
  Json& list = doc["interests"];
  if (!list.is_array() || index >= list.size() || list[index] != seen) return nullptr;
  return &list[index];
}

std::string switch_mark(bool on) { return on ? "✓ 开启" : "✗ 关闭"; }

// A switch counts as on when its key is missing or when `obj` is not an object at all.
bool flag(const Json& obj, const char* key) { return !obj.is_object() || obj.value(key, true); }

// A number answer from 1 to `count`: its index, or nothing (after "[ERROR] 请输入数字" for a
// non-number; `out_of_range` is printed for another number when given).
std::optional<std::size_t> pick(std::string_view prompt, std::size_t count, std::string_view out_of_range = {}) {
  const auto number = parse_whole(ask(prompt));
  if (!number) {
    print("[ERROR] 请输入数字", Colour::kRed);
    return std::nullopt;
  }
  if (*number < 1 || *number > static_cast<long long>(count)) {
    if (!out_of_range.empty()) print(out_of_range, Colour::kRed);
    return std::nullopt;
  }
  // The user counts from 1 and the lists from 0, so answer 3 becomes index 2.
  return static_cast<std::size_t>(*number - 1);
}

void add_engine_interest(InterestEngine& engine) {
  const std::string keyword = ask("请输入兴趣关键词: ");
  if (keyword.empty()) return;
  std::string weight = lowered(ask("权重 (high/medium/low, 回车=medium): "));
  // Enter, "medium" and any unknown word all end as medium, whereas changing the weight of an
  // existing entry rejects an unknown word.
  if (weight != "high" && weight != "low") weight = "medium";
  const std::vector<std::string> synonyms = comma_pieces(ask("同义词 (逗号分隔, 回车跳过): "));
  if (!engine.add_interest(keyword, weight, synonyms)) {
    const auto known = engine.get_keywords();
    // A refused add is sorted out afterwards: if the keyword is among the engine's keywords it is
    // reported as already there, otherwise as a failed save.
    if (std::find(known.begin(), known.end(), lowered(keyword)) != known.end()) {
      print("[WARN] 已存在或无效: " + keyword, Colour::kYellow);
    } else {
      print(kEngineNotSaved, Colour::kRed);
    }
    return;
  }
  // The add is followed by an explicit save, and the green line depends on that save.
  report_saved(engine, "[OK] 已添加: " + keyword + " (权重:" + weight + ")");
}

void remove_engine_interest(InterestEngine& engine) {
  // A copy of the list as the user sees it; the edit below compares the chosen entry with it
  // before touching the document.
  const Json list = engine.interests_list();
  if (list.empty()) {
    print("[WARN] 兴趣列表为空", Colour::kYellow);
    return;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Entries flagged `auto_suggested` get the robot mark; a bare string cannot carry the flag.
    const bool suggested = list[i].is_object() && list[i].value("auto_suggested", false);
    print("  " + std::to_string(i + 1) + ". " + entry_keyword(list[i]) + " (" + entry_weight(list[i]) + ")" +
          (suggested ? " 🤖" : ""));
  }
  const auto index = pick("请输入要移除的编号: ", list.size(), "[ERROR] 无效编号");
  if (!index) return;
  report(edit_engine(engine,
                     [&](Json& doc) {
                       // Without this check a list that changed in the meantime would lose
                       // whichever entry had moved to that index.
                       if (!listed_entry(doc, *index, list[*index])) return false;
                       doc["interests"].erase(*index);
                       return true;
                     }),
         "[OK] 已移除");
}

void change_engine_weight(InterestEngine& engine) {
  const Json list = engine.interests_list();
  if (list.empty()) {
    print("[WARN] 兴趣列表为空", Colour::kYellow);
    return;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    print("  " + std::to_string(i + 1) + ". " + entry_keyword(list[i]) + " → " + entry_weight(list[i]));
  }
  // No out-of-range text is passed, so a number outside the list returns to the menu silently.
  const auto index = pick("选择要修改权重的编号: ", list.size());
  if (!index) return;
  const std::string weight = lowered(ask("新权重 (high/medium/low): "));
  if (weight != "high" && weight != "medium" && weight != "low") {
    print("[ERROR] 无效权重", Colour::kRed);
    return;
  }
  report(edit_engine(engine,
                     [&](Json& doc) {
                       Json* entry = listed_entry(doc, *index, list[*index]);
                       // A bare-string entry has no place for a weight, so it is left unchanged
                       // and no line is printed.
                       if (!entry || !entry->is_object()) return false;
                       (*entry)["weight"] = weight;
                       return true;
                     }),
         "[OK] 权重已更新");
}

// Gives text such as ['a', 'b'], or "(空)" when there are none. Items that are not strings are
// shown as their JSON text.
std::string synonym_list_text(const Json& entry) {
  const Json synonyms = entry.is_object() ? entry.value("synonyms", Json::array()) : Json::array();
  if (!synonyms.is_array() || synonyms.empty()) return "(空)";
  std::vector<std::string> quoted;
  for (const Json& s : synonyms) quoted.push_back("'" + (s.is_string() ? s.get<std::string>() : s.dump()) + "'");
  return "[" + utils::join(quoted, ", ") + "]";
}

void edit_engine_synonyms(InterestEngine& engine) {
  const Json list = engine.interests_list();
  if (list.empty()) {
    print("[WARN] 兴趣列表为空", Colour::kYellow);
    return;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    print("  " + std::to_string(i + 1) + ". " + entry_keyword(list[i]) + " → 同义词: " + synonym_list_text(list[i]));
  }
  const std::string answer = ask("选择要编辑同义词的编号 (0=返回): ");
  const auto number = parse_whole(answer);
  if (!number) {
    print("[ERROR] 请输入数字", Colour::kRed);
    return;
  }
  // Covers the announced 0 for going back, and treats every other number outside the list the same
  // way.
  if (*number < 1 || *number > static_cast<long long>(list.size())) return;
  const std::size_t index = static_cast<std::size_t>(*number - 1);
  // Enter yields an empty list, and storing that is how the synonyms are cleared; the new list
  // replaces the old one and is not merged with it.
  const std::vector<std::string> synonyms = comma_pieces(ask("输入同义词 (逗号分隔, 回车清空): "));
  report(edit_engine(engine,
                     [&](Json& doc) {
                       Json* entry = listed_entry(doc, index, list[index]);
                       if (!entry || !entry->is_object()) return false;
                       (*entry)["synonyms"] = synonyms;
                       return true;
                     }),
         "[OK] 同义词已更新");
}

void edit_negative_words(InterestEngine& engine) {
  // A copy whose order gives the printed numbers; the removal compares against it.
  const std::vector<std::string> words = engine.negative_keywords();
  print("当前排除词 (" + std::to_string(words.size()) + "个):");
  if (words.empty()) print("  (空)");
  for (std::size_t i = 0; i < words.size(); ++i) print("  " + std::to_string(i + 1) + ". " + words[i]);
  print("  1. 添加排除词  2. 移除排除词");
  const std::string choice = ask("选择 (回车返回): ");
  if (choice == "1") {
    const std::string word = ask("输入排除词: ");
    if (word.empty()) return;
    // The lower-case form is what gets stored and checked for duplicates, while the confirmation
    // repeats the word as typed.
    const std::string stored = lowered(word);
    const Outcome outcome = edit_engine(engine, [&](Json& doc) {
      Json& list = doc["negative_keywords"];
      // A missing or malformed list is replaced by an empty one, since push_back needs an array or
      // null.
      if (!list.is_array()) list = Json::array();
      if (std::find(list.begin(), list.end(), Json(stored)) != list.end()) return false;
      list.push_back(stored);
      return true;
    });
    // A word already listed is an exclusion word as asked.
    report(outcome == Outcome::kUnchanged ? Outcome::kSaved : outcome, "[OK] 已添加排除词: " + word);
  } else if (choice == "2") {
    const auto number = parse_whole(ask("移除编号: "));
    if (!number) {
      print("[ERROR] 请输入数字", Colour::kRed);
      return;
    }
    if (*number < 1 || *number > static_cast<long long>(words.size())) return;
    const std::size_t index = static_cast<std::size_t>(*number - 1);
    report(edit_engine(engine,
                       [&](Json& doc) {
                         Json& list = doc["negative_keywords"];
                         // The word must still stand at the number the user saw; otherwise nothing
                         // is removed and nothing is printed.
                         if (!list.is_array() || index >= list.size() || list[index] != words[index]) return false;
                         list.erase(index);
                         return true;
                       }),
           "[OK] 已移除");
  }
}

// Stores one member of `settings` (a path below it) and saves.
Outcome set_setting_member(InterestEngine& engine, const std::vector<std::string>& path, Json value) {
  return edit_engine(engine, [&](Json& doc) {
    // `path` must hold at least one name. For {"scoring", "enabled"} the loop steps once, into
    // `scoring`, and `enabled` is written there; for a single name the loop does not run and the
    // member goes straight into `settings`.
    Json* node = &doc["settings"];
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      // Creates a missing level on the way down, and replaces one that is not an object, because a
      // member cannot be written below it.
      if (!(*node)[path[i]].is_object()) (*node)[path[i]] = Json::object();
      node = &(*node)[path[i]];
    }
    (*node)[path.back()] = value;
    // Reports a change even when the value equals the old one, so a setting edit ends as saved or
    // failed, never as unchanged.
    return true;
  });
}

void edit_serendipity(InterestEngine& engine) {
  print("当前灵光一闪率: " + whole_percent(engine.serendipity_rate()) + "%");
  print("  0%  = 只按兴趣筛选");
  print("  10% = 推荐 (10%概率随机看非兴趣内容)");
  print("  25% = 探索 (每4个视频就有1个随机)");
  NumberQuestion q = setting_question("interest_engine.settings", "serendipity_rate");
  q.prompt = with_range("新比例 ({range}): ", q);
  q.enter_keeps = false;
  // The rate is kept as a fraction and only shown as a percentage, so 0.1 is confirmed as "10%".
  const auto rate = ask_number(q);
  if (!rate) return;
  report(set_setting_member(engine, {"serendipity_rate"}, *rate), "[OK] 灵光一闪率: " + whole_percent(rate->get<double>()) + "%");
}

void edit_proxy_mode(InterestEngine& engine) {
  print("当前模式: " + engine.proxy_mode());
  print("  simple    - 纯关键词+同义词匹配 (零AI成本)");
  print("  smart     - 智能混合: 评分+AI兜底 (推荐)");
  print("  ai_only   - 完全依赖AI判断 (最智能但最慢)");
  print("  watch_all - 全看模式 (不过滤)");
  const std::string mode = lowered(ask("新模式 (回车保持): "));
  // Enter and unknown words both leave the mode as it is, without a message.
  if (mode != "simple" && mode != "smart" && mode != "ai_only" && mode != "watch_all") return;
  report(set_setting_member(engine, {"proxy_mode"}, mode), "[OK] 模式: " + mode);
}

void edit_scoring(InterestEngine& engine) {
  const Json settings = engine.settings();
  // Missing levels become empty objects, so the reads below fall through to their fallbacks and
  // both flags count as on.
  const Json scoring = settings.value("scoring", Json::object());
  const Json weights = scoring.value("weights", Json::object());
  const bool enabled = flag(scoring, "enabled");
  const bool dynamic = flag(scoring, "dynamic_threshold");
  // The stored weight when it is a number, else the caller's fallback. The fallbacks in the
  // summary line, 0.4, 0.2, 0.15 and 0.25, add up to 1.
  auto weight_of = [&](const char* key, double fallback) {
    return weights.contains(key) && weights[key].is_number() ? weights[key].get<double>() : fallback;
  };
  // Kept as Json so that dump prints it in its stored form; the fallback appears as "6.0".
  const Json base = scoring.value("threshold_base", Json(6.0));
  print("【评分引擎设置】");
  print(std::string("  当前: ") + (enabled ? "✓ 启用" : "✗ 关闭"));
  print("  权重: 相关性" + whole_percent(weight_of("relevance", 0.4)) + "% | 新颖度" + whole_percent(weight_of("novelty", 0.2)) +
        "% | 多样性" + whole_percent(weight_of("diversity", 0.15)) + "% | 质量" + whole_percent(weight_of("quality", 0.25)) +
        "%");
  print("  阈值: 基准" + base.dump() + " | 动态" + (dynamic ? "✓" : "✗"));
  print("  1. 开启/关闭评分引擎");
  print("  2. 调整权重 (相关性/新颖度/多样性/质量)");
  print("  3. 设置基础阈值");
  print("  4. 动态阈值开关");
  const std::string choice = ask("选择 (回车返回): ");
  if (choice == "1") {
    // Writes the opposite of the state printed above, which was read before the question.
    report(set_setting_member(engine, {"scoring", "enabled"}, !enabled),
           std::string("[OK] 评分引擎: ") + (!enabled ? "✓ 启用" : "✗ 关闭"));
  } else if (choice == "2") {
    // Starting from the stored weights keeps those the user skips with Enter, along with any other
    // members. The answers are gathered first and written in one edit, exactly as entered and
    // without scaling them to a sum of 1.
    Json updated = weights.is_object() ? weights : Json::object();
    for (auto [key, name] : {std::pair{"relevance", "相关性"}, std::pair{"novelty", "新颖度"}, std::pair{"diversity", "多样性"},
                             std::pair{"quality", "质量"}}) {
      // Fitted into the weight's range (and said); Enter keeps the weight.
      NumberQuestion q = setting_question("interest_engine.settings.scoring.weights", key);
      q.prompt = std::string(name) + "权重 (当前" + two_decimals(weight_of(key, 0.3)) + "): ";
      q.clamp = true;
      if (auto value = ask_number(q)) updated[key] = *value;
    }
    report(set_setting_member(engine, {"scoring", "weights"}, updated), "[OK] 权重已更新");
  } else if (choice == "3") {
    NumberQuestion q = setting_question("interest_engine.settings.scoring", "threshold_base");
    // The range is put in by hand here because the prompt also carries the current value.
    q.prompt = "基础阈值 (" + range_hint(q) + ", 当前" + base.dump() + "): ";
    q.enter_keeps = false;
    q.clamp = true;
    const auto value = ask_number(q);
    if (!value) return;
    report(set_setting_member(engine, {"scoring", "threshold_base"}, *value), "[OK] 阈值: " + number_text(value->get<double>()));
  } else if (choice == "4") {
    report(set_setting_member(engine, {"scoring", "dynamic_threshold"}, !dynamic),
           std::string("[OK] 动态阈值: ") + (!dynamic ? "✓" : "✗"));
  }
}

// The three layers of the psychological profile that the engine's sync reads.
struct PsychoProxy {
  // Each default is empty but of its layer's own kind, so a layer missing from the source reaches
  // the engine as an empty object or array and not as null.
  Json surface_interests = Json::object();
  Json deep_motivations = Json::object();
  Json declining = Json::array();
};

void sync_from_profile(InterestEngine& engine) {
  print("[INFO] 正在从PsychoProfile同步...", Colour::kYellow);
  const std::filesystem::path file = core::DATA_DIR() / "psycho_profile.json";
  // A missing file is an expected state before any data has been gathered, so it gets its own
  // advice instead of the failure line below.
  if (!std::filesystem::exists(file)) {
    print("[WARN] PsychoProfile数据文件不存在，需要先运行机器人积累数据", Colour::kYellow);
    return;
  }
  // One handler covers reading, parsing, syncing and saving: an exception from any of them becomes
  // a red line and the menu carries on.
  try {
    const Json source = services::psycho_sync_source(utils::parse_json(core::detail::read_file_bytes(file)));
    PsychoProxy proxy;
    if (source.contains("surface_interests")) proxy.surface_interests = source["surface_interests"];
    if (source.contains("deep_motivations")) proxy.deep_motivations = source["deep_motivations"];
    if (source.contains("declining")) proxy.declining = source["declining"];
    // The sync returns how many keywords it added; that number is shown only if the save that
    // follows succeeds.
    const int added = engine.sync_from_psycho({{"surface_interests", proxy.surface_interests},
                                               {"deep_motivations", proxy.deep_motivations},
                                               {"declining", proxy.declining}});
    report_saved(engine, "[OK] 同步完成，新增 " + std::to_string(added) + " 个关键词");
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 同步失败: ") + utils::failure_words(e), Colour::kRed);
  }
}

void toggle_setting(InterestEngine& engine, const char* key, std::string_view label) {
  // A key that was never stored counts as on, so its first toggle writes false.
  const bool now = !flag(engine.settings(), key);
  report(set_setting_member(engine, {key}, now), "[OK] " + std::string(label) + ": " + switch_mark(now));
}

void print_engine_rows() {
  print("请选择操作:");
  for (const char* row : {"1. ➕ 添加兴趣关键词 (可带权重: 高/中/低)", "2. ➖ 移除兴趣关键词", "3. 🏷️  管理兴趣权重",
                          "4. 🔗 管理同义词 (为关键词添加近义词)", "5. 🚫 管理排除词 (不看包含这些词的内容)",
                          "6. 🎲 灵光一闪设置 (随机探索率)", "7. 🔄 过滤模式切换", "8. 📊 评分引擎设置 (多维度权重/阈值)",
                          "9. 🧠 PsychoProfile同步 (一键同步)", "A. 🤖 AI关键词建议开关", "B. 🔗 同义词扩展开关",
                          "C. 📋 清空所有兴趣", "R. 🔄 重置为默认推荐配置", "0. ↩️  返回主菜单"}) {
    print(row);
  }
}

}  // namespace

void show_interest_menu() {
  // One manager serves the whole visit, so every action works on the same list.
  services::InterestManager manager;
  while (true) {
    show_plain_screen(manager);
    const std::string choice = ask("请输入选项 (0-3): ");
    if (choice == "1") {
      add_plain_interest(manager);
    } else if (choice == "2") {
      remove_plain_interest(manager);
    } else if (choice == "3") {
      clear_plain_interests(manager);
    } else if (choice == "0") {
      return;
    } else {
      print("[ERROR] 无效选项！", Colour::kRed);
    }
  }
}

void show_interest_prefs_menu() {
  // Holding the shared pointer keeps this engine alive for the loop even after the reset to
  // defaults has called reset_engine.
  const std::shared_ptr<InterestEngine> engine = services::get_engine();
  while (true) {
    engine->display_settings();
    print_engine_rows();
    // Lower-cased so that the lettered rows A, B, C and R work in either case.
    const std::string choice = utils::ascii_lower(ask("请输入选项: "));
    if (choice == "1") {
      add_engine_interest(*engine);
    } else if (choice == "2") {
      remove_engine_interest(*engine);
    } else if (choice == "3") {
      change_engine_weight(*engine);
    } else if (choice == "4") {
      edit_engine_synonyms(*engine);
    } else if (choice == "5") {
      edit_negative_words(*engine);
    } else if (choice == "6") {
      edit_serendipity(*engine);
    } else if (choice == "7") {
      edit_proxy_mode(*engine);
    } else if (choice == "8") {
      edit_scoring(*engine);
    } else if (choice == "9") {
      sync_from_profile(*engine);
    } else if (choice == "a") {
      toggle_setting(*engine, "ai_suggest", "AI关键词建议");
    } else if (choice == "b") {
      toggle_setting(*engine, "use_synonyms", "同义词扩展");
    } else if (choice == "c") {
      // Declining goes back to the top of the loop, which draws the settings and rows again.
      if (!confirmed(ask("确认清空所有兴趣？(y/N): "))) continue;
      report(edit_engine(*engine,
                         [](Json& doc) {
                           // Empties interests and exclusion words together; `settings` is left as
                           // it was.
                           doc["interests"] = Json::array();
                           doc["negative_keywords"] = Json::array();
                           return true;
                         }),
             "[OK] 已清空所有兴趣和排除词");
    } else if (choice == "r") {
      if (!confirmed(ask("确认恢复默认推荐配置？这会清除所有自定义设置！(y/N): "))) continue;
      const Outcome outcome = edit_engine(*engine, [](Json& doc) {
        // Assigns through the reference, so the whole document is replaced: interests, exclusion
        // words and settings alike.
        doc = services::default_engine_config();
        return true;
      });
      // Called whether or not the save succeeded; the outcome was taken before it and is reported
      // after it.
      services::reset_engine();
      report(outcome, "[OK] 已恢复默认推荐配置");
    } else if (choice == "0") {
      // Leaving resets the shared engine too, even if nothing was changed during the visit.
      services::reset_engine();
      return;
    } else {
      print("[ERROR] 无效选项！", Colour::kRed);
    }
  }
}

}  // namespace mirawen::cli
