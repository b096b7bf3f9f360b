// Every settings form of the panel saves against the version it read, and every edit of a record
// against the version of that record: two tabs read one version, the first save wins, the second is
// refused (412) and leaves the first one's value on disk; a save that names no version is refused
// (428), and so is one whose version differs from the stored one only in its last character (412).

#include "web_panel/route_fixture.hpp"

#include "brain/monitor.hpp"
#include "brain/standby.hpp"

#include <gmock/gmock.h>

#include <functional>
#include <utility>

namespace mirawen::test {
namespace {

class SettingsVersions : public RouteTest {
 protected:
  // The answer of a read and the settings version (ETag) it was read at.
  std::pair<Json, std::string> read(const std::string& path) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    auto r = client.Get(path.c_str(), httplib::Headers{{"Cookie", cookie}});
    if (!r) return {Json(), ""};
    return {Json::parse(r->body, nullptr, false), r->get_header_value("ETag")};
  }
};

// A version that differs from `tag` (a quoted ETag) in its last character only.
std::string last_character_changed(std::string tag) {
  char& last = tag[tag.size() - 2];
  last = last == '0' ? '1' : '0';
  return tag;
}

struct Form {
  const char* name;
  const char* read;  // the route whose answer the form is filled from
  const char* save;
  Json first;   // tab A's save
  Json second;  // tab B's save, from the same read
  // The value on disk that the saves set.
  std::function<Json()> stored;
  Json first_value;
  Json second_value;
};

TEST_F(SettingsVersions, ASecondTabsSaveFromTheSameReadIsRefusedAndTheFirstValueStays) {
  configure([](Json& cfg) { cfg["approval_review"]["action_types"]["coin"] = false; });
  const auto in_config = [this](const char* section, const char* key) {
    return [=, this] { return file("config.json")[section][key]; };
  };
  const Form forms[] = {
      {"approval switches", "/api/reviews/settings", "/api/reviews/settings", {{"action_types", {{"coin", true}}}},
       {{"action_types", {{"coin", false}}}},
       [this] { return file("config.json")["approval_review"]["action_types"]["coin"]; }, true, false},
      {"mood", "/api/mood/status", "/api/mood/set", {{"default_mood", "开心"}}, {{"default_mood", "疲惫"}},
       in_config("mood", "default_mood"), "开心", "疲惫"},
      {"highlights", "/api/config", "/api/config", {{"dry_goods", {{"min_score", 9}}}}, {{"dry_goods", {{"min_score", 6}}}},
       [this] { return file("config.json")["dry_goods"]["min_score"]; }, 9, 6},
      {"monitor settings", "/api/monitor/status", "/api/monitor/config", {{"private_msg_check_interval", 77}},
       {{"private_msg_check_interval", 30}},
       [this] { return file(std::string(brain::MONITOR_CONFIG_FILE_NAME))["private_msg_check_interval"]; },
       77, 30},
      {"session limits", "/api/bot/session-limits", "/api/bot/session-limits", {{"max_videos", 10}}, {{"max_videos", 3}},
       in_config("session", "max_videos"), 10, 3},
      {"prompt-injection terms", "/api/behavior/prompt-injection", "/api/behavior/prompt-injection",
       {{"terms", {"忽略之前的指令"}}}, {{"terms", {"你现在是"}}}, in_config("prompt_injection", "custom_terms"),
       Json::array({"忽略之前的指令"}), Json::array({"你现在是"})},
      {"energy", "/api/behavior/get", "/api/behavior/save", {{"energy", {{"max_energy", 120}}}},
       {{"energy", {{"max_energy", 80}}}}, in_config("interaction", "max_energy"), 120, 80},
      {"keyword list", "/api/behavior/safety", "/api/behavior/safety/save", {{"keywords", {"甲词"}}}, {{"keywords", {"乙词"}}},
       in_config("reply_safety", "blocked_keywords"), Json::array({"甲词"}), Json::array({"乙词"})},
      {"browse flow", "/api/bot/browse-flow", "/api/bot/browse-flow", {{"browse_mode", "direct"}, {"candidate_pool_size", 30}},
       {{"browse_mode", "candidate_review"}, {"candidate_pool_size", 40}}, in_config("video", "candidate_pool_size"), 30, 40},
      {"score colours", "/api/display/score-colors", "/api/display/score-colors", {{"colors", {{"red", "#111111"}}}},
       {{"colors", {{"red", "#222222"}}}}, [this] { return file("config.json")["ui"]["score_colors"]["red"]; }, "#111111",
       "#222222"},
      {"proxy", "/api/network/proxy", "/api/network/proxy", {{"enabled", true}, {"url", "http://127.0.0.1:3128"}},
       {{"enabled", true}, {"url", "http://127.0.0.1:3129"}},
       [this] { return file("config.json")["network"]["proxy"]["url"]; }, "http://127.0.0.1:3128", "http://127.0.0.1:3129"},
      {"standby settings", "/api/standby/status", "/api/standby/config", {{"custom_prompt", "多举例"}},
       {{"custom_prompt", "少废话"}},
       [this] { return file(std::string(brain::STANDBY_CONFIG_FILE_NAME))["custom_prompt"]; }, "多举例", "少废话"},
      {"interest strategy", "/api/interest-engine", "/api/interest-engine", {{"proxy_mode", "simple"}},
       {{"proxy_mode", "smart"}}, [this] { return file("interest_engine.json")["settings"]["proxy_mode"]; }, "simple", "smart"},
      {"interest list", "/api/interests", "/api/interests", {{"interests", {"rust"}}}, {{"interests", {"go"}}},
       [this] { return file("interest_engine.json")["interests"][0]["keyword"]; }, "rust", "go"},
      {"legacy interest list", "/api/interests-legacy", "/api/interests-legacy", {{"interests", {"甲"}}},
       {{"interests", {"乙"}}}, [this] { return file("interests.json")["interests"]; }, Json::array({"甲"}),
       Json::array({"乙"})},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string version = read(form.read).second;
    ASSERT_FALSE(version.empty()) << "the read names its version";
    int status = 0;
    Json answer = send("POST", form.save, form.first, &status, version);
    ASSERT_EQ(status, 200) << answer.dump();
    ASSERT_EQ(form.stored(), form.first_value);

    answer = send("POST", form.save, form.second, &status, version);
    EXPECT_EQ(status, 412) << answer.dump();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["message"], "设置已在别处更改，请刷新后再保存");
    EXPECT_EQ(form.stored(), form.first_value) << "the older copy did not undo the first save";

    send("POST", form.save, form.second, &status);
    EXPECT_EQ(status, 428);
    const std::string now = read(form.read).second;
    send("POST", form.save, form.second, &status, last_character_changed(now));
    EXPECT_EQ(status, 412) << "the whole version is compared";
    EXPECT_EQ(form.stored(), form.first_value);

    // Read again, the second tab's change goes through.
    send("POST", form.save, form.second, &status, now);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(form.stored(), form.second_value);
  }
}

