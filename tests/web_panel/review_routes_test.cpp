// The approval inbox in the panel against the fake site: each action type carried out (or refused)
// with the saved cookies, the account checks, several decisions at once, the private reply's
// bookkeeping, the audit listing and the merged log, the review switches, the older routes, a text
// row that follows what the work record knows of its text, and an approval left without an outcome
// by a stopped panel.

#include "api/throttle.hpp"
#include "brain/work_items.hpp"
#include "core/config.hpp"
#include "persona/private_context.hpp"
#include "services/like_review.hpp"
#include "support/outbox_fakes.hpp"
#include "support/run_coroutine.hpp"
#include "support/fake_site_messages.hpp"
#include "support/fake_site_toolbox.hpp"
#include "web_panel/panel_routes.hpp"
#include "web_panel/reviews.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace mirawen::web_panel::review_routes_test {
namespace {

using test::FakeSite;
using test::PanelRoutes;

constexpr const char* kBvid = "BV1Ab4y1C7dE";
constexpr const char* kDanmakuPath = "/x/v2/dm/post";

class ReviewRoutes : public PanelRoutes {
 protected:
  ReviewRoutes() {
    for (const char* name : {"approval_review_inbox.json", "approval_review_audit.jsonl", "owner_share_state.json",
                             "private_context_db.json"}) {
      std::filesystem::remove(data / name);
    }
    api::detail::reset_throttle_for_tests();
    api::detail::set_throttle_clock_for_tests([] { return 0.0; }, [](double) -> awaitable<void> { co_return; });
    FakeSite::Video v;
    v.bvid = kBvid;
    v.aid = 1501;
    v.cid = 501;
    v.title = "向量数据库 入门教程";
    site.add_video(v);
    site.route("POST", kDanmakuPath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(FakeSite::envelope(0, "0", {{"dmid", 4242}, {"dmid_str", "4242"}}), "application/json");
    });
    tb.set_folders(Json::array({{{"id", 9001}, {"title", "默认收藏夹"}}, {{"id", 9002}, {"title", "学习"}}}));
    store("bilibili_cookies.json",
          {{"SESSDATA", "sess0123456789"}, {"bili_jct", "jct0123456789"}, {"DedeUserID", "7"}, {"buvid3", "04722260-f825-11f1-a52e-210f92cd224finfoc"}});
  }
  ~ReviewRoutes() override { api::detail::set_throttle_clock_for_tests(nullptr, nullptr); }

  // A pending item proposed while account 7 is logged in; `fields` then overwrite stored members.
  std::string propose(const std::string& type, const Json& payload, const Json& fields = Json::object()) {
    services::ActionReviewInbox inbox(data);
    auto item = inbox.propose(type == "public_comment" ? "video_like" : type, "标题 " + type, "摘要", payload,
                              Json::object(), type + ":" + std::to_string(++proposals));
    EXPECT_TRUE(item.has_value());
    std::string id = (*item)["id"];
    Json changes = fields;
    // A disabled type is never proposed by the agent; an older inbox may still hold one.
    if (type == "public_comment") changes["action_type"] = "public_comment";
    if (!changes.empty()) inbox.update(id, changes);
    return id;
  }
  Json item(const std::string& id) {
    for (const Json& row : services::ActionReviewInbox(data).list()) {
      if (row["id"] == id) return row;
    }
    return nullptr;
  }
  Json decide(const std::vector<std::string>& ids, const std::string& decision, int* status = nullptr) {
    return post("/api/reviews/decision", {{"ids", ids}, {"decision", decision}}, status);
  }
  // Every request the site saw except the reads that any request record makes on its own.
  std::size_t writes() const {
    std::size_t n = 0;
    for (const auto& r : site.requests()) n += r.method == "POST";
    return n;
  }

  test::FakeToolboxSite tb{site};
  test::FakeMessageSite messages{site};
  int proposals = 0;
};

