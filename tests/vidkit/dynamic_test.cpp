/*
 * Checks the dynamics code against a fake site: the test builds or calls something, runs the
 * coroutine to its end, and compares the result and the requests the server recorded. Many tests
 * are tables whose rows hold a call and the exact request it must produce; those loops clear the
 * recorded requests before each row so the counts belong to that row alone. Name lookups and
 * detail flags are cached beyond a single builder or handle, so the fixture empties these caches
 * before each test. Expected values such as "jct" and uid 7 belong to the fixture's logged-in
 * account.
 */
#include "vidkit/dynamic.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/utils.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "area_fixture.hpp"
#include "support/area_checks.hpp"
#include "support/fake_site_dynamic.hpp"
#include "support/fake_site_vote.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mirawen::vidkit::dynamic_test {
namespace {

using dynamic::BuildDynamic;
using dynamic::Dynamic;
using test::FakeDynamicPaths;
using test::text_write_key;
using P = FakeDynamicPaths;
using Query = std::multimap<std::string, std::string>;

// These ids show up as decimal strings in the expected elements: 101 becomes the `biz_id` "101" of
// a mention, 42 that of a vote.
constexpr std::int64_t kAlice = 101;
constexpr std::int64_t kBob = 102;
constexpr std::int64_t kVote = 42;

// A small PNG picture of `width` x `height`.
Picture png(int width, int height) {
  // A nonzero result means failure. Calling this again once libvips is running is harmless, so
  // each picture may do it.
  if (VIPS_INIT("mirawen-test") != 0) throw std::runtime_error("libvips could not start");
  // The three-element vector adds one constant per band, which is why `bands` must be 3. The
  // arithmetic yields floating-point pixels, hence the cast back to 8-bit before the PNG is
  // written.
  vips::VImage image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) +
                       std::vector<double>{200, 80, 40};
  // libvips allocates the output buffer and hands over ownership. The bytes are copied into the
  // string first, then the buffer is released with `g_free`, the counterpart of GLib's allocator.
  void* data = nullptr;
  std::size_t length = 0;
  image.cast(VIPS_FORMAT_UCHAR).write_to_buffer(".png", &data, &length);
  std::string bytes(static_cast<const char*>(data), length);
  g_free(data);
  return Picture::from_content(std::move(bytes), "png");
}

// One completed content element as the site gets it.
Json element(const std::string& biz_id, int type, const std::string& raw_text) {
  // The expected values below use type 1 for plain text, 2 for a mention with the uid as `biz_id`,
  // 4 for a vote and 9 for an emoji. Plain text and emoji carry an empty `biz_id`.
  return {{"biz_id", biz_id}, {"type", type}, {"raw_text", raw_text}};
}

// Fixture for the tests below: a fake site that knows two users and one vote, plus a logged-in
// account. Its members are built before `SetUp` runs, so `fake` is ready when the users are added.
class DynamicTest : public AreaTest {
 protected:
  void SetUp() override {
    AreaTest::SetUp();
    // The tests count lookups exactly. With "alice" left over from an earlier test, three name
    // lookups would become two and the count would depend on test order.
    dynamic::detail::reset_name_caches_for_tests();
    // A default-constructed pool drops remembered detail flags and article links, so the detail
    // counts start from nothing.
    with_cache_pool([](CachePool& pool) { pool = {}; });
    fake.add_user(kAlice, "alice");
    fake.add_user(kBob, "bob");
    // Vote 42 is the one vote registered here; another id, such as 7, makes the completion fail.
    test::install_vote_routes(server, {{kVote, "周末去哪"}});
  }

  // Completing the contents may ask the site for uids, names and vote titles, so this runs with
  // the logged-in account.
  Json contents_of(BuildDynamic& built) { return run(built.get_contents(account)); }

  const Credential account = logged_in();
  // Registers itself on `server`, which comes from the base class and therefore exists before this
  // member is built.
  test::FakeDynamicSite fake{server};
};

// ---- building --------------------------------------------------------------------------------------

