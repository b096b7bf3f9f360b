// One rule for every number a settings form or route of the panel stores: the value is read exactly
// as typed; an empty one, one that is no number of the field's kind, or one outside the field's
// range is refused (400 naming the field and its range, nothing written), except where a form fits
// a number into its range by design, which then says so with the stored value.

#include "web_panel/route_fixture.hpp"

#include "core/config_check.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>

namespace mirawen::test {
namespace {

using ::testing::HasSubstr;

class NumberSettings : public RouteTest {
 protected:
  std::string version_of(const std::string& path) {
    std::string version;
    send("GET", path, Json::object(), nullptr, "", &version);
    return version;
  }
  // The bytes of every settings file a form writes, to show that a refusal wrote nothing.
  std::string files() const {
    std::string all;
    for (const char* name : {"config.json", "monitor_config.json", "standby_config.json", "interest_engine.json"}) {
      all += name;
      all += ':';
      if (fs::exists(data / name)) all += read_file(data / name);
    }
    return all;
  }
};

// A number field of a form: where its value is sent and where it is stored.
struct Field {
  const char* form;
  const char* section;  // its row of the range table
  const char* key;
  const char* read;  // the route whose version the save names
  const char* save;
  std::function<Json(const Json& value)> body;
  const char* file;
  std::vector<std::string> stored_at;
  // The form fits a number outside the range (and says so) instead of refusing it.
  bool fits;
};

Json at(Json doc, const std::vector<std::string>& path) {
  for (const std::string& key : path) doc = doc.is_object() && doc.contains(key) ? doc[key] : Json();
  return doc;
}

TEST_F(NumberSettings, EveryFormRefusesOrFitsABadNumberAndSaysWhich) {
  const auto member = [](const char* key) { return [key](const Json& v) { return Json{{key, v}}; }; };
  const Field fields[] = {
      {"配置编辑：最大精力值", "interaction", "max_energy", "/api/config", "/api/config",
       [](const Json& v) { return Json{{"interaction", {{"max_energy", v}}}}; }, "config.json", {"interaction", "max_energy"}, false},
      {"配置编辑：候选视频数量", "video", "candidate_pool_size", "/api/config", "/api/config",
       [](const Json& v) { return Json{{"video", {{"candidate_pool_size", v}}}}; }, "config.json", {"video", "candidate_pool_size"}, true},
      {"干货归档：最低评分", "dry_goods", "min_score", "/api/config", "/api/config",
       [](const Json& v) { return Json{{"dry_goods", {{"min_score", v}}}}; }, "config.json", {"dry_goods", "min_score"}, false},
      {"精力：视频间隔", "energy", "video_interval_max", "/api/behavior/get", "/api/behavior/save",
       [](const Json& v) { return Json{{"energy", {{"video_interval_max", v}}}}; }, "config.json", {"energy", "video_interval_max"}, false},
      {"心情：随机间隔", "mood", "random_interval_minutes", "/api/mood/status", "/api/mood/set", member("random_interval_minutes"),
       "config.json", {"mood", "random_interval_minutes"}, false},
      {"监听：评论间隔", "monitor", "comment_check_interval", "/api/monitor/status", "/api/monitor/config",
       member("comment_check_interval"), "monitor_config.json", {"comment_check_interval"}, true},
      {"监听：每次最大回复数", "monitor", "max_replies_per_check", "/api/monitor/status", "/api/monitor/config",
       member("max_replies_per_check"), "monitor_config.json", {"max_replies_per_check"}, true},
      {"待机：评论间隔", "standby", "comment_check_interval", "/api/standby/status", "/api/standby/config",
       member("comment_check_interval"), "standby_config.json", {"comment_check_interval"}, false},
      {"运行限制：最多处理视频数", "session", "max_videos", "/api/bot/session-limits", "/api/bot/session-limits",
       member("max_videos"), "config.json", {"session", "max_videos"}, true},
      {"推荐流：候选数量", "video", "candidate_pool_size", "/api/bot/browse-flow", "/api/bot/browse-flow",
       [](const Json& v) { return Json{{"browse_mode", "candidate_review"}, {"candidate_pool_size", v}}; }, "config.json",
       {"video", "candidate_pool_size"}, true},
      {"兴趣策略：AI 建议间隔", "interest_engine.settings", "ai_suggest_interval", "/api/interest-engine", "/api/interest-engine",
       member("ai_suggest_interval"), "interest_engine.json", {"settings", "ai_suggest_interval"}, true},
      {"兴趣策略：探索比例", "interest_engine.settings", "serendipity_rate", "/api/interest-engine", "/api/interest-engine",
       member("serendipity_rate"), "interest_engine.json", {"settings", "serendipity_rate"}, false},
  };
  const Json bad[] = {"1e5", "2.5", "9223372036854775807", -1, "", "abc"};
  for (const Field& field : fields) {
    const core::SettingRange range = *core::setting_range(field.section, field.key);
    const std::string name = std::string(range.label) + "（" + field.section + "." + field.key + "）";
    for (const Json& value : bad) {
      SCOPED_TRACE(std::string(field.form) + " ← " + value.dump());
      // What the value holds as typed: nothing for an empty or a wrong one (a fraction is no whole
      // number; 1e5 is one, written with an exponent).
      std::optional<double> number;
      if (value.is_number()) number = value.get<double>();
      if (value == "1e5") number = 1e5;
      if (value == "2.5" && !range.whole) number = 2.5;
      if (value == "9223372036854775807") number = 9223372036854775807.0;
      const bool inside = number && *number >= range.min && *number <= range.max;

      const std::string before = files();
      int status = 0;
      const Json answer = send("POST", field.save, field.body(value), &status, version_of(field.read));
      const std::string message = answer.value("message", "");
      if (inside) {
        EXPECT_EQ(status, 200) << answer.dump();
        EXPECT_EQ(at(file(field.file), field.stored_at), *number);
      } else if (number && field.fits) {
        const double fitted = *number < range.min ? range.min : range.max;
        EXPECT_EQ(status, 200) << answer.dump();
        EXPECT_EQ(at(file(field.file), field.stored_at), fitted);
        EXPECT_THAT(message, HasSubstr(name + "已调整为 " + Json(static_cast<long long>(fitted)).dump() + "（允许范围 " +
                                       core::range_text(range) + "）"));
      } else {
        EXPECT_EQ(status, 400) << answer.dump();
        EXPECT_EQ(answer["ok"], false);
        EXPECT_THAT(message, HasSubstr(name));
        EXPECT_THAT(message, HasSubstr(core::range_text(range)));
        EXPECT_EQ(files(), before) << "nothing written";
      }
    }
  }
}

// A number text through one form that refuses out of range and one that fits: a whole number in any
// form JSON and the page write is whole, and out of its range is said to be so with the range (and,
// where the form fits it, the value stored); a fraction is no whole number.
TEST_F(NumberSettings, AWholeNumberWrittenWithAnExponentOrAFractionOfZeroIsWhole) {
  struct Row {
    Json typed;
    const char* refused;  // /api/behavior/save, max_energy 1–1000: the message; empty: stored as `energy`
    Json energy;
    const char* fitted;   // /api/bot/session-limits, max_duration_minutes 0–525600: the message
    Json minutes;         // stored; null: refused
  };
  const Row rows[] = {
      {"1e5", "最大精力值（interaction.max_energy）超出允许范围 1–1000：1e5", nullptr, "运行限制已保存", 100000},
      {"100000", "最大精力值（interaction.max_energy）超出允许范围 1–1000：100000", nullptr, "运行限制已保存", 100000},
      {"100000.0", "最大精力值（interaction.max_energy）超出允许范围 1–1000：100000.0", nullptr, "运行限制已保存", 100000},
      {Json::parse("1e5"), "最大精力值（interaction.max_energy）超出允许范围 1–1000：100000.0", nullptr, "运行限制已保存", 100000},
      {"1e7", "最大精力值（interaction.max_energy）超出允许范围 1–1000：1e7", nullptr,
       "运行限制已保存；最长运行分钟数（session.max_duration_minutes）已调整为 525600（允许范围 0–525600）", 525600},
      {"1E2", "", 100, "运行限制已保存", 100},
      {"1.5", "最大精力值（interaction.max_energy）必须是整数（允许范围 1–1000）", nullptr,
       "最长运行分钟数（session.max_duration_minutes）必须是整数（允许范围 0–525600）", nullptr},
      {"1e-1", "最大精力值（interaction.max_energy）必须是整数（允许范围 1–1000）", nullptr,
       "最长运行分钟数（session.max_duration_minutes）必须是整数（允许范围 0–525600）", nullptr},
      {"abc", "最大精力值（interaction.max_energy）必须是整数（允许范围 1–1000）", nullptr,
       "最长运行分钟数（session.max_duration_minutes）必须是整数（允许范围 0–525600）", nullptr},
      {"", "最大精力值（interaction.max_energy）不能为空（允许范围 1–1000）", nullptr,
       "最长运行分钟数（session.max_duration_minutes）不能为空（允许范围 0–525600）", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed.dump());
    std::string before = files();
    int status = 0;
    Json answer = send("POST", "/api/behavior/save", {{"energy", {{"max_energy", row.typed}}}}, &status, version_of("/api/behavior/get"));
    if (*row.refused) {
      EXPECT_EQ(status, 400) << answer.dump();
      EXPECT_EQ(answer["message"], row.refused);
      EXPECT_EQ(files(), before) << "nothing written";
    } else {
      EXPECT_EQ(status, 200) << answer.dump();
      EXPECT_EQ(at(file("config.json"), {"interaction", "max_energy"}), row.energy);
    }

    before = files();
    answer = send("POST", "/api/bot/session-limits", {{"max_duration_minutes", row.typed}}, &status,
                  version_of("/api/bot/session-limits"));
    EXPECT_EQ(answer["message"], row.fitted) << answer.dump();
    if (row.minutes.is_null()) {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(files(), before) << "nothing written";
    } else {
      EXPECT_EQ(status, 200);
      EXPECT_EQ(at(file("config.json"), {"session", "max_duration_minutes"}), row.minutes);
    }
  }
}

// A form that fits numbers by design refuses what holds no number rather than storing a default.
TEST_F(NumberSettings, AnEmptiedOrWrongFieldIsNeverTakenForADefault) {
  put_file("config.json", [&] {
    Json cfg = file("config.json");
    cfg["video"]["candidate_pool_size"] = 42;
    return cfg;
  }());
  int status = 0;
  const Json answer = send("POST", "/api/bot/browse-flow", {{"browse_mode", "candidate_review"}, {"candidate_pool_size", "abc"}},
                           &status, version_of("/api/bot/browse-flow"));
  EXPECT_EQ(status, 400);
  EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr("候选视频数量（video.candidate_pool_size）必须是整数（允许范围 5–100）"));
  EXPECT_EQ(file("config.json")["video"]["candidate_pool_size"], 42);