TEST_F(ReviewRoutes, EachActionTypeRunsOnTheSiteOrIsRefused) {
  struct Case {
    const char* name;
    const char* type;
    Json payload;
    const char* status;
    const char* message;
    const char* path;  // the site write expected (nullptr: none)
    const char* form_key;
    const char* form_value;
  } cases[] = {
      {"like", "video_like", {{"bvid", kBvid}}, "executed", "平台已确认执行", "/x/web-interface/archive/like", "like", "1"},
      {"follow", "follow_up", {{"uid", 321}}, "executed", "平台已确认执行", "/x/relation/modify", "fid", "321"},
      {"unfollow", "unfollow_user", {{"uid", "321"}}, "executed", "平台已确认执行", "/x/relation/modify", "act", "2"},
      {"bullet comment", "send_danmaku", {{"bvid", kBvid}, {"text", "讲得好"}}, "executed", "平台已确认执行", kDanmakuPath,
       "msg", "讲得好"},
      {"coin, five asked", "coin", {{"bvid", kBvid}, {"num", 5}}, "executed", "平台已确认执行", "/x/web-interface/coin/add",
       "multiply", "2"},
      {"coin, none asked", "coin", {{"bvid", kBvid}}, "executed", "平台已确认执行", "/x/web-interface/coin/add", "multiply", "1"},
      {"favourite, first folder", "favorite", {{"bvid", kBvid}}, "executed", "平台已确认执行", "/x/v3/fav/resource/deal",
       "add_media_ids", "9001"},
      {"public comment", "public_comment", {{"bvid", kBvid}}, "failed", "该行为尚未接入自动执行器，只能保留为人工审核记录",
       nullptr, nullptr, nullptr},
      {"knowledge write", "knowledge_write", {{"path", "a.md"}}, "failed",
       "该行为尚未接入自动执行器，只能保留为人工审核记录", nullptr, nullptr, nullptr},
      {"file export", "file_export", {{"path", "a.pdf"}}, "failed", "该行为尚未接入自动执行器，只能保留为人工审核记录",
       nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.clear_requests();
    std::string id = propose(c.type, c.payload);
    Json answer = decide({id}, "approved");
    ASSERT_EQ(answer["results"].size(), 1u) << answer;
    const Json& result = answer["results"][0];
    EXPECT_EQ(result["status"], c.status) << answer;
    EXPECT_EQ(result["message"], c.message);
    EXPECT_EQ(answer["ok"], std::string(c.status) == "executed");
    Json stored_item = item(id);
    EXPECT_EQ(stored_item["status"], c.status);
    if (!c.path) {
      EXPECT_EQ(writes(), 0u);
      EXPECT_EQ(stored_item["error"], c.message);
      continue;
    }
    auto sent = site.requests_to(c.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param(c.form_key), c.form_value);
    EXPECT_EQ(sent[0].cookies.at("SESSDATA"), "sess0123456789");
    EXPECT_EQ(stored_item["execution"], Json({{"executed", true}, {"result", "平台已确认执行"}}));
  }
}

TEST_F(ReviewRoutes, SiteRefusalsAndMissingFoldersFailTheItem) {
  struct Case {
    const char* name;
    const char* type;
    Json payload;
    const char* script_path;  // answered with `code` once (nullptr: nothing scripted)
    int code;
    const char* status;
    const char* message;
  } cases[] = {
      {"already followed counts as done", "follow_up", {{"uid", 321}}, "/x/relation/modify", 22014, "executed", "平台已确认执行"},
      {"a refused follow", "follow_up", {{"uid", 321}}, "/x/relation/modify", -352, "failed", nullptr},
      {"no folder", "favorite", {{"bvid", kBvid}}, nullptr, 0, "failed", "未找到可用收藏夹"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script_path) site.script(c.script_path, FakeSite::site_code(c.code, "站点拒绝"), 1);
    if (std::string(c.type) == "favorite") tb.set_folders(Json::array());
    site.clear_requests();
    Json result = decide({propose(c.type, c.payload)}, "approved")["results"][0];
    EXPECT_EQ(result["status"], c.status) << result;
    if (c.message) EXPECT_EQ(result["message"], c.message);
    if (std::string(c.type) == "favorite") EXPECT_EQ(site.count("/x/v3/fav/resource/deal"), 0u);
  }
}

TEST_F(ReviewRoutes, ItemsOfAnotherOrNoAccountSendNothing) {
  struct Case {
    const char* name;
    Json fields;
    const char* message;
  } cases[] = {
      {"previous account", {{"account_uid", "99"}}, "审核动作属于先前登录的账号，已拒绝执行"},
      {"no account recorded", {{"account_uid", ""}}, "审核动作未记录所属账号，已拒绝执行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.clear_requests();
    std::string id = propose("video_like", {{"bvid", kBvid}}, c.fields);
    Json result = decide({id}, "approved")["results"][0];
    EXPECT_EQ(result["status"], "failed");
    EXPECT_EQ(result["message"], c.message);
    EXPECT_EQ(item(id)["error"], c.message);
    EXPECT_EQ(writes(), 0u);
  }
  std::filesystem::remove(data / "bilibili_cookies.json");
  Json result = decide({propose("video_like", {{"bvid", kBvid}})}, "approved")["results"][0];
  EXPECT_EQ(result["message"], "B站尚未登录，无法执行平台操作");
  EXPECT_EQ(writes(), 0u);
}

TEST_F(ReviewRoutes, SeveralDecisionsCountEachOutcome) {
  std::string a = propose("video_like", {{"bvid", kBvid}});
  std::string b = propose("coin", {{"bvid", kBvid}});
  std::string c = propose("favorite", {{"bvid", kBvid}});
  EXPECT_EQ(decide({b}, "rejected")["ok"], true);
  site.clear_requests();
  Json answer = decide({a, b, c}, "rejected");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["processed"], 3);
  EXPECT_EQ(answer["succeeded"], 2);
  EXPECT_EQ(answer["results"][1], Json({{"id", b}, {"ok", false}, {"message", "记录不存在或已处理"}}));
  EXPECT_EQ(answer["results"][0]["message"], "已拒绝，未向平台发起操作");
  EXPECT_EQ(item(a)["status"], "rejected");
  EXPECT_EQ(writes(), 0u);

  int status = 0;
  for (const Json& body : {Json{{"ids", Json::array()}, {"decision", "approved"}}, Json{{"ids", {a}}, {"decision", "maybe"}}}) {
    EXPECT_EQ(post("/api/reviews/decision", body, &status)["message"], "请选择审核记录并给出有效决定");
    EXPECT_EQ(status, 400);
  }
  Json listed = get("/api/reviews?status=rejected");
  EXPECT_EQ(listed["items"].size(), 3u);
  EXPECT_EQ(listed["pending"], 0);
  EXPECT_EQ(get("/api/like-review?type=coin")["items"].size(), 1u);
}

TEST_F(ReviewRoutes, AnApprovedPrivateReplyIsRememberedOnceAndSyncsTheOwnerShare) {
  store("owner_share_state.json",
        {{"date", ""}, {"count", 0}, {"last_sent_at", ""},
         {"items", Json::array({{{"bvid", kBvid}, {"title", "向量"}, {"status", "queued"}, {"receiver", 42}}})}});
  const std::string text = "这期讲得很透彻\n《向量数据库 入门教程》";
  persona::PrivateContextDB db;
  db.add_message(Json("42"), "assistant", text, std::nullopt);  // the same text is already the last turn
  std::string id = propose("private_reply", {{"receiver_id", 42},
                                             {"text", text},
                                             {"remember_outbound", true},
                                             {"owner_share", true},
                                             {"owner_share_bvid", kBvid},
                                             {"owner_share_test", true}});
  Json result = decide({id}, "approved")["results"][0];
  EXPECT_EQ(result["status"], "executed") << result;
  EXPECT_EQ(result["message"], "私信已提交并得到 B 站确认");
  auto sent = messages.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].receiver, 42);
  EXPECT_EQ(sent[0].text, text);

  Json execution = item(id)["execution"];
  const std::string key = std::to_string(test::FakeMessageSite::kFirstSeqno);  // the site's key of the message
  EXPECT_EQ(execution["message_key"], key);
  Json audit = get("/api/reviews/audit")["items"];
  ASSERT_EQ(audit[0]["event"], "executed");
  EXPECT_EQ(audit[0]["execution"], Json({{"result", "私信已提交并得到 B 站确认（消息标识: " + key + "）"}}));

  auto turns = db.get_context(Json(42), 10);
  ASSERT_EQ(turns.size(), 1u);  // not added a second time
  auto memories = db.get_memories(Json(42), 10);
  ASSERT_EQ(memories.size(), 1u);
  EXPECT_EQ(memories[0]["content"], "主动分享视频: " + text);
  Json profile = db.get_profile(Json(42));
  EXPECT_EQ(profile["consecutive_ai_replies"], 1);
  EXPECT_EQ(profile["last_reply"], text);
  EXPECT_EQ(stored("owner_share_state.json")["items"][0]["status"], "executed");
  EXPECT_EQ(stored("owner_share_state.json")["items"][0]["detail"], result["message"]);

  // A refused reply did not go out: the user may approve it again or reject it, and the owner share
  // learns the end only.
  store("owner_share_state.json",
        {{"items", Json::array({{{"bvid", kBvid}, {"status", "queued"}}})}});
  messages.refuse_texts_with("不行", 21015, "对方拒收");
  std::string refused = propose("private_reply", {{"receiver_id", 42}, {"text", "不行的私信"}, {"owner_share", true},
                                                  {"owner_share_bvid", kBvid}});
  result = decide({refused}, "approved")["results"][0];
  EXPECT_EQ(result["status"], "not_sent");
  EXPECT_NE(result["message"].get<std::string>().find("对方拒收"), std::string::npos) << result;
  EXPECT_EQ(stored("owner_share_state.json")["items"][0]["status"], "queued");
  EXPECT_EQ(decide({refused}, "rejected")["results"][0]["status"], "rejected");
  EXPECT_EQ(stored("owner_share_state.json")["items"][0]["status"], "rejected");
  EXPECT_EQ(db.get_context(Json(42), 10).size(), 1u);
}

