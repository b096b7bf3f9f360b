/*
 * Runs two nested console menus that edit follow, bullet-comment and learning settings, and from
 * the outer one also sends a bullet comment by hand and lists the followed uploaders. One table of
 * rows drives drawing, asking, storing and undoing in the outer menu. Edits go into the shared
 * document from config(), and for table rows into the live setting variables at once as well. S
 * writes the document to disk, while leaving the outer menu re-reads the stored file and puts back
 * whatever was not saved.
 */
#include "cli/menu_up_danmaku.hpp"

#include "brain/left_sending.hpp"
#include "brain/outbox.hpp"
#include "cli/console_entry.hpp"
#include "cli/console_io.hpp"
#include "cli/menu_kit.hpp"
#include "cli/settings_state.hpp"
#include "core/user_data.hpp"
#include "utils/async.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/credential.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::cli {
namespace {

namespace fs = std::filesystem;

// ---- settings in the console's document ----------------------------------------------------------

Json& config_section(const char* name) {
  // Returns a reference into the shared document, so writing through it is already an unsaved
  // edit. A missing section, or one that is not an object, is replaced by an empty object, which
  // lets callers index it without checks.
  Json& doc = config();
  if (!doc.contains(name) || !doc[name].is_object()) doc[name] = Json::object();
  return doc[name];
}

// Numbers are read by the settings' range table: fractions and whole numbers are fitted into their
// range (and said), counts outside it are refused.
enum class RowKind { kSwitch, kFraction, kWhole, kCount };

// One row of the uploader-follow menu: the document key, its settings variable and how it is asked.
struct Row {
  // Compared as exact text with the lower-cased answer, so a key containing a capital letter would
  // never match.
  const char* key;
  const char* section;
  const char* name;
  // The live value. The menu shows and flips this one, while section and name say where the same
  // value sits in the document that S saves.
  const char* variable;
  // Switches are flipped without a question. Among the numeric kinds only kCount behaves
  // differently, in ask_row_value.
  RowKind kind;
  // Numeric rows end it with a colon and a space because the value is appended directly; switch
  // rows leave it bare because words are put on both sides.
  const char* label;
  const char* question;  // before "当前: " + value + "): "
  const char* confirm;   // after the value for the longer confirmations, "%s" standing for it
};

// The order here is the order on screen. Keys 17 and 18 belong to fixed entries of the menu, so a
// new row needs another number. A row added here is also covered by discard_unsaved_changes, which
// walks the same table.
constexpr Row kDanmakuRows[] = {
    {"1", "up_follow", "enabled", "UP_FOLLOW_ENABLED", RowKind::kSwitch, "UP主关注功能", "", ""},
    {"2", "up_follow", "auto_follow_prob", "UP_FOLLOW_AUTO_PROB", RowKind::kFraction, "自动关注概率: ", "自动关注概率 (0-1, ", ""},
    {"3", "up_follow", "max_daily_follows", "UP_FOLLOW_MAX_DAILY", RowKind::kCount, "每日关注上限: ", "每日关注上限 (", ""},
    {"4", "up_follow", "cooldown_minutes", "UP_FOLLOW_COOLDOWN_MINUTES", RowKind::kCount, "关注冷却(分钟): ", "关注冷却分钟 (", ""},
    {"5", "up_follow", "browse_up_videos_prob", "UP_FOLLOW_BROWSE_PROB", RowKind::kFraction, "浏览主页概率: ", "浏览主页概率 (0-1, ", ""},
    {"6", "up_follow", "max_browse_videos", "UP_FOLLOW_MAX_BROWSE", RowKind::kCount, "每次浏览视频数: ", "每次浏览视频数 (", ""},
    {"7", "up_follow", "unfollow_inactive_days", "UP_FOLLOW_UNFOLLOW_INACTIVE_DAYS", RowKind::kCount, "取关不活跃天数(0=关闭): ",
     "取关不活跃天数 (0=关闭, ", ""},
    {"8", "up_follow", "min_score", "UP_FOLLOW_MIN_SCORE", RowKind::kFraction, "最低评分门槛(关注底线): ", "最低评分门槛 (",
     " (评分 ≥ %s 才进入关注候选池)"},
    {"9", "up_follow", "min_impressions", "UP_FOLLOW_MIN_IMPRESSIONS", RowKind::kWhole, "最少印象次数(多看再关): ", "最少印象次数 (",
     " (至少看 %s 次才可能关注)"},
    {"10", "up_follow", "exceptional_score", "UP_FOLLOW_EXCEPTIONAL_SCORE", RowKind::kFraction, "特别优秀分数(首看即关): ",
     "特别优秀分数 (", " (首看评分 ≥ %s 即可直接关注)"},
    {"11", "danmaku", "enabled", "DANMAKU_ENABLED", RowKind::kSwitch, "弹幕互动功能", "", ""},
    {"12", "danmaku", "read_prob", "DANMAKU_READ_PROB", RowKind::kFraction, "读取弹幕概率: ", "读取弹幕概率 (0-1, ", ""},
    {"13", "danmaku", "like_prob", "DANMAKU_LIKE_PROB", RowKind::kFraction, "点赞弹幕概率: ", "点赞弹幕概率 (0-1, ", ""},
    {"14", "danmaku", "max_daily_danmaku_likes", "DANMAKU_MAX_DAILY_LIKES", RowKind::kCount, "每日点赞上限: ", "每日点赞上限 (", ""},
    {"15", "danmaku", "send_prob", "DANMAKU_SEND_PROB", RowKind::kFraction, "发送弹幕概率: ", "发送弹幕概率 (0-1, ", ""},
    {"16", "danmaku", "max_daily_send", "DANMAKU_MAX_DAILY_SEND", RowKind::kCount, "每日发送上限: ", "每日发送上限 (", ""},
};

// The learning-workflow menu's keys besides the rows above.
constexpr std::pair<const char*, const char*> kWorkflowKeys[] = {
    {"learning_workflow", "read_comments"}, {"learning_workflow", "read_danmaku"}, {"agent", "deep_learning_enabled"},
    {"agent", "deep_learning_max_videos"},  {"agent", "deep_learning_timeout_seconds"}};

// A question of the learning-workflow menu: fitted into the setting's range, and said.
NumberQuestion fitted_question(std::string_view section, std::string_view key, std::string_view prompt) {
  // The range has to be loaded into the question before the prompt is built, because with_range
  // fills the {range} mark in the text from it.
  NumberQuestion q = setting_question(section, key);
  q.prompt = with_range(prompt, q);
  q.enter_keeps = false;
  q.clamp = true;
  return q;
}

// Keeps the two copies of a setting in step: the document is what S saves, the variable is what
// the menu displays. The document gets a copy first, because the second line moves the value away.
void store_row(const Row& row, Json value) {
  config_section(row.section)[row.name] = value;
  set_setting(row.variable, std::move(value));
}

void print_row(const char* key, const std::string& label) { print(std::string("    ") + key + ". " + label); }

// The row names the action, which is the opposite of the state: a setting that is on reads "关闭…",
// followed by the current state.
void print_switch_row(const Row& row, const char* on_text) {
  const bool on = utils::truthy(setting(row.variable));
  print_row(row.key, std::string(on ? "关闭" : "开启") + row.label + " → 当前: " + (on ? on_text : "💤 已关闭"));
}

// The new state comes from the live variable, not from the document, so the flip always reverses
// what the row displayed.
void flip_row(const Row& row) {
  const bool on = !utils::truthy(setting(row.variable));
  store_row(row, on);
  print();
  print(std::string(row.label) + "已" + (on ? "开启" : "关闭"), Colour::kGreen);
}

void ask_row_value(const Row& row) {
  NumberQuestion q = setting_question(row.section, row.name);
  // Closes the bracket that the row's question leaves open. For row 12 with a value shown as 0.4
  // the prompt becomes "读取弹幕概率 (0-1, 当前: 0.4): ".
  q.prompt = std::string(row.question) + "当前: " + shown(setting(row.variable)) + "): ";
  q.enter_keeps = false;
  // False makes ask_number refuse a count outside its range; true fits the other kinds into
  // theirs.
  q.clamp = row.kind != RowKind::kCount;
  const std::optional<Json> answer = ask_number(q);
  // Without an answer neither the document nor the variable is touched.
  if (!answer) return;
  const Json value = *answer;
  store_row(row, value);
  // Taken from the returned value, not from the typed text, so a number that was fitted into its
  // range is confirmed as it was stored.
  const std::string text = shown(value);
  std::string line = "已更新: " + text;
  // For row 9 and the value 3 the line reads "已更新: 3 (至少看 3 次才可能关注)". Rows with an empty confirm
  // text end after the value.
  if (*row.confirm) line += utils::replace_all(row.confirm, "%s", text);
  print(line, Colour::kGreen);
}

void draw_up_danmaku() {
  print();
  print_framed_title("[*] UP主关注 + [MSG] 弹幕互动设置");
  print("▶ UP主关注设置:", Colour::kCyan);
  for (const Row& row : kDanmakuRows) {
    // The second group's heading hangs on this key, so renumbering the first bullet-comment row
    // means changing it here too.
    if (std::string_view(row.key) == "11") {
      print("▶ 弹幕互动设置:", Colour::kCyan);
      print_switch_row(row, "[MSG] 已开启");
    } else if (row.kind == RowKind::kSwitch) {
      print_switch_row(row, "[*] 已开启");
    } else {
      print_row(row.key, row.label + shown(setting(row.variable)));
    }
  }
  print_row("17", "✏️  手动发送弹幕 (输入BV号+内容)");
  print_row("18", "📚 学习流程与 Agent 深入设置");
  print("▶ 查看:", Colour::kCyan);
  print_row("V", "[PEOPLE] 查看AI已关注的UP主列表");
  print_row("S", "💾 保存配置");
  print_row("0", "↩️  返回主菜单");
}

// ---- the manual bullet comment -------------------------------------------------------------------

std::string cookie(const Json& cookies, const char* name) {
  // A missing or null entry gives an empty string. An entry stored as a number is turned into its
  // digits, so an id saved as 12345 arrives as "12345".
  const auto it = cookies.find(name);
  if (it == cookies.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// The text goes out as typed: no AI marker, no reply-safety review, no approval inbox.
awaitable<ManualDanmakuResult> _manual_send_danmaku(std::string bvid, std::string text) {
  // The parameters are taken by value so that the coroutine owns its strings while it is
  // suspended. A missing cookie file comes back as a result with code -1, whereas a file that
  // holds no JSON object throws and is reported by the caller's handler.
  const fs::path file = core::COOKIE_FILE();
  std::error_code ec;
  if (!fs::exists(file, ec)) co_return ManualDanmakuResult{-1, "未登录，请先扫码登录"};
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const Json cookies = utils::parse_json(bytes.str());
  if (!cookies.is_object()) throw std::runtime_error("Cookie 文件不是 JSON 对象");
  const vidkit::Credential credential(vidkit::CredentialFields{.sessdata = cookie(cookies, "SESSDATA"),
                                                               .bili_jct = cookie(cookies, "bili_jct"),
                                                               .buvid3 = cookie(cookies, "buvid3"),
                                                               .dedeuserid = cookie(cookies, "DedeUserID")});
  co_await brain::settle_left_sending("手动弹幕");
  // The same text on the same video goes out once at a time, through the outbox: one whose answer
  // was lost is never sent again (the site shows no sign of a fresh bullet comment); one known sent,
  // or refused, may be sent again.
  brain::WorkItems items(core::DATA_DIR());
  // Built on items, which is declared first and is therefore destroyed after it.
  brain::Outbox outbox(items, brain::site_outbox(credential));
  // The key joins video and text, so the same words on another video, or other words on the same
  // video, count as a separate item.
  const brain::PostOutcome sent = co_await outbox.post_once(brain::WorkItems::post_key("manual_danmaku", bvid + ":" + text),
                                                            brain::ToVideo{bvid}, text, brain::Outbox::Once{"manual_danmaku", true});
  // Only a send made by this very call gets the plain success text. One that counts as sent for
  // another reason also returns code 0, but with the outbox's own wording.
  if (sent.sent() && sent.how == brain::PostOutcome::How::kThisTry) {
    co_return ManualDanmakuResult{0, "弹幕发送成功: " + utils::cp_cut(text, 30)};
  }
  co_return ManualDanmakuResult{sent.sent() ? 0 : -1, brain::outcome_words(sent, "弹幕")};
}

namespace {

// Blocks the menu until the send has finished. An empty id or text ends the row before anything is
// started.
void manual_send_row() {
  const std::string bvid = ask("请输入BV号: ");
  if (bvid.empty()) return print("BV号不能为空", Colour::kRed);
  const std::string text = ask("请输入弹幕内容 (建议20字内): ");
  if (text.empty()) return print("弹幕内容不能为空", Colour::kRed);
  try {
    const ManualDanmakuResult result = _run_async(_manual_send_danmaku(bvid, text));
    if (result.code == 0) {
      print("[OK] " + result.msg, Colour::kGreen);
    } else {
      print("[ERROR] " + result.msg, Colour::kRed);
    }
  } catch (const Interrupted&) {
    // An interrupt ends only this send and returns to the menu. Closed input is passed on below,
    // since the menu could not read another answer either.
    print("[WARN] 用户中断", Colour::kYellow);
  } catch (const InputClosed&) {
    throw;
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 发送失败: ") + utils::failure_words(e), Colour::kRed);
  }
}

// ---- followed uploaders ----------------------------------------------------------------------------

std::string field(const Json& record, const char* key) {
  // Missing and null values print as "?", so each line of the list keeps all its columns.
  const auto it = record.find(key);
  return it == record.end() || it->is_null() ? "?" : shown(*it);
}

// A stamp that is missing or not text counts as empty, which newest_first places after all the
// others.
std::string stamp(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// Newest first by the stamp as text; records without one keep their order at the end.
std::vector<std::pair<std::string, Json>> newest_first(const std::vector<std::pair<std::string, Json>>& ups,
                                                        const char* key) {
  // Equal stamps keep their order (std::stable_sort warns under this libstdc++).
  std::vector<std::pair<std::string, std::size_t>> order;
  // Each stamp is paired with its position in the input. The position breaks ties in the sort and
  // afterwards fetches the record.
  for (std::size_t i = 0; i < ups.size(); ++i) order.emplace_back(stamp(ups[i].second, key), i);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    // Compares text, so it follows time only while the stamps share a year-first format. The
    // stamps "", "2024-01-05" and "2024-03-01" come out in the order 2, 1, 0 of their positions.
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& [at, index] : order) out.push_back(ups[index]);
  return out;
}

// Reads the memory file itself and writes nothing back. An unreadable file, broken JSON and a
// value that is not an object all end in the same red line, so the texts thrown inside are never
// shown.
void _show_followed_ups() {
  const fs::path file = core::MEMORY_FILE();
  std::error_code ec;
  if (!fs::exists(file, ec)) return print("[WARN]  暂无关注记录（bot_memory.json 不存在）", Colour::kYellow);
  Json memory;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("unreadable");
    std::stringstream bytes;
    bytes << in.rdbuf();
    memory = utils::parse_json(bytes.str());
    if (!memory.is_object()) throw std::runtime_error("not an object");
  } catch (const std::exception&) {
    return print("[ERROR] 读取关注记录失败", Colour::kRed);
  }

  std::vector<std::pair<std::string, Json>> followed, favourites;
  if (const auto known = memory.find("known_ups"); known != memory.end() && known->is_object()) {
    for (auto it = known->begin(); it != known->end(); ++it) {
      // Entries that are not objects are passed over, because value() below would throw on them.
      if (!it.value().is_object()) continue;
      const bool follows = utils::truthy(it.value().value("followed", Json(false)));
      const bool favourite = utils::truthy(it.value().value("favorited", Json(false)));
      if (follows) followed.emplace_back(it.key(), it.value());
      // An uploader who is both followed and a favourite appears only in the first list, marked
      // with [STAR], so nobody is listed twice.
      if (favourite && !follows) favourites.emplace_back(it.key(), it.value());
    }
  }

  print();
  print_framed_title("[PEOPLE] AI 关注的UP主");
  if (followed.empty()) {
    print("  AI 暂未关注任何UP主");
  } else {
    print("  已关注 " + std::to_string(followed.size()) + " 位UP主:");
    int n = 0;
    for (const auto& [name, up] : newest_first(followed, "followed_at")) {
      // Cut to 16 characters when printed, which for a stamp like "2024-05-01T12:30:45" leaves
      // "2024-05-01T12:30". An empty one prints as unknown.
      const std::string at = stamp(up, "followed_at");
      const bool favourite = utils::truthy(up.value("favorited", Json(false)));
      print("  " + std::to_string(++n) + ". " + name + " " + (favourite ? "[STAR]" : "") + " | UID:" + field(up, "uid") +
            " | 观看" + field(up, "views") + "次 | 均分" + field(up, "avg_score") + " | 关注于 " +
            (at.empty() ? std::string("未知") : utils::cp_cut(at, 16)));
    }
  }
  if (!favourites.empty()) {
    print();
    print("  [STAR] 已收藏但未关注的UP主:");
    for (const auto& [name, up] : newest_first(favourites, "favorited_at")) {
      print("    " + name + " | UID:" + field(up, "uid") + " | 观看" + field(up, "views") + "次 | 均分" +
            field(up, "avg_score"));
    }
  }
  print();
  // The answer is ignored; the question only holds the list on screen until Enter.
  ask("按回车返回...");
}

// ---- the learning workflow -----------------------------------------------------------------------

void learning_workflow_defaults() {
  // Fills in only keys that are absent, so a stored false or another number stays as it is. It has
  // to run before the rows are drawn, because switch_row reads its key from a const object, where
  // nlohmann's operator[] requires the key to exist. The values filled in become part of the
  // document and are written by the next save.
  Json& workflow = config_section("learning_workflow");
  if (!workflow.contains("read_comments")) workflow["read_comments"] = true;
  if (!workflow.contains("read_danmaku")) workflow["read_danmaku"] = true;
  Json& agent = config_section("agent");
  if (!agent.contains("deep_learning_enabled")) agent["deep_learning_enabled"] = true;
  if (!agent.contains("deep_learning_max_videos")) agent["deep_learning_max_videos"] = 2;
  if (!agent.contains("deep_learning_timeout_seconds")) agent["deep_learning_timeout_seconds"] = 180;
}

// Whatever type the value had, it is a plain boolean afterwards. Unlike flip_row this changes only
// the document and sets no variable.
void flip_member(Json& holder, const char* key) { holder[key] = !utils::truthy(holder[key]); }

std::string switch_row(const Json& holder, const char* key, const char* label) {
  const bool on = utils::truthy(holder[key]);
  return std::string(on ? "关闭" : "开启") + label + " → 当前: " + (on ? "True" : "False");
}

// Leaving without S puts back what config.json holds for every value the two menus change, so that
// no later save of another screen writes them unasked.
void discard_unsaved_changes() {
  // Loaded once and kept for the whole function, because stored_value returns pointers into it.
  const Json stored = load_config();
  // A null pointer means the file has no such section or key, which is different from a key stored
  // with the value null.
  auto stored_value = [&](const char* name, const char* key) -> const Json* {
    const auto holder = stored.find(name);
    if (holder == stored.end() || !holder->is_object()) return nullptr;
    const auto value = holder->find(key);
    return value == holder->end() ? nullptr : &*value;
  };
  bool discarded = false;
  auto put_back = [&](const char* name, const char* key) {
    Json& holder = config_section(name);
    const Json* kept = stored_value(name, key);
    const auto now = holder.find(key);
    // The comparison must come before the value is overwritten below. A value that differs from
    // the file, or that the file lacks, counts as discarded and triggers the message at the end.
    if (now != holder.end() && (!kept || *now != *kept)) discarded = true;
    // A value held by the file replaces the one in memory. A key the file does not have is
    // removed, so that a later save does not add it.
    if (kept) {
      holder[key] = *kept;
    } else if (now != holder.end()) {
      holder.erase(now);
    }
  };
  // Table rows also changed a live variable, so that is reloaded too. The probability edited in
  // the learning menu is not among kWorkflowKeys; row 12 of this table covers it.
  for (const Row& row : kDanmakuRows) {
    put_back(row.section, row.name);
    reload_setting(row.variable);
  }
  for (const auto& [name, key] : kWorkflowKeys) put_back(name, key);
  if (discarded) print("[INFO] 未保存的修改已放弃", Colour::kYellow);
}

}  // namespace

// Leaving with 0 neither saves nor undoes anything. The edits stay in the shared document, and the
// outer menu saves or discards them together with its own.
void show_learning_workflow_menu() {
  for (;;) {
    // Repeated on every pass, and the sections are fetched again after it, so no reference into
    // the document is carried over from one pass to the next, for example across a save.
    learning_workflow_defaults();
    Json& workflow = config_section("learning_workflow");
    Json& agent = config_section("agent");
    Json& danmaku = config_section("danmaku");
    // A missing or non-numeric probability is displayed as 0.4, but nothing is stored until the
    // user answers the question.
    const double read_prob = danmaku.contains("read_prob") && danmaku["read_prob"].is_number()
                                 ? danmaku["read_prob"].get<double>()
                                 : 0.4;
    print();
    print_framed_title("📚 学习流程与抽样设置");
    print_row("1", switch_row(workflow, "read_comments", "评论读取"));
    print_row("2", switch_row(workflow, "read_danmaku", "弹幕读取"));
    // Rounded because the product can fall just short of the whole number: 0.29 * 100 is slightly
    // below 29 in binary and would be cut to 28.
    print_row("3", "弹幕读取概率 → 当前: " + std::to_string(std::lround(read_prob * 100)) + "%");
    print_row("4", switch_row(agent, "deep_learning_enabled", "Agent真实深入学习"));
    print_row("5", "每次真实学习视频数 → 当前: " + shown(agent["deep_learning_max_videos"]));
    print_row("6", "单视频深入学习超时(秒) → 当前: " + shown(agent["deep_learning_timeout_seconds"]));
    print_row("S", "保存配置");
    print_row("0", "返回");
    const std::string choice = utils::ascii_lower(ask("请输入选项 (0-6/S): "));
    if (choice == "0") return;
    if (choice == "1") {
      flip_member(workflow, "read_comments");
    } else if (choice == "2") {
      flip_member(workflow, "read_danmaku");
    } else if (choice == "3") {
      if (auto p = ask_number(fitted_question("danmaku", "read_prob", "弹幕读取概率 ({range}): "))) danmaku["read_prob"] = *p;
    } else if (choice == "4") {
      flip_member(agent, "deep_learning_enabled");
    } else if (choice == "5" || choice == "6") {
      // Both numbers share one path; the choice selects the key and the matching prompt. Without
      // an answer the old number stays.
      const char* key = choice == "5" ? "deep_learning_max_videos" : "deep_learning_timeout_seconds";
      if (auto n = ask_number(fitted_question("agent", key, choice == "5" ? "每次真实学习视频数 ({range}): " : "单视频超时秒数 ({range}): "))) {
        agent[key] = *n;
      }
    } else if (choice == "s") {
      // Both outcomes are printed; edits not saved stay for another S until the menu above is
      // left, which puts them back.
      (void)save_console_settings("[OK] 学习流程配置已保存", "[ERROR] 保存失败");
    } else {
      print("[ERROR] 无效选项", Colour::kRed);
    }
  }
}

// An input that matches nothing just draws the menu again. Choosing 0 is the one regular way out,
// and it goes through discard_unsaved_changes even if nothing was edited.
void show_up_danmaku_menu() {
  for (;;) {
    draw_up_danmaku();
    const std::string choice = utils::ascii_lower(ask("请输入选项 (0-18/V/S): "));
    if (choice == "0") return discard_unsaved_changes();
    // The table is searched before the fixed entries. Keys are compared as whole strings, so "1"
    // does not select row 10.
    if (const auto row = std::find_if(std::begin(kDanmakuRows), std::end(kDanmakuRows), [&](const Row& r) { return choice == r.key; });
        row != std::end(kDanmakuRows)) {
      if (row->kind == RowKind::kSwitch) {
        flip_row(*row);
      } else {
        ask_row_value(*row);
      }
    } else if (choice == "17") {
      manual_send_row();
    } else if (choice == "18") {
      show_learning_workflow_menu();
    } else if (choice == "v") {
      _show_followed_ups();
    } else if (choice == "s") {
      // A failed save is reported by the settings writer's own red line.
      Json& doc = config();
      // The variables are reloaded from the document only once it has been written. A failed save
      // leaves the edits in memory, so S can be tried again before leaving.
      if (save_config(doc)) {
        _reload_all_globals(doc);
        print("[OK] 配置已保存！", Colour::kGreen);
      }
    }
  }
}

}  // namespace mirawen::cli
