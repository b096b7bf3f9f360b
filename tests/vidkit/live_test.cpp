/*
 * Runs the live-room operations and the account's own live calls against a fake site and checks
 * what reaches the wire. Table rows pair a call with the entry, method, query and form it must
 * produce; a loop clears the recorded requests, runs the call and compares the single request
 * found at that entry. Further tests cover state a room keeps between calls, namely the looked-up
 * streamer uid and real room id, and the credential checks that must refuse a call before anything
 * is sent. Rooms are built per test, or per row where a kept id could hide a request.
 */
#include "vidkit/live.hpp"

#include "vidkit/utils/danmaku.hpp"
#include "vidkit/utils/request_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/area_checks.hpp"
#include "support/fake_site_live.hpp"

#include <functional>
#include <map>

namespace mirawen::vidkit::live::live_test {
namespace {

using test::FakeLiveSite;
using test::FormFields;
using test::text_write_key;
using Query = std::multimap<std::string, std::string>;

// The id callers pass in. Operations that need the real room send FakeLiveSite::kRealRoomId
// instead, so the rows show which of the two an operation uses.
constexpr std::int64_t kRoom = 22;

// The base fixture supplies the server that the fake live site is built on. Tests name entries
// such as "info.room_info" and let path() turn them into the path the fake serves, so no test
// spells out a URL.
class LiveRoomTest : public AreaTest {
 protected:
  // The base set-up runs first; only then are the live entries redirected to the fake, before a
  // test body makes its first call.
  void SetUp() override {
    AreaTest::SetUp();
    FakeLiveSite::point_entries(entries);
  }

  static std::string path(const std::string& entry) { return FakeLiveSite::path("live", entry); }

  // The URL's query without the WBI signature members.
  static Query query_of(const test::RecordedRequest& request) {
    // The multimap sorts by key, so the order of query parameters is not checked, but a parameter
    // sent twice still shows up as an extra element. The signature members are removed because wts
    // is a timestamp and w_rid is computed from it, so neither has a value a row could state.
    Query query = test::url_query(request);
    query.erase("w_rid");
    query.erase("wts");
    return query;
  }

  // Holds both members the credential checks ask for, so calls made with it get as far as sending.
  // The "jct" value comes back as csrf and csrf_token in the expected forms.
  const Credential account{{.sessdata = "sess", .bili_jct = "jct"}};
  FakeLiveSite live{server};
  test::EntryOverrides entries;
};

// Builds a bullet comment with just text and colour set. The default colour is hexadecimal and
// goes out as a decimal number: ffffff becomes 16777215.
Danmaku comment(std::string text, std::string color = "ffffff") {
  Danmaku dm;
  dm.text = std::move(text);
  dm.color = std::move(color);
  return dm;
}

// One row per operation or argument variant. To cover a new operation, add a row; the loop at the
// end does the checking.
TEST_F(LiveRoomTest, EveryOperationSendsItsEntryAndFields) {
  // The call is a closure, so building the table sends nothing; a row's request goes out only when
  // the loop reaches it.
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* entry;
    const char* method;
    Query query;      // the whole query
    FormFields form;  // the whole body in order; "*" stands for any value
  };
  // Taken as text because query and form values are compared as strings.
  const std::string ruid = std::to_string(FakeLiveSite::kRuid);
  const std::string real = std::to_string(FakeLiveSite::kRealRoomId);
  // Both names carry the same token, and in this order, since forms are compared as sequences.
  const FormFields csrf = {{"csrf", "jct"}, {"csrf_token", "jct"}};
  // Appends the two csrf fields after the row's own. The form is taken by value, so the shared
  // csrf list stays untouched.
  const auto with_csrf = [&](FormFields form) {
    form.insert(form.end(), csrf.begin(), csrf.end());
    return form;
  };
  // One room serves all the rows, so what it learns in one row is still known in the next.
  LiveRoom room(kRoom, account);
  test::run_coroutine(room.get_ruid());  // the streamer's uid is known from here on
  // The space, the ampersand and the non-ASCII text test the form encoding: an unescaped ampersand
  // would cut msg short and start a new field.
  const Danmaku hello = comment("你好 & 再见");