// An approved text whose answer was lost may have reached the site: a private reply is looked for
// in the conversation at once and recorded as sent when it is there; what cannot be told yet (a
// list that does not show it so soon proves nothing) is recorded as unknown, to be settled by a
// later look. The row and its audit entry say so in plain words, and the text is never sent twice.
TEST_F(ReviewRoutes, AnApprovedTextWhoseAnswerWasLostIsLookedUpAndRecordedAsWhatHappened) {
  struct Row {
    const char* name;
    const char* type;
    std::function<void()> lose;  // how the first answer is lost
    const char* status;
    const char* message_start;
    std::size_t delivered;       // private messages the talker received
    int code;                    // the answer's status: never a 4xx, the request was right
  };
  const Row rows[] = {
      {"taken, then the connection closed", "private_reply", [&] { messages.cut_after_accepting(); }, "executed",
       "私信已发出：B 站的答复丢失，已在会话中找到这条私信", 1, 200},
      {"cut off before the site took it", "private_reply", [&] { site.script(test::FakeMessageSite::kSendPath, FakeSite::cut_off()); },
       "unknown", "私信发送结果未知: 未收到 B 站的明确答复（连接被中途断开）", 0, 502},
      {"taken, and the conversation unreadable", "private_reply",
       [&] {
         messages.cut_after_accepting();
         messages.unreadable_after_accepting();
       },
       "unknown", "私信发送结果未知: 未收到 B 站的明确答复（连接被中途断开）", 1, 502},
      {"a bullet comment cut off", "send_danmaku", [&] { site.script(kDanmakuPath, FakeSite::cut_off()); }, "unknown",
       "弹幕发送结果未知: 未收到 B 站的明确答复（连接被中途断开）", 0, 502},
  };
  std::int64_t receiver = 60;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++receiver;
    const bool reply = std::string(row.type) == "private_reply";
    const std::string id = propose(row.type, reply ? Json{{"receiver_id", receiver}, {"text", "好的，下次聊"}}
                                                   : Json{{"bvid", kBvid}, {"text", "讲得好"}});
    row.lose();
    const std::size_t before = messages.sent().size();
    site.clear_requests();
    int code = 0;
    const Json result = decide({id}, "approved", &code)["results"][0];
    EXPECT_EQ(result["status"], row.status) << result;
    EXPECT_EQ(code, row.code);
    const std::string message = result["message"];
    EXPECT_TRUE(message.starts_with(row.message_start)) << message << " | " << row.message_start;
    EXPECT_EQ(messages.sent().size() - before, row.delivered);
    const Json stored_row = item(id);
    EXPECT_EQ(stored_row["status"], row.status);
    const Json audit = get("/api/reviews/audit")["items"][0];
    EXPECT_EQ(audit["event"], row.status);
    for (const std::string& shown : {stored_row.dump(), audit.dump()}) {
      EXPECT_EQ(shown.find("curl"), std::string::npos) << shown;
      EXPECT_NE(shown.find(message), std::string::npos) << shown;
    }
    // Decided once: approving it again sends nothing.
    const std::size_t writes_before = writes();
    EXPECT_EQ(decide({id}, "approved")["results"][0]["message"], "记录不存在或已处理");
    EXPECT_EQ(writes(), writes_before);
  }
}

