/*
 * Runs the approval inbox against real files: a proposal becomes a pending row, a decision or an
 * account switch moves it out of pending, and an update records the outcome. Decisions, outcomes
 * and cancellations also add lines to a separate audit file. The state lives in those files, so a
 * new inbox object or another process on the same folder carries on from the same rows. The two
 * files fail differently: a row that cannot be written throws, while an audit line that cannot be
 * written only prints a message.
 */
#include "services/like_review.hpp"

#include "core/config.hpp"
#include "utils/desktop_notifications.hpp"

#include "store_test_support.hpp"
#include "support/full_disk.hpp"
#include "support/read_only_dir.hpp"

#include <fstream>
#include <set>
#include <thread>

namespace mirawen::services {
namespace {

class ReviewInboxTest : public LocalStoreTest {
 protected:
  // Returns a new object on the same folder, so a test that calls this repeatedly also proves that
  // nothing depends on state held in memory.
  ActionReviewInbox inbox() const { return ActionReviewInbox(dir_.path()); }
  Json rows() const { return file_json(std::string(REVIEW_INBOX_FILE)); }
  // The audit holds one JSON value per line, while the inbox is a single JSON array. A malformed
  // line makes the parse throw, which fails the test.
  std::vector<Json> audit_file() const {
    std::vector<Json> out;
    std::ifstream in(file(std::string(REVIEW_AUDIT_FILE)));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
};

TEST_F(ReviewInboxTest, ADedupeKeyBlocksOnlyWhileItsRowIsPending) {
  auto box = inbox();
  // The payload is built with uid before b, but the expected key has b first, so the key must sort
  // the names itself and not follow insertion order.
  Json payload = {{"uid", 42}, {"b", "视频"}};
  auto first = box.propose("follow_up", "关注 UP 主 @甲", "理由", payload, Json::object());
  ASSERT_TRUE(first);
  // The default key: sorted keys, spaced separators, non-ASCII kept.
  EXPECT_EQ((*first)["dedupe_key"], "follow_up:{\"b\": \"视频\", \"uid\": 42}");
  EXPECT_EQ((*first)["id"].get<std::string>().size(), 32u);
  EXPECT_EQ((*first)["status"], "pending");
  EXPECT_EQ((*first)["created_at"], "2025-03-01T14:05:09");

  // The title and metadata differ from the first proposal and the payload is equal. It is still
  // refused, because the default key is built from the action type and payload alone.
  EXPECT_FALSE(box.propose("follow_up", "again", "", Json{{"uid", 42}, {"b", "视频"}}, Json()));
  EXPECT_EQ(rows().size(), 1u);

  // Leaving pending frees the key. The same payload is then filed as a new row with its own id,
  // and the rejected row stays as history.
  ASSERT_TRUE(box.decide((*first)["id"].get<std::string>(), "rejected"));
  auto again = box.propose("follow_up", "again", "", payload, Json());
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["id"], (*first)["id"]);
  EXPECT_EQ(rows().size(), 2u);
  auto listed = box.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], (*again)["id"]);  // newest first
  EXPECT_EQ(box.list("pending").size(), 1u);
  // The first filter is the status and the second the action type; nullopt leaves the status open.
  // Both rows are follow_up, so nothing matches coin.
  EXPECT_EQ(box.list(std::nullopt, "coin").size(), 0u);

  // An unknown action type throws, unlike a duplicate, which comes back as an empty optional.
  EXPECT_THROW(box.propose("rocket_launch", "x"), std::invalid_argument);
}

