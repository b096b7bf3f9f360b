/*
 * Exercises calls made through a named table and entry: what reaches the server, which credential
 * error comes first, and how an entry without an address is refused. A test registers a route on
 * the fake site, points an entry at it, runs the call as a coroutine and then reads the requests
 * the fake recorded. Entry overrides live outside the fixture, so they have to be reset once a
 * test is over.
 */
#include "vidkit/utils/network.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"

#include <string>

namespace mirawen::vidkit {
namespace {

class EntryCallTest : public testing::Test {
 protected:
  // Settings are reset before a test and overrides after it. An override left in place would keep
  // pointing its entry at a fake that no longer exists.
  void SetUp() override { detail::reset_request_settings_for_tests(); }
  void TearDown() override { detail::reset_api_entry_overrides_for_tests(); }

  // Points `table` `entry` at `path` of the fake, with `method` and `flags`.
  void point(const std::string& table, const std::string& entry, const std::string& method, const std::string& path,
             Json flags = Json::object()) {
    // `flags` is a copy, and "url" and "method" are written last, so they replace keys of the same
    // name. With {{"no_csrf", true}} the override ends up holding three keys.
    flags["url"] = std::string(API_HOST) + path;
    flags["method"] = method;
    detail::override_api_entry_for_tests(table, entry, flags);
  }

  test::FakeSite site;
  // Declared after `site`, so it is made from a finished fake and destroyed before it.
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(EntryCallTest, SendsTheQueryAndTheFormToTheEntry) {
  site.json_route("GET", "/x/echo", Json{{"ok", 1}});
  site.json_route("POST", "/x/write", Json{{"done", true}});
  point("watchroom", "info.info", "GET", "/x/echo");
  point("watchroom", "operate.open", "POST", "/x/write", {{"no_csrf", true}});

  EXPECT_EQ(test::run_coroutine(call_entry("watchroom", "info.info", {{"room_id", 5}, {"platform", "web"}}, nullptr)),
            (Json{{"ok", 1}}));
  const Credential account({.sessdata = "s", .bili_jct = "j"});
  EXPECT_EQ(test::run_coroutine(call_entry("watchroom", "operate.open", nullptr, {{"room_id", 5}, {"is_open", true}},
                                           account, CredentialCheck::sessdata_then_bili_jct)),
            (Json{{"done", true}}));

  const auto get = site.requests_to("/x/echo").at(0);
  EXPECT_EQ(get.method, "GET");
  EXPECT_TRUE(get.form.empty());
  EXPECT_EQ(get.param("room_id"), "5");
  EXPECT_EQ(get.param("platform"), "web");
  const auto post = site.requests_to("/x/write").at(0);
  EXPECT_EQ(post.method, "POST");
  // The exact body pins three things: fields stay in the order given, true becomes 1, and no csrf
  // field is added for this entry, although the account has a bili_jct.
  EXPECT_EQ(post.body, "room_id=5&is_open=1");
  EXPECT_EQ(post.cookies.at("SESSDATA"), "s");
}

TEST_F(EntryCallTest, CredentialChecksRaiseInOrderBeforeAnythingIsSent) {
  site.json_route("POST", "/x/write", Json{{"done", true}});
  point("vote", "operate.update", "POST", "/x/write", {{"no_csrf", true}});
  struct Row {
    const char* name;
    CredentialFields fields;
    CredentialCheck check;
    const char* error;  // "" when the request goes out
  };
  // With both values missing, sessdata is the one reported. An empty bili_jct counts as missing.
  const Row rows[] = {
      {"nothing needed", {}, CredentialCheck::none, ""},
      {"sessdata missing", {.bili_jct = "j"}, CredentialCheck::sessdata, "CredentialNoSessdataException"},
      {"sessdata present", {.sessdata = "s"}, CredentialCheck::sessdata, ""},
      {"both missing: sessdata first", {}, CredentialCheck::sessdata_then_bili_jct, "CredentialNoSessdataException"},
      {"bili_jct missing", {.sessdata = "s"}, CredentialCheck::sessdata_then_bili_jct, "CredentialNoBiliJctException"},
      {"empty bili_jct", {.sessdata = "s", .bili_jct = ""}, CredentialCheck::sessdata_then_bili_jct,
       "CredentialNoBiliJctException"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the requests of earlier rows, so that the count below belongs to this row alone.
    site.clear_requests();
    std::string error;
    // Only the two credential errors are caught; another exception leaves the loop and fails the
    // test. `error` stays empty when the call returns.
    try {
      test::run_coroutine(call_entry("vote", "operate.update", nullptr, {{"a", 1}}, Credential(row.fields), row.check));
    } catch (const CredentialNoSessdataException&) {
      error = "CredentialNoSessdataException";
    } catch (const CredentialNoBiliJctException&) {
      error = "CredentialNoBiliJctException";
    }
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(site.count("/x/write"), error.empty() ? 1u : 0u);
  }
}

TEST_F(EntryCallTest, AnEntryWithoutUrlIsRefusedByNameUntilATestPointsItAtTheFake) {
  const Credential account({.sessdata = "s", .bili_jct = "j"});
  struct Row {
    const char* table;
    const char* entry;
  };
  for (const Row row : {Row{"watchroom", "info.info"}, Row{"audio", "audio_info.audio_list"},
                        Row{"no-such-table", "info.get"}}) {
    // The message must contain table and entry joined by a space, such as "audio
    // audio_info.audio_list". An unknown table is refused in the same way.
    const std::string name = std::string(row.table) + " " + row.entry;
    SCOPED_TRACE(name);
    try {
      test::run_coroutine(call_entry(row.table, row.entry, nullptr, nullptr, account));
      ADD_FAILURE() << "no error";
    } catch (const ApiException& e) {
      EXPECT_NE(e.msg().find(name), std::string::npos) << e.msg();
    }
  }
  // Nothing left the process: not even the device-id or ticket requests that precede a send.
  EXPECT_TRUE(site.requests().empty());

  // A mistyped entry of an existing table is a missing key, not a missing address.
  EXPECT_THROW(entry_api("watchroom", "info.nope"), nlohmann::json::out_of_range);

  site.json_route("GET", "/x/room", Json{{"room_id", 5}});
  point("watchroom", "info.info", "GET", "/x/room");
  EXPECT_EQ(test::run_coroutine(call_entry("watchroom", "info.info", nullptr, nullptr, account))["room_id"], 5);
  // Resetting here, ahead of TearDown, shows that the address was only borrowed. entry_api throws
  // by itself, with no coroutine run.
  detail::reset_api_entry_overrides_for_tests();
  EXPECT_THROW(entry_api("watchroom", "info.info"), ApiException);
}

}  // namespace
}  // namespace mirawen::vidkit
