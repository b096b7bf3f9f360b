// The interest engine's routes (keywords, synonyms, exclusions, filter settings, the keyword
// list), the older flat list, and the owner share's test share against the fake site and the fake
// model service: queued for review, sent, and refused by the site.

#include "api/throttle.hpp"
#include "core/config.hpp"
#include "services/like_review.hpp"
#include "support/fake_model.hpp"
#include "support/fake_site_messages.hpp"
#include "support/fake_site_toolbox.hpp"
#include "support/full_disk.hpp"
#include "web_panel/panel_routes.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace mirawen::web_panel {
namespace {

using test::FakeSite;
using test::PanelRoutes;

// Checks two sets of panel endpoints: the interest engine with its keyword lists, and the test
// share that recommends one video to the owner by private message. InterestRoutes posts changes
// and compares the answers with the stored interest_engine.json, including after refused or failed
// writes. TestShare prepares a video, comments, a login, a model and a message site, then follows
// a share from the video's materials through the model's text to either the review inbox or the
// sent messages. The saved configuration decides which of the two it reaches.
constexpr const char* kVideoBvid = "BV1Ab4y1C7dE";

// Repeats whole strings, so a multi-byte character stays intact: 81 copies of 字 are 81 characters
// but 243 bytes, which shows that the length limits count characters. Zero or a negative count
// gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class InterestRoutes : public PanelRoutes {
 protected:
  // Each test starts without an engine file, so the sizes and positions it expects in the stored
  // list depend only on its own requests.
  InterestRoutes() { std::filesystem::remove(data / "interest_engine.json"); }
  Json engine_file() const { return stored("interest_engine.json"); }
  // A save of the strategy or the whole list, naming the version of the engine as read now.
  Json engine_save(const std::string& path, const Json& body, int* status = nullptr) {
    // The version is read from /api/interest-engine even when the save goes to /api/interests,
    // because both endpoints write the same engine file.
    return save_read("/api/interest-engine", path, body, status);
  }
};

TEST_F(InterestRoutes, UpsertMatchesWithoutCaseAndKeepsTheStoredForm) {
  // The stored list mixes a full record with a bare string. Both forms must be found by keyword,
  // and the bare one becomes a full record once it is updated.
  Json doc = {{"interests", Json::array({{{"keyword", "Python"}, {"weight", "low"}, {"synonyms", Json::array()}, {"auto_suggested", true}},
                                         "Rust"})}};
  store("interest_engine.json", doc);
  // Keyword and weight are trimmed and lower-cased before use, so this finds the Python record.
  // The message shows the cleaned form, while the stored keyword keeps its own spelling.
  Json answer = post("/api/interest-engine/interests", {{"keyword", "  PYTHON "}, {"weight", " HIGH "}});
  EXPECT_EQ(answer["message"], "已更新兴趣：python");
  Json stored_list = engine_file()["interests"];
  ASSERT_EQ(stored_list.size(), 2u);
  EXPECT_EQ(stored_list[0]["keyword"], "Python");
  EXPECT_EQ(stored_list[0]["weight"], "high");
  EXPECT_EQ(stored_list[0]["auto_suggested"], true);  // not in the body: kept

  // A synonym text split at a full-width comma, a line break and a comma.
  answer = post("/api/interest-engine/interests", {{"keyword", "rust"}, {"synonyms", "RUST，Tokio\nAsync,rust"}});
  EXPECT_EQ(answer["message"], "已更新兴趣：rust");
  stored_list = engine_file()["interests"];
  // The text gives four terms: RUST, Tokio, Async and rust. The first and the last equal the
  // keyword without case and are dropped, and the other two are stored in lower case. No weight
  // was sent, so the former bare string gets medium.
  EXPECT_EQ(stored_list[1], Json({{"keyword", "Rust"}, {"auto_suggested", false}, {"weight", "medium"},
                                  {"synonyms", {"tokio", "async"}}}));

  answer = post("/api/interest-engine/interests", {{"keyword", "机器学习"}});
  EXPECT_EQ(answer["message"], "已添加兴趣：机器学习");
  EXPECT_EQ(engine_file()["interests"][2]["synonyms"], Json::array());  // nothing from the built-in table
  // The record: high first, then medium by keyword.
  std::vector<std::string> order;
  for (const Json& i : answer["interests"]) order.push_back(i["keyword"]);
  EXPECT_EQ(order, (std::vector<std::string>{"Python", "Rust", "机器学习"}));

  int status = 0;
  struct Case {
    const char* name;
    const char* path;
    Json body;
    const char* message;
  } cases[] = {
      {"81 characters", "/api/interest-engine/interests", {{"keyword", repeat("字", 81)}}, "关键词不能超过 80 个字符"},
      {"an exclusion of 81", "/api/interest-engine/exclusions", {{"keyword", repeat("字", 81)}}, "避雷词不能超过 80 个字符"},
      {"empty keyword", "/api/interest-engine/interests", {{"keyword", "  "}}, "关键词不能为空"},
      {"bad weight", "/api/interest-engine/interests", {{"keyword", "go"}, {"weight", "huge"}}, "兴趣权重无效"},
      {"bad synonyms", "/api/interest-engine/interests", {{"keyword", "go"}, {"synonyms", 5}}, "同义词格式不正确"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post(c.path, c.body, &status)["message"], c.message) << c.name;
    EXPECT_EQ(status, 400) << c.name;
  }
  // Exactly 80 characters pass, right beside the refused 81. The stored total of 4 is the three
  // keywords from above plus this one, so no refused request left a record behind.
  EXPECT_EQ(post("/api/interest-engine/interests", {{"keyword", repeat("字", 80)}}, &status)["ok"], true);
  EXPECT_EQ(engine_file()["interests"].size(), 4u);
}