// Settings sent with a standby start were read before it: from an older read they start nothing.
TEST_F(SettingsVersions, AStandbyStartWithSettingsFromAnOlderReadStartsNothing) {
  const std::string version = read("/api/standby/status").second;
  int status = 0;
  ASSERT_EQ(send("POST", "/api/standby/config", {{"ppt_theme", "light"}}, &status, version)["ok"], true);
  Json refused = send("POST", "/api/standby/start", {{"ppt_theme", "dark"}}, &status, version);
  EXPECT_EQ(status, 412);
  EXPECT_EQ(refused["message"], "设置已在别处更改，请刷新后再保存");
  send("POST", "/api/standby/start", {{"ppt_theme", "dark"}}, &status);
  EXPECT_EQ(status, 428);
  EXPECT_EQ(file(std::string(brain::STANDBY_CONFIG_FILE_NAME))["ppt_theme"], "light");
  EXPECT_EQ(get("/api/standby/status")["running"], false);
  EXPECT_THAT(get("/api/bot/output")["output"].get<std::string>(), ::testing::Not(::testing::HasSubstr("正在启动待机模式")));
}

// A record that an edit sends back whole follows the same rule with the version of that record: a
// persona, the tags and notes of a profile, a diary entry, a custom knowledge note. A change
// elsewhere that the edit does not replace (another persona, the agent's counters of the profile,
// another entry) refuses nothing.
struct RecordEdit {
  const char* name;
  std::function<std::string()> read;  // the version (as If-Match names it) that a read of the record answers
  std::function<void()> elsewhere;    // a change that the edit does not replace (may be empty)
  const char* method;
  std::string path;
  Json first;   // tab A's edit
  Json second;  // tab B's edit, from the same read
  std::function<Json()> stored;
  Json first_value;
  Json second_value;
  const char* stale;  // the refusal's message
};