TEST_F(ReviewRoutes, AuditListingClampsItsLimitAndFeedsTheMergedLog) {
  for (int i = 0; i < 3; ++i) decide({propose("coin", {{"bvid", kBvid}})}, "rejected");
  struct Case {
    const char* query;
    std::size_t expected;
  } cases[] = {{"?limit=abc", 3}, {"?limit=5000", 3}, {"?limit=0", 1}, {"?limit=2", 2}, {"", 3}};
  for (const auto& c : cases) EXPECT_EQ(get(std::string("/api/reviews/audit") + c.query)["items"].size(), c.expected) << c.query;

  // 1005 lines on file: "abc" keeps the default 200, 5000 is held to 1000.
  std::string lines;
  for (int i = 0; i < 1005; ++i) lines += R"({"time":"2026-01-01T10:00:00","event":"rejected","title":"x"})" "\n";
  test::write_file(data / "approval_review_audit.jsonl", lines);
  EXPECT_EQ(get("/api/reviews/audit?limit=abc")["items"].size(), 200u);
  EXPECT_EQ(get("/api/reviews/audit?limit=5000")["items"].size(), 1000u);

  Json cleared = post("/api/reviews/audit/clear", Json::object());
  EXPECT_EQ(cleared["cleared"], 1005);
  EXPECT_EQ(cleared["message"], "已清空 1005 条审核执行记录");

  std::string id = propose("video_like", {{"bvid", kBvid}}, {{"account_uid", "99"}});
  decide({id}, "approved");
  Json lines_json = get("/api/logs?source=reviews")["lines"];
  ASSERT_EQ(lines_json.size(), 2u) << lines_json;
  EXPECT_EQ(lines_json[1]["source"], "review");
  std::string last = lines_json[1]["text"];
  EXPECT_NE(last.find("] [REVIEW] failed: 视频点赞 | 标题 video_like | 审核动作属于先前登录的账号，已拒绝执行"), std::string::npos)
      << last;
}