TEST_F(ReviewInboxTest, RowsAreCutAndCarryTheAccountOfTheCookieFile) {
  // The uid is stored with blanks around it and must reach the row trimmed, as 123. Only the uid
  // may be taken over: the session value from the same file must not end up in the inbox.
  test::write_file(file("bilibili_cookies.json"), R"({"SESSDATA": "s", "DedeUserID": " 123 "})");
  // Both texts are over their limits: a title of 200 is cut to 180 and a summary of 600 to 500.
  auto row = inbox().propose("video_like", std::string(200, 'T'), std::string(600, 's'));
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["title"], std::string(180, 'T'));
  EXPECT_EQ((*row)["summary"], std::string(500, 's'));
  EXPECT_EQ((*row)["account_uid"], "123");
  EXPECT_EQ((*row)["action_label"], "视频点赞");
  EXPECT_EQ((*row)["scope"], "platform");
  EXPECT_FALSE(rows()[0].contains("SESSDATA"));

  // An empty title is replaced by the label of the action type.
  auto untitled = inbox().propose("coin", "", "", Json{{"bvid", "BV1"}, {"num", 1}}, Json());
  EXPECT_EQ((*untitled)["title"], "投币");
}

TEST(ReviewSettingsTest, OnlyAStoredFalseSwitchesReviewOff) {
  struct Case {
    const char* config;
    const char* type;
    bool expected;
  };
  // The two switches are read differently. The global one yields only to a JSON false, so 0, "off"
  // and null leave review on. An entry under action_types goes by truthiness: 0 turns coin off,
  // and "yes" keeps file_export under review. A type the code does not know stays unreviewed even
  // when the configuration sets it to true.
  const Case cases[] = {
      {"null", "video_like", true},
      {R"({"approval_review": {"enabled": 0}})", "video_like", true},
      {R"({"approval_review": {"enabled": "off"}})", "video_like", true},
      {R"({"approval_review": {"enabled": null}})", "video_like", true},
      {R"({"approval_review": {"enabled": false}})", "video_like", false},
      {R"({"approval_review": "not a map"})", "coin", true},
      {"null", "knowledge_write", false},
      {"null", "no_such_type", false},
      {R"({"approval_review": {"action_types": {"no_such_type": true}}})", "no_such_type", false},
      {R"({"approval_review": {"action_types": {"coin": 0}}})", "coin", false},
      {R"({"approval_review": {"action_types": {"file_export": "yes"}}})", "file_export", true},
  };
  for (const auto& c : cases) EXPECT_EQ(requires_review(Json::parse(c.config), c.type), c.expected) << c.config << " " << c.type;

  // Settings come back normalised: 0 is not false, so notifications stay on, and the unknown type
  // x is dropped. The result therefore equals the one from a configuration without action_types.
  Json s = review_settings(Json::parse(R"({"approval_review": {"desktop_notification": 0, "action_types": {"x": 1}}})"));
  EXPECT_EQ(s["desktop_notification"], true);
  EXPECT_FALSE(s["action_types"].contains("x"));
  EXPECT_EQ(s, review_settings(Json::parse(R"({"approval_review": {"desktop_notification": 0}})")));
}

TEST_F(ReviewInboxTest, DecisionsAndOutcomesAreAuditedOnceARowLeavesPending) {
  auto box = inbox();
  std::string id = (*box.propose("video_like", "t", "", Json{{"bvid", "BV1"}}, Json()))["id"];
  // The clock moves on after the proposal, so a decision time wrongly copied from created_at would
  // show up.
  set_now(at(15, 0));
  // A failed audit write is reported only as console text, so both streams are searched for that
  // message.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto decided = box.decide(id, "approved");
  auto done = box.update(id, {{"status", "executed"}, {"executed_at", "x"}, {"execution", {{"executed", true}, {"result", "ok"}}}});
  const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("无法写入审核日志"), std::string::npos) << said;  // both lines were written
  ASSERT_TRUE(decided);
  EXPECT_EQ((*decided)["decided_at"], "2025-03-01T15:00:00");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "executed");

  // Only a pending row can be decided. This refusal and the unknown id on the next line must also
  // leave no audit line, which the count of two below confirms.
  EXPECT_FALSE(box.decide(id, "rejected"));  // executed: no second decision
  EXPECT_FALSE(box.update("missing", {{"status", "failed"}}));
  EXPECT_EQ(rows()[0]["status"], "executed");

  auto audit = audit_file();
  ASSERT_EQ(audit.size(), 2u);
  // Comparing the dumped text, not the parsed object, pins the order of the fields as well as
  // their values.
  EXPECT_EQ(audit[0].dump(), R"({"time":"2025-03-01T15:00:00","event":"approved","item_id":")" + id +
                                  R"(","action_type":"video_like","action_label":"视频点赞","title":"t","status":"approved","decision_at":"2025-03-01T15:00:00"})");
  EXPECT_EQ(audit[1]["event"], "executed");
  EXPECT_EQ(audit[1]["execution"]["result"], "ok");
  EXPECT_FALSE(audit[1].contains("error"));  // empty details are left out
  // The file is in order of writing, whereas audit() returns the newest entry first.
  EXPECT_EQ(box.audit()[0]["event"], "executed");
}