TEST_F(DynamicTest, AddTextSplitsMentionsEmojiAndPlainStretches) {
  // `expected` is the list after completion, so mentions of known users already carry their uid.
  struct Row {
    const char* text;
    Json expected;
  };
  // Each mention or emoji is preceded by a plain element, and one more follows the last, even when
  // empty: n matches give 2n+1 elements. "[笑]@bob" has two matches and gives five. The space that
  // ends a mention is dropped, so "@bob ok" leaves "ok", while the space after an emoji stays, as
  // in the " " before "@bob". The single-element row needs `Json::array`, because compilers
  // disagree on whether one braced JSON value is a copy or an array.
  const Row rows[] = {
      {"hi @alice see [doge]",
       {element("", 1, "hi "), element("101", 2, "@alice"), element("", 1, "see "), element("", 9, "[doge]"),
        element("", 1, "")}},
      {"[doge] @bob ok",
       {element("", 1, ""), element("", 9, "[doge]"), element("", 1, " "), element("102", 2, "@bob"),
        element("", 1, "ok")}},
      {"@alice 你好", {element("", 1, ""), element("101", 2, "@alice"), element("", 1, "你好")}},
      // A lone "@" is sent as an element of type 9.
      {"@ x", {element("", 1, ""), element("", 9, "@"), element("", 1, "x")}},
      {"[笑]@bob",
       {element("", 1, ""), element("", 9, "[笑]"), element("", 1, ""), element("102", 2, "@bob"), element("", 1, "")}},
      {"只有文字", Json::array({element("", 1, "只有文字")})},
      // A line break ends a mention; an emoji does not run over one.
      {"@alice\n[a\nb]", {element("", 1, ""), element("101", 2, "@alice"), element("", 1, "[a\nb]")}},
      // An emoji inside a mention stays part of the name.
      {"@a[doge] x", {element("", 1, ""), element("", 1, "@a[doge]"), element("", 1, "x")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The builder collects what is added to it, so each row starts with an empty one.
    BuildDynamic built = BuildDynamic::empty();
    built.add_text(row.text);
    EXPECT_EQ(contents_of(built), row.expected);
  }
}

// Follows names through both lookup directions: a mention in text goes from name to uid, `add_at`
// goes from uid to name. It then repeats the work to show which answers were kept.
TEST_F(DynamicTest, GetContentsCompletesMentionsAndVotesAndKeepsTheNamesItFound) {
  // The arguments after the text are pictures, topic and vote, with -1 for no topic. The vote
  // lands behind the text elements, and the later `add_at` behind the vote.
  BuildDynamic built = BuildDynamic::create_by_args("@nobody @ALICE @alice ", {}, -1, kVote);
  built.add_at(kBob);
  // A mention that cannot be matched falls back to a type 1 element with its "@" kept, so the text
  // is not lost. Matching is case-sensitive: "@ALICE" stays text although "alice" exists.
  const Json expected = {element("", 1, ""),
                         element("", 1, "@nobody"),  // unknown to the site
                         element("", 1, ""),
                         element("", 1, "@ALICE"),   // known only as "alice"
                         element("", 1, ""),
                         element("101", 2, "@alice"),
                         element("", 1, ""),
                         element("42", 4, "周末去哪"),
                         element("102", 2, "@bob")};
  EXPECT_EQ(contents_of(built), expected);
  // One request for each of "nobody", "ALICE" and "alice". Bob was added by uid, so his name comes
  // from the card request instead.
  EXPECT_EQ(server.count(P::kNameToUid), 3u);
  EXPECT_EQ(server.count(P::kCard), 1u);
  EXPECT_EQ(server.count(test::FakeVotePaths::kInfo), 1u);

  // Found names and uids answer from the caches; names the site did not know are asked again.
  server.clear_requests();
  // A new builder with the same users shows that the caches belong to no single builder. Of its
  // three people, just "nobody" should reach the site again.
  BuildDynamic again = BuildDynamic::empty();
  again.add_text("@alice @nobody").add_at(kBob);
  EXPECT_EQ(contents_of(again), (Json{element("", 1, ""), element("101", 2, "@alice"), element("", 1, ""),
                                      element("", 1, "@nobody"), element("", 1, ""), element("102", 2, "@bob")}));
  const auto asked = server.requests_to(P::kNameToUid);
  // An assertion that stops the test, since the next line indexes the first request.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].param("names"), "nobody");
  EXPECT_EQ(server.count(P::kCard), 0u);

  // The look-ups need the account; a vote that does not exist fails the completion.
  BuildDynamic mention = BuildDynamic::empty();
  // "carol" has not been asked for in this test, so no cached uid can answer and the missing
  // account must surface.
  mention.add_text("@carol");
  EXPECT_EQ(test::refusal_of([&] { run(mention.get_contents(Credential())); }), "no sessdata");
  BuildDynamic missing_vote = BuildDynamic::empty();
  missing_vote.add_vote(7);
  EXPECT_THROW(contents_of(missing_vote), ResponseCodeException);
}

// ---- posting ---------------------------------------------------------------------------------------

TEST_F(DynamicTest, SendDynamicBodies) {
  // Shared by all rows: the body's `meta` holds this whole object, so `app_meta` appears as a key
  // inside it.
  const Json app_meta = {{"app_meta", {{"from", "create.dynamic.web"}, {"mobi_app", "web"}}}};
  // Midnight UTC on this day is 1767225600 seconds after the epoch, the number expected as
  // `timer_pub_time`.
  const auto new_year = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  struct Row {
    const char* name;
    // A function rather than a finished builder, so pictures are encoded and the post assembled
    // when the row runs.
    std::function<BuildDynamic()> build;
    // Null means the row posts without a repost source.
    Json repost_source;
    Json expected;
  };
  // `scene` is 1 for plain posts, 2 with pictures and 5 with a repost source; a reservation card
  // keeps 1 and fills `attach_card`. `option`, `pics` and `topic` are absent unless set, whereas
  // `attach_card` is sent as null. The expected picture sizes are not those of the sources: the
  // 4x2 picture is posted as 100x50 and the 2x4 one as 200x100, so the body does not take them
  // from the picture handed in. The file names 1.png and 2.png keep the pictures' order.
  const Row rows[] = {
      {"text only", [] { return BuildDynamic::create_by_args("hi @alice"); }, nullptr,
       {{"dyn_req",
         {{"content", {{"contents", {element("", 1, "hi "), element("101", 2, "@alice"), element("", 1, "")}}}},
          {"scene", 1},
          {"meta", app_meta},
          {"attach_card", nullptr}}}}},
      {"pictures at a set time with comments closed",
       [&] {
         // In order: text, pictures, topic, vote, reservation and publishing time. The two -1
         // values leave vote and reservation out of the body.
         BuildDynamic built = BuildDynamic::create_by_args("看图", {png(4, 2), png(2, 4)}, 77, -1, -1, new_year);
         // The first flag lets the uploader choose comments, the second closes them. A false flag
         // is omitted rather than sent as 0, so just `close_comment` appears.
         built.set_options(false, true);
         return built;
       },
       nullptr,
       {{"dyn_req",
         {{"content", {{"contents", {element("", 1, "看图")}}}},
          {"scene", 2},
          {"meta", app_meta},
          {"option", {{"timer_pub_time", 1767225600}, {"close_comment", 1}}},
          {"pics",
           {{{"img_src", "https://i0.hdslb.com/bfs/new_dyn/1.png"}, {"img_width", 100}, {"img_height", 50}},
            {{"img_src", "https://i0.hdslb.com/bfs/new_dyn/2.png"}, {"img_width", 200}, {"img_height", 100}}}},
          {"topic", {{"id", 77}}},
          {"attach_card", nullptr}}}}},
      {"a live-reservation card with the uploader choosing comments",
       [] { return BuildDynamic::create_by_args("预约", {}, -1, -1, 555).set_options(true); }, nullptr,
       {{"dyn_req",
         {{"content", {{"contents", {element("", 1, "预约")}}}},
          {"scene", 1},
          {"meta", app_meta},
          {"option", {{"up_choose_comment", 1}}},
          {"attach_card",
           {{"common_card", {{"type", 14}, {"biz_id", 555}, {"reserve_source", 1}, {"reserve_lottery", 0}}}}}}}}},
      {"a repost source", [] { return BuildDynamic::create_by_args("转发"); }, {{"dyn_id_str", "999"}},
       {{"dyn_req",
         {{"content", {{"contents", {element("", 1, "转发")}}}},
          {"scene", 5},
          {"meta", app_meta},
          {"attach_card", nullptr}}},
        {"web_repost_src", {{"dyn_id_str", "999"}}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.clear_requests();
    BuildDynamic built = row.build();
    // Rows without a source use the shorter call, which covers the default argument as well.
    const Json reply = row.repost_source.is_null()
                           ? run(dynamic::send_dynamic(text_write_key(), built, account))
                           : run(dynamic::send_dynamic(text_write_key(), built, account, row.repost_source));
    EXPECT_EQ(reply.at("dyn_id_str"), "1001");
    const auto sent = server.requests_to(P::kSend);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(test::FakeSite::json_body(sent[0]), row.expected);
    // The body is JSON, so the csrf value travels in the query and nothing else may be there.
    EXPECT_EQ(test::url_query(sent[0]), (Query{{"csrf", "jct"}}));
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }
}

// Fixes the order of a post: account check, then uploads, then name lookups, then the post itself.
// A failure at one stage must leave the later ones untouched.
TEST_F(DynamicTest, PostingChecksTheAccountAndStopsAtAFailedUpload) {
  // Two pictures and a mention give each stage something to do; zero counts would prove nothing
  // without them.
  BuildDynamic built = BuildDynamic::create_by_args("看图 @alice", {png(2, 2), png(3, 3)});
  // This account has `sessdata` but no `bili_jct`, so it passes the first half of the check and
  // fails the second.
  EXPECT_EQ(
      test::refusal_of([&] { run(dynamic::send_dynamic(text_write_key(), built, Credential({.sessdata = "s"}))); }),
      "no bili_jct");
  EXPECT_EQ(server.count(P::kUpload), 0u);
  EXPECT_EQ(server.count(P::kNameToUid), 0u);

  // A refused upload ends the post: nothing is looked up or posted.
  server.clear_requests();
  // Makes the upload route answer with an error code in the reply, which the client turns into an
  // exception.
  server.script(P::kUpload, test::FakeSite::site_code(-400, "请求错误"));
  EXPECT_THROW(run(dynamic::send_dynamic(text_write_key(), built, account)), ResponseCodeException);
  // One upload despite two pictures: the second is not tried after the first is refused.
  EXPECT_EQ(server.count(P::kUpload), 1u);
  EXPECT_EQ(server.count(P::kNameToUid), 0u);
  EXPECT_EQ(server.count(P::kSend), 0u);
}

// Compares method, query and form fields as whole collections, so an unexpected extra parameter
// fails just like a missing one.
TEST_F(DynamicTest, SchedulesAndThePageSendTheirFields) {
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* path;
    Query query;
    test::FormFields form;
  };
  // Drops the JSON result, which lets calls of different kinds share one `void()` signature in the
  // table.
  auto go = [](awaitable<Json> task) { test::run_coroutine(std::move(task)); };
  // The feed rows show how filters become parameters: the page defaults to 1, offsets "0" and ""
  // are dropped, and a real one such as "1002" is sent. With both a kind and an uploader given,
  // the result is `type=pgc` without `host_mid`. The two schedule writes carry the csrf value
  // twice, as `csrf` and `csrf_token`.
  const Row rows[] = {
      {"schedules", [&] { go(dynamic::get_schedules_list(account)); }, "GET", P::kSchedules, {}, {}},
      {"publish a schedule now", [&] { go(dynamic::send_schedule_now(text_write_key(), 88, account)); }, "POST",
       P::kPublishNow, {},
       {{"draft_id", "88"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"delete a schedule", [&] { go(dynamic::delete_schedule(88, account)); }, "POST", P::kDeleteSchedule, {},
       {{"draft_id", "88"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"followed accounts with new dynamics", [&] { go(dynamic::get_new_dynamic_users(account)); }, "GET",
       P::kNewUsers, {}, {}},
      {"followed accounts live", [&] { go(dynamic::get_live_users(5, account)); }, "GET", P::kLiveUsers,
       {{"size", "5"}}, {}},
      {"uploader strip", [&] { go(dynamic::get_dynamic_page_UPs_info(account)); }, "GET", P::kPortal, {}, {}},
      {"feed: neither kind nor uploader", [&] { go(dynamic::get_dynamic_page_info(account)); }, "GET", P::kPage,
       {{"timezone_offset", "-480"}, {"features", "itemOpusStyle"}, {"page", "1"}}, {}},
      {"feed: the kind wins over the uploader, offset 0 left out",
       [&] {
         // Designated initializers must follow the declaration order of the fields; those left out
         // keep their defaults.
         go(dynamic::get_dynamic_page_info(
             account, {.type = dynamic::DynamicType::ANIME, .host_mid = 5, .pn = 2, .offset = "0"}));
       },
       "GET", P::kPage, {{"timezone_offset", "-480"}, {"features", "itemOpusStyle"}, {"page", "2"}, {"type", "pgc"}},
       {}},
      {"feed: one uploader after an offset",
       [&] { go(dynamic::get_dynamic_page_info(account, {.host_mid = 5, .offset = "1002"})); }, "GET", P::kPage,
       {{"timezone_offset", "-480"}, {"features", "itemOpusStyle"}, {"page", "1"}, {"offset", "1002"},
        {"host_mid", "5"}},
       {}},
      {"feed: an empty offset left out",
       [&] { go(dynamic::get_dynamic_page_info(account, {.type = dynamic::DynamicType::VIDEO, .offset = ""})); },
       "GET", P::kPage,
       {{"timezone_offset", "-480"}, {"features", "itemOpusStyle"}, {"page", "1"}, {"type", "video"}}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.clear_requests();
    row.call();
    const auto sent = server.requests_to(row.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, row.method);
    EXPECT_EQ(test::url_query(sent[0]), row.query);
    EXPECT_EQ(test::form_fields(sent[0]), row.form);
  }

  // The list variant turns the feed into handles. They inherit the account used for the call, so
  // they can act on the site without being given it again.
  const auto page = run(dynamic::get_dynamic_page_list(account));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].get_dynamic_id(), 1001);
  EXPECT_EQ(page[1].get_dynamic_id(), 1002);
  EXPECT_EQ(page[1].credential().bili_jct, "jct");
}

// ---- the handle --------------------------------------------------------------------------------------

TEST_F(DynamicTest, HandleOperationsSendTheirFields) {
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* path;
    Query query;
    test::FormFields form;  // url-encoded bodies
    // Null selects the form comparison in the loop, so form and GET rows need not mention this
    // field.
    Json json = nullptr;    // JSON bodies
  };
  auto go = [](awaitable<Json> task) { test::run_coroutine(std::move(task)); };
  // The lambdas below capture this handle by reference; it has to outlive the loop that calls
  // them. Its id 1234 appears in the requests under several names, such as `id`, `dynamic_id`,
  // `business_id` and `dyn_str`.
  Dynamic post(1234, account);
  // Paired operations differ by a number: like sends `up` 1 and undo 2, favourite sends `action` 3
  // and unfavourite 4. In the repost row, `location` counts characters and not UTF-8 bytes: two
  // Chinese characters and a space precede "@alice", giving 3 where bytes would give 7. `length`
  // is 8, two more than the six characters of "@alice". The unknown "@nobody" stays in `content`
  // but adds nothing to `at_uids` or `ctrl`.
  const Row rows[] = {
      {"detail", [&] { go(post.get_info()); }, "GET", P::kDetail,
       {{"id", "1234"},
        {"timezone_offset", "-480"},
        {"platform", "web"},
        {"gaia_source", "main_web"},
        {"features",
         "itemOpusStyle,opusBigCover,onlyfansVote,endFooterHidden,decorationCard,onlyfansAssetsV2,ugcDelete"},
        {"web_location", "333.1368"},
        {"x-bili-device-req-json", R"({"platform":"web","device":"pc"})"},
        {"x-bili-web-req-json", R"({"spm_id":"333.1368"})"}},
       {}},
      {"reactions", [&] { go(post.get_reaction()); }, "GET", P::kReaction,
       {{"web_location", "333.1369"}, {"offset", ""}, {"id", "1234"}}, {}},
      {"reposts: offset 0 left out", [&] { go(post.get_reposts()); }, "GET", P::kReposts, {{"dynamic_id", "1234"}},
       {}},
      {"reposts after an offset", [&] { go(post.get_reposts("55")); }, "GET", P::kReposts,
       {{"dynamic_id", "1234"}, {"offset", "55"}}, {}},
      {"likers", [&] { go(post.get_likes()); }, "GET", P::kLikes, {{"dynamic_id", "1234"}, {"pn", "1"}, {"ps", "30"}},
       {}},
      {"lottery", [&] { go(post.get_lottery_info()); }, "GET", P::kLottery,
       {{"business_id", "1234"}, {"bussiness_type", "1"}, {"csrf", "jct"}, {"web_location", "333.1330"}}, {}},
      {"like as the own account", [&] { go(post.set_like()); }, "POST", P::kLike, {},
       {{"dynamic_id", "1234"}, {"up", "1"}, {"uid", "7"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"undo the like", [&] { go(post.set_like(false)); }, "POST", P::kLike, {},
       {{"dynamic_id", "1234"}, {"up", "2"}, {"uid", "7"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"delete", [&] { go(post.delete_()); }, "POST", P::kDelete, {},
       {{"dynamic_id", "1234"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"repost with a known and an unknown mention", [&] { go(post.repost("转发 @alice 和 @nobody:看看")); }, "POST",
       P::kRepost, {},
       {{"dynamic_id", "1234"},
        {"type", "4"},
        {"rid", "0"},
        {"content", "转发 @alice 和 @nobody:看看"},
        {"extension", R"({"emoji_type":1})"},
        {"at_uids", "101"},
        {"ctrl", R"([{"location":3,"type":1,"length":8,"data":101}])"},
        {"csrf", "jct"},
        {"csrf_token", "jct"}}},
      {"favourite", [&] { go(post.set_favorite()); }, "POST", P::kFavorite, {{"csrf", "jct"}}, {},
       {{"meta", {{"spmid", "444.42.0.0"}, {"from_spmid", "333.1365.0.0"}, {"from", "unknown"}}},
        {"entity", {{"object_id_str", "1234"}, {"type", {{"biz", 2}}}}},
        {"action", 3}}},
      {"unfavourite", [&] { go(post.set_favorite(false)); }, "POST", P::kFavorite, {{"csrf", "jct"}}, {},
       {{"meta", {{"spmid", "444.42.0.0"}, {"from_spmid", "333.1365.0.0"}, {"from", "unknown"}}},
        {"entity", {{"object_id_str", "1234"}, {"type", {{"biz", 2}}}}},
        {"action", 4}}},
      {"pin", [&] { go(post.set_top()); }, "POST", P::kSetTop, {{"csrf", "jct"}}, {}, {{"dyn_str", "1234"}}},
      {"unpin", [&] { go(post.remove_top()); }, "POST", P::kRemoveTop, {{"csrf", "jct"}}, {}, {{"dyn_str", "1234"}}},
  };
  // Registered before the loop because the detail row asks the site for this id.
  fake.add_dynamic(1234, {{"basic", {{"comment_type", 17}, {"rid_str", "1234"}}},
                          {"modules", {{"module_dynamic", {{"major", nullptr}}}}}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.clear_requests();
    row.call();
    // Looks at the row's own path alone, so helper requests on other paths, such as the uid lookup
    // behind a like or a mention, do not disturb the count.
    const auto sent = server.requests_to(row.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, row.method);
    EXPECT_EQ(test::url_query(sent[0]), row.query);
    // JSON rows carry the csrf value in the query, form rows in the body; the query check above
    // covers the former.
    if (row.json.is_null()) {
      EXPECT_EQ(test::form_fields(sent[0]), row.form);
    } else {
      EXPECT_EQ(test::FakeSite::json_body(sent[0]), row.json);
    }
  }
}

// An operation lacking part of the account must fail locally. Each row names the expected message
// and a path that must stay unused.
TEST_F(DynamicTest, AccountOperationsRefuseBeforeTheirRequest) {
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* refusal;
    // Usually the operation's own path. The like rows use the own-account path instead, since a
    // like needs the uid first and even that request must not go out.
    const char* path;
  };
  auto go = [](awaitable<Json> task) { test::run_coroutine(std::move(task)); };
  // The anonymous handle lacks both values and is told about `sessdata`, so that one is checked
  // first. The other handle has it and is stopped at `bili_jct`.
  Dynamic anonymous(1234);
  Dynamic half(1234, Credential({.sessdata = "s"}));
  const Row rows[] = {
      {"like without account: the own id is not asked either", [&] { go(anonymous.set_like()); }, "no sessdata",
       P::kSelf},
      {"like without bili_jct", [&] { go(half.set_like()); }, "no bili_jct", P::kSelf},
      {"delete", [&] { go(anonymous.delete_()); }, "no sessdata", P::kDelete},
      {"repost", [&] { go(anonymous.repost()); }, "no sessdata", P::kRepost},
      {"favourite", [&] { go(half.set_favorite()); }, "no bili_jct", P::kFavorite},
      {"lottery", [&] { go(half.get_lottery_info()); }, "no bili_jct", P::kLottery},
      {"pin", [&] { go(half.set_top()); }, "no bili_jct", P::kSetTop},
      {"unpin", [&] { go(anonymous.remove_top()); }, "no sessdata", P::kRemoveTop},
      {"new dynamics without credential", [&] { go(dynamic::get_new_dynamic_users()); }, "no sessdata",
       P::kNewUsers},
      {"live users without credential", [&] { go(dynamic::get_live_users()); }, "no sessdata", P::kLiveUsers},
      {"schedules", [&] { go(dynamic::get_schedules_list(Credential())); }, "no sessdata", P::kSchedules},
      {"publish a schedule", [&] { go(dynamic::send_schedule_now(text_write_key(), 1, Credential())); }, "no sessdata",
       P::kPublishNow},
      {"delete a schedule", [&] { go(dynamic::delete_schedule(1, Credential())); }, "no sessdata",
       P::kDeleteSchedule},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.clear_requests();
    EXPECT_EQ(test::refusal_of(row.call), row.refusal);
    // The message alone could also come after a request; the zero count shows that the refusal
    // came first.
    EXPECT_EQ(server.count(row.path), 0u);
  }
}

// Detail answers are kept at two levels: a handle keeps its own, and the flags derived from it go
// to the cache pool, where other handles on the same id find them.
TEST_F(DynamicTest, DetailFlagsServeEveryHandleOnTheId) {
  // The two items are opposites: 500 counts as an article and an opus, 600 as neither.
  fake.add_dynamic(500, {{"basic", {{"comment_type", 12}, {"rid_str", "4321"}}},
                         {"modules", {{"module_dynamic", {{"major", {{"type", "MAJOR_TYPE_OPUS"}}}}}}}});
  fake.add_dynamic(600, {{"basic", {{"comment_type", 11}, {"rid_str", "77"}}},
                         {"modules", {{"module_dynamic", {{"major", {{"type", "MAJOR_TYPE_DRAW"}}}}}}}});

  Dynamic article_post(500, account);
  EXPECT_TRUE(run(article_post.is_article()));
  EXPECT_TRUE(run(article_post.is_opus()));
  run(article_post.get_info());
  // The site sends `rid_str` as the string "4321"; the handle returns it as a number.
  EXPECT_EQ(run(article_post.get_rid()), 4321);
  EXPECT_EQ(server.count(P::kDetail), 1u);  // fetched once per handle

  // Another handle on the same id answers from the cache pool.
  Dynamic again(500, account);
  EXPECT_TRUE(run(again.is_article()));
  EXPECT_TRUE(run(again.is_opus()));
  // The article's id is the dynamic's rid, 4321, and the account carries over. The detail count
  // stays at 1, so the conversion also works from the pool.
  const article::Article article = test::run_handle(again.turn_to_article());
  EXPECT_EQ(article.get_cvid(), 4321);
  EXPECT_EQ(article.credential().bili_jct, "jct");
  EXPECT_EQ(server.count(P::kDetail), 1u);
  // The pool remembers the link in the direction from article to dynamic; `at` throws if the entry
  // is missing.
  with_cache_pool([](CachePool& pool) { EXPECT_EQ(pool.article2dynamic.at(4321), 500); });

  Dynamic picture_post(600, account);
  // The refused conversion still fetches the detail of 600. The flag asked next reuses it, which
  // is why the total rises from 1 to 2 and no further.
  EXPECT_EQ(test::refusal_of([&] { test::run_handle(picture_post.turn_to_article()); }),
            "ApiException: 提供的动态无对应专栏");
  EXPECT_FALSE(run(picture_post.is_opus()));
  EXPECT_EQ(server.count(P::kDetail), 2u);

  // Dynamic 700 is not registered on the fake site. The conversion succeeds because it reuses the
  // id and account without any request, as the unchanged count confirms.
  const opus::Opus opus = Dynamic(700, account).turn_to_opus();
  EXPECT_EQ(opus.get_opus_id(), 700);
  EXPECT_EQ(opus.credential().sessdata, account.sessdata);
  EXPECT_EQ(server.count(P::kDetail), 2u);
}

// ---- Markdown ----------------------------------------------------------------------------------------

Json text_node(const std::string& text) { return {{"type", "RICH_TEXT_NODE_TYPE_TEXT"}, {"text", text}}; }

// `orig` is added only when given, so an ordinary item has no such key instead of a null one.
Json item_with(const Json& module_dynamic, const Json& orig = nullptr) {
  Json item = {{"basic", {{"comment_type", 17}, {"rid_str", "1"}}}, {"modules", {{"module_dynamic", module_dynamic}}}};
  if (!orig.is_null()) item["orig"] = orig;
  return item;
}

// The Markdown after its front matter.
std::string body_of(const std::string& markdown) {
  // The opening "---" has no line break before it, so the first match is the closing marker. The
  // pattern is six characters long: in "---\na: 1\n---\n\nx" it starts at 8, and the body "x" at
  // 14. Text without front matter comes back whole.
  const auto end = markdown.find("\n---\n\n");
  return end == std::string::npos ? markdown : markdown.substr(end + 6);
}

TEST_F(DynamicTest, MarkdownRendersTheTextPicturesCardsAndReposts) {
  struct Row {
    const char* name;
    Json item;
    std::string expected;
  };
  // Has two lines so that the repost row can show the quote mark being put on each of them.
  const Json plain_text = {{"major", nullptr}, {"desc", {{"rich_text_nodes", {text_node("原文\n第二行")}}}}};
  // A space follows each rendered text node, which explains the trailing blanks. Inside text,
  // spaces, tabs and no-break spaces become `&emsp;` and Markdown signs get a backslash, so "x_y"
  // turns into "x\_y". Links starting with "//" gain "https:". In the card row, `badge` has a
  // title but no cover or link and is passed over for `archive`, and the description is not
  // rendered. In the repost row, empty lines of the quoted part are prefixed as well.
  const Row rows[] = {
      {"no major part: mentions, escapes, emoji and links",
       item_with({{"major", nullptr},
                  {"desc",
                   {{"rich_text_nodes",
                     {text_node("a b"),
                      {{"type", "RICH_TEXT_NODE_TYPE_AT"}, {"text", "@alice"}, {"rid", "101"}},
                      text_node("x_y"),
                      text_node("\t*$<>|~\\\u00a0"),
                      {{"type", "RICH_TEXT_NODE_TYPE_EMOJI"},
                       {"text", "[doge]"},
                       {"emoji", {{"icon_url", "//i0.hdslb.com/doge.png"}}}},
                      {{"type", "RICH_TEXT_NODE_TYPE_WEB"}, {"text", "链接"}, {"jump_url", "//b23.tv/abc"}}}}}}}),
       "a&emsp;b [@alice](https://space.bilibili.com/101) x\\_y &emsp;\\*\\$\\<\\>\\|\\~\\\\&emsp; "
       "<img width=50px height=50px src=https://i0.hdslb.com/doge.png> [链接](https://b23.tv/abc)\n\n\n\n"},
      {"a picture post",
       item_with({{"major",
                   {{"type", "MAJOR_TYPE_OPUS"},
                    {"opus",
                     {{"title", "标题"},
                      {"summary", {{"rich_text_nodes", {text_node("正文")}}}},
                      {"pics", {{{"url", "//i0.hdslb.com/a.jpg"}}, {{"url", "https://i0.hdslb.com/b.jpg"}}}}}}}}}),
       "# 标题\n\n正文 \n\n![](https://i0.hdslb.com/a.jpg) \n![](https://i0.hdslb.com/b.jpg) \n\n\n"},
      {"a picture post without title",
       item_with({{"major",
                   {{"type", "MAJOR_TYPE_OPUS"},
                    {"opus", {{"title", nullptr}, {"summary", {{"rich_text_nodes", {text_node("正文")}}}}}}}}}),
       "正文 \n\n\n\n"},
      {"a card-like major part: its first member with cover, link and title",
       item_with({{"major",
                   {{"type", "MAJOR_TYPE_ARCHIVE"},
                    {"badge", {{"text", "投稿视频"}, {"title", "不是这个"}}},
                    {"archive",
                     {{"cover", "https://i0.hdslb.com/c.jpg"},
                      {"jump_url", "//www.bilibili.com/video/BV1xx411c7mD"},
                      {"title", "视频标题"}}}}},
                  {"desc", {{"rich_text_nodes", {text_node("不渲染")}}}}}),
       "# 视频标题\n\n![](https://i0.hdslb.com/c.jpg)\n\n<https://www.bilibili.com/video/BV1xx411c7mD>\n\n\n"},
      {"a quoted repost",
       item_with({{"major", nullptr}, {"desc", {{"rich_text_nodes", {text_node("转发理由")}}}}},
                 {{"modules", {{"module_dynamic", plain_text}}}}),
       "转发理由 \n\n\n\n> 原文\n> 第二行 \n> \n> \n"},
  };
  // Raised before each use, so the five rows get ids 801 to 805 and no row can be answered from
  // what was cached for another.
  std::int64_t id = 800;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.add_dynamic(++id, row.item);
    // Built without an account: rendering these items needs none.
    Dynamic post(id);
    EXPECT_EQ(body_of(run(post.markdown())), row.expected);
  }
}

TEST_F(DynamicTest, MarkdownFrontMatterIsTheItemAsSortedYaml) {
  // Keys are given out of order to show the sorting at each level; "作者" comes last because its
  // bytes lie above ASCII. The strings "55", "900" and "true" must be quoted in the output, or a
  // YAML reader would take them for numbers or a boolean, while the real 17 and true stay bare.
  // Null is written as "~".
  fake.add_dynamic(900, {{"type", "DYNAMIC_TYPE_WORD"},
                         {"modules", {{"module_dynamic", {{"major", nullptr}, {"desc", nullptr}}}}},
                         {"id_str", "900"},
                         {"作者", "小明"},
                         {"basic", {{"rid_str", "55"}, {"comment_type", 17}, {"like", true}, {"ratio", 0.5}}},
                         {"tags", {"学习", "true"}}});
  Dynamic post(900);
  // With neither a major part nor a description, the body after the front matter shrinks to four
  // line breaks.
  EXPECT_EQ(run(post.markdown()),
            "---\n"
            "basic:\n"
            "  comment_type: 17\n"
            "  like: true\n"
            "  ratio: 0.5\n"
            "  rid_str: \"55\"\n"
            "id_str: \"900\"\n"
            "modules:\n"
            "  module_dynamic:\n"
            "    desc: ~\n"
            "    major: ~\n"
            "tags:\n"
            "  - 学习\n"
            "  - \"true\"\n"
            "type: DYNAMIC_TYPE_WORD\n"
            "作者: 小明\n"
            "---\n"
            "\n"
            "\n\n\n\n");
}

}  // namespace
}  // namespace mirawen::vidkit::dynamic_test