TEST_F(InterestRoutes, RemovalsAndExclusions) {
  post("/api/interest-engine/interests", {{"keyword", "a/b"}});
  int status = 0;
  EXPECT_EQ(del("/api/interest-engine/interests/zzz", Json::object(), &status)["message"], "未找到该兴趣关键词");
  EXPECT_EQ(status, 404);
  // The slash belongs to the keyword: the route takes everything after interests/ as one keyword,
  // and compares it without case.
  EXPECT_EQ(del("/api/interest-engine/interests/A/B", Json::object(), &status)["message"], "已移除兴趣：a/b");
  EXPECT_EQ(engine_file()["interests"], Json::array());

  EXPECT_EQ(post("/api/interest-engine/exclusions", {{"keyword", " 恐怖 "}})["message"], "已添加避雷词：恐怖");
  // An exclusion has no details to update, so a repeat is a conflict, unlike a repeated interest,
  // which is an update.
  EXPECT_EQ(post("/api/interest-engine/exclusions", {{"keyword", "恐怖"}}, &status)["message"], "避雷词已存在");
  EXPECT_EQ(status, 409);
  // The escaped bytes are the UTF-8 form of the word added above, so the path is decoded before
  // the comparison. The next request sends the same word unescaped and gets 404, as it is already
  // gone.
  EXPECT_EQ(del("/api/interest-engine/exclusions/%E6%81%90%E6%80%96", Json::object())["negative_keywords"], Json::array());
  EXPECT_EQ(del("/api/interest-engine/exclusions/恐怖", Json::object(), &status)["message"], "未找到该避雷词");
  EXPECT_EQ(status, 404);
}

