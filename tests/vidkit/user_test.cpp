/*
 * Calls the user functions against a fake site and checks both the value returned and the request
 * that reached the server. A call goes through the request code to a route of the fake, which
 * keeps what it was sent and whose switches, such as `already_following`, change its answers.
 * Signed requests, relations, lists and the nickname check are covered, as are the credential
 * checks that must raise before anything is sent. Tests that repeat a call either clear the
 * recorded requests or look at the last one.
 */
#include "vidkit/user.hpp"

#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/entry_overrides.hpp"
#include "support/fake_site_user.hpp"
#include "support/site_request_routes.hpp"

#include <functional>
#include <string>
#include <typeinfo>

namespace mirawen::vidkit {
namespace {

using namespace user;
using test::FakeUserSite;

// Adds the fake user site to the shared fixture. `site` is built on `server`, a base class member,
// which therefore already exists at that point.
class UserTest : public AreaTest {
 protected:
  FakeUserSite site{server};
  const std::string uid = std::to_string(FakeUserSite::kUid);
};

TEST_F(UserTest, CardAndUploadsAreSignedRetriedOnceAndCarryTheAccessId) {
  User up(FakeUserSite::kUid);
  EXPECT_EQ(run(up.get_user_info()).at("name"), FakeUserSite::kName);
  // The third argument is the page size and arrives as `ps`.
  const Json uploads = run(up.get_videos(0, 1, 3));
  ASSERT_EQ(uploads.at("list").at("vlist").size(), 3u);
  EXPECT_EQ(uploads["list"]["vlist"][0].at("bvid"), "BV1xx411c7m0");

  for (const char* path : {"/x/space/wbi/acc/info", "/x/space/wbi/arc/search"}) {
    SCOPED_TRACE(path);
    const auto requests = sent(path);
    ASSERT_EQ(requests.size(), 2u);  // refused with -403 once, signed again with fresh keys
    // Only the second try is checked, as it is the one that was accepted.
    const auto& last = requests.back();
    EXPECT_TRUE(test::wbi_signature_valid(last, test::SiteRequestRoutes::kMixinKey));
    EXPECT_EQ(last.param("w_webid"), site.access_id());
  }
  const auto videos = sent("/x/space/wbi/arc/search").back();
  EXPECT_EQ(videos.param("mid"), uid);
  EXPECT_EQ(videos.param("ps"), "3");
  EXPECT_EQ(videos.param("order"), "pubdate");
  EXPECT_EQ(videos.param("order_avoided"), "1");
  EXPECT_EQ(videos.param("platform"), "web");
  EXPECT_EQ(server.count("/" + uid + "/dynamic"), 1u);  // the access id is cached until it expires
}

TEST_F(UserTest, WithoutAnAccessIdTheUploadsAreStillAskedForWithoutIt) {
  site.page_has_access_id = false;
  // With no refusal set up, the first recorded request is the one that was answered, so `at(0)` is
  // enough below.
  site.uploads_refusals = 0;
  run(User(FakeUserSite::kUid).get_videos());
  const auto videos = sent("/x/space/wbi/arc/search").at(0);
  // Without an id the parameter is left out altogether, not sent empty.
  EXPECT_EQ(videos.query.count("w_webid"), 0u);
  EXPECT_EQ(videos.param("ps"), "30");
}

// The fake remembers the relation between calls, so each change is read back through a separate
// request: attribute 2 after following, 0 after unfollowing.
TEST_F(UserTest, FollowShowsInTheRelationAttributeAndUnfollowClearsIt) {
  User up(FakeUserSite::kUid, logged_in());
  run(up.modify_relation(RelationType::SUBSCRIBE));
  EXPECT_EQ(run(up.get_relation()).at("attribute"), 2);
  run(up.modify_relation(RelationType::UNSUBSCRIBE));
  EXPECT_EQ(run(up.get_relation()).at("attribute"), 0);

  const auto modify = sent("/x/relation/modify");
  ASSERT_EQ(modify.size(), 2u);
  EXPECT_EQ(modify[0].param("fid"), uid);
  EXPECT_EQ(modify[0].param("act"), "1");
  EXPECT_EQ(modify[0].param("re_src"), "11");
  EXPECT_EQ(modify[1].param("act"), "2");
  const auto relation = sent("/x/relation").at(0);
  EXPECT_EQ(relation.param("mid"), uid);
  EXPECT_EQ(relation.param("fid"), uid);
}

TEST_F(UserTest, AnExistingFollowArrivesAsCode22014) {
  site.already_following = true;
  try {
    // The refusal comes back as an exception carrying the site's own code and text, so a caller
    // can tell an existing follow from other failures.
    run(User(FakeUserSite::kUid, logged_in()).modify_relation(RelationType::SUBSCRIBE));
    ADD_FAILURE() << "no error";
  } catch (const ResponseCodeException& e) {
    EXPECT_EQ(e.code(), 22014);
    EXPECT_NE(std::string(e.what()).find("无法重复关注"), std::string::npos);
  }
}

TEST_F(UserTest, CountsOwnInformationAndCoins) {
  EXPECT_EQ(run(User(FakeUserSite::kUid).get_relation_info()).at("follower"), 1200);
  EXPECT_EQ(sent("/x/relation/stat").at(0).param("vmid"), uid);
  EXPECT_EQ(run(get_self_info(logged_in())).at("mid"), 7);
  EXPECT_DOUBLE_EQ(run(get_self_coins(logged_in())), 12.5);  // the number, not the map
}

TEST_F(UserTest, FollowingsSendTheOrderTypeEvenWhenEmpty) {
  struct Row {
    bool attention;
    OrderType order;
    const char* order_type;
    const char* order_text;
  };
  // Without `attention` the order type is an empty string, with it `attention`; the sort direction
  // is passed on independently.
  const Row rows[] = {{false, OrderType::desc, "", "desc"}, {true, OrderType::asc, "attention", "asc"}};
  for (const Row& row : rows) {
    // Makes `at(0)` below the request of this row.
    server.clear_requests();
    EXPECT_EQ(run(User(FakeUserSite::kUid).get_followings(1, 50, row.attention, row.order)).at("list").size(), 2u);
    const auto req = sent("/x/relation/followings").at(0);
    // `param` alone might not tell an empty parameter from an absent one, so its presence is
    // checked first.
    ASSERT_EQ(req.query.count("order_type"), 1u) << row.order_type;
    EXPECT_EQ(req.param("order_type"), row.order_type);
    EXPECT_EQ(req.param("order"), row.order_text);
    EXPECT_EQ(req.param("ps"), "50");
  }
}

// A refused name is an ordinary result here: false, plus a reason holding the site's code and
// message. A free name gives true and an empty reason.
TEST_F(UserTest, NicknameCheckAnswersInsteadOfRaising) {
  const auto [usable, reason] = run(check_nickname("新名字"));
  EXPECT_TRUE(usable);
  EXPECT_EQ(reason, "");
  const auto [taken, why] = run(check_nickname(FakeUserSite::kTakenNickname));
  EXPECT_FALSE(taken);
  EXPECT_NE(why.find("2001"), std::string::npos) << why;
  EXPECT_NE(why.find("该昵称已被他人使用"), std::string::npos) << why;
  // The check runs without a credential, so the cookie may be absent or empty but must not have a
  // value.
  EXPECT_TRUE(sent("/web/generic/check/nickname").at(0).cookies.count("SESSDATA") == 0 ||
              sent("/web/generic/check/nickname").at(0).cookies.at("SESSDATA").empty());
}

TEST_F(UserTest, SubscribedTagsAreAskedForByTheDocumentedMid) {
  EXPECT_EQ(run(User(FakeUserSite::kUid).get_user_fav_tag()).at("count"), 1);
  EXPECT_EQ(sent("/ajax/tags/getSubList").at(0).param("mid"), uid);
}

TEST_F(UserTest, TopFollowersCutsSinceToItsIntegerPart) {
  // The entry has no known address of its own.
  EXPECT_THROW(run(User(FakeUserSite::kUid).top_followers()), ApiException);
  // Created after the check above, which needs the entry as it stands. From here on the entry
  // leads to the fake route.
  test::EntryOverrides entries;
  entries.point("user", "info.top_followers", "/fake/top_followers");
  server.json_route("GET", "/fake/top_followers", Json::array());
  struct Row {
    std::optional<double> since;
    const char* t;  // nullptr: not sent
  };
  // The zero test comes before the cut: 0.0 sends nothing, while 0.5 is not zero and is sent as
  // "0". 12.9 is cut to "12", not rounded to 13.
  const Row rows[] = {{12.9, "12"}, {std::nullopt, nullptr}, {0.0, nullptr}, {0.5, "0"}};
  for (const Row& row : rows) {
    // A missing value is shown as -1 in failure output.
    SCOPED_TRACE(row.since.value_or(-1));
    run(User(FakeUserSite::kUid).top_followers(row.since));
    // Requests pile up over the rows, so the current one is the last.
    const auto req = sent("/fake/top_followers").back();
    if (row.t) EXPECT_EQ(req.param("t"), row.t);
    else EXPECT_TRUE(req.query.empty());
  }
}

// Each row pins the exact exception a call raises, and so also which check comes first when
// several would fail.
TEST_F(UserTest, CredentialChecksRaiseBeforeAnythingIsSent) {
  const Credential none;
  // Passes a check for SESSDATA, so the check for the next cookie is the one that fires.
  const Credential sessdata_only({.sessdata = "s"});
  struct Row {
    const char* name;
    // A function rather than a ready coroutine, so that nothing starts before its row. A lambda
    // coroutine reads its captures through the closure, which must therefore outlive the run;
    // `rows` keeps it alive.
    std::function<awaitable<void>()> call;
    const std::type_info& error;
  };
  // Some rows lack more than one thing. Without any cookie, following reports SESSDATA but the up
  // stat reports bili_jct, and notes page 0 is reported as a bad page although the cookies are
  // missing too.
  const Row rows[] = {
      {"follow without cookies", [&]() -> awaitable<void> { co_await User(1, none).modify_relation(RelationType::SUBSCRIBE); },
       typeid(CredentialNoSessdataException)},
      {"follow without bili_jct",
       [&]() -> awaitable<void> { co_await User(1, sessdata_only).modify_relation(RelationType::SUBSCRIBE); },
       typeid(CredentialNoBiliJctException)},
      {"up stat needs bili_jct only", [&]() -> awaitable<void> { co_await User(1, none).get_up_stat(); },
       typeid(CredentialNoBiliJctException)},
      {"own information", [&]() -> awaitable<void> { co_await get_self_info(none); },
       typeid(CredentialNoSessdataException)},
      {"name look-up without a credential", [&]() -> awaitable<void> { co_await name2uid({"甲"}); },
       typeid(CredentialNoSessdataException)},
      {"coins without DedeUserID", [&]() -> awaitable<void> { co_await get_self_coins(sessdata_only); },
       typeid(CredentialNoDedeUserIDException)},
      {"group change without bili_jct", [&]() -> awaitable<void> { co_await set_subscribe_group({1}, {2}, sessdata_only); },
       typeid(CredentialNoBiliJctException)},
      {"notes page 0 before the cookie check", [&]() -> awaitable<void> { co_await get_self_notes_info(0, 10, none); },
       typeid(StatementException)},
      {"to-view clear", [&]() -> awaitable<void> { co_await clear_toview_list(sessdata_only); },
       typeid(CredentialNoBiliJctException)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      run(row.call());
      ADD_FAILURE() << "no error";
    } catch (const ApiException& e) {
      // `typeid` on the reference gives the dynamic type, so a base or derived class does not
      // pass, as a derived one would with `EXPECT_THROW`.
      EXPECT_EQ(typeid(e), row.error) << e.what();
    }
  }
  // Checked after all rows: a single request from one of them fails the test.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UserTest, OlderDynamicsComeBackWithTheirCardsParsed) {
  // `card` and `extend_json` arrive as strings that themselves hold JSON, so the client has to
  // parse a second time.
  server.json_route("GET", "/dynamic_svr/v1/dynamic_svr/space_history",
                    {{"cards", Json::array({{{"card", R"({"item":{"content":"早"}})"}, {"extend_json", "{}"}}})},
                     {"next_offset", 9}});
  const Json data = run(User(FakeUserSite::kUid).get_dynamics(5, true));
  // Indexing into `card` works only if the string was replaced by the parsed object.
  EXPECT_EQ(data["cards"][0]["card"]["item"]["content"], "早");
  EXPECT_TRUE(data["cards"][0]["extend_json"].is_object());
  const auto req = sent("/dynamic_svr/v1/dynamic_svr/space_history").at(0);
  EXPECT_EQ(req.param("host_uid"), uid);
  EXPECT_EQ(req.param("offset_dynamic_id"), "5");
  // The boolean argument is sent as a number.
  EXPECT_EQ(req.param("need_top"), "1");
}

}  // namespace
}  // namespace mirawen::vidkit