// An audit line the disk cannot take leaves the audit as it was: the lines it had, and no empty
// file where there was none. The decision itself stands.
TEST_F(ReviewInboxTest, AnAuditLineThatCannotBeWrittenLeavesTheAuditAsItWas) {
  auto box = inbox();
  const std::string first = (*box.propose("video_like", "t", "", Json{{"bvid", "BV1"}}, Json()))["id"];
  const std::string second = (*box.propose("video_like", "u", "", Json{{"bvid", "BV2"}}, Json()))["id"];
  const std::filesystem::path audit = file(std::string(REVIEW_AUDIT_FILE));
  {
    // Writes to the audit file fail for as long as this object lives, while the inbox can still be
    // written. The decision must therefore go through with only a message printed.
    test::FullDisk full{std::string(REVIEW_AUDIT_FILE)};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(box.decide(first, "approved"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("无法写入审核日志"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(audit));
  // The block above has ended, so this decision does reach the audit. Its content becomes the
  // baseline for the second failure, which starts from an existing file instead of none.
  ASSERT_TRUE(box.decide(second, "approved"));
  const std::string kept = test::read_file(audit);
  {
    test::FullDisk full{std::string(REVIEW_AUDIT_FILE)};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(box.update(second, {{"status", "executed"}, {"execution", {{"executed", true}}}}));
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(test::read_file(audit), kept);
}

TEST_F(ReviewInboxTest, AnAccountSwitchCancelsEveryPendingRowAndNothingElse) {
  auto box = inbox();
  std::string decided = (*box.propose("video_like", "a", "", Json{{"bvid", "BV1"}}, Json()))["id"];
  // An approved row is no longer pending, so the switch must leave it alone, without even a
  // cancelled_at field.
  box.decide(decided, "approved");
  test::write_file(file("bilibili_cookies.json"), R"({"DedeUserID": "999"})");
  // The cookie file already names account 999 when these two rows are filed, yet they are
  // cancelled as well. The switch goes by status and does not spare rows that belong to the new
  // account.
  box.propose("video_like", "b", "", Json{{"bvid", "BV2"}}, Json());  // already for the new account
  box.propose("coin", "c", "", Json{{"bvid", "BV3"}}, Json());

  EXPECT_EQ(box.cancel_pending_for_account_switch("111", "999"), 2u);
  Json r = rows();
  EXPECT_EQ(r[0]["status"], "approved");
  EXPECT_FALSE(r[0].contains("cancelled_at"));
  for (int i : {1, 2}) {
    EXPECT_EQ(r[i]["status"], "cancelled_account_switch");
    EXPECT_EQ(r[i]["cancelled_reason"], "Bilibili account changed");
  }
  auto audit = box.audit();
  // One line for the approval and one for each of the two cancelled rows.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0]["previous_uid"], "111");
  EXPECT_EQ(audit[0]["next_uid"], "999");

  // With nothing left to cancel the inbox must not be rewritten, which the unchanged modification
  // time shows.
  auto before = std::filesystem::last_write_time(file(std::string(REVIEW_INBOX_FILE)));
  EXPECT_EQ(box.cancel_pending_for_account_switch("999", "111"), 0u);
  EXPECT_EQ(std::filesystem::last_write_time(file(std::string(REVIEW_INBOX_FILE))), before);
}

TEST_F(ReviewInboxTest, AuditReadsAtMostTheLastThousandLinesAndAtLeastOne) {
  std::string text;
  for (int i = 0; i < 1200; ++i) text += Json{{"n", i}}.dump() + "\n";
  // The file now has 1200 numbered lines and three more: one that is not JSON, one that is an
  // array, and one last object.
  text += "not json\n[1]\n{\"n\": \"last\"}\n";
  test::write_file(file(std::string(REVIEW_AUDIT_FILE)), text);
  auto box = inbox();

  auto all = box.audit(5000);
  // The last 1000 lines are the three extra ones and 997 numbered ones, so the oldest entry
  // returned has n = 1200 - 997 = 203. Dropping the two that are not objects leaves 998.
  ASSERT_EQ(all.size(), 998u);  // the last 1000 lines, two of which are no objects
  EXPECT_EQ(all.front()["n"], "last");
  EXPECT_EQ(all.back()["n"], 203);
  // A limit of 0 is raised to 1.
  auto last = box.audit(0);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["n"], "last");
  // The limit counts lines before the unusable ones are dropped. Of the last three only one is an
  // object, so asking for 3 gives 1.
  EXPECT_EQ(box.audit(3).size(), 1u);

  // Clearing reports the lines in the file, including the two that audit() skips.
  EXPECT_EQ(box.clear_audit(), 1203u);
  EXPECT_TRUE(box.audit().empty());
  EXPECT_EQ(box.clear_audit(), 0u);
}

TEST_F(ReviewInboxTest, TheOlderLikeInboxIsMigratedOnceAndKept) {
  // The older rows have their own layout: bvid sits at the top level and the explanation is in
  // reason. The bare 7 is no row and is left behind.
  std::string legacy = R"([{"id": "a", "bvid": "BV1", "title": "一", "reason": "好", "status": "pending"},
                          {"id": "b", "title": "二", "status": "rejected"}, 7])";
  test::write_file(file(std::string(LEGACY_LIKE_INBOX_FILE)), legacy);
  auto listed = inbox().list();
  ASSERT_EQ(listed.size(), 2u);
  // The list is newest first, so "a", the first row of the older file, comes second.
  EXPECT_EQ(listed[1]["action_type"], "video_like");
  EXPECT_EQ(listed[1]["payload"], Json({{"bvid", "BV1"}}));
  EXPECT_EQ(listed[1]["summary"], "好");
  EXPECT_EQ(listed[1]["scope"], "platform");
  // Row "b" has no bvid. It is still migrated, with an empty string in the payload.
  EXPECT_EQ(listed[0]["payload"], Json({{"bvid", ""}}));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(test::read_file(file(std::string(LEGACY_LIKE_INBOX_FILE))), legacy);

  // Migrating again would bring "a" back as pending, so finding it approved through yet another
  // inbox object shows that the older file was read once only.
  inbox().decide("a", "approved");
  EXPECT_EQ(inbox().list("approved").size(), 1u);  // no second migration over the decision
}

TEST_F(ReviewInboxTest, AProposalOrDecisionThatCannotBeWrittenFailsAndChangesNothing) {
  auto box = inbox();
  const auto row = box.propose("video_like", "t", "", Json{{"bvid", "BV1"}}, Json());
  ASSERT_TRUE(row);
  const std::string before = test::read_file(file(std::string(REVIEW_INBOX_FILE)));
  {
    // The folder refuses writes while this object lives. Unlike a lost audit line, a row that
    // cannot be saved must reach the caller as an exception, or an action could seem filed or
    // approved when it is not.
    test::ReadOnlyDir frozen(dir_.path());
    EXPECT_THROW(box.propose("video_like", "u", "", Json{{"bvid", "BV2"}}, Json()), std::runtime_error);
    EXPECT_THROW(box.decide((*row)["id"].get<std::string>(), "approved"), std::runtime_error);
  }
  EXPECT_EQ(test::read_file(file(std::string(REVIEW_INBOX_FILE))), before);
  EXPECT_EQ(box.list("pending").size(), 1u);
}

TEST_F(ReviewInboxTest, ACorruptInboxIsPutAsideInsteadOfOverwritten) {
  test::write_file(file(std::string(REVIEW_INBOX_FILE)), "[{\"id\": \"lost?\"");
  // Damaged content reads as an empty inbox instead of an error.
  EXPECT_TRUE(inbox().list().empty());
  ASSERT_TRUE(inbox().propose("video_like", "t", "", Json{{"bvid", "BV1"}}, Json()));
  EXPECT_EQ(rows().size(), 1u);
  // The damaged bytes must survive unchanged in exactly one copy, although the inbox was opened
  // several times.
  auto copies = corrupt_copies(std::string(REVIEW_INBOX_FILE));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::read_file(copies[0]), "[{\"id\": \"lost?\"");
}

