// The memory routes through the panel's HTTP interface: personas mirrored into the agent's file,
// the comment log with its filters and clearing, user profiles, mood, diary edits, the knowledge
// overview and the charts, and the panel's reminder relay.

#include "web_panel/web_panel.hpp"

#include "core/user_data.hpp"
#include "support/temp_dir.hpp"
#include "utils/store_kit.hpp"
#include "utils/system_tray.hpp"
#include "web_panel/route_fixture.hpp"
#include "web_panel/stand_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;

// A local date-time text `days` days and `hours` hours before now.
std::string ago(int days, int hours = 0) {
  // A day counts as a flat 24 hours, so ago(1, 1) is the moment 25 hours back and ago(0) is now.
  auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days + hours);
  return utils::local_iso(t, utils::IsoPrecision::kSeconds);
}

// Adds to the route fixture the two ways a test gets the version that an edit must name. `send`
// takes the version as its fifth argument and can hand back the answer's version through its
// sixth.
class MemoryRoutes : public test::RouteTest {
 protected:
  // The version (ETag) that a read of `path` answers, as an edit of what it read names it.
  std::string version_of(const std::string& path) {
    // The answer's body and status are dropped here, so a path that reads badly shows up only
    // later, in the edit that uses the version.
    std::string version;
    send("GET", path, Json::object(), nullptr, "", &version);
    return version;
  }
  // The version of a profile that the profile list answers.
  std::string profile_version(const std::string& uid) {
    // The list holds the bare version, and the added quotes give it the form of an ETag. The uid
    // must be in the list: a missing one reads as null, and get<std::string>() throws on it.
    return "\"" + get("/api/users")["users"][uid]["version"].get<std::string>() + "\"";
  }
};

// ---- personas ---------------------------------------------------------------------------------

TEST_F(MemoryRoutes, TheFirstReadMakesBothPersonaFilesFromTheConfiguredName) {
  // Only the name is configured. The single persona found below, with 小雅 as both its key and its
  // display name, is therefore made by the read itself.
  configure([](Json& cfg) { cfg["persona"] = {{"prompt_name", "小雅"}}; });
  Json env = get("/api/personas");
  EXPECT_EQ(env["active"], "小雅");
  ASSERT_EQ(env["items"].size(), 1u);
  EXPECT_EQ(env["items"]["小雅"]["name"], "小雅");
  // The panel's file keeps the personas under `items` and the agent's file keeps the same map
  // under `personas`, so the comparison crosses key names.
  EXPECT_EQ(file("web_personas.json")["items"], env["items"]);
  EXPECT_EQ(file("personas.json")["active_persona"], "小雅");
  EXPECT_EQ(file("personas.json")["personas"], env["items"]);
}