// A change that the file cannot take is answered as a failure, and the panel reads the list as it
// is stored.
TEST_F(InterestRoutes, AChangeThatCannotBeSavedIsAFailureAndLeavesTheListAsStored) {
  post("/api/interest-engine/interests", {{"keyword", "rust"}});
  post("/api/interest-engine/exclusions", {{"keyword", "恐怖"}});
  const Json stored_before = engine_file();
  struct Row {
    const char* name;
    std::function<Json(int*)> call;
    const char* message;
  };
  // Every row is a valid change to the list as stored: the keyword and the exclusion to remove
  // exist, and the one to add is new. Only the write can fail.
  const Row rows[] = {
      {"remove a keyword", [&](int* st) { return del("/api/interest-engine/interests/rust", Json::object(), st); },
       "兴趣保存失败"},
      {"add an exclusion", [&](int* st) { return post("/api/interest-engine/exclusions", {{"keyword", "血腥"}}, st); },
       "兴趣列表保存失败"},
      {"remove an exclusion",
       [&](int* st) { return del("/api/interest-engine/exclusions/%E6%81%90%E6%80%96", Json::object(), st); },
       "兴趣列表保存失败"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int status = 0;
    Json answer;
    {
      // The write failure lasts for this block only, so the checks after it read the file and ask
      // the panel under normal conditions.
      test::FullDisk full("interest_engine.json");
      answer = row.call(&status);
    }
    EXPECT_EQ(status, 500);
    EXPECT_EQ(answer["message"], row.message);
    // An unchanged file also lets the next row start from the same list.
    EXPECT_EQ(engine_file(), stored_before);
    // The panel must not go on with a change it could not store, so its own list is asked for as
    // well as the file.
    EXPECT_EQ(get("/api/interests")["interests"], Json::array({"rust"}));
  }
}

TEST_F(InterestRoutes, SettingsAreCheckedBeforeAnyIsKept) {
  // Numbers out of range are treated in two ways. The suggestion interval of 500 is pulled back to
  // 200, saved and mentioned in the message, whereas a serendipity rate or a score threshold out
  // of range, as in the cases below, refuses the whole save.
  Json answer = engine_save("/api/interest-engine", {{"proxy_mode", " simple "}, {"ai_suggest_interval", 500}, {"threshold_base", 7.5},
                                              {"use_synonyms", false}});
  EXPECT_EQ(answer["message"], "兴趣筛选策略已保存；AI 建议间隔（视频数）（interest_engine.settings.ai_suggest_interval）已调整为 200（允许范围 1–200）");
  EXPECT_EQ(answer["settings"]["proxy_mode"], "simple");
  EXPECT_EQ(answer["settings"]["ai_suggest_interval"], 200);
  EXPECT_EQ(answer["settings"]["threshold_base"], 7.5);
  EXPECT_EQ(answer["settings"]["use_synonyms"], false);
  const std::string before = test::read_file(data / "interest_engine.json");

  int status = 0;
  // The first and third cases pair a valid mode with a bad number. If settings were applied one by
  // one, the mode would already have changed by the time the number was refused; the byte
  // comparison and the mode read afterwards rule that out.
  struct Case {
    Json body;
    const char* message;
  } cases[] = {
      {{{"proxy_mode", "watch_all"}, {"serendipity_rate", 0.6}}, "探索比例（interest_engine.settings.serendipity_rate）超出允许范围 0–0.5：0.6"},
      {{{"proxy_mode", "fast"}}, "未知的筛选策略"},
      {{{"proxy_mode", "smart"}, {"threshold_base", 11}}, "评分阈值（interest_engine.settings.scoring.threshold_base）超出允许范围 0–10：11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_save("/api/interest-engine", c.body, &status)["message"], c.message);
    EXPECT_EQ(status, 400);
  }
  EXPECT_EQ(test::read_file(data / "interest_engine.json"), before);
  EXPECT_EQ(get("/api/interest-engine")["settings"]["proxy_mode"], "simple");

  httplib::Client client("127.0.0.1", panel->port());
  // An array is valid JSON but not an object of settings, so it is refused with 400. The request
  // goes through a plain client and has to carry the session cookie itself.
  auto r = client.Post("/api/interest-engine", {{"Cookie", cookie}}, "[1]", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Json::parse(r->body)["message"], "请求格式不正确");
}

TEST_F(InterestRoutes, TheKeywordListKeepsTheFirstHundredAndTheirDetails) {
  // This record is in the new list too and must keep its weight and synonyms. The one added next
  // is not in the list and must disappear.
  post("/api/interest-engine/interests", {{"keyword", "t5"}, {"weight", "high"}, {"synonyms", {"五"}}});
  post("/api/interest-engine/interests", {{"keyword", "gone"}});
  Json terms = Json::array();
  // T0 to T119 make 120 terms; the extra " t1 " cleans to t1 and is dropped as a repeat, so the
  // answer counts 120 and not 121.
  for (int i = 0; i < 120; ++i) terms.push_back("T" + std::to_string(i));
  terms.push_back(" t1 ");  // a repeat after cleaning
  Json answer = engine_save("/api/interests", {{"interests", terms}});
  EXPECT_EQ(answer["count"], 120);
  EXPECT_EQ(answer["interests"].size(), 120u);
  EXPECT_EQ(answer["message"], "已保存 120 个兴趣关键词");
  Json stored_list = engine_file()["interests"];
  // The answer speaks of the 120 cleaned terms, but the engine keeps only the first 100, t0 to
  // t99. A later read therefore reports 100.
  ASSERT_EQ(stored_list.size(), 100u);
  EXPECT_EQ(stored_list[5], Json({{"keyword", "t5"}, {"weight", "high"}, {"synonyms", {"五"}}, {"auto_suggested", false}}));
  EXPECT_EQ(stored_list[99]["keyword"], "t99");
  EXPECT_EQ(get("/api/interests")["count"], 100);

  int status = 0;
  EXPECT_EQ(engine_save("/api/interests", {{"interests", "t1"}}, &status)["message"], "兴趣列表格式不正确");
  EXPECT_EQ(status, 400);

  // The flat list is more lenient than the engine: " A " and "a" become one term, the empty one is
  // dropped, and 90 characters are cut to 80 where the engine's single-keyword route refuses
  // anything over 80. Its version is read from its own endpoint.
  answer = save_read("/api/interests-legacy", "/api/interests-legacy", {{"interests", {" A ", "a", "", repeat("长", 90)}}});
  EXPECT_EQ(answer["interests"], Json({"a", repeat("长", 80)}));
  EXPECT_EQ(get("/api/interests-legacy")["interests"], answer["interests"]);
  EXPECT_EQ(engine_file()["interests"].size(), 100u);  // the engine does not follow the flat list
}

// ---- the test share --------------------------------------------------------------------------

class TestShare : public PanelRoutes {
 protected:
  TestShare() {
    std::filesystem::remove(data / "approval_review_inbox.json");
    api::detail::reset_throttle_for_tests();
    // The clock stands still at 0 and a wait ends at once, so throttled site calls take no real
    // time. The hook belongs to the process and not to the fixture, which is why the destructor
    // clears it.
    api::detail::set_throttle_clock_for_tests([] { return 0.0; }, [](double) -> awaitable<void> { co_return; });
    site.set_direct_signature(true);
    FakeSite::Video v;
    v.bvid = kVideoBvid;
    v.aid = 1501;
    v.cid = 501;
    // The double space and the line break are there to be collapsed: the answer and the shared
    // text both show single spaces.
    v.title = "向量数据库  入门\n教程";
    v.owner = "讲师";
    v.desc = "一个关于向量数据库的视频";
    v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/ai.json"}])";
    v.subtitle_files = {{"ai.json", Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content",
                                            "大家好 今天我们来讲 向量数据库 的索引结构 以及它在检索里的用法和取舍"}}})}}.dump()}};
    site.add_video(v);
    tb.set_comments(Json::array({{{"content", {{"message", "讲得真清楚"}}}}}));
    // A share needs a login. Removing this file is how the last test reaches the answer for a user
    // who is not logged in.
    store("bilibili_cookies.json",
          {{"SESSDATA", "sess0123456789"}, {"bili_jct", "jct0123456789"}, {"DedeUserID", "7"}, {"buvid3", "04722260-f825-11f1-a52e-210f92cd224finfoc"}});
    // The uid is configured as text, and the queued and sent messages carry it as the number 42.
    configure({{"owner_share", {{"owner_bili_uid", "42"}}}});
  }
  ~TestShare() override { api::detail::set_throttle_clock_for_tests(nullptr, nullptr); }

  // Loads the saved configuration, points it at the fake model and lays the patch over it, section
  // by section and key by key. A value in the patch replaces the old one whole, and keys it does
  // not name keep what earlier calls saved, so a test can call this several times.
  void configure(const Json& patch) {
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = model.api_base();
    cfg["api"]["model_brain"] = "brain";
    for (auto& [section, values] : patch.items()) {
      for (auto& [key, value] : values.items()) cfg[section][key] = value;
    }
    ASSERT_TRUE(core::save_config(cfg));
  }

  // With these variables unset, the model's key, address and name come from the saved
  // configuration. As members they take effect before the constructor body loads and saves it.
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt};
  test::FakeModel model;
  test::FakeToolboxSite tb{site};
  test::FakeMessageSite messages{site};
};