  const std::string before = files();
  const Json emptied = send("POST", "/api/monitor/config", {{"comment_check_interval", ""}}, &status, version_of("/api/monitor/status"));
  EXPECT_EQ(status, 400);
  EXPECT_THAT(emptied["message"].get<std::string>(), HasSubstr("评论检查间隔（秒）（monitor.comment_check_interval）不能为空"));
  EXPECT_EQ(files(), before);
}

// The page the panel serves carries the range table its number fields take their limits from, and
// no number field of the page goes without a setting of that table.
TEST_F(NumberSettings, ThePageCarriesTheRangeTableAndEveryNumberFieldNamesItsSetting) {
  httplib::Client client("127.0.0.1", panel->port());
  const httplib::Result page = client.Get("/", httplib::Headers{{"Cookie", cookie}});
  ASSERT_TRUE(page);
  const std::string marker = "var SETTING_RANGES = ";
  const auto at = page->body.find(marker);
  ASSERT_NE(at, std::string::npos);
  const auto end = page->body.find(";\n", at);
  EXPECT_EQ(Json::parse(page->body.substr(at + marker.size(), end - at - marker.size())), core::setting_ranges_json());
  // Number fields written into the page's text (the views' scripts build the others with the setting
  // named, and the browser test reads every one of them).
  std::size_t from = 0;
  int fields = 0;
  while ((from = page->body.find("type=\"number\"", from)) != std::string::npos) {
    const auto open = page->body.rfind('<', from);
    const auto close = page->body.find('>', from);
    const std::string tag = page->body.substr(open, close - open);
    ++fields;
    EXPECT_NE(tag.find("data-setting="), std::string::npos) << tag;
    from = close;
  }
  EXPECT_GE(fields, 5);
}

// A colour or a switch that cannot be stored is refused with its name, never dropped.
TEST_F(NumberSettings, AnInvalidColourOrSwitchIsRefusedByName) {
  struct Row {
    const char* name;
    const char* read;
    const char* save;
    Json body;
    const char* said;
  };
  const Row rows[] = {
      {"a colour name", "/api/display/score-colors", "/api/display/score-colors", {{"colors", {{"blue", "red"}}}},
       "评分颜色 blue 必须是 # 加 6 位十六进制数字"},
      {"five digits", "/api/display/score-colors", "/api/display/score-colors", {{"colors", {{"red", "#12345"}}}},
       "评分颜色 red"},
      {"an unknown colour", "/api/display/score-colors", "/api/display/score-colors", {{"colors", {{"pink", "#ffc0cb"}}}},
       "未知的评分颜色：pink"},
      {"switches as a number", "/api/reviews/settings", "/api/reviews/settings", {{"action_types", 5}},
       "审核行为类型（action_types）必须是"},
      {"a switch as a number", "/api/reviews/settings", "/api/reviews/settings", {{"action_types", {{"coin", 5}}}},
       "开关必须是 true 或 false"},
      {"an unknown switch", "/api/reviews/settings", "/api/reviews/settings", {{"action_types", {{"teleport", true}}}},
       "未知的审核行为类型：teleport"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = files();
    int status = 0;
    const Json answer = send("POST", row.save, row.body, &status, version_of(row.read));
    EXPECT_EQ(status, 400) << answer.dump();
    EXPECT_THAT(answer.value("message", ""), HasSubstr(row.said));
    EXPECT_EQ(files(), before);
  }
}

}  // namespace
}  // namespace mirawen::test