TEST_F(ReviewInboxTest, TheOlderLikeInboxStaysOutOnceTheInboxWasSetAside) {
  test::write_file(file(std::string(LEGACY_LIKE_INBOX_FILE)),
                   R"([{"id": "old", "bvid": "BV1", "title": "旧的", "status": "pending"}])");
  // Both files exist here. Once the damaged inbox is moved away the folder looks like one that was
  // never migrated, and importing the older file at that point would bring back rows whose later
  // decisions are in the copy.
  test::write_file(file(std::string(REVIEW_INBOX_FILE)), "[{\"id\": \"lost?\"");
  EXPECT_TRUE(inbox().list().empty());
  ASSERT_TRUE(inbox().propose("coin", "投币", "", Json{{"bvid", "BV2"}}, Json()));
  const auto listed = inbox().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["action_type"], "coin");
  EXPECT_TRUE(inbox().list("pending", "video_like").empty());
}

TEST_F(ReviewInboxTest, ANoticeIsQueuedOnlyWhenTheConfigurationAllowsIt) {
  auto box = inbox();
  // The row is filed, but without a configuration file no notice goes with it.
  ASSERT_TRUE(box.propose("coin", "为视频投币", "", Json{{"bvid", "BV1"}}, Json()));  // no config.json
  EXPECT_TRUE(utils::take_pending(dir_.path()).empty());

  test::write_file(file("config.json"), R"({"approval_review": {"desktop_notification": false}})");
  box.propose("coin", "b", "", Json{{"bvid", "BV2"}}, Json());
  EXPECT_TRUE(utils::take_pending(dir_.path()).empty());

  // Only a JSON false switches notices off, so 0 leaves them on, as in review_settings. The single
  // notice below also shows that the two earlier proposals left none waiting.
  test::write_file(file("config.json"), R"({"approval_review": {"desktop_notification": 0}})");
  box.propose("favorite", "收藏视频《x》", "", Json{{"bvid", "BV3"}}, Json());
  auto notices = utils::take_pending(dir_.path());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Mirawen approval needed");
  // The message joins the label of the action type and the title of the row.
  EXPECT_EQ(notices[0].message, "收藏视频: 收藏视频《x》");
}