TEST_F(MemoryRoutes, PersonaEditsKeepBothFilesMirroredAndTheConfigurationNamed) {
  // Reads both files from disk at each call, so it checks what was written and not what a route
  // answered. The pairs to compare are items/personas and active/active_persona; `step` tells
  // which edit broke the mirror.
  auto mirrored = [&](const std::string& step) {
    Json web = file("web_personas.json");
    Json runtime = file("personas.json");
    EXPECT_EQ(runtime["personas"], web["items"]) << step;
    EXPECT_EQ(runtime["active_persona"], web["active"]) << step;
  };
  get("/api/personas");  // the default persona "默认人格", named "AI小助手"
  // The name is sent with a leading space and comes back in the message without it, so a create
  // trims before it stores. 甲 is created before 乙, which the order check further down relies on.
  for (const char* name : {"甲", "乙"}) {
    EXPECT_EQ(send("POST", "/api/personas", {{"name", std::string(" ") + name}, {"style", "s"}, {"rules", {"r1"}}})["message"],
              std::string("人设\"") + name + "\"已创建");
  }
  mirrored("created");
  EXPECT_EQ(send("POST", "/api/personas/activate", {{"name", "甲"}})["message"], "已切换为\"甲\"");
  mirrored("activated");

  // Renaming the active persona: moved last, still active, both names in the configuration.
  Json renamed = send("PUT", "/api/personas/%E7%94%B2",
                      {{"name", "丙"}, {"system_prompt", "p"}, {"style", "t"}, {"owner_prompt", ""}, {"rules", Json::array()}},
                      nullptr, version_of("/api/personas/%E7%94%B2"));
  // A rename changes the key as well as the display name, so the old path no longer names this
  // persona.
  EXPECT_EQ(renamed["key"], "丙");
  Json env = get("/api/personas");
  std::vector<std::string> order;
  for (auto it = env["items"].begin(); it != env["items"].end(); ++it) order.push_back(it.key());
  // The items started as 默认人格, 甲, 乙; the rename took 甲 out and appended 丙. This also needs objects
  // that keep insertion order: sorted by key bytes, the list would read 丙, 乙, 默认人格.
  EXPECT_EQ(order, (std::vector<std::string>{"默认人格", "乙", "丙"}));
  EXPECT_EQ(env["active"], "丙");
  EXPECT_EQ(file("config.json")["persona"]["active_persona"], "丙");
  EXPECT_EQ(file("config.json")["persona"]["prompt_name"], "丙");
  mirrored("renamed");

  int status = 0;
  // Renaming 乙 to the name 丙 already holds is a conflict. The current version is sent along, so
  // the 409 comes from the name and not from a stale read.
  send("PUT", "/api/personas/%E4%B9%99", {{"name", "丙"}}, &status, version_of("/api/personas/%E4%B9%99"));
  EXPECT_EQ(status, 409);

  // A display name reaches its persona.
  Json by_name = get("/api/personas/AI%E5%B0%8F%E5%8A%A9%E6%89%8B");
  // The path carries the display name AI小助手, while the answer gives the key the persona is stored
  // under. It is not active because 丙 still is.
  EXPECT_EQ(by_name["key"], "默认人格");
  EXPECT_EQ(by_name["active"], false);
  get("/api/personas/nobody", &status);
  EXPECT_EQ(status, 404);

  // Deleting the active persona activates the first one left, says which, and names it in the
  // configuration as an activation does; the last one stays.
  Json deleted = send("DELETE", "/api/personas/%E4%B8%99");
  // With 丙 gone, the items left are 默认人格 and 乙, in that order, so the first takes over. The
  // message and `active` give its key, while `prompt_name` in the configuration gets its display
  // name, AI小助手.
  EXPECT_EQ(deleted["message"], "已删除\"丙\"，当前人设已改为\"默认人格\"");
  EXPECT_EQ(deleted["active"], "默认人格");
  EXPECT_EQ(get("/api/personas")["active"], "默认人格");
  EXPECT_EQ(file("config.json")["persona"]["active_persona"], "默认人格");
  EXPECT_EQ(file("config.json")["persona"]["prompt_name"], "AI小助手");
  // Deletion accepts the display name too. 默认人格 was active again, so removing it passes the role
  // on to 乙, the only one left.
  EXPECT_EQ(send("DELETE", "/api/personas/AI%E5%B0%8F%E5%8A%A9%E6%89%8B")["message"], "已删除\"AI小助手\"，当前人设已改为\"乙\"");
  mirrored("deleted");
  // Taken just before the refused deletion, so that the comparison covers the whole file and not
  // only the number of personas.
  Json before = file("web_personas.json");
  EXPECT_EQ(send("DELETE", "/api/personas/%E4%B9%99", Json::object(), &status)["message"], "至少保留一个人设");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(file("web_personas.json"), before);
  mirrored("refused");
}