TEST_F(ReviewRoutes, SettingsTurnReviewOffOnlyForFalse) {
  struct Case {
    const char* name;
    Json body;
    bool enabled;
  } cases[] = {
      {"null keeps review on", {{"enabled", nullptr}}, true},
      {"a text means on", {{"enabled", "no"}}, true},
      {"false turns it off", {{"enabled", false}}, false},
      {"absent keeps the last value", {{"desktop_notification", false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = save("/api/reviews/settings", c.body);
    EXPECT_EQ(answer["enabled"], c.enabled);
    EXPECT_EQ(core::load_config()["approval_review"]["enabled"], c.enabled);
  }
  Json answer = save("/api/reviews/settings", {{"enabled", true}, {"action_types", {{"coin", false}}}});
  EXPECT_EQ(answer["action_types"]["coin"], false);
  EXPECT_EQ(answer["desktop_notification"], false);
  ASSERT_EQ(answer["types"].size(), services::ACTION_TYPES.size());
  EXPECT_EQ(answer["types"][4], Json({{"label", "公开评论/回复"}, {"scope", "platform"}, {"default", true},
                                      {"disabled", true}, {"id", "public_comment"}, {"required", true}}));
  EXPECT_EQ(answer["types"][6]["required"], false);
  EXPECT_EQ(get("/api/reviews/settings"), answer);

  // Comment replies wait in no inbox: the settings say how the stored comment mode treats them.
  EXPECT_EQ(answer["comment_mode"], "real");
  ASSERT_TRUE(core::update_config([](Json& cfg) {
                cfg["behavior"]["comment_mode"] = "simulate";
                return true;
              }).ok());
  EXPECT_EQ(get("/api/reviews/settings")["comment_mode"], "simulate");
}

TEST_F(ReviewRoutes, OlderRoutesAndThePageAddress) {
  std::string like = propose("video_like", {{"bvid", kBvid}});
  int status = 0;
  Json answer = post("/api/like-review/" + like + "/approved", Json::object(), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["item"]["status"], "executed");
  EXPECT_EQ(post("/api/like-review/" + like + "/approved", Json::object(), &status)["message"], "建议不存在或已处理");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(post("/api/like-review/" + like + "/maybe", Json::object(), &status)["message"], "无效决定");
  EXPECT_EQ(status, 400);
  std::string other = propose("video_like", {{"bvid", kBvid}}, {{"account_uid", "99"}});
  answer = post("/api/like-review/" + other + "/approved", Json::object(), &status);
  EXPECT_EQ(status, 409) << "the program refused to carry it out: no mistake of the request";
  EXPECT_EQ(answer["item"]["status"], "failed");
  EXPECT_TRUE(answer["item"].contains("failed_at"));
  std::string ignored = propose("video_like", {{"bvid", kBvid}});
  EXPECT_EQ(post("/api/like-review/" + ignored + "/ignored", Json::object())["item"]["status"], "rejected");

  // A private reply decided here is kept as the newer route keeps it: remembered, and the owner
  // share told, whether it went out or was rejected.
  store("owner_share_state.json", {{"items", Json::array({{{"bvid", kBvid}, {"status", "queued"}}})}});
  std::string reply = propose("private_reply", {{"receiver_id", 42}, {"text", "旧入口批准的私信"}, {"owner_share", true},
                                                {"owner_share_bvid", kBvid}});
  EXPECT_EQ(post("/api/like-review/" + reply + "/approved", Json::object(), &status)["item"]["status"], "executed");
  const auto turns = persona::PrivateContextDB().get_context(Json(42), 10);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["content"], "旧入口批准的私信");
  EXPECT_EQ(stored("owner_share_state.json")["items"][0]["status"], "executed");
  store("owner_share_state.json", {{"items", Json::array({{{"bvid", kBvid}, {"status", "queued"}}})}});
  std::string turned_down = propose("private_reply", {{"receiver_id", 42}, {"text", "不发的私信"}, {"owner_share", true},
                                                      {"owner_share_bvid", kBvid}});
  EXPECT_EQ(post("/api/like-review/" + turned_down + "/rejected", Json::object())["item"]["status"], "rejected");
  EXPECT_EQ(stored("owner_share_state.json")["items"][0]["status"], "rejected");

  httplib::Client client("127.0.0.1", panel->port());
  auto r = client.Get("/like-review", {{"Cookie", cookie}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/?page=reviews");
}

// Once the record knows what became of a text whose answer was lost, its row says so: found on the
// site, it was executed; not there once the window has passed, it was not sent, and the user may
// approve it again, which posts it once. Nothing is posted twice.
TEST_F(ReviewRoutes, ARowWhoseTextWasBeingConfirmedFollowsTheRecord) {
  struct Row {
    const char* name;
    std::function<void()> lose;  // how the first answer is lost
    bool past_the_window;        // the look that settles it comes after the settle window
    const char* status;
    const char* message;
    std::size_t delivered;  // messages the talker received in the end
  };
  const Row rows[] = {
      {"taken, the conversation unreadable at first", [&] {
         messages.cut_after_accepting();
         messages.unreadable_after_accepting();
       }, false, "executed", "私信已发出：B 站的答复丢失，已在会话中找到这条私信", 1},
      {"cut off before the site took it", [&] { site.script(test::FakeMessageSite::kSendPath, FakeSite::cut_off()); },
       true, "not_sent", "私信未发出: B 站没有答复，站上也没有找到这条内容；可以再次批准发送", 1},
  };
  test::RecordClock record_clock;
  std::int64_t receiver = 80;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++receiver;
    const std::string id = propose("private_reply", {{"receiver_id", receiver}, {"text", "好的，下次聊"}});
    row.lose();
    const std::size_t before = messages.sent().size();
    ASSERT_EQ(decide({id}, "approved")["results"][0]["status"], "unknown");
    if (row.past_the_window) record_clock.past_the_settle_window();
    services::ActionReviewInbox inbox(data);
    EXPECT_EQ(_follow_reviews(inbox, panel->log(), true), 1u);
    Json stored_row = item(id);
    EXPECT_EQ(stored_row["status"], row.status) << stored_row;
    EXPECT_NE(stored_row.dump().find(row.message), std::string::npos) << stored_row;
    EXPECT_EQ(get("/api/reviews/audit")["items"][0]["event"], row.status);
    // Nothing changes on a second pass.
    EXPECT_EQ(_follow_reviews(inbox, panel->log(), true), 0u);
    if (row.status == std::string("not_sent")) {
      const Json again = decide({id}, "approved")["results"][0];
      EXPECT_EQ(again["status"], "executed") << again;
      EXPECT_EQ(decide({id}, "approved")["results"][0]["message"], "记录不存在或已处理");
    }
    EXPECT_EQ(messages.sent().size() - before, row.delivered);
    EXPECT_EQ(item(id)["status"], "executed");
  }
}

// A text approved while an earlier approved text of the same conversation is unsettled waits:
// approved, said so, and posted once the conversation is free, by the panel's pass. Meanwhile the
// pass posts nothing.
TEST_F(ReviewRoutes, AnApprovalDeferredByItsConversationGoesOutOnceTheConversationIsFree) {
  test::RecordClock record_clock;
  const std::string first = propose("private_reply", {{"receiver_id", 91}, {"text", "第一条"}});
  const std::string second = propose("private_reply", {{"receiver_id", 91}, {"text", "第二条"}});
  site.script(test::FakeMessageSite::kSendPath, FakeSite::cut_off());
  ASSERT_EQ(decide({first}, "approved")["results"][0]["status"], "unknown");

  int code = 0;
  const Json result = decide({second}, "approved", &code)["results"][0];
  EXPECT_EQ(code, 202);
  EXPECT_EQ(result["status"], "approved") << result;
  EXPECT_EQ(result["message"], "私信暂未发送: 同一会话中还有一条内容尚未确认，稍后再发；稍后自动发送");
  EXPECT_EQ(item(second)["status"], "approved");
  EXPECT_EQ(decide({second}, "approved")["results"][0]["message"], "记录不存在或已处理");

  services::ActionReviewInbox inbox(data);
  const std::size_t writes_before = writes();
  EXPECT_EQ(_follow_reviews(inbox, panel->log(), true), 0u);
  EXPECT_EQ(writes(), writes_before);
  EXPECT_EQ(item(second)["status"], "approved");

  record_clock.past_the_settle_window();
  EXPECT_EQ(_follow_reviews(inbox, panel->log(), true), 2u);
  EXPECT_EQ(item(first)["status"], "not_sent");
  EXPECT_EQ(item(second)["status"], "executed") << item(second);
  const auto sent = messages.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "第二条");
}

// A panel that stopped between a decision and its outcome leaves the row approved. At the next
// start another action fails, never carried out on its own; a text takes what the record knows of
// it, or, never tried, goes out then.
TEST_F(ReviewRoutes, AnApprovalLeftWithoutOutcomeIsSettledAtTheNextStart) {
  std::string stuck = propose("video_like", {{"bvid", kBvid}});
  // Two replies whose text the record knows: one the site took, one whose request was out.
  std::string delivered = propose("private_reply", {{"receiver_id", 43}, {"text", "已送达"}});
  std::string unsure = propose("private_reply", {{"receiver_id", 44}, {"text", "不确定"}});
  for (const std::string& id : {delivered, unsure}) {
    const std::string key = brain::WorkItems::post_key("review", id);
    services::ActionReviewInbox(data).decide(id, "approved");
    if (id == delivered) {
      test::ScriptedOutbox box;
      box.site->writes = {test::ScriptedOutboxSite::Write::kAccepted};
      brain::Held held = test::hold(box, key, "review");
      ASSERT_TRUE(test::run_coroutine(box.outbox->post(held, brain::ToTalker{43}, "已送达")).sent());
    } else {
      test::leave_sending(key, brain::ToTalker{44}, "不确定");
    }
  }
  std::string waiting = propose("coin", {{"bvid", kBvid}});
  // An owner share left approved before its text was tried goes out, and the share learns it.
  store("owner_share_state.json", {{"items", Json::array({{{"bvid", kBvid}, {"status", "queued"}}})}});
  std::string share = propose("private_reply", {{"receiver_id", 42}, {"text", "分享"}, {"owner_share", true}, {"owner_share_bvid", kBvid}});
  services::ActionReviewInbox(data).decide(stuck, "approved");
  services::ActionReviewInbox(data).decide(share, "approved");
  site.clear_requests();
  open_panel({"/bin/false"});
  Json row = item(stuck);
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error"], std::string(INTERRUPTED_REVIEW_ERROR));
  EXPECT_TRUE(row.contains("failed_at"));
  EXPECT_EQ(item(waiting)["status"], "pending");
  EXPECT_EQ(item(share)["status"], "executed") << item(share);
  EXPECT_EQ(stored("owner_share_state.json")["items"][0]["status"], "executed");
  const auto sent = messages.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "分享");
  EXPECT_EQ(item(delivered)["status"], "executed");
  EXPECT_EQ(item(delivered)["execution"]["result"], "私信已提交并得到 B 站确认");
  EXPECT_EQ(persona::PrivateContextDB().get_context(Json("43"), 1).size(), 1u);
  EXPECT_EQ(item(unsure)["status"], "unknown");
  EXPECT_EQ(item(unsure)["error"], "私信发送结果未知；正在站上确认，确认前不会重发");
  EXPECT_EQ(writes(), 1u);
  EXPECT_EQ(decide({stuck}, "approved")["results"][0]["message"], "记录不存在或已处理");
}

}  // namespace
}  // namespace mirawen::web_panel::review_routes_test
