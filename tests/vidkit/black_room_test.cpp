#include "vidkit/black_room.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_black_room.hpp"
#include "support/run_coroutine.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace mirawen::vidkit::black_room {
namespace {

using test::FakeBlackRoomPaths;
using test::FormFields;

class BlackRoomTest : public testing::Test {
 protected:
  void SetUp() override { test::install_black_room_routes(site, {{42, 6}, {43, 33}}); }

  const Credential juror{{.sessdata = "sess", .bili_jct = "jct"}};
  test::FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(BlackRoomTest, EveryOperationSendsItsEntryAndFields) {
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* path;
    FormFields query;                 // members that must be in the query
    std::vector<const char*> absent;  // members that must be in neither query nor body
    FormFields form;                  // the whole body, in order
  };
  JuryCase jury_case("AC1x", juror);
  const Row rows[] = {
      {"blocked list, defaults", [] { test::run_coroutine(get_blocked_list()); }, "GET", FakeBlackRoomPaths::kList,
       {{"pn", "1"}, {"otype", "0"}}, {"btype"}, {}},
      {"blocked list by the system",
       [] { test::run_coroutine(get_blocked_list(BlackFrom::SYSTEM, BlackType::DANMAKU, 3)); }, "GET",
       FakeBlackRoomPaths::kList, {{"pn", "3"}, {"otype", "2"}, {"btype", "0"}}, {}, {}},
      {"blocked list by the jury", [] { test::run_coroutine(get_blocked_list(BlackFrom::ADMIN)); }, "GET",
       FakeBlackRoomPaths::kList, {{"btype", "1"}}, {}, {}},
      {"notice details", [] { test::run_coroutine(BlackRoom(42).get_details()); }, "GET",
       FakeBlackRoomPaths::kDetail, {{"id", "42"}}, {}, {}},
      {"case details", [&] { test::run_coroutine(jury_case.get_details()); }, "GET", FakeBlackRoomPaths::kCase,
       {{"case_id", "AC1x"}}, {}, {}},
      {"opinions", [&] { test::run_coroutine(jury_case.get_opinions(2, 5)); }, "GET", FakeBlackRoomPaths::kOpinion,
       {{"case_id", "AC1x"}, {"pn", "2"}, {"ps", "5"}}, {}, {}},
      {"raw case list", [&] { test::run_coroutine(get_jury_case_raw(juror, 4, 7)); }, "GET",
       FakeBlackRoomPaths::kCaseList, {{"pn", "4"}, {"ps", "7"}}, {}, {}},
      {"vote with a reason",
       [&] { test::run_coroutine(jury_case.vote(JuryVoteOpinion::ENV_BAD, true, false, std::string("刷屏"))); },
       "POST", FakeBlackRoomPaths::kVote, {}, {},
       {{"case_id", "AC1x"}, {"vote", "13"}, {"insiders", "1"}, {"anonymous", "0"}, {"csrf", "jct"},
        {"content", "刷屏"}, {"csrf_token", "jct"}}},
      {"vote with an empty reason",
       [&] { test::run_coroutine(jury_case.vote(JuryVoteOpinion::SUITABLE, false, true, std::string())); }, "POST",
       FakeBlackRoomPaths::kVote, {}, {"content"},
       {{"case_id", "AC1x"}, {"vote", "1"}, {"insiders", "0"}, {"anonymous", "1"}, {"csrf", "jct"},
        {"csrf_token", "jct"}}},
      {"vote without a reason", [&] { test::run_coroutine(jury_case.vote(JuryVoteOpinion::UNKNOW, false, false)); },
       "POST", FakeBlackRoomPaths::kVote, {{"vote", "4"}}, {"content"},
       {{"case_id", "AC1x"}, {"vote", "4"}, {"insiders", "0"}, {"anonymous", "0"}, {"csrf", "jct"},
        {"csrf_token", "jct"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    row.call();
    const auto sent = site.requests_to(row.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, row.method);
    for (const auto& [k, v] : row.query) EXPECT_EQ(sent[0].param(k), v) << k;
    for (const char* k : row.absent) {
      EXPECT_EQ(sent[0].query.count(k) + sent[0].form.count(k), 0u) << k;
    }
    if (row.method == std::string("POST")) EXPECT_EQ(test::form_fields(sent[0]), row.form);
  }
}

TEST_F(BlackRoomTest, HandlesComeBackWithTheCallersCredential) {
  const auto page = test::run_coroutine(get_jury_case_list(juror));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].get_case_id(), "AC1a");
  EXPECT_EQ(page[1].get_case_id(), "AC1b");
  EXPECT_EQ(page[1].credential().bili_jct, "jct");
  EXPECT_TRUE(test::run_coroutine(get_jury_case_list(juror, 2)).empty()) << "a null list is an empty page";

  const JuryCase next = test::run_handle(get_next_jury_case(juror));
  EXPECT_EQ(next.get_case_id(), "AC1next");
  EXPECT_EQ(next.credential().sessdata, "sess");
  EXPECT_EQ(site.requests_to(FakeBlackRoomPaths::kNextCase).at(0).cookies.at("SESSDATA"), "sess");
}

TEST_F(BlackRoomTest, ReasonIsReadFromTheDetailsAndUnknownValuesAreRefused) {
  BlackRoom notice(42, juror);
  EXPECT_EQ(test::run_coroutine(notice.get_reason()), BlackReasonType::ADS);

  notice.set_id(43);
  EXPECT_EQ(notice.get_id(), 43);
  EXPECT_EQ(notice.credential().sessdata, "sess");
  EXPECT_EQ(test::refusal_of([&] { test::run_coroutine(notice.get_reason()); }),
            "invalid_argument: 33 is not a valid BlackReasonType");
  EXPECT_EQ(site.requests_to(FakeBlackRoomPaths::kDetail).back().param("id"), "43");
}

TEST_F(BlackRoomTest, NextCaseNeedsTheAccountBeforeAnyRequest) {
  EXPECT_EQ(test::refusal_of([] { test::run_handle(get_next_jury_case(Credential({.bili_jct = "jct"}))); }),
            "no sessdata");
  EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace mirawen::vidkit::black_room