// A create names a new persona: one of the same key or name, the default one included, stays as it
// was, and the create is refused with the reason.
TEST_F(MemoryRoutes, CreatingAPersonaUnderAnExistingNameIsRefused) {
  get("/api/personas");  // the default persona "默认人格", named "AI小助手"
  // The prompt and style are there to be lost: the creates below send a name alone, so one that
  // overwrote this persona would blank them. ASSERT stops the test if there is nothing to protect.
  ASSERT_EQ(send("POST", "/api/personas", {{"name", "毒舌模式"}, {"system_prompt", "你很毒舌"}, {"style", "犀利"}})["ok"], true);
  const Json before = file("web_personas.json");
  const Json runtime_before = file("personas.json");
  // Four ways to collide: the exact key, the same key once trimmed, the default persona's key, and
  // its display name, which differs from that key.
  for (const char* name : {"毒舌模式", " 毒舌模式 ", "默认人格", "AI小助手"}) {
    SCOPED_TRACE(name);
    int status = 0;
    Json answer = send("POST", "/api/personas", {{"name", name}}, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_NE(answer["message"].get<std::string>().find("已存在"), std::string::npos) << answer.dump();
    EXPECT_EQ(file("web_personas.json"), before);
    EXPECT_EQ(file("personas.json"), runtime_before);
  }
  EXPECT_EQ(get("/api/personas")["items"]["毒舌模式"]["system_prompt"], "你很毒舌");
}

// A name is a line at most: 30 characters (not bytes) pass, 31 are refused by a create and an edit.
TEST_F(MemoryRoutes, APersonaNameHasALengthLimit) {
  get("/api/personas");
  std::string thirty;
  // This character takes three bytes in UTF-8, so the name is 30 characters but 90 bytes. A limit
  // that counted bytes would refuse it.
  for (int i = 0; i < 30; ++i) thirty += "名";
  int status = 0;
  EXPECT_EQ(send("POST", "/api/personas", {{"name", thirty}}, &status)["ok"], true);
  // Taken after the 30-character persona was stored, so both refusals below must leave that one in
  // place as well.
  const Json before = file("web_personas.json");
  const struct {
    const char* method;
    std::string path;
  } rows[] = {{"POST", "/api/personas"}, {"PUT", "/api/personas/%E9%BB%98%E8%AE%A4%E4%BA%BA%E6%A0%BC"}};
  for (const auto& row : rows) {
    // One more character makes 31. The version is read afresh for each row, so the edit is refused
    // for its length and not for naming an old version.
    Json answer = send(row.method, row.path, {{"name", thirty + "多"}}, &status, version_of(row.path));
    EXPECT_EQ(status, 400) << row.method;
    EXPECT_EQ(answer["message"], "名称不能超过30个字") << row.method;
    EXPECT_EQ(file("web_personas.json"), before) << row.method;
  }
}

// ---- comment log ------------------------------------------------------------------------------

TEST_F(MemoryRoutes, CommentPeriodsKindsAndSearch) {
  // The rows differ in form on purpose: the fourth has `action` and `text` in place of `type` and
  // `content`, and no usable time, and the last is not an object at all. The total of 4 below
  // shows that the stray string is skipped.
  put_file("comment_log.json", {{"items",
                                  {{{"time", ago(0)}, {"type", "reply"}, {"content", "今天的回复"}},
                                   {{"time", ago(1, 1)}, {"type", "incoming"}, {"content", "昨天的评论"}},
                                   {{"time", ago(10)}, {"type", "blocked_spam"}, {"content", "十天前"}},
                                   {{"time", "某个时候"}, {"action", "comment_reply"}, {"text", "无时间"}},
                                   "not a row"}},
                                 {"processed_comments", {"1", "2"}}});
  // One query and the contents it must answer, in order.
  struct Row {
    std::string query;
    std::vector<std::string> contents;  // newest first; the row without a time sorts by its text
  };
  // The row without a time passes the period filter even for today. It also sorts first, since the
  // leading byte of its text is greater than the digit 2 that starts the real dates. An empty
  // query keeps yesterday's row but drops the one from ten days ago, so the default period lies
  // between those two.
  for (const Row& row : {Row{"period=today", {"无时间", "今天的回复"}},
                         Row{"", {"无时间", "今天的回复", "昨天的评论"}},
                         Row{"period=all", {"无时间", "今天的回复", "昨天的评论", "十天前"}},
                         Row{"period=all&kind=reply", {"无时间", "今天的回复"}},
                         Row{"period=all&kind=blocked", {"十天前"}},
                         Row{"period=all&q=%E6%98%A8%E5%A4%A9", {"昨天的评论"}},
                         Row{"period=all&limit=2", {"无时间", "今天的回复"}}}) {
    Json answer = get("/api/comments?" + row.query);
    std::vector<std::string> contents;
    // `content` is filled in for the old-form row as well, from its `text`, which is why 无时间 can
    // be compared here.
    for (const Json& item : answer["items"]) contents.push_back(item["content"]);
    EXPECT_EQ(contents, row.contents) << row.query;
  }
  Json limited = get("/api/comments?period=all&limit=2");
  // The total counts the matches before the limit cuts the list: 4 rows match and 2 are returned.
  EXPECT_EQ(limited["total"], 4);
  // The first item is the row without a time, whose only hint of a kind is the action
  // `comment_reply`; it still lands in the reply category.
  EXPECT_EQ(limited["items"][0]["category"], "reply");
  EXPECT_EQ(limited["items"][0]["executed"], true);
}

TEST_F(MemoryRoutes, ClearingRemovesRepeatsAndEmptiedConversations) {
  // The same row is put in both `items` and `history`. Showing the log merges the two copies, but
  // clearing must remove both, or the row would reappear from the other list.
  Json same = {{"time", "2024-05-01T10:00:00"}, {"type", "reply"}, {"content", "谢谢"}, {"source", "BV1"}};
  put_file("comment_log.json",
           {{"items", {same}},
            {"history", {same, {{"time", "2024-05-01T09:00:00"}, {"type", "incoming"}, {"content", "问题"}}}},
            {"conversations",
             {{"7:8:42", {{"turns", {{{"role", "user"}, {"content", "在吗"}, {"time", "2024-05-02T08:00:00"}},
                                      {{"role", "assistant"}, {"content", "在的"}, {"time", "2024-05-02T08:01:00"}}}},
                          {"first_user_message", "在吗"}}}}},
            {"replied_comments", {"9"}}});
  Json shown = get("/api/comments?period=all");
  // Four rows: the repeated 谢谢 once, the question from the history, and the two turns of the
  // conversation.
  EXPECT_EQ(shown["total"], 4);
  // An assistant turn is shown as a reply. Its source is the conversation's key, and the target
  // user is the last part of that key, so 7:8:42 gives 42.
  EXPECT_EQ(shown["items"][0], Json({{"time", "2024-05-02T08:01:00"}, {"type", "reply"}, {"category", "reply"},
                                     {"content", "在的"}, {"source", "7:8:42"}, {"executed", true}, {"reason", ""},
                                     {"target_user", "42"}}));

  int status = 0;
  // The text "true" is not a confirmation; only the boolean is taken. The total read afterwards
  // shows that the refusal removed nothing.
  Json refused = send("POST", "/api/comments/clear", {{"confirmed", "true"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(refused["message"], "请先确认清空评论日志");
  EXPECT_EQ(get("/api/comments?period=all")["total"], 4);

  Json cleared = send("POST", "/api/comments/clear", {{"confirmed", true}, {"kind", "reply"}});
  EXPECT_EQ(cleared["removed"], 3) << "the repeated row twice and the assistant's turn";
  EXPECT_EQ(cleared["message"], "已清空 3 条评论日志");
  Json log = file("comment_log.json");
  // An emptied list stays in the file as an empty array and does not vanish.
  EXPECT_EQ(log["items"], Json::array());
  EXPECT_EQ(log["history"].size(), 1u);
  // The user's turn is not a reply, so it stays and keeps its conversation alive.
  EXPECT_EQ(log["conversations"]["7:8:42"]["turns"].size(), 1u);
  // The record of comments already replied to is not part of the log's rows, so clearing leaves it
  // alone.
  EXPECT_EQ(log["replied_comments"], Json({"9"}));

  // Without a kind, whatever is left goes: the question in the history and the user's turn, 2 in
  // all. The conversation then has no turns and is dropped whole, although it still held
  // `first_user_message`.
  EXPECT_EQ(send("POST", "/api/comments/clear", {{"confirmed", true}})["removed"], 2);
  EXPECT_EQ(file("comment_log.json")["conversations"], Json::object());
}

// ---- user profiles and mood -------------------------------------------------------------------

TEST_F(MemoryRoutes, ProfilesScoreAffinityAndKeepTheirFileForm) {
  // The file mixes two scales. Fractions are multiplied by 100, so 0.37 gives 37 and -0.5 gives
  // -50; 55 is taken as it is and 250 is capped at 100. User 2 keeps its count as text under
  // another key, and user 1 has an impression in place of notes.
  put_file("user_profiles.json", {{"1", {{"affinity", 0.37}, {"interactions", 3}, {"impression", "爱提问"}}},
                                  {"2", {{"affinity", 55}, {"comment_count", "4"}}},
                                  {"3", {{"affinity", 250}}},
                                  {"4", {{"affinity", -0.5}, {"name", "阿四"}}}});
  // The panel's own file adds to a profile from the agent's file: user 4 has a score there and
  // gets notes and tags from here. The padded tag and the empty one test the clean-up.
  put_file("web_user_profiles.json", {{"users", {{"4", {{"notes", "面板备注"}, {"tags", {" 老朋友 ", ""}}}}}}});
  Json answer = get("/api/users");
  Json users = answer["users"];
  EXPECT_EQ(users["1"]["affinity_score"], 37);
  EXPECT_EQ(users["2"]["affinity_score"], 55);
  EXPECT_EQ(users["3"]["affinity_score"], 100);
  EXPECT_EQ(users["4"]["affinity_score"], -50);
  EXPECT_EQ(users["1"]["notes"], Json({"爱提问"}));
  EXPECT_EQ(users["2"]["interaction_count"], 4);
  EXPECT_EQ(users["4"]["notes"], Json({"面板备注"}));
  EXPECT_EQ(users["4"]["tags"], Json({"老朋友"}));
  // Interactions are 3 from user 1 and 4 from user 2. The scores 37, 55 and 100 count as positive
  // and -50 as caution.
  EXPECT_EQ(answer["summary"], Json({{"total", 4}, {"interactions", 7}, {"positive", 3}, {"caution", 1}}));

  // A flat file stays flat; 40 notes keep the last 30; tags come as a text.
  Json notes = Json::array();
  // Numbered n1 to n40, so that keeping the last 30 must start at n11.
  for (int i = 1; i <= 40; ++i) notes.push_back("n" + std::to_string(i));
  // The uid is padded and must be trimmed to reach profile 2. The tags text is split at commas,
  // each piece is trimmed, and the empty piece between the two commas is dropped.
  Json saved = send("POST", "/api/users/update", {{"uid", " 2 "}, {"name", "二号"}, {"tags", "a, b,,c"}, {"notes", notes}},
                    nullptr, profile_version("2"));
  EXPECT_EQ(saved["message"], "用户画像已保存");
  Json flat = file("user_profiles.json");
  // A `users` wrapper here would mean the save had changed the layout of a file that came without
  // one.
  EXPECT_FALSE(flat.contains("users"));
  EXPECT_EQ(flat["2"]["notes"].size(), 30u);
  EXPECT_EQ(flat["2"]["notes"][0], "n11");
  EXPECT_EQ(flat["2"]["tags"], Json({"a", "b", "c"}));
  // The update sent no affinity, so the stored value must survive a save of the other fields.
  EXPECT_EQ(flat["2"]["affinity"], 55);
  EXPECT_EQ(saved["user"]["affinity_score"], 55);

  // The other layout: profiles under `users` next to a `version` key. A save must write inside the
  // wrapper and keep the key beside it.
  put_file("user_profiles.json", {{"users", {{"9", {{"name", "九"}}}}}, {"version", 2}});
  // The uid arrives as a number and the notes as a single text; they are read as the key "9" and a
  // list of one.
  send("POST", "/api/users/update", {{"uid", 9}, {"notes", "一条"}}, nullptr, profile_version("9"));
  Json wrapped = file("user_profiles.json");
  EXPECT_EQ(wrapped["version"], 2);
  EXPECT_EQ(wrapped["users"]["9"]["name"], "九");
  EXPECT_EQ(wrapped["users"]["9"]["notes"], Json({"一条"}));
  int status = 0;
  // A uid of blanks counts as missing. The version sent belongs to profile 9, so the message shows
  // the uid is what gets refused.
  EXPECT_EQ(send("POST", "/api/users/update", {{"uid", " "}}, &status, profile_version("9"))["message"], "缺少用户 UID");
  EXPECT_EQ(status, 400);
}

TEST_F(MemoryRoutes, MoodStatusAndSettings) {
  Json status = get("/api/mood/status");
  // The whole answer is compared, so a new or renamed field in the status must be added here too.
  // Before a mood is set, the current one equals the default.
  EXPECT_EQ(status, Json({{"current_mood", "平静"}, {"energy", nullptr}, {"agent_running", false}, {"random_enabled", false},
                          {"random_interval", 5}, {"custom_enabled", false}, {"custom_mood", ""}, {"default_mood", "平静"}}));

  // The interval is sent as text under `random_interval_minutes` and comes back as the number 12
  // under `random_interval`.
  Json set = save("/api/mood/set", {{"random_enabled", true}, {"random_interval_minutes", "12"}, {"current_mood", "好奇"}});
  EXPECT_EQ(set["message"], "心情设置已更新");
  // A competing state file with another mood and an energy. The status must go on showing 好奇, the
  // mood just set, and must not borrow the 64.
  put_file("web_mood.json", {{"mood", "x"}, {"energy", 64}});
  status = get("/api/mood/status");
  EXPECT_EQ(status["current_mood"], "好奇");
  EXPECT_EQ(status["energy"], nullptr) << "no agent runs: the panel-side state's energy is none of its";
  EXPECT_EQ(status["random_enabled"], true);
  EXPECT_EQ(status["random_interval"], 12);
  EXPECT_EQ(file("mood_state.json")["current"], "好奇");

  // A bad integer is refused before anything is written.
  Json config_before = file("config.json");
  Json mood_before = file("mood_state.json");
  int code = 0;
  // The bad interval stands between two good values. The custom mood and the current mood must
  // both be held back with it, so the interval has to be checked before either file is touched.
  save("/api/mood/set", {{"custom_mood", "新的"}, {"random_interval_minutes", "soon"}, {"current_mood", "热血"}}, &code);
  EXPECT_EQ(code, 400);
  EXPECT_EQ(file("config.json"), config_before);
  EXPECT_EQ(file("mood_state.json"), mood_before);
}

// ---- diary, memory and charts -----------------------------------------------------------------

TEST_F(MemoryRoutes, LegacyDiaryEntriesAreAddressedAndConvertedOnTheFirstEdit) {
  // The old layout, under `diaries`: two entries without an id, a string that is not an entry, and
  // one entry that already has an id.
  put_file("bot_diary.json", {{"diaries",
                               {{{"time", "2024-01-01T08:00:00"}, {"content", "一"}},
                                "stray",
                                {{"time", "2024-01-03T08:00:00"}, {"content", "三"}, {"title", "旧标题"}},
                                {{"id", "diary-1-4"}, {"time", "2024-01-04T08:00:00"}, {"content", "四"}}}}});
  Json entries = get("/api/diary")["diary"]["entries"];
  ASSERT_EQ(entries.size(), 3u);
  // The id is built from the place in the stored array and the time. This entry is second in the
  // answer but at index 2 in the file, because the stray string is counted; an id made from the
  // answer's order would miss it.
  EXPECT_EQ(entries[1]["id"], "legacy-2-2024-01-03T08:00:00");

  Json edited = send("PUT", "/api/diary/entry/legacy-2-2024-01-03T08:00:00", {{"content", " 改过 "}}, nullptr,
                     "\"" + entries[1]["version"].get<std::string>() + "\"");
  EXPECT_EQ(edited["message"], "日记已更新");
  std::string id = edited["entry"]["id"];
  // The edit replaces the legacy id with a lasting one. Its ending, 3, matches the entry's
  // one-based place in the file.
  EXPECT_TRUE(id.starts_with("diary-") && id.ends_with("-3")) << id;
  EXPECT_EQ(edited["entry"]["title"], "旧标题");
  Json stored = file("bot_diary.json");
  // The first edit moves the array from `diaries` to `entries`. The edited entry is still at index
  // 2, so the stray string was carried over and not dropped.
  EXPECT_FALSE(stored.contains("diaries"));
  EXPECT_EQ(stored["entries"][2]["content"], "改过");
  EXPECT_EQ(stored["entries"][2]["id"], id);

  int status = 0;
  // An edit answers the entry's new version, so the next edit can name it without another read.
  const std::string edited_version = "\"" + edited["entry"]["version"].get<std::string>() + "\"";
  send("PUT", "/api/diary/entry/" + id, {{"content", "  "}}, &status, edited_version);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(send("DELETE", "/api/diary/entry/diary-1-4")["message"], "日记已删除");
  EXPECT_EQ(send("DELETE", "/api/diary/entry/diary-1-4", Json::object(), &status)["message"], "未找到该日记");
  EXPECT_EQ(status, 404);
  // Four elements less the deleted one; the stray string is still among the three.
  EXPECT_EQ(file("bot_diary.json")["entries"].size(), 3u);

  // An entry written by hand needs only its content; the source and the title are filled in and
  // the entry goes to the end.
  Json added = send("POST", "/api/diary/entry", {{"content", "手写的一天"}});
  EXPECT_EQ(added["entry"]["source"], "web_manual");
  EXPECT_EQ(added["entry"]["title"], "手动日记");
  EXPECT_EQ(file("bot_diary.json")["entries"].back()["content"], "手写的一天");
  send("POST", "/api/diary/entry", {{"content", " "}}, &status);
  EXPECT_EQ(status, 400);

  // An edit or deletion that cannot be written says so and leaves the file (the diary's lock file
  // cannot be opened, even by the superuser).
  const std::string before = test::read_file(core::DATA_DIR() / "bot_diary.json");
  const std::filesystem::path lock = core::DATA_DIR() / ".bot_diary.json.lock";
  // The earlier edits may have left a lock file, and a directory cannot be created while a file
  // holds its name.
  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);
  for (const char* method : {"PUT", "DELETE"}) {
    // Both methods use the id of an entry that exists, so the failure comes from the save and not
    // from a missing entry.
    const Json answer = send(method, "/api/diary/entry/" + id, {{"content", "再改"}}, &status, edited_version);
    EXPECT_EQ(answer["ok"], false) << method;
    EXPECT_EQ(answer["message"], "日记保存失败") << method;
  }
  std::filesystem::remove(lock);
  // Compares the raw text, so even a rewrite with the same meaning would be noticed.
  EXPECT_EQ(test::read_file(core::DATA_DIR() / "bot_diary.json"), before);
}

TEST_F(MemoryRoutes, ChartsAndTheKnowledgeOverview) {
  // Two entries a day over ten days; the day before the last has an empty energy.
  Json entries = Json::array();
  // Each day has energies of 70 and 80 and mood scores of 40 and 60, so a normal day averages 75
  // and 50.
  for (int day = 1; day <= 10; ++day) {
    for (int k = 0; k < 2; ++k) {
      char date[32];
      std::snprintf(date, sizeof date, "2024-03-%02dT%02d:00:00", day, 8 + k);
      Json energy = day == 9 && k == 0 ? Json("") : Json(70 + k * 10);
      entries.push_back({{"id", "diary-" + std::to_string(day * 10 + k)}, {"time", date}, {"energy", energy},
                         {"mood_score", 40 + k * 20}});
    }
  }
  put_file("bot_diary.json", {{"entries", entries}});
  // One row on the 9th and two on the 10th, the second of those from the other list and dated by
  // `created_at`. The rows have neither type nor content, yet they are counted.
  put_file("comment_log.json", {{"history", {{{"time", "2024-03-09T01:00:00"}}, {{"time", "2024-03-10T01:00:00"}}}},
                                {"items", {{{"created_at", "2024-03-10T02:00:00"}}}}});
  put_file("self_evolution.json", {{"items", {{{"category", "style"}, {"suggestion", "少用感叹号"}, {"time", "2024-03-10"}}}}});
  Json charts = get("/api/charts?days=3");
  // The days are the last three that have entries, not the last three before now. On 03-09 the
  // empty energy counts as 50, so the average is (50 + 80) / 2 = 65; leaving it out would give 80.
  EXPECT_EQ(charts["moods"], Json::parse(R"([{"date":"03-08","valence":50.0,"energy":75.0},
                                             {"date":"03-09","valence":50.0,"energy":65.0},
                                             {"date":"03-10","valence":50.0,"energy":75.0}])"));
  // 03-08 has no comments and gets no row, so a day without comments is left out and not shown as
  // zero.
  EXPECT_EQ(charts["comments"], Json::parse(R"([{"date":"03-09","count":1},{"date":"03-10","count":2}])"));
  EXPECT_EQ(get("/api/charts?days=0")["moods"].size(), 1u) << "a count below 1 reads as 1";

  Json events = get("/api/diary")["evolution"]["events"];
  // An evolution item's `category` is shown as `type` and its `suggestion` as `detail`.
  EXPECT_EQ(events[0]["type"], "style");
  EXPECT_EQ(events[0]["detail"], "少用感叹号");

  // The knowledge base lies inside the test's temporary directory, and the route finds it through
  // the configuration.
  fs::path kb = dir / "kb";
  configure([&](Json& cfg) { cfg["knowledge_base_dir"] = kb.string(); });
  fs::create_directories(kb / "技术" / "编程");
  test::write_file(kb / "top.md", "#");
  test::write_file(kb / "技术" / "编程" / "a.md", "#");
  test::write_file(kb / "技术" / "编程" / "b.md", "#");
  test::write_file(kb / "技术" / "notes.txt", "-");
  Json knowledge = get("/api/memory")["knowledge"];
  // Only the three .md files count. A category is the folder's path below the base, and files at
  // the top go under 根目录. 技术 itself is not listed, since its only direct file is a .txt.
  EXPECT_EQ(knowledge, Json({{"exists", true}, {"total_files", 3}, {"categories", {{"技术/编程", 2}, {"根目录", 1}}}}));
}

// ---- the reminder relay -----------------------------------------------------------------------

// Records the notices the tray shows; the icon runs until it is told to quit.
class RecordingTray : public utils::TrayFacility {
 public:
  // Shared by pointer because each PanelTray takes ownership of its RecordingTray and destroys it,
  // while the test reads the notices afterwards. `mutex` guards both `quit` and `notices`.
  struct State {
    std::mutex mutex;
    std::condition_variable quit_cv;
    // Stays true once set, so a quit that comes before `run` starts waiting is not lost.
    bool quit = false;
    std::vector<std::pair<std::string, std::string>> notices;
  };
  explicit RecordingTray(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void run(const utils::TrayIconSpec&, const std::function<void()>& on_shown) override {
    // Called before the lock is taken: the mutex is not recursive, so a callback that led to
    // `notify` on this thread would otherwise deadlock.
    on_shown();
    std::unique_lock lock(s_->mutex);
    // The predicate covers spurious wake-ups and a `quit` that was set before the wait began.
    s_->quit_cv.wait(lock, [&] { return s_->quit; });
  }
  void quit() override {
    std::lock_guard lock(s_->mutex);
    // Set under the mutex, so it cannot slip in between the waiter's check of the flag and its
    // going to sleep.
    s_->quit = true;
    s_->quit_cv.notify_all();
  }
  void notify(const std::string& title, const std::string& message) override {
    std::lock_guard lock(s_->mutex);
    s_->notices.emplace_back(title, message);
  }

 private:
  std::shared_ptr<State> s_;
};

TEST_F(MemoryRoutes, TheTrayShowsADueReminderOnceAndADisabledTrayTakesNone) {
  // Shortens the waits of the relay, so that the short sleeps below span several of its periods.
  test::ScopedEnv scale("MIRAWEN_TIME_SCALE", "0.01");
  // Due an hour ago, so the reminder is ready at the first look. Writing the file anew under the
  // same id also puts the status back to pending for the second half.
  auto pending = [&](const std::string& content) {
    put_file("reminders.json", {{{"id", "r1"}, {"content", content}, {"due_at", ago(0, 1)}, {"status", "pending"}}});
  };
  auto state = std::make_shared<RecordingTray::State>();
  // Returns a copy made under the lock, since a notice may arrive from another thread while the
  // test is looking.
  auto notices = [&] {
    std::lock_guard lock(state->mutex);
    return state->notices;
  };
  {
    // Declared before the tray, so the variable is set when the tray is built and is restored only
    // after the tray is gone.
    test::ScopedEnv disabled("BILI_TRAY_DISABLED", "1");
    pending("喝水");
    PanelTray tray(*panel, panel->port(), std::make_unique<RecordingTray>(state));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several relay periods
  }
  // The reminder must stay pending: a tray that shows nothing must not mark it as delivered.
  EXPECT_EQ(file("reminders.json")[0]["status"], "pending");
  EXPECT_TRUE(notices().empty());

  // Set outright to 0, so that a value in the environment running the tests cannot switch the tray
  // off.
  test::ScopedEnv enabled("BILI_TRAY_DISABLED", "0");
  // With no content, the notice must fall back to the stock text checked below.
  pending("");
  {
    PanelTray tray(*panel, panel->port(), std::make_unique<RecordingTray>(state));
    ASSERT_TRUE(test::eventually([&] { return !notices().empty(); }, std::chrono::seconds(5)));
    // Gives the relay time to look again after the first notice; without this pause, a reminder
    // shown twice could go unseen.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Compares the whole list, so a second notice fails here as surely as a wrong text.
  EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{{"Mirawen 提醒", "你有一条待办提醒"}}));
  EXPECT_EQ(file("reminders.json")[0]["status"], "delivered");
  auto lines = panel->log().lines();
  // The relay also writes to the panel's log, and that line too must appear exactly once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("[REMINDER] 到点提醒: 你有一条待办提醒") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace mirawen::web_panel