TEST_F(ReviewInboxTest, TheLikeFacadeFilesAVideoLike) {
  LikeReviewInbox box(dir_.path());
  auto row = box.propose("BV1xx", "标题", "某人", 7.5, "想点赞", "https://example/v");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["action_type"], "video_like");
  EXPECT_EQ((*row)["payload"], Json({{"bvid", "BV1xx"}}));
  EXPECT_EQ((*row)["metadata"], Json({{"up_name", "某人"}, {"score", 7.5}, {"url", "https://example/v"}}));
  // The facade supplies its own key, made from the bare bvid instead of the payload as JSON. A
  // second proposal for the video is refused even though its reason differs.
  EXPECT_EQ((*row)["dedupe_key"], "video_like:BV1xx");
  EXPECT_FALSE(box.propose("BV1xx", "标题", "某人", 7.5, "again"));
}

// ---- other processes ----------------------------------------------------------------------------

// Proposes `count` coins and decides each one: "<dir>|<tag>|<count>".
int propose_and_decide_role(const std::string& arg) {
  auto parts = split_arg(arg);
  ActionReviewInbox box(parts[0]);
  for (int i = 0; i < std::stoi(parts[2]); ++i) {
    auto row = box.propose("coin", parts[1], "", Json{{"bvid", parts[1] + "-" + std::to_string(i)}}, Json());
    // A refused proposal or a failed decision ends the child with code 2, which the parent sees as
    // a failed exit check.
    if (!row || !box.decide((*row)["id"].get<std::string>(), "approved")) return 2;
  }
  return 0;
}
// Runs during static initialisation, so the role is registered before any test starts. The name
// must match the one given to spawn_child_role.
const bool kProposeRole = test::register_child_role("review-propose-decide", propose_and_decide_role);