TEST_F(TestShare, QueuedForReviewWhenPrivateRepliesNeedIt) {
  model.reply_text("这期把向量索引讲得很透彻，推荐你抽空看看");
  // The link stands in the middle of a sentence and has a query. The id must still be found, and
  // the text built from it carries the plain video link without the query.
  Json answer = post("/api/owner-share/test", {{"video", std::string("快看 https://www.bilibili.com/video/") + kVideoBvid + "?p=1 很好"}});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["queued"], true);
  EXPECT_EQ(answer["message"], "已读取视频资料，测试分享已进入行为审核队列");
  EXPECT_EQ(answer["title"], "向量数据库 入门 教程");
  EXPECT_EQ(answer["note_source"], "ai");
  // The three materials match what the constructor set up: the video's title and description, one
  // comment, and one subtitle track.
  EXPECT_EQ(answer["materials"], Json({"标题与简介", "近期评论", "字幕"}));
  EXPECT_TRUE(messages.sent().empty());

  auto rows = services::ActionReviewInbox(data).list(std::string("pending"));
  ASSERT_EQ(rows.size(), 1u);
  const Json& payload = rows[0]["payload"];
  EXPECT_EQ(payload["receiver_id"], 42);
  EXPECT_EQ(payload["owner_share_test"], true);
  EXPECT_EQ(payload["owner_share_bvid"], kVideoBvid);
  EXPECT_EQ(payload["owner_share_note_source"], "ai");
  std::string text = payload["text"];
  // The message is the model's note, then the cleaned title, then the link, each on its own line.
  // Only the beginning is compared, so text may follow the link.
  const std::string expected =
      std::string("这期把向量索引讲得很透彻，推荐你抽空看看\n《向量数据库 入门 教程》\nhttps://www.bilibili.com/video/") + kVideoBvid;
  EXPECT_TRUE(text.starts_with(expected)) << text;
}