  // An empty query or form means that nothing may be sent there. Optional ids given as 0 are
  // dropped: get_fan_model(1, nullopt, 0) sends just pageSize and page, and a mention of 0 leaves
  // out reply_mid. Colours are parsed whatever the case of their digits: 00ff0A is 255 * 256 + 10
  // = 65290. Play info v2 joins its default choices into lists such as "0,1,2", while a single
  // choice goes out as one number. send_popular_ticket is a POST whose own fields travel in the
  // query, with only the csrf pair in the body.
  const Row rows[] = {
      {"room play info", [&] { test::run_coroutine(room.get_room_play_info()); }, "info.room_play_info", "GET",
       {{"room_id", "22"}}, {}},
      {"chat configuration of the real room", [&] { test::run_coroutine(room.get_danmu_info()); }, "info.danmu_info",
       "GET", {{"id", real}, {"type", "0"}, {"web_location", "444.8"}}, {}},
      {"room info", [&] { test::run_coroutine(room.get_room_info()); }, "info.room_info", "GET", {{"room_id", "22"}}, {}},
      {"emoticons", [&] { test::run_coroutine(room.get_emoticons()); }, "info.emoticons", "GET",
       {{"platform", "pc"}, {"room_id", "22"}}, {}},
      {"play url in HD", [&] { test::run_coroutine(room.get_room_play_url(ScreenResolution::HD)); },
       "info.room_play_url", "GET",
       {{"cid", "22"}, {"platform", "web"}, {"qn", "150"}, {"https_url_req", "1"}, {"ptype", "16"}}, {}},
      {"play info v2, defaults as texts", [&] { test::run_coroutine(room.get_room_play_info_v2()); },
       "info.room_play_info_v2", "GET",
       {{"room_id", "22"}, {"platform", "web"}, {"ptype", "16"}, {"protocol", "0,1"}, {"format", "0,1,2"},
        {"codec", "0,1"}, {"qn", "10000"}},
       {}},
      {"play info v2, single choices as numbers",
       [&] {
         test::run_coroutine(room.get_room_play_info_v2(LiveProtocol::HLS, LiveFormat::FMP4, LiveCodec::HEVC,
                                                        ScreenResolution::FOUR_K));
       },
       "info.room_play_info_v2", "GET",
       {{"room_id", "22"}, {"platform", "web"}, {"ptype", "16"}, {"protocol", "1"}, {"format", "2"}, {"codec", "1"},
        {"qn", "20000"}},
       {}},
      {"start", [&] { test::run_coroutine(room.start(86)); }, "info.start", "POST", {},
       {{"area_v2", "86"}, {"room_id", "22"}, {"platform", "pc_link"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"stop", [&] { test::run_coroutine(room.stop()); }, "info.stop", "POST", {},
       with_csrf({{"room_id", "22"}, {"platform", "pc_link"}})},
      {"fan model, room id 0 and no target", [&] { test::run_coroutine(room.get_fan_model(1, std::nullopt, 0)); },
       "info.live_info", "GET", {{"pageSize", "10"}, {"page", "1"}}, {}},
      {"fan model, both ids", [&] { test::run_coroutine(room.get_fan_model(3, 9, 22)); }, "info.live_info", "GET",
       {{"pageSize", "10"}, {"page", "3"}, {"roomId", "22"}, {"target_id", "9"}}, {}},
      {"user info in room", [&] { test::run_coroutine(room.get_user_info_in_room()); }, "info.user_info_in_room",
       "GET", {{"room_id", "22"}}, {}},
      {"popular tickets: the key is surce", [&] { test::run_coroutine(room.get_popular_ticket_num()); },
       "info.popular_ticket", "GET", {{"ruid", ruid}, {"surce", "0"}}, {}},
      {"send popular ticket", [&] { test::run_coroutine(room.send_popular_ticket()); }, "operate.send_popular_ticket",
       "POST", {{"ruid", ruid}, {"visit_id", ""}}, csrf},
      {"guard list", [&] { test::run_coroutine(room.get_dahanghai(2)); }, "info.dahanghai", "GET",
       {{"roomid", "22"}, {"ruid", ruid}, {"page_size", "30"}, {"page", "2"}}, {}},
      {"gold rank", [&] { test::run_coroutine(room.get_gaonengbang()); }, "info.gaonengbang", "GET",
       {{"roomId", "22"}, {"ruid", ruid}, {"pageSize", "50"}, {"page", "1"}}, {}},
      {"seven-day rank", [&] { test::run_coroutine(room.get_seven_rank()); }, "info.seven_rank", "GET",
       {{"roomid", "22"}, {"ruid", ruid}}, {}},
      {"medal rank", [&] { test::run_coroutine(room.get_fans_medal_rank()); }, "info.fans_medal_rank", "GET",
       {{"roomid", "22"}, {"ruid", ruid}}, {}},
      {"black list", [&] { test::run_coroutine(room.get_black_list(3)); }, "info.black_list", "POST", {},
       with_csrf({{"room_id", "22"}, {"ps", "3"}})},
      {"ban for ever by default", [&] { test::run_coroutine(room.ban_user(99)); }, "operate.add_block", "POST", {},
       with_csrf({{"room_id", "22"}, {"tuid", "99"}, {"mobile_app", "web"}, {"hour", "-1"}, {"visit_id", ""}})},
      {"ban for this broadcast", [&] { test::run_coroutine(room.ban_user(99, 0)); }, "operate.add_block", "POST", {},
       with_csrf({{"room_id", "22"}, {"tuid", "99"}, {"mobile_app", "web"}, {"hour", "0"}, {"visit_id", ""}})},
      {"unban", [&] { test::run_coroutine(room.unban_user(99)); }, "operate.del_block", "POST", {},
       with_csrf({{"roomid", "22"}, {"id", "99"}, {"visit_id", ""}})},
      {"guard sign-up", [&] { test::run_coroutine(room.sign_up_dahanghai()); }, "operate.sign_up_dahanghai", "POST",
       {}, with_csrf({{"task_id", "1447"}, {"uid", ruid}})},
      {"reward", [&] { test::run_coroutine(room.receive_reward()); }, "operate.receive_reward", "POST", {},
       with_csrf({{"ruid", ruid}, {"receive_type", "2"}})},
      {"general info", [&] { test::run_coroutine(room.get_general_info()); }, "info.general_info", "GET",
       {{"actId", "100061"}, {"roomId", "22"}, {"uid", ruid}}, {}},
      {"announcement", [&] { test::run_coroutine(room.update_news("公告 & 通知")); }, "info.update_news", "POST", {},
       with_csrf({{"room_id", "22"}, {"uid", ruid}, {"content", "公告 & 通知"}})},
      {"gift from the bag", [&] { test::run_coroutine(room.send_gift_from_bag(1, 2, 3, 4)); },
       "operate.send_gift_from_bag", "POST", {},
       with_csrf({{"uid", "1"}, {"bag_id", "2"}, {"gift_id", "3"}, {"gift_num", "4"}, {"platform", "pc"},
                  {"send_ruid", "0"}, {"storm_beat_id", "0"}, {"price", "0"}, {"biz_code", "live"}, {"biz_id", "22"},
                  {"ruid", ruid}})},
      {"gold gift", [&] { test::run_coroutine(room.send_gift_gold(1, 3, 4, 100)); }, "operate.send_gift_gold", "POST",
       {},
       with_csrf({{"uid", "1"}, {"gift_id", "3"}, {"gift_num", "4"}, {"price", "100"}, {"ruid", ruid},
                  {"biz_code", "live"}, {"biz_id", "22"}, {"platform", "pc"}, {"storm_beat_id", "0"},
                  {"send_ruid", "0"}, {"coin_type", "gold"}, {"bag_id", "0"}, {"rnd", "*"}, {"visit_id", ""}})},
      {"silver gift", [&] { test::run_coroutine(room.send_gift_silver(1, 3, 4, 100, 5)); }, "operate.send_gift_silver",
       "POST", {},
       with_csrf({{"uid", "1"}, {"gift_id", "3"}, {"gift_num", "4"}, {"price", "100"}, {"ruid", ruid},
                  {"biz_code", "live"}, {"biz_id", "22"}, {"platform", "pc"}, {"storm_beat_id", "5"},
                  {"send_ruid", "0"}, {"coin_type", "silver"}, {"bag_id", "0"}, {"rnd", "*"}, {"visit_id", ""}})},
      {"bullet comment to a given room, mentioning a user",
       [&] { test::run_coroutine(room.send_danmaku(text_write_key(), hello, 5, 8)); },
       "operate.send_danmaku", "POST", {},
       with_csrf({{"mode", "1"}, {"msg", "你好 & 再见"}, {"roomid", "5"}, {"bubble", "0"}, {"rnd", "*"},
                  {"color", "16777215"}, {"fontsize", "25"}, {"reply_mid", "8"}})},
      {"bullet comment to the real room, mention 0 left out",
       [&] { test::run_coroutine(room.send_danmaku(text_write_key(), comment("hi", "00ff0A"), std::nullopt, 0)); },
       "operate.send_danmaku", "POST", {},
       with_csrf({{"mode", "1"}, {"msg", "hi"}, {"roomid", real}, {"bubble", "0"}, {"rnd", "*"}, {"color", "65290"},
                  {"fontsize", "25"}})},
      {"emoticon", [&] { test::run_coroutine(room.send_emoticon(text_write_key(), comment("official_1"), 5)); },
       "operate.send_emoticon", "POST", {},
       with_csrf({{"mode", "1"}, {"msg", "official_1"}, {"roomid", "5"}, {"bubble", "0"}, {"dm_type", "1"},
                  {"rnd", "*"}, {"color", "16777215"}, {"fontsize", "25"}, {"emoticonOptions", "[object Object]"}})},
      {"common gifts of the room's area", [&] { test::run_coroutine(room.get_gift_common()); }, "info.gift_common",
       "GET",
       {{"room_id", "22"}, {"area_id", "86"}, {"area_parent_id", "2"}, {"platform", "pc"}, {"source", "live"}}, {}},
      {"special gifts", [&] { test::run_coroutine(room.get_gift_special(3)); }, "info.gift_special", "GET",
       {{"tab_id", "3"}, {"area_id", "86"}, {"area_parent_id", "2"}, {"room_id", "22"}, {"source", "live"},
        {"platform", "pc"}, {"build", "1"}},
       {}},
      // The account's own live side.
      {"self info", [&] { test::run_coroutine(get_self_info(account)); }, "info.user_info", "GET", {}, {}},
      {"self live info", [&] { test::run_coroutine(get_self_live_info(account)); }, "info.live_info", "GET", {}, {}},
      {"self guards", [&] { test::run_coroutine(get_self_dahanghai_info(2, 5, account)); }, "info.user_guards", "GET",
       {{"page", "2"}, {"page_size", "5"}}, {}},
      {"self bag", [&] { test::run_coroutine(get_self_bag(account)); }, "info.bag_list", "GET", {}, {}},
      {"followers live, no recommendations", [&] { test::run_coroutine(get_live_followers_info(false, account)); },
       "info.followers_live_info", "GET", {{"need_recommend", "0"}, {"filterRule", "0"}}, {}},
      {"followers live, by default with them", [&] { test::run_coroutine(get_live_followers_info(true, account)); },
       "info.followers_live_info", "GET", {{"need_recommend", "1"}, {"filterRule", "0"}}, {}},
      {"followers not live", [&] { test::run_coroutine(get_unlive_followers_info(2, 20, account)); },
       "info.followers_unlive_info", "GET", {{"page", "2"}, {"pagesize", "20"}}, {}},
      {"live reservation", [&] { test::run_coroutine(create_live_reserve("周末开播", 1700000000, account)); },
       "operate.create_reserve", "POST", {},
       with_csrf({{"title", "周末开播"}, {"type", "2"}, {"live_plan_start_time", "1700000000"}, {"from", "1"}})},
      {"watching history", [&] { test::run_coroutine(get_self_live_watching_history(account)); }, "info.live_history",
       "GET", {}, {}},
      {"gift config without ids", [&] { test::run_coroutine(get_gift_config()); }, "info.gift_config", "GET",
       {{"platform", "pc"}, {"source", "live"}, {"room_id", ""}, {"area_id", ""}, {"area_parent_id", ""}}, {}},
      {"gift config with ids", [&] { test::run_coroutine(get_gift_config(22, 86, 2)); }, "info.gift_config", "GET",
       {{"platform", "pc"}, {"source", "live"}, {"room_id", "22"}, {"area_id", "86"}, {"area_parent_id", "2"}}, {}},
      {"area tree", [&] { test::run_coroutine(get_area_info()); }, "info.area_info", "GET", {}, {}},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message, since the checks below are the same lines for the whole
    // table.
    SCOPED_TRACE(row.name);
    // Forgets the requests of the previous row, so the count below belongs to this call alone.
    server.clear_requests();
    row.call();
    // Filtering by path leaves out side requests, such as the room lookup that precedes a bullet
    // comment to the real room.
    const auto sent = server.requests_to(path(row.entry));
    // Has to be an ASSERT because sent[0] is read next. It also ends the test, so rows after a
    // failing one are not run.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, row.method);
    EXPECT_EQ(query_of(sent[0]), row.query);
    FormFields form = test::form_fields(sent[0]);
    // Where the row expects "*", the sent value is overwritten with "*" and only the key and its
    // position are still compared. In the gold gift, for example, field 12 must be rnd, with
    // whatever value. Stopping at the shorter of the two forms keeps the indexes valid; a missing
    // or extra field is then reported by the comparison below.
    for (std::size_t i = 0; i < form.size() && i < row.form.size(); ++i) {
      if (row.form[i].second == "*") form[i].second = "*";
    }
    EXPECT_EQ(form, row.form);
  }
}

// The table above cannot see this difference, because a form body holds nothing but text. The
// request log still has the value with its JSON type.
TEST_F(LiveRoomTest, GoldAndSilverGiftsTypeTheirBagIdDifferently) {
  // Both reach the wire as "0"; the request record shows the text against the integer.
  std::map<std::string, Json> bag_ids;
  // The second event argument holds the request, with its fields under "data". Requests without a
  // coin_type, such as a room lookup, are passed over; the check is also needed because operator[]
  // on a const Json must not be given a missing key. The values are filed by coin type, so the
  // order of the two gifts does not matter.
  const auto id = request_log().add_event_listener("API_REQUEST", [&](const Json& args, const Json&) {
    const Json& data = args.at(1).at("data");
    if (data.contains("coin_type")) bag_ids[data["coin_type"].get<std::string>()] = data["bag_id"];
  });
  LiveRoom room(kRoom, account);
  test::run_coroutine(room.send_gift_gold(1, 3, 4, 100));
  test::run_coroutine(room.send_gift_silver(1, 3, 4, 100));
  // The listener refers to the local bag_ids map, and the log is reached through a function and
  // not owned by this test, so the listener must be gone before the map is.
  request_log().remove_event_listener("API_REQUEST", id);
  // Json compares a string and a number as unequal, so "0" and 0 are told apart. Had no gift been
  // logged, the map would yield null and both checks would fail.
  EXPECT_EQ(bag_ids["gold"], Json("0"));
  EXPECT_EQ(bag_ids["silver"], Json(0));
}

// Follows one room through two uses, then a sender and a room whose first lookup fails, counting
// the play-info requests each of them causes.
TEST_F(LiveRoomTest, TheStreamerIsLookedUpOnceAndKept) {
  const std::string play_info = path("info.room_play_info");
  const std::string guards = path("info.dahanghai");
  // The room's own requests in order (device-id activation and the like left out).
  const auto room_requests = [&] {
    // Keeps the order of arrival, which shows that the lookup comes before the request that needs
    // its result.
    std::vector<std::string> out;
    for (const auto& request : server.requests()) {
      if (request.path == play_info || request.path == guards) out.push_back(request.path);
    }
    return out;
  };
  // No credential is passed: neither the lookup nor the guard list needs one.
  LiveRoom room(kRoom);
  test::run_coroutine(room.get_dahanghai());
  // The guard list needs the streamer's uid, so the first use sends the play-info request ahead of
  // it.
  EXPECT_EQ(room_requests(), (std::vector<std::string>{play_info, guards}));

  server.clear_requests();
  // The second guard list goes out alone, and both ids are answered from what the first lookup
  // stored, so the record holds a single request.
  test::run_coroutine(room.get_dahanghai());
  EXPECT_EQ(test::run_coroutine(room.get_room_id()), FakeLiveSite::kRealRoomId);
  EXPECT_EQ(test::run_coroutine(room.get_ruid()), FakeLiveSite::kRuid);
  EXPECT_EQ(room_requests(), (std::vector<std::string>{guards}));

  // The bullet-comment sends ask for the room afresh every time.
  LiveRoom sender(kRoom, account);
  server.clear_requests();
  // No room id is given, so the send has to find the real room. Using the same room object twice
  // is what makes the count meaningful.
  test::run_coroutine(sender.send_danmaku(text_write_key(), comment("一")));
  test::run_coroutine(sender.send_danmaku(text_write_key(), comment("二")));
  // Two sends give two lookups; an id kept from the first send would give one.
  EXPECT_EQ(server.count(path("info.room_play_info")), 2u);

  // A play info without the streamer fills neither id: the next use asks again.
  LiveRoom broken(kRoom);
  // A successful reply that carries room_id but not the streamer's uid.
  server.script(path("info.room_play_info"),
                {.status = 200,
                 .body = test::FakeSite::envelope(0, "0", {{"room_id", FakeLiveSite::kRealRoomId}}),
                 .content_type = "application/json",
                 .delay = {},
                 .headers = {}});
  server.clear_requests();
  // The missing member surfaces as the JSON library's own exception, and the rank request that
  // needed the uid is not sent, as the last count confirms.
  EXPECT_THROW(test::run_coroutine(broken.get_seven_rank()), nlohmann::json::out_of_range);
  // Succeeds although the call before it threw: the failed lookup leaves the room usable.
  EXPECT_EQ(test::run_coroutine(broken.get_room_id()), FakeLiveSite::kRealRoomId);
  // One request for the failed lookup and one for get_room_id. Had the room kept the id that the
  // incomplete reply did contain, the second would not have been sent and the count would be 1.
  EXPECT_EQ(server.count(path("info.room_play_info")), 2u);
  EXPECT_EQ(server.count(path("info.seven_rank")), 0u);
}

// A refused call must leave no trace at the server, not even the lookup of the room. Popular
// tickets, for instance, need the streamer's uid, so a check made after that lookup would leave a
// request behind.
TEST_F(LiveRoomTest, CredentialChecksComeBeforeAnyRequest) {
  // The call receives the room as an argument because the loops build a new one for each run.
  struct Row {
    const char* name;
    std::function<void(LiveRoom&)> call;
    std::string refusal;
  };
  using R = LiveRoom&;
  // These run in a room that has bili_jct but no sessdata. The rows that ignore their room
  // argument call free functions, which get an empty credential or their default one instead.
  const Row sessdata_rows[] = {
      {"fan model", [](R r) { test::run_coroutine(r.get_fan_model()); }, "no sessdata"},
      {"user info in room", [](R r) { test::run_coroutine(r.get_user_info_in_room()); }, "no sessdata"},
      {"popular tickets", [](R r) { test::run_coroutine(r.get_popular_ticket_num()); }, "no sessdata"},
      {"ban", [](R r) { test::run_coroutine(r.ban_user(1)); }, "no sessdata"},
      {"unban", [](R r) { test::run_coroutine(r.unban_user(1)); }, "no sessdata"},
      {"reward", [](R r) { test::run_coroutine(r.receive_reward()); }, "no sessdata"},
      {"general info", [](R r) { test::run_coroutine(r.get_general_info()); }, "no sessdata"},
      {"announcement", [](R r) { test::run_coroutine(r.update_news("x")); }, "no sessdata"},
      {"bullet comment", [](R r) { test::run_coroutine(r.send_danmaku(text_write_key(), comment("x"))); },
       "no sessdata"},
      {"emoticon", [](R r) { test::run_coroutine(r.send_emoticon(text_write_key(), comment("x"))); }, "no sessdata"},
      {"self info", [](R) { test::run_coroutine(get_self_info({})); }, "no sessdata"},
      {"self live info", [](R) { test::run_coroutine(get_self_live_info({})); }, "no sessdata"},
      {"self guards", [](R) { test::run_coroutine(get_self_dahanghai_info()); }, "no sessdata"},
      {"self bag", [](R) { test::run_coroutine(get_self_bag({})); }, "no sessdata"},
      {"followers live", [](R) { test::run_coroutine(get_live_followers_info()); }, "no sessdata"},
      {"followers not live", [](R) { test::run_coroutine(get_unlive_followers_info()); }, "no sessdata"},
      {"reservation", [](R) { test::run_coroutine(create_live_reserve("t", 1, {})); }, "no sessdata"},
      {"watching history", [](R) { test::run_coroutine(get_self_live_watching_history({})); }, "no sessdata"},
  };
  // These need both members, so the loop below runs each of them twice, with a different member
  // missing each time.
  const Row both_rows[] = {
      {"send popular ticket", [](R r) { test::run_coroutine(r.send_popular_ticket()); }, ""},
      {"guard sign-up", [](R r) { test::run_coroutine(r.sign_up_dahanghai()); }, ""},
      {"gift from the bag", [](R r) { test::run_coroutine(r.send_gift_from_bag(1, 2, 3, 4)); }, ""},
      {"gold gift", [](R r) { test::run_coroutine(r.send_gift_gold(1, 2, 3, 4)); }, ""},
      {"silver gift", [](R r) { test::run_coroutine(r.send_gift_silver(1, 2, 3, 4)); }, ""},
  };
  // Each credential lacks exactly one member, so the refusal text shows which check fired.
  const Credential jct_only({.bili_jct = "jct"});
  const Credential sessdata_only({.sessdata = "sess"});
  for (const auto& row : sessdata_rows) {
    SCOPED_TRACE(row.name);
    server.clear_requests();
    // A new room has no ids stored yet, so an operation that looked them up too early could not
    // avoid a request.
    LiveRoom room(kRoom, jct_only);
    EXPECT_EQ(test::refusal_of([&] { row.call(room); }), row.refusal);
    EXPECT_TRUE(server.requests().empty());
  }
  for (const auto& row : both_rows) {
    SCOPED_TRACE(row.name);
    // Pairs each incomplete credential with the refusal it must cause: bili_jct alone gives "no
    // sessdata", sessdata alone gives "no bili_jct".
    for (const auto& [credential, refusal] : {std::pair{jct_only, "no sessdata"}, std::pair{sessdata_only, "no bili_jct"}}) {
      server.clear_requests();
      LiveRoom room(kRoom, credential);
      EXPECT_EQ(test::refusal_of([&] { row.call(room); }), refusal);
      EXPECT_TRUE(server.requests().empty());
    }
  }

  // A colour that is not hexadecimal is refused before the room is even looked up.
  LiveRoom room(kRoom, account);
  server.clear_requests();
  // "special" contains letters outside a to f. No room id is given, so without the early refusal a
  // room lookup would be recorded. The message ends with the rejected text.
  EXPECT_EQ(
      test::refusal_of([&] { test::run_coroutine(room.send_danmaku(text_write_key(), comment("x", "special"))); }),
      "ApiException: 弹幕颜色不是十六进制：special");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace mirawen::vidkit::live::live_test