TEST_F(ReviewInboxTest, TwoProcessesProposingAndDecidingLoseNoRowAndNoDecision) {
  constexpr int kEach = 25;
  std::vector<pid_t> children;
  // The tag goes into each bvid, giving p1-0 to p1-24 and p2-0 to p2-24. No proposal can then be
  // refused as a duplicate, and a missing row means that one process overwrote the other's work.
  for (const char* tag : {"p1", "p2"}) children.push_back(test::spawn_child_role("review-propose-decide", dir_.path().string() + "|" + tag + "|" + std::to_string(kEach)));
  for (pid_t pid : children) EXPECT_EQ(wait_exit(pid), 0);

  Json r = rows();
  ASSERT_EQ(r.size(), 2u * kEach);
  std::set<std::string> keys;
  for (const auto& row : r) {
    EXPECT_EQ(row["status"], "approved");
    keys.insert(row["dedupe_key"].get<std::string>());
  }
  // Fifty distinct keys among fifty rows rule out a row stored twice in place of a lost one.
  EXPECT_EQ(keys.size(), 2u * kEach);
  EXPECT_EQ(inbox().audit(1000).size(), 2u * kEach);
}

TEST(RequiresReviewNow, FollowsTheStoredFileAndAsksForReviewWhenItCannotBeRead) {
  // This test changes the configuration at the path core uses, not one in a fixture folder, so the
  // stored settings are kept to be put back at the end.
  const Json saved = core::load_config();
  Json stored = saved;
  stored["approval_review"]["action_types"]["video_like"] = false;
  ASSERT_TRUE(core::save_config(stored));
  EXPECT_FALSE(requires_review_now("video_like"));
  EXPECT_TRUE(requires_review_now("coin"));

  {
    std::ofstream out(core::CONFIG_FILE(), std::ios::trunc);
    // The object is left unclosed, so the file does not parse. Review must be asked for although
    // the readable part says enabled is false and video_like had been switched off before.
    out << R"({"approval_review": {"enabled": false)";
  }
  EXPECT_TRUE(requires_review_now("video_like"));
  // An unknown type needs no review even when the settings cannot be read.
  EXPECT_FALSE(requires_review_now("rocket_launch"));
  // A damaged file is never written over: the test removes it before it puts its settings back.
  std::filesystem::remove(core::CONFIG_FILE());
  Json restored = saved;
  ASSERT_TRUE(core::save_config(restored));
}

}  // namespace
}  // namespace mirawen::services