TEST_F(TestShare, SentOrRefusedWhenReviewIsOff) {
  configure({{"approval_review", {{"enabled", false}}}});
  model.reply_text("这期把向量索引讲得很透彻，推荐你抽空看看");
  Json answer = post("/api/owner-share/test", {{"bvid", kVideoBvid}});
  EXPECT_EQ(answer["sent"], true) << answer;
  EXPECT_EQ(answer["message"], "已读取视频资料，测试分享已由 B 站接受");
  auto sent = messages.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].receiver, 42);

  // The title is put between these marks in the message text, so the rule catches the share
  // itself.
  messages.refuse_texts_with("《", 21015, "对方拒收");
  model.reply_text("这期把向量索引讲得很透彻，推荐你抽空看看");
  int status = 0;
  answer = post("/api/owner-share/test", {{"bvid", kVideoBvid}}, &status);
  EXPECT_EQ(status, 502);
  // The whole answer is compared, which also shows that a refused share carries neither a sent nor
  // a queued mark.
  EXPECT_EQ(answer, Json({{"ok", false},
                          {"bvid", kVideoBvid},
                          {"message", "测试分享发送失败: B站拒绝了请求（错误代码 21015：对方拒收）"}}));
  EXPECT_EQ(get("/api/owner-share/status")["today_count"], 0);  // a test share is not counted
}

// A test share whose answer was lost, and whose conversation could not be read to see if it arrived,
// is reported as unknown; the next test share of the video looks first and, finding it, sends
// nothing. One known sent may be tested again.
TEST_F(TestShare, ATestShareWhoseAnswerWasLostIsNotPostedTwice) {
  configure({{"approval_review", {{"enabled", false}}}});
  model.reply_text("这期把向量索引讲得很透彻，推荐你抽空看看");
  // The site takes the message but its answer is lost, and the next line also blocks the check of
  // the conversation. Together they leave the panel unable to tell whether the share arrived.
  messages.cut_after_accepting();
  messages.unreadable_after_accepting();
  int status = 0;
  Json answer = post("/api/owner-share/test", {{"bvid", kVideoBvid}}, &status);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(answer["unknown"], true) << answer;
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with("测试分享发送结果未知: ")) << answer;
  // The user gets a plain reason, without the name of the transfer library in it.
  EXPECT_EQ(answer["message"].get<std::string>().find("curl"), std::string::npos) << answer;
  // The message did arrive, although the panel reports the outcome as unknown. If the next request
  // sent without looking first, this count would become 2.
  ASSERT_EQ(messages.sent().size(), 1u);

  answer = post("/api/owner-share/test", {{"bvid", kVideoBvid}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["already"], true) << answer;
  EXPECT_EQ(answer["message"], "测试分享此前已发出，未重复发送");
  EXPECT_EQ(messages.sent().size(), 1u);

  answer = post("/api/owner-share/test", {{"bvid", kVideoBvid}}, &status);
  EXPECT_EQ(answer["message"], "已读取视频资料，测试分享已由 B 站接受") << answer;
  EXPECT_EQ(messages.sent().size(), 2u);
}

// Shows the order of the checks: a usable video id, then the owner's uid, then the login. The
// final count of view requests proves that all three come before the site is asked for the video.
TEST_F(TestShare, RefusedBeforeAnythingIsRead) {
  int status = 0;
  EXPECT_EQ(post("/api/owner-share/test", {{"video", "没有编号"}}, &status)["message"], "请输入有效的 BV 号或 B 站视频链接");
  EXPECT_EQ(status, 400);
  // A uid of "0" counts as not filled in. The valid one is put back below, otherwise the login
  // check would never be reached.
  configure({{"owner_share", {{"owner_bili_uid", "0"}}}});
  EXPECT_EQ(post("/api/owner-share/test", {{"bvid", kVideoBvid}}, &status)["message"], "请先在主人分享配置中填写主人 B 站 UID");
  EXPECT_EQ(status, 400);
  configure({{"owner_share", {{"owner_bili_uid", "42"}}}});
  std::filesystem::remove(data / "bilibili_cookies.json");
  EXPECT_EQ(post("/api/owner-share/test", {{"bvid", kVideoBvid}}, &status)["message"], "B 站尚未登录，无法发送测试私信");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(site.count("/x/web-interface/view"), 0u);
}

}  // namespace
}  // namespace mirawen::web_panel
