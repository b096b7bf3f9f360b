/*
 * Runs a console menu loop over the `owner_share` section of the console document, editing it in
 * place through the reference from `owner_section()`. Each round fetches the service status, draws
 * the screen from section and status, and hands the choice to `change_share_row()`, which asks,
 * checks and writes. The loop copies the document before a change, saves only when the row reports
 * one, and restores the copy if the save fails. Refusals inside a row therefore have to return
 * false.
 */
#include "cli/menu_owner_share.hpp"

#include "cli/console_io.hpp"
#include "cli/menu_rows.hpp"
#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"
#include "services/owner_share.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace mirawen::cli {
namespace {

constexpr std::string_view kSaved = "[OK] 主人分享设置已保存";

// Returns a reference into the live document, so a write through it is an edit still to be saved.
// A missing or non-object section is replaced by an empty object, even when the screen is merely
// being shown.
Json& owner_section() {
  Json& s = config()["owner_share"];
  if (!s.is_object()) s = Json::object();
  return s;
}

// A stored null counts as absent, and so does any key when `obj` is not an object, because
// `contains` is false there.
Json value_or(const Json& obj, const char* key, Json fallback) {
  return obj.contains(key) && !obj[key].is_null() ? obj[key] : fallback;
}

// A value of another type, such as 1 or "true", is not converted; the fallback is used instead.
bool flag_or(const Json& obj, const char* key, bool fallback) {
  const Json v = value_or(obj, key, fallback);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

std::string share_shown(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string share_on_off(bool on) { return on ? "开" : "关"; }

void show_share_screen(const Json& s, const Json& status) {
  const std::string uid = share_shown(value_or(s, "owner_bili_uid", ""));
  const Json probability = value_or(s, "probability", 0.35);
  // The small allowance keeps a stored 0.29 from showing as 28 %.
  const long long percent =
      probability.is_number() ? static_cast<long long>(std::floor(probability.get<double>() * 100 + 1e-9)) : 0;
  print_framed_title("主人分享设置");
  print(std::string("    • 状态: ") + (flag_or(s, "enabled", false) ? "启用" : "关闭（不会发送）"));
  print("    • 主人 B 站 UID: " + (uid.empty() ? std::string("未设置") : uid));
  print("    • 分享类型: 学到知识=" + share_on_off(flag_or(s, "share_learned", true)) +
        " | 有趣视频=" + share_on_off(flag_or(s, "share_fun", true)));
  print("    • 触发: 评分≥" + share_shown(value_or(s, "min_score", 7.5)) + " | 概率 " + std::to_string(percent) + "%");
  print("    • 限制: 今日 " + share_shown(value_or(status, "today_count", 0)) + "/" + share_shown(value_or(s, "daily_limit", 3)) +
        " | 冷却 " + share_shown(value_or(s, "cooldown_minutes", 30)) + " 分钟");
  print("    • 审核开启时，分享会进入原有 AI 行为审核，审核通过后才会真实发送。");
  for (const char* row : {"1. 开关主人分享", "2. 设置主人 B 站 UID", "3. 开关分享学到的知识", "4. 开关分享有趣视频",
                          "5. 设置评分阈值 / 触发概率", "6. 设置每日上限 / 冷却时间", "7. 设置附言概率 / 自定义提示词",
                          "8. 查看最近分享记录", "0. 返回私信设置"}) {
    print("    " + std::string(row));
  }
}

// Works from the status fetched before the screen was drawn. Entries that are not objects are
// skipped, and the closing question only holds the list on screen until Enter.
void show_recent(const Json& status) {
  const Json recent = value_or(status, "recent", Json::array());
  if (!recent.is_array() || recent.empty()) {
    print("[WARN] 暂无主人分享记录", Colour::kYellow);
  } else {
    for (const Json& item : recent) {
      if (!item.is_object()) continue;
      print("  [" + share_shown(value_or(item, "status", "unknown")) + "] " + share_shown(value_or(item, "at", "")) + " | " +
            share_shown(value_or(item, "title", "")));
    }
  }
  ask("按回车继续...");
}

// The answer to a question of this screen for `owner_share.key`, read by the settings' range table
// and fitted into its range (this screen fits by design, and says so); a probability is asked in
// percent. Nothing after the line that refuses it.
std::optional<Json> share_answer(const char* key, const std::string& answer, bool percent) {
  // A percent answer becomes a fraction before the range is applied: "35" turns into 0.35, while
  // "150" turns into 1.5 and is then fitted. Text that is no number goes on unchanged, so
  // `read_number` is the one place that refuses it.
  NumberQuestion q = setting_question("owner_share", key);
  q.enter_keeps = false;
  q.clamp = true;
  const std::optional<double> typed = percent ? utils::parse_decimal(answer) : std::nullopt;
  return read_number(q, typed ? Json(*typed / 100.0).dump() : answer);
}

// Applies the row's change to the section; false when the row changed nothing.
bool change_share_row(const std::string& choice, Json& s) {
  // The fallback has to match the one the screen shows: off for `enabled`, on for the two share
  // kinds. With no `share_fun` stored the screen says on, so the first flip stores false.
  if (choice == "1" || choice == "3" || choice == "4") {
    const char* key = choice == "1" ? "enabled" : choice == "3" ? "share_learned" : "share_fun";
    s[key] = !flag_or(s, key, choice != "1");
    return true;
  }
  if (choice == "2") {
    static const utils::Regex digits("[0-9]+");
    const std::string uid = ask("请输入主人 B 站 UID（仅数字，回车取消）：");
    if (uid.empty()) return false;
    // The second test refuses zero in any length, such as "0" or "000". The UID is stored as the
    // typed text, so "007" keeps its zeros.
    if (!digits.full_match(uid) || uid.find_first_not_of('0') == std::string::npos) {
      print("[ERROR] UID 必须是正整数", Colour::kRed);
      return false;
    }
    s["owner_bili_uid"] = uid;
    return true;
  }
  if (choice == "5") {
    const std::string score_text = ask("最低评分 (" + range_hint(setting_question("owner_share", "min_score")) + ")：");
    const std::string percent_text = ask("触发概率 (0-100%)：");
    // Both answers are read before either is stored, so one bad answer leaves the pair as it was
    // and each refused answer gets its own line.
    const auto score = share_answer("min_score", score_text, false);
    const auto probability = share_answer("probability", percent_text, true);
    if (!score || !probability) return false;
    s["min_score"] = *score;
    s["probability"] = *probability;
    return true;
  }
  if (choice == "6") {
    const std::string limit_text = ask("每日上限 (" + range_hint(setting_question("owner_share", "daily_limit")) + ")：");
    const std::string cooldown_text = ask("冷却分钟 (" + range_hint(setting_question("owner_share", "cooldown_minutes")) + ")：");
    const auto limit = share_answer("daily_limit", limit_text, false);
    const auto cooldown = share_answer("cooldown_minutes", cooldown_text, false);
    if (!limit || !cooldown) return false;
    s["daily_limit"] = *limit;
    s["cooldown_minutes"] = *cooldown;
    return true;
  }
  if (choice == "7") {
    const auto probability = share_answer("extra_message_probability", ask("附言生成概率 (0-100%)："), true);
    if (!probability) return false;
    s["extra_message_probability"] = *probability;
    // Enter keeps the stored prompt, yet the row still returns true because the probability has
    // already been written and needs saving.
    const std::string prompt = ask("自定义提示词（回车保留当前）：");
    if (!prompt.empty()) s["custom_prompt"] = utils::cp_cut(prompt, 1000);
    return true;
  }
  print("[ERROR] 无效选项", Colour::kRed);
  return false;
}

}  // namespace

void configure_owner_share() {
  while (true) {
    const Json status = services::OwnerShareService().status();
    show_share_screen(owner_section(), status);
    const std::string choice = ask("请输入选项 (0-8): ");
    if (choice == "0") return;
    if (choice == "8") {
      show_recent(status);
      continue;
    }
    // The copy must be taken before the row runs, since the row writes straight into the document.
    Json before = config();
    if (change_share_row(choice, owner_section()) && !save_menu_settings(kSaved)) undo_console_change(std::move(before));
  }
}

}  // namespace mirawen::cli
