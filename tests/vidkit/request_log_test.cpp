/*
 * Checks which events the request log writes, how its lines look and that secrets are masked in
 * them. The log is one object for the whole process, so the fixture saves its event lists before a
 * case and puts them back afterwards. A case switches the log on, dispatches events inside a
 * capture of stderr and searches the captured text. The masking cases look for two things: that
 * the secrets are gone and that harmless neighbours are still there.
 */
#include "vidkit/utils/request_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace mirawen::vidkit {
namespace {

// Restores the process-wide log's switches after each case.
class RequestLogTest : public testing::Test {
 protected:
  // Only the two lists are saved; the on switch is not, because TearDown sets it to off.
  void SetUp() override {
    events_ = request_log().get_on_events();
    ignored_ = request_log().get_ignore_events();
  }
  void TearDown() override {
    // TearDown also runs after a failed check, so a failing case does not leave the log on for the
    // next, which may expect it to be off.
    request_log().set_on(false);
    request_log().set_on_events(events_);
    request_log().set_ignore_events(ignored_);
  }
  // Returns what fn wrote to stderr. GoogleTest allows one such capture at a time, so fn must not
  // start another, and it has to return normally for the capture to be closed.
  static std::string capture(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> events_, ignored_;
};

TEST_F(RequestLogTest, WritesNothingWhileOffOrForUnlistedAndIgnoredEvents) {
  EXPECT_FALSE(request_log().is_on());
  // The event is one that is listed by default, so the silence here comes from the switch alone.
  EXPECT_EQ(capture([] { request_log().dispatch_event("API_REQUEST", "Api 发起请求", {{"url", "u"}}); }), "");
  request_log().set_on(true);
  // The log is on now, but REQUEST is not in the default list.
  EXPECT_EQ(capture([] { request_log().dispatch_event("REQUEST", "发起请求", {{"url", "u"}}); }), "");
  // API_REQUEST is still in the list of events to write, so this shows that the ignore list wins
  // over it.
  request_log().set_ignore_events({"API_REQUEST"});
  EXPECT_EQ(capture([] { request_log().dispatch_event("API_REQUEST", "Api 发起请求", {{"url", "u"}}); }), "");
}

TEST_F(RequestLogTest, LinesHaveThePrefixAndTheEventShape) {
  request_log().set_on(true);
  // The three events have different shapes: the usual one is title and data, the WebSocket one
  // moves the id out of the data into "WS #3", and ANTI_SPIDER prints its msg alone, without the
  // title. The lists are left at their defaults, so all three are written by default.
  const auto out = capture([] {
    request_log().dispatch_event("API_REQUEST", "Api 发起请求", {{"url", "https://x/y"}});
    request_log().dispatch_event("WS_SEND", "发送 WebSocket 数据", {{"id", 3}, {"data", "hi"}});
    request_log().dispatch_event("ANTI_SPIDER", "反爬虫", {{"msg", "wbi 第 1 次重试"}});
  });
  // The newline in the expected text shows that nothing follows the data on the line.
  EXPECT_NE(out.find("[INFO] Api 发起请求: {\"url\":\"https://x/y\"}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] WS #3 发送 WebSocket 数据: {\"data\":\"hi\"}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] wbi 第 1 次重试\n"), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("[VIDKIT] [")) << out;
  // The opening "[VIDKIT] [" takes 10 characters, the date and time 19 and the comma with
  // milliseconds 4, so the closing bracket is at index 33.
  EXPECT_EQ(out[10 + 19 + 4], ']') << out;  // "[VIDKIT] [YYYY-mm-dd HH:MM:SS,mmm]"
}

TEST_F(RequestLogTest, EveryCookieAndTokenIsMasked) {
  request_log().set_on(true);
  // REQUEST is not written by default, and the secrets have to be looked for in all four kinds of
  // event.
  request_log().set_on_events({"REQUEST", "RESPONSE", "API_REQUEST", "API_RESPONSE"});
  const auto out = capture([] {
    // The same secrets appear as a URL parameter, as members of an object and inside a raw Cookie
    // header, so masking by member name alone would not do.
    request_log().dispatch_event(
        "REQUEST", "发起请求",
        {{"url", "https://api/x?SESSDATA=sess-secret&a=1"},
         {"cookies", {{"SESSDATA", "sess-secret"}, {"bili_jct", "jct-secret"}}},
         {"data", {{"csrf", "jct-secret"}, {"csrf_token", "jct-secret"}, {"keep", "visible"}}},
         {"headers", {{"Cookie", "SESSDATA=sess-secret"}}}});
    // Headers here are pairs in an array, with the name beside the value and not as its key. The
    // data is plain text of the form name=value.
    request_log().dispatch_event("RESPONSE", "获得响应",
                                 {{"headers", Json::array({Json::array({"set-cookie", "SESSDATA=sess-secret; Path=/"}),
                                                           Json::array({"content-type", "text/html"})})},
                                  {"data", "refresh_token=tok-secret"}});
    // The app login's reply lists its cookies by name and value, as a body text and parsed.
    const Json app_login = {{"code", 0},
                            {"data",
                             {{"token_info", {{"access_token", "tok-secret"}}},
                              {"cookie_info", {{"cookies", Json::array({{{"name", "SESSDATA"}, {"value", "sess-secret"}},
                                                                        {{"name", "sid"}, {"value", "visible"}}})}}}}}};
    // As a dumped string, the JSON sits inside another JSON string with its quotes escaped. In the
    // cookie list the secret is under "value" and only its sibling "name" tells that it is one;
    // the sid entry has the same form and must stay readable.
    request_log().dispatch_event("RESPONSE", "获得响应", {{"data", app_login.dump()}});
    request_log().dispatch_event("API_RESPONSE", "Api 获得响应", {{"result", app_login["data"]}});
    request_log().dispatch_event("API_REQUEST", "Api 发起请求",
                                 {{"params", {{"access_token", "tok-secret"}}}, {"credential", "<Credential>"}});
  });
  EXPECT_EQ(out.find("sess-secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("jct-secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("tok-secret"), std::string::npos) << out;
  // Guards against hiding too much: a log that wiped all its data would pass the three checks
  // above.
  EXPECT_NE(out.find("visible"), std::string::npos) << out;
  // A cookie map keeps its names, so a reader sees which cookies went out.
  EXPECT_NE(out.find(R"("cookies":{"SESSDATA":"***","bili_jct":"***"})"), std::string::npos) << out;
  EXPECT_NE(out.find("text/html"), std::string::npos) << out;
}

TEST_F(RequestLogTest, EverySecretNameIsMaskedAsAMemberAndAsAHeader) {
  request_log().set_on(true);
  request_log().set_on_events({"API_REQUEST", "RESPONSE"});
  const char* names[] = {"SESSDATA",  "bili_jct",    "DedeUserID", "ac_time_value", "access_token",
                         "refresh_token", "bili_ticket", "access_key", "Authorization", "password",
                         "csrf",      "csrf_token",  "Cookie",     "Set-Cookie"};
  for (const char* name : names) {
    // The secret differs for each name, for example v-csrf-secret, so a failure tells which one
    // leaked.
    const std::string secret = std::string("v-") + name + "-secret";
    const auto out = capture([&] {
      // Each event carries a harmless value beside the secret. The two values differ, so each line
      // is checked on its own.
      request_log().dispatch_event("API_REQUEST", "Api 发起请求", {{"params", {{name, secret}, {"pn", "visible-1"}}}});
      request_log().dispatch_event("RESPONSE", "获得响应",
                                   {{"headers", Json::array({Json::array({name, secret}),
                                                             Json::array({"content-type", "visible-2"})})}});
    });
    EXPECT_EQ(out.find(secret), std::string::npos) << name << ": " << out;
    // The name itself must stay, so that the log still tells which field was sent.
    EXPECT_NE(out.find(name), std::string::npos) << name << ": " << out;
    EXPECT_NE(out.find("visible-1"), std::string::npos) << name << ": " << out;
    EXPECT_NE(out.find("visible-2"), std::string::npos) << name << ": " << out;
  }
}

}  // namespace
}  // namespace mirawen::vidkit