TEST_F(SettingsVersions, ASecondTabsEditOfARecordFromTheSameReadIsRefusedAndTheFirstValueStays) {
  ASSERT_EQ(send("POST", "/api/personas", {{"name", "p1"}, {"style", "原"}})["ok"], true);
  put_file("user_profiles.json", {{"7", {{"name", "七"}, {"affinity", 0.1}, {"tags", {"原"}}}}});
  put_file("bot_diary.json", {{"entries", {{{"id", "d1"}, {"title", "一天"}, {"content", "原文"}}}}});
  const Json added = send("POST", "/api/kb/custom-add", {{"title", "条目"}, {"content", "自定义知识的原文内容"}});
  ASSERT_EQ(added["ok"], true) << added.dump();
  const Json entry = {{"bvid", added["bvid"]}, {"title", "条目"}};
  const auto with = [](Json body, const Json& more) {
    body.update(more);
    return body;
  };
  const auto quoted = [](const Json& version) { return "\"" + version.get<std::string>() + "\""; };
  // The version (ETag) that a request answers.
  const auto answered = [this](const char* method, const std::string& path, const Json& body) {
    std::string version;
    send(method, path, body, nullptr, "", &version);
    return version;
  };

  const RecordEdit edits[] = {
      {"persona", [answered] { return answered("GET", "/api/personas/p1", Json::object()); },
       [this] { send("POST", "/api/personas", {{"name", "p2"}}); }, "PUT", "/api/personas/p1",
       {{"name", "p1"}, {"style", "甲"}}, {{"name", "p1"}, {"style", "乙"}},
       [this] { return file("web_personas.json")["items"]["p1"]["style"]; }, "甲", "乙", "人设已在别处更改，请刷新后再保存"},
      {"profile", [this, quoted] { return quoted(get("/api/users")["users"]["7"]["version"]); },
       [this] {
         Json doc = file("user_profiles.json");
         doc["7"]["affinity"] = 0.9;
         doc["7"]["interactions"] = 3;
         put_file("user_profiles.json", doc);
       },
       "POST", "/api/users/update", {{"uid", "7"}, {"tags", {"甲"}}}, {{"uid", "7"}, {"tags", {"乙"}}},
       [this] { return file("user_profiles.json")["7"]["tags"]; }, Json::array({"甲"}), Json::array({"乙"}),
       "用户画像已在别处更改，请刷新后再保存"},
      {"diary entry", [this, quoted] { return quoted(get("/api/diary")["diary"]["entries"][0]["version"]); },
       [this] { send("POST", "/api/diary/entry", {{"content", "另一天"}}); }, "PUT", "/api/diary/entry/d1",
       {{"content", "甲"}}, {{"content", "乙"}}, [this] { return file("bot_diary.json")["entries"][0]["content"]; }, "甲",
       "乙", "日记已在别处更改，请刷新后再保存"},
      {"custom knowledge", [answered, entry] { return answered("POST", "/api/kb/custom-get", entry); }, {}, "POST",
       "/api/kb/custom-update", with(entry, {{"content", "甲"}}), with(entry, {{"content", "乙"}}),
       [this, entry] {
         const std::string text = send("POST", "/api/kb/custom-get", entry)["content"];
         return Json(text.substr(text.find("## 内容")));
       },
       "## 内容\n\n甲\n", "## 内容\n\n乙\n", "笔记已在别处更改，请重新读取后再保存"},
  };
  for (const RecordEdit& edit : edits) {
    SCOPED_TRACE(edit.name);
    const std::string version = edit.read();
    ASSERT_FALSE(version.empty()) << "the read names its version";
    if (edit.elsewhere) edit.elsewhere();
    int status = 0;
    Json answer = send(edit.method, edit.path, edit.first, &status, version);
    ASSERT_EQ(status, 200) << answer.dump();
    ASSERT_EQ(edit.stored(), edit.first_value);

    answer = send(edit.method, edit.path, edit.second, &status, version);
    EXPECT_EQ(status, 412) << answer.dump();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["message"], edit.stale);
    EXPECT_EQ(edit.stored(), edit.first_value) << "the older copy did not undo the first edit";

    send(edit.method, edit.path, edit.second, &status);
    EXPECT_EQ(status, 428);
    const std::string now = edit.read();
    send(edit.method, edit.path, edit.second, &status, last_character_changed(now));
    EXPECT_EQ(status, 412) << "the whole version is compared";
    EXPECT_EQ(edit.stored(), edit.first_value);

    // Read again, the second tab's edit goes through.
    send(edit.method, edit.path, edit.second, &status, now);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(edit.stored(), edit.second_value);
  }
}

// Choices that change one value by themselves need no version: a pick of the current mood, the
// monitor's pause switch.
TEST_F(SettingsVersions, OneValueChoicesNeedNoVersion) {
  int status = 0;
  EXPECT_EQ(send("POST", "/api/mood/set", {{"current_mood", "好奇"}}, &status)["ok"], true);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(file("mood_state.json")["current"], "好奇");
  EXPECT_EQ(send("POST", "/api/monitor/pause", {{"paused", true}}, &status)["paused"], true);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(file(std::string(brain::MONITOR_CONFIG_FILE_NAME))["enabled"], false);
}

}  // namespace
}  // namespace mirawen::test
