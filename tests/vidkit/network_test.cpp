/*
 * Sends Api requests through the whole pipeline to a fake site and checks both ends: what the site
 * received, and what the caller got back or caught. A typical case scripts answers for a path,
 * runs a request to completion, then reads the recorded requests or the call counts. The signing
 * key, device ids, ticket and access ids are cached for the process, so the fixture resets them
 * first, and call counts on the paths that supply them show whether a cache was filled or reused.
 * Page state parsing is also tested directly on text, without a request.
 */
#include "vidkit/utils/network.hpp"

#include "utils/net_failure.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/request_log.hpp"
#include "vidkit/utils/sign.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/site_request_routes.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <mutex>
#include <string>

namespace mirawen::vidkit::network_test {
namespace {

using test::RecordedRequest;
using test::ScriptedAnswer;
using test::SiteRequestRoutes;

// Headers are left at their defaults, so a case that needs one, such as Set-Cookie, adds it to the
// returned value.
ScriptedAnswer answer(int status, std::string body, std::string content_type = "application/json") {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

// Drives an awaitable to its end and returns its value. Exceptions thrown inside come out here,
// which the EXPECT_THROW checks and try blocks rely on.
template <typename T>
T run(awaitable<T> a) {
  return test::run_coroutine(std::move(a));
}

const std::string kApi = "https://api.bilibili.com";

// Every case starts as a fresh process would: no mixin key, device ids, ticket or access ids,
// and the default request settings.
class PipelineTest : public testing::Test {
 protected:
  void SetUp() override {
    detail::reset_request_settings_for_tests();
    detail::reset_webid_cache_for_tests();
    recalculate_wbi();
    refresh_buvid();
    refresh_bili_ticket();
  }

  // The HTTP status stays 200 even when the body carries an error code, so these answers exercise
  // the check of the body and not that of the status.
  ScriptedAnswer envelope(const Json& body) { return answer(200, body.dump()); }
  // Has what a write needs, sessdata and bili_jct, but no buvid3 or buvid4, so its requests use
  // the process-wide device ids.
  Credential logged_in() { return Credential({.sessdata = "s", .bili_jct = "jct-value", .dedeuserid = "7"}); }
  // Requests the client sent to `path`, in order.
  std::vector<RecordedRequest> sent(const std::string& path) { return server.requests_to(path); }

  // Must be declared before routes and hosts, which are initialised from it. Members are destroyed
  // in reverse order, so the host mapping goes away before the server does.
  test::FakeSite server;
  SiteRequestRoutes& routes = server.request_routes();
  std::unique_ptr<test::ScopedEnv> hosts = server.map_hosts();
};

TEST_F(PipelineTest, WbiSignedGetIsAcceptedByTheSite) {
  Api api(get_api("search", {"search", "web_search"}));
  // The keyword mixes a space, plus signs, parentheses, an asterisk and Chinese text, characters
  // whose encoding can easily differ between the signed text and the sent query. Such a difference
  // would make the site refuse the signature.
  api.update_params({{"keyword", "C++ (a*b) 中文"}, {"page", 1}});
  EXPECT_EQ(run(api.result()), (Json{{"keyword", "C++ (a*b) 中文"}}));
  EXPECT_EQ(routes.wbi_accepted, 1);
  const auto req = sent(SiteRequestRoutes::kWbiPath).at(0);
  EXPECT_EQ(req.param("web_location"), "1550101");
  EXPECT_EQ(server.count("/x/web-interface/nav"), 1u);

  // The key is cached for the process.
  run(Api(get_api("search", {"search", "web_search"})).update_params({{"keyword", "x"}}).result());
  EXPECT_EQ(server.count("/x/web-interface/nav"), 1u);
  EXPECT_EQ(routes.wbi_accepted, 2);
}

TEST_F(PipelineTest, StaleKeyAnsweredWithMinus403IsRefreshedOnceAndRetried) {
  std::vector<std::string> spider;
  // The listener stores into a local vector by reference, so it has to be removed before the test
  // returns; the log it is attached to outlives the test.
  auto id = request_log().add_event_listener("ANTI_SPIDER", [&](const Json& args, const Json&) {
    spider.push_back(args.at(1).at("msg"));
  });
  // Scripts a single refusal. Once it is used up the site's normal route answers, which checks the
  // signature and echoes the keyword.
  server.script(SiteRequestRoutes::kWbiPath, envelope({{"code", -403}, {"message", "访问权限不足"}}));
  Api api(get_api("search", {"search", "web_search"}));
  api.update_params({{"keyword", "k"}});
  EXPECT_EQ(run(api.result())["keyword"], "k");
  // Two key fetches: one before the first attempt and one after the -403. The search path is hit
  // twice for the same reason.
  EXPECT_EQ(server.count("/x/web-interface/nav"), 2u);
  EXPECT_EQ(server.count(SiteRequestRoutes::kWbiPath), 2u);
  // One valid signature on the retried record: the old w_rid is never signed again.
  EXPECT_EQ(sent(SiteRequestRoutes::kWbiPath).at(1).query.count("w_rid"), 1u);
  EXPECT_NE(std::find(spider.begin(), spider.end(), "wbi 第 1 次重试"), spider.end());
  request_log().remove_event_listener("ANTI_SPIDER", id);
}

TEST_F(PipelineTest, Minus403ExhaustsTheAttemptsOnlyOnWbiRecords) {
  // Three refusals match the default wbi retry count of 3, so every attempt fails. The key is
  // fetched for the first attempt and again after the first and second refusals, 1 + 2 = 3 nav
  // calls, and none follows the last refusal.
  server.script(SiteRequestRoutes::kWbiPath, envelope({{"code", -403}, {"message", "no"}}), 3);
  Api wbi_api(get_api("search", {"search", "web_search"}));
  EXPECT_THROW(run(wbi_api.result()), WbiRetryTimesExceedException);
  EXPECT_EQ(server.count(SiteRequestRoutes::kWbiPath), 3u);
  EXPECT_EQ(server.count("/x/web-interface/nav"), 3u);

  // The same code on a request without wbi goes to the caller at once, after one request, since a
  // new key could not change the answer.
  server.script("/x/plain", envelope({{"code", -403}, {"message", "no"}}));
  try {
    run(Api(kApi + "/x/plain", "GET").result());
    ADD_FAILURE() << "no error";
  } catch (const ResponseCodeException& e) {
    EXPECT_EQ(e.code(), -403);
  }
  EXPECT_EQ(server.count("/x/plain"), 1u);
}

TEST_F(PipelineTest, WritesTakeCsrfFromBiliJct) {
  server.script("/x/web-interface/archive/like", envelope({{"code", 0}, {"data", 1}}));
  Api api(get_api("video", {"operate", "like"}), logged_in());
  // No csrf field is given here; the pipeline adds both csrf and csrf_token to the form from
  // bili_jct.
  api.update_data({{"aid", 170001}, {"like", 1}});
  EXPECT_EQ(run(api.result()), 1);
  const auto req = sent("/x/web-interface/archive/like").at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.param("csrf"), "jct-value");
  EXPECT_EQ(req.param("csrf_token"), "jct-value");
  EXPECT_EQ(req.param("aid"), "170001");
  EXPECT_EQ(req.cookies.at("SESSDATA"), "s");
  EXPECT_EQ(req.cookies.at("bili_jct"), "jct-value");
  EXPECT_EQ(req.cookies.at("opus-goback"), "1");
  // The credential carries no buvid3, so this value comes from the fake site's pair.
  EXPECT_EQ(req.cookies.at("buvid3"), SiteRequestRoutes::kBuvid3);
}

// The site answers an application-key request whose `sign` does not cover exactly the fields it
// received with code -3.
TEST_F(PipelineTest, AppKeySignedRequestsAreAcceptedByTheSite) {
  struct Row {
    const char* name;
    const char* method;
    std::string path;
    std::function<Api(Credential)> make;
  };
  const Row rows[] = {
      {"GET entry signs its query", "GET", "/x/v2/splash/brand/list",
       [](Credential c) {
         Api api(get_api("app", {"splash", "brand"}), std::move(c));
         api.update_params({{"mobi_app", "android"}, {"keyword", "C++ (a*b) 中文"}, {"ts", 1700000000}});
         return api;
       }},
      {"POST entry signs its form", "POST", "/x/passport-tv-login/qrcode/auth_code",
       [](Credential c) {
         Api api(get_api("login", {"qrcode", "tv", "get_qrcode_and_auth_code"}), std::move(c));
         api.update_data({{"local_id", 0}, {"ts", 1700000000}});
         return api;
       }},
      {"checked POST signs its csrf fields too", "POST", "/x/signed/write",
       [](Credential c) {
         Api api(kApi + "/x/signed/write", "POST", std::move(c));
         api.verify = true;
         api.sign = true;
         api.update_data({{"message", "a&b=c 中"}});
         return api;
       }},
  };
  for (const auto& r : rows) {
    // Recomputes the signature over the fields that arrived. httplib collects query and form
    // fields alike in params, so one handler serves the GET and POST rows. A mismatch is answered
    // with code -3, which reaches the caller as ResponseCodeException.
    server.route(r.method, r.path, [](const httplib::Request& req, httplib::Response& res) {
      const std::map<std::string, std::string> fields(req.params.begin(), req.params.end());
      res.set_content(test::appkey_signature_valid(fields, SiteRequestRoutes::kAppSecret)
                          ? test::FakeSite::envelope(0, "0", {{"signed", true}})
                          : test::FakeSite::envelope(-3, "API校验密匙错误", nullptr),
                      "application/json");
    });
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Api api = r.make(logged_in());
    try {
      EXPECT_EQ(run(api.result()), (Json{{"signed", true}}));
    } catch (const ResponseCodeException& e) {
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << e.what();
    }
    const RecordedRequest req = sent(r.path).at(0);
    EXPECT_EQ(req.param("appkey"), SiteRequestRoutes::kAppKey);
    EXPECT_EQ(req.param("sign").size(), 32u);
  }
  const RecordedRequest checked = sent("/x/signed/write").at(0);
  EXPECT_EQ(checked.param("csrf"), "jct-value");
  // Counter-check: with csrf altered and all other fields kept, the signature must no longer hold.
  // This shows that csrf is part of the signed fields and that the check is able to refuse.
  std::map<std::string, std::string> tampered(checked.form.begin(), checked.form.end());
  tampered["csrf"] = "other";
  EXPECT_FALSE(test::appkey_signature_valid(tampered, SiteRequestRoutes::kAppSecret));
}

TEST_F(PipelineTest, Wbi2AddsTheDmImgFieldsBeforeTheWbiSignature) {
  Api api(kApi + SiteRequestRoutes::kWbiPath, "GET");
  api.wbi = true;
  api.wbi2 = true;
  api.update_params({{"keyword", "k"}});
  try {
    EXPECT_EQ(run(api.result()), (Json{{"keyword", "k"}}));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // One acceptance and no refusal show the order of the steps: fields added after signing would
  // lie outside the signature.
  EXPECT_EQ(routes.wbi_accepted, 1);
  EXPECT_EQ(routes.wbi_refused, 0);
  const RecordedRequest req = sent(SiteRequestRoutes::kWbiPath).at(0);
  EXPECT_EQ(req.param("dm_img_list"), "[]");
  EXPECT_EQ(req.param("dm_img_str").size(), 2u);
  EXPECT_EQ(req.param("dm_cover_img_str").size(), 2u);
  EXPECT_FALSE(req.param("dm_img_inter").empty());
}

TEST_F(PipelineTest, MissingCredentialIsRaisedBeforeAnythingIsSent) {
  struct Row {
    const char* name;
    std::function<Api()> make;
    // A predicate, because an exception type cannot be stored as a value in a table; the cast
    // accepts derived types as well.
    std::function<bool(const std::exception&)> right_error;
  };
  // Each row lacks one thing. The first has bili_jct but no sessdata, the second the reverse. The
  // third sets no verify flag and spells the method in lower case, so the method alone, in either
  // case, is enough to require bili_jct.
  const Row rows[] = {
      {"verify without SESSDATA", [] { return Api(get_api("video", {"operate", "like"}), Credential({.bili_jct = "j"})); },
       [](const std::exception& e) { return dynamic_cast<const CredentialNoSessdataException*>(&e) != nullptr; }},
      {"POST without bili_jct", [] { return Api(get_api("video", {"operate", "like"}), Credential({.sessdata = "s"})); },
       [](const std::exception& e) { return dynamic_cast<const CredentialNoBiliJctException*>(&e) != nullptr; }},
      {"plain POST, empty credential", [] { return Api(kApi + "/x/post", "post"); },
       [](const std::exception& e) { return dynamic_cast<const CredentialNoBiliJctException*>(&e) != nullptr; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Api api = r.make();
    try {
      run(api.result());
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(r.right_error(e)) << e.what();
    }
  }
  // Not even a device id or key request was recorded, so the credential is checked before those
  // are fetched.
  EXPECT_TRUE(server.requests().empty());

  // verify with no_csrf needs SESSDATA only and gets no csrf fields.
  server.script("/x/post", envelope({{"code", 0}, {"data", nullptr}}));
  Api api(kApi + "/x/post", "POST", Credential({.sessdata = "s"}));
  api.verify = true;
  api.no_csrf = true;
  run(api.update_data({{"a", 1}}).result());
  EXPECT_EQ(sent("/x/post").at(0).form.count("csrf"), 0u);
}

TEST_F(PipelineTest, SiteCodesBecomeResponseCodeExceptions) {
  struct Row {
    const char* name;
    Json body;
    int code;
    std::string msg;
  };
  // When both are present msg is taken over message, and a reply with neither gets a fixed text. A
  // missing code is reported as -1. The value 4294967296 is 2^32, which a 32-bit int would cut
  // down to 0, the success code, so -1 is expected instead. A code given as the text "0" is still
  // an error, although the number reported is 0.
  const Row rows[] = {
      {"code and message", {{"code", -101}, {"message", "账号未登录"}}, -101, "账号未登录"},
      {"msg wins", {{"code", -799}, {"msg", "请求过于频繁"}, {"message", "other"}}, -799, "请求过于频繁"},
      {"no message", {{"code", 12002}}, 12002, "接口未返回错误信息"},
      {"no code", {{"data", 1}}, -1, "API 返回数据未含 code 字段"},
      {"OK not 1", {{"OK", 0}}, -1, "API 返回数据 OK 不为 1"},
      {"code that would wrap to 0", {{"code", 4294967296}, {"message", "m"}}, -1, "m"},
      {"code as text", {{"code", "0"}}, 0, "接口未返回错误信息"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    server.script("/x/code", envelope(r.body));
    try {
      run(Api(kApi + "/x/code", "GET").result());
      ADD_FAILURE() << "no error";
    } catch (const ResponseCodeException& e) {
      EXPECT_EQ(e.code(), r.code);
      EXPECT_EQ(e.msg(), r.msg);
      // Has to stop here on null, because the next line dereferences the pointer. The exception
      // carries the whole reply, not just its code and message.
      ASSERT_NE(e.raw(), nullptr);
      EXPECT_EQ(*e.raw(), r.body);
      EXPECT_NE(std::string(e.what()).find(std::to_string(r.code)), std::string::npos);
    }
  }
}

TEST_F(PipelineTest, ReplyVariantsGiveTheirPayload) {
  struct Row {
    const char* name;
    ScriptedAnswer answer;
    Json expected;
  };
  // The payload is data unless it is missing or null, and then result. A data of 0 is a real value
  // and is returned as it is, while {"data": null, "result": {"r": 2}} gives {"r": 2}. A reply
  // with OK 1 has no separate payload and comes back whole, and an empty body gives null and no
  // parse error.
  const Row rows[] = {
      {"data", envelope({{"code", 0}, {"data", {{"x", 1}}}}), {{"x", 1}}},
      {"data zero", envelope({{"code", 0}, {"data", 0}}), 0},
      {"null data falls back to result", envelope({{"code", 0}, {"data", nullptr}, {"result", {{"r", 2}}}}), {{"r", 2}}},
      {"neither", envelope({{"code", 0}}), nullptr},
      {"OK 1 gives the whole reply", envelope({{"OK", 1}, {"list", {1}}}), {{"OK", 1}, {"list", {1}}}},
      {"empty reply", answer(200, ""), nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    server.script("/x/v", r.answer);
    EXPECT_EQ(run(Api(kApi + "/x/v", "GET").result()), r.expected);
  }
  // The same reply raises an exception when codes are checked; with ignore_code set it is returned
  // whole.
  server.script("/x/v", envelope({{"OK", 0}}));
  Api unchecked(kApi + "/x/v", "GET");
  unchecked.ignore_code = true;
  EXPECT_EQ(run(unchecked.result()), (Json{{"OK", 0}}));

  // request_raw applies no code check and does not unwrap, so the caller sees code -1 next to the
  // data.
  server.script("/x/v", envelope({{"code", -1}, {"data", 5}}));
  EXPECT_EQ(run(Api(kApi + "/x/v", "GET").request_raw()), (Json{{"code", -1}, {"data", 5}}));
  // request_byte hands over the body even under status 500, a status for which result() raises
  // NetworkException.
  server.script("/x/v", answer(500, "<html>down</html>", "text/html"));
  EXPECT_EQ(run(Api(kApi + "/x/v", "GET").request_byte()), "<html>down</html>");
}

// A status other than 200 is said in words; the site's own page (HTML, JSON or nothing) stays out
// of them, and out of what any caller makes of the failure.
TEST_F(PipelineTest, AFailedStatusIsSaidInWordsWithoutTheSitesPage) {
  struct Row {
    int status;
    std::string body;
    std::string content_type;
    std::string words;
  };
  // Statuses 500, 502 and 503 share one wording with the number filled in; the others each have
  // their own. Some bodies are JSON with a message of their own, which must not find its way into
  // the words.
  const Row rows[] = {
      {502, "<html><body>502 Bad Gateway</body></html>", "text/html", "B 站服务器暂时出错（状态码 502）"},
      {503, R"({"code":-503,"message":"服务调用超时"})", "application/json", "B 站服务器暂时出错（状态码 503）"},
      {500, "", "text/plain", "B 站服务器暂时出错（状态码 500）"},
      {412, "<!DOCTYPE html><html><title>412</title><body>请求被拦截</body></html>", "text/html",
       "B 站安全风控拦截了请求（状态码 412）"},
      {429, R"({"code":-429})", "application/json", "B 站限制了请求频率（状态码 429）"},
      {404, "<html><body>404 Not Found</body></html>", "text/html", "B 站上找不到所请求的内容（状态码 404）"},
      {403, "", "text/html", "B 站拒绝了访问（状态码 403）"},
      {400, R"({"code":-400,"message":"请求错误"})", "application/json", "B 站拒绝了请求（状态码 400）"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    server.script("/x/v", answer(r.status, r.body, r.content_type));
    try {
      run(Api(kApi + "/x/v", "GET").result());
      ADD_FAILURE() << "no error";
    } catch (const NetworkException& e) {
      EXPECT_EQ(e.status(), r.status);
      EXPECT_EQ(std::string(e.what()), r.words);
      EXPECT_EQ(e.msg(), r.words);
      // The three ways to get at the text, what(), msg() and failure_words, must agree, so a
      // caller shows the same words whichever it uses.
      EXPECT_EQ(utils::failure_words(e), r.words);
      EXPECT_EQ(e.body(), r.body) << "kept for a debug line";
    }
  }
}

TEST_F(PipelineTest, JsonpRepliesAreUnwrapped) {
  // The scripted reply wraps the JSON in a call. The wrapper has to be stripped before parsing,
  // and then the usual code check and unwrapping of data apply, leaving {"video": 3}.
  server.script("/x/space/navnum", answer(200, R"(callback({"code":0,"data":{"video":3}});)", "text/javascript"));
  Api api(get_api("user", {"info", "overview"}));
  api.update_params({{"mid", 7}, {"jsonp", "jsonp"}});
  EXPECT_EQ(run(api.result()), (Json{{"video", 3}}));
  // The caller set only mid and jsonp; the callback name was added by the pipeline.
  EXPECT_EQ(sent("/x/space/navnum").at(0).param("callback"), "callback");
}

TEST_F(PipelineTest, MapsAreNormalisedAndEntryKeysReplaced) {
  server.script("/x/q", envelope({{"code", 0}}));
  Api get(kApi + "/x/q", "GET");
  // Booleans are sent as numbers and null fields are dropped: {a: true, b: null, c: "x"} leaves as
  // a=1 and c=x.
  run(get.update_params({{"a", true}, {"b", nullptr}, {"c", "x"}}).result());
  const auto q = sent("/x/q").at(0);
  EXPECT_EQ(q.param("a"), "1");
  EXPECT_EQ(q.query.count("b"), 0u);
  EXPECT_EQ(q.param("c"), "x");

  server.script("/x/q", envelope({{"code", 0}}));
  Api post(kApi + "/x/q", "POST", logged_in());
  run(post.update_data({{"keep", true}}).result());
  // The recorded requests are not cleared within this case, so the second request to the path has
  // index 1 and the third, below, index 2.
  EXPECT_EQ(sent("/x/q").at(1).param("keep"), "1");

  // Entry key lists: replaced by update_params; listed headers sent empty, without the defaults.
  Json entry = {{"url", kApi + "/x/q"}, {"method", "GET"}, {"params", {{"pn", "page"}, {"ps", "size"}}},
                {"headers", {{"X-Extra", "desc"}}}};
  server.script("/x/q", envelope({{"code", 0}}));
  Api listed(entry);
  // Only pn gets a value. Its description "page" is replaced by 2, and ps, which stays unset, is
  // left out and not sent with the text "size".
  run(listed.update_params({{"pn", 2}}).result());
  const auto l = sent("/x/q").at(2);
  EXPECT_EQ(l.param("pn"), "2");
  EXPECT_EQ(l.query.count("ps"), 0u);
  EXPECT_EQ(l.header("User-Agent").find("Mozilla"), std::string::npos);
}

TEST_F(PipelineTest, JsonBodyIsAsciiJsonWithItsContentType) {
  server.script("/x/json", envelope({{"code", 0}}));
  Api api(kApi + "/x/json", "POST", logged_in());
  api.json_body = true;
  run(api.update_data({{"title", "中"}, {"n", 1}}).result());
  const auto req = sent("/x/json").at(0);
  EXPECT_TRUE(req.header("Content-Type").starts_with("application/json"));
  // Compared as text, so the layout counts: a space after each colon and comma, keys in the order
  // they were given (title before n), and the Chinese character written as an escape.
  EXPECT_EQ(req.body, R"({"title": "\u4e2d", "n": 1})");
}

TEST_F(PipelineTest, DeviceIdsAreActivatedOncePerProcessWithAVerifiableFingerprint) {
  server.script("/x/a", envelope({{"code", 0}}), 2);
  run(Api(kApi + "/x/a", "GET").result());
  // Has buvid3 but lacks buvid4, so its own id is not used.
  run(Api(kApi + "/x/a", "GET", Credential({.buvid3 = "mine"})).result());
  // Two requests, yet one fetch of the ids and one activation: the second request reuses the pair.
  EXPECT_EQ(server.count("/x/frontend/finger/spi"), 1u);
  EXPECT_EQ(server.count("/x/internal/gaia-gateway/ExClimbWuzhi"), 1u);
  EXPECT_EQ(routes.activations_verified, 1);
  for (const auto& req : sent("/x/a")) {
    // A credential lacking either id sends the process-wide pair for both.
    EXPECT_EQ(req.cookies.at("buvid3"), SiteRequestRoutes::kBuvid3);
    EXPECT_EQ(req.cookies.at("buvid4"), SiteRequestRoutes::kBuvid4);
  }
  // A credential with both ids triggers nothing and sends its own.
  refresh_buvid();
  // The cached pair has just been cleared, so any use of it would need a second fetch. The count
  // staying at 1 shows that this credential never asked for it.
  server.script("/x/a", envelope({{"code", 0}}));
  run(Api(kApi + "/x/a", "GET", Credential({.buvid3 = "m3", .buvid4 = "m4"})).result());
  EXPECT_EQ(server.count("/x/frontend/finger/spi"), 1u);
  EXPECT_EQ(sent("/x/a").back().cookies.at("buvid4"), "m4");
}

TEST_F(PipelineTest, RefusedActivationRaisesAndKeepsThePair) {
  // Refuses the activation once; fetching the ids themselves still succeeds.
  server.script("/x/internal/gaia-gateway/ExClimbWuzhi", envelope({{"code", -352}, {"msg", "风控校验失败"}}));
  try {
    run(get_buvid());
    ADD_FAILURE() << "no error";
  } catch (const ExClimbWuzhiException& e) {
    EXPECT_EQ(std::string(e.what()), "ExClimbWuzhi 失败，信息: -352 - 风控校验失败");
  }
  // The pair survived the failed activation, so this call returns it and does not try to activate
  // again, which keeps the count at 1.
  EXPECT_EQ(run(get_buvid()).first, SiteRequestRoutes::kBuvid3);
  EXPECT_EQ(server.count("/x/internal/gaia-gateway/ExClimbWuzhi"), 1u);
}

TEST_F(PipelineTest, DeviceIdsOrATicketThatCannotBeHadNowLeaveTheirCookiesOutAndTheRequestGoesOn) {
  // The ticket is off by default; it is switched on here so that both sources of cookies are tried
  // and both fail.
  request_settings().set_enable_bili_ticket(true);
  server.script("/x/frontend/finger/spi", answer(500, "down"));
  server.script("/bapis/bilibili.api.ticket.v1.Ticket/GenWebTicket", answer(500, "down"));
  server.script("/x/a", envelope({{"code", 0}, {"data", {{"ok", true}}}}));
  EXPECT_EQ(run(Api(kApi + "/x/a", "GET").result()), (Json{{"ok", true}}));
  const auto req = sent("/x/a").at(0);
  for (const char* cookie : {"buvid3", "buvid4", "bili_ticket", "bili_ticket_expires"}) {
    // A cookie that is absent and one that is sent empty both count as left out.
    EXPECT_EQ(req.cookies.contains(cookie) ? req.cookies.at(cookie) : "", "") << cookie;
  }
  // The next request has them again.
  server.script("/x/a", envelope({{"code", 0}}));
  // The scripted failures are used up and were not remembered, so this request fetches the ids and
  // the ticket anew from the normal routes.
  run(Api(kApi + "/x/a", "GET").result());
  EXPECT_EQ(sent("/x/a").at(1).cookies.at("buvid3"), SiteRequestRoutes::kBuvid3);
  EXPECT_EQ(sent("/x/a").at(1).cookies.at("bili_ticket"), SiteRequestRoutes::kTicket);
}

TEST_F(PipelineTest, TicketIsFetchedWithAValidHmacOnlyWhenEnabled) {
  server.script("/x/t", envelope({{"code", 0}}), 2);
  // The setting is off here, so an ordinary request must not fetch a ticket.
  run(Api(kApi + "/x/t", "GET").result());
  EXPECT_EQ(server.count("/bapis/bilibili.api.ticket.v1.Ticket/GenWebTicket"), 0u);

  // Asking for the ticket directly fetches it even though the setting is off; the setting governs
  // what ordinary requests do.
  auto [ticket, expires] = run(get_bili_ticket(Credential()));
  EXPECT_EQ(ticket, SiteRequestRoutes::kTicket);
  EXPECT_GT(std::stoll(expires), 0);
  const auto req = sent("/bapis/bilibili.api.ticket.v1.Ticket/GenWebTicket").at(0);
  EXPECT_EQ(req.param("key_id"), sign_keys().ticket_key_id);
  // Answered from the cache, so the count of ticket requests stays at 1.
  run(get_bili_ticket(Credential()));
  EXPECT_EQ(server.count("/bapis/bilibili.api.ticket.v1.Ticket/GenWebTicket"), 1u);
}

TEST_F(PipelineTest, CredentialChecksAgainstTheSite) {
  EXPECT_TRUE(run(Credential({.sessdata = "s"}).check_valid()));
  // The site's refusal comes out as an exception and not as false, so callers have to handle both
  // outcomes.
  EXPECT_THROW(run(Credential().check_valid()), ResponseCodeException);

  // Here the credential's own buvid3 is kept and just the missing buvid4 is filled in. That
  // differs from an ordinary request, which replaces both when either is missing. The result is an
  // ordered list, so the entries are read by position.
  const auto cookies = run(Credential({.buvid3 = "own3"}).get_buvid_cookies());
  EXPECT_EQ(cookies.at(1), (std::pair<std::string, std::string>{"buvid3", "own3"}));
  EXPECT_EQ(cookies.at(2), (std::pair<std::string, std::string>{"buvid4", SiteRequestRoutes::kBuvid4}));
}

TEST_F(PipelineTest, RequestLogMasksCookiesAndTokensOfRealExchanges) {
  test::ScriptedAnswer answer_with_cookie = envelope({{"code", 0}, {"data", {{"refresh_token", "tok-secret"}}}});
  answer_with_cookie.headers["Set-Cookie"] = "SESSDATA=new-sess-secret; Path=/; HttpOnly";
  server.script("/x/logged", answer_with_cookie);
  // The log is shared by the process; the event selection is saved so that it can be put back
  // after the request.
  const auto events = request_log().get_on_events();
  request_log().set_on(true);
  request_log().set_on_events({"REQUEST", "RESPONSE", "API_REQUEST", "API_RESPONSE"});
  testing::internal::CaptureStderr();
  // The masked values travel by different ways: in the URL, in the request cookies, in a
  // Set-Cookie header of the reply and in the reply body. bili_jct also appears as the csrf fields
  // of the form.
  Api api(kApi + "/x/logged?SESSDATA=url-sess-secret", "POST",
          Credential({.sessdata = "sess-secret", .bili_jct = "jct-secret"}));
  api.verify = true;
  run(api.result());
  request_log().set_on(false);
  request_log().set_on_events(events);
  const std::string out = testing::internal::GetCapturedStderr();
  // The log lines must be there first, or an empty output would pass the checks for absent values
  // below.
  EXPECT_NE(out.find("发起请求"), std::string::npos) << out;
  EXPECT_NE(out.find("获得响应"), std::string::npos) << out;
  // The first value is also the tail of the last two, so its check covers them too; listing them
  // separately tells which source leaked.
  for (const char* secret : {"sess-secret", "jct-secret", "tok-secret", "new-sess-secret", "url-sess-secret"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
  }
}

TEST_F(PipelineTest, TransportReportsReachListenersWhileTheLogIsOff) {
  // The case rests on the log being off: with it on, written lines would be expected and the last
  // check would mean nothing.
  ASSERT_FALSE(request_log().is_on());
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  auto listen = [&](const char* event) {
    // event is copied into the listener because it is a parameter that ends with the call to
    // listen, while seen and its mutex live as long as the test.
    return request_log().add_event_listener(event, [&, event](const Json& args, const Json&) {
      const std::string url = args.at(1).value("url", "");
      std::lock_guard lock(seen_mutex);
      // Keeps out the requests the pipeline makes by itself, such as the one for device ids, so
      // seen holds one REQUEST and one RESPONSE.
      if (url.find("/x/quiet") != std::string::npos) seen.emplace_back(event);
    });
  };
  const auto request_id = listen("REQUEST");
  const auto response_id = listen("RESPONSE");
  server.script("/x/quiet", envelope({{"code", 0}, {"data", 1}}));
  testing::internal::CaptureStderr();
  run(Api(kApi + "/x/quiet", "GET").result());
  const std::string out = testing::internal::GetCapturedStderr();
  // Both listeners refer to locals of this test, so they must be gone from the shared log before
  // it returns.
  request_log().remove_event_listener("REQUEST", request_id);
  request_log().remove_event_listener("RESPONSE", response_id);
  EXPECT_EQ(seen, (std::vector<std::string>{"REQUEST", "RESPONSE"}));
  EXPECT_EQ(out.find("[VIDKIT]"), std::string::npos) << out;  // the switch still decides what is written
}

TEST_F(PipelineTest, PageStateAndAccessIdAreReadFromPages) {
  // payload {"access_id":...} token with iat 4102444800 (year 2100) and ttl 60.
  const std::string token = "h.eyJpYXQiOjQxMDI0NDQ4MDAsInR0bCI6NjB9.s";
  server.get("/7/dynamic", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<script id="__RENDER_DATA__" type="application/json">{"access_id":")" + token +
                        R"("}</script>)",
                    "text/html");
  });
  EXPECT_EQ(run(get_user_dynamic_render_data(7)), token);
  // Gives the same token without loading the page again: 4102444800 + 60 lies in the future, so
  // the cached token has not expired.
  EXPECT_EQ(run(get_user_dynamic_render_data(7)), token);
  EXPECT_EQ(server.count("/7/dynamic"), 1u);

  // Both calls load the same page, which holds no state. By default that raises an exception; with
  // false as the last argument it gives an empty optional.
  server.script("/plain", answer(200, "<html>nothing</html>", "text/html"), 2);
  EXPECT_THROW(run(get_initial_state("https://www.bilibili.com/plain")), InitialStateException);
  EXPECT_FALSE(run(get_initial_state("https://www.bilibili.com/plain", {}, false)).has_value());

  // Here the object sits inside a string literal passed to JSON.parse, so it has to be decoded
  // twice, first as a string and then as JSON. The variable name is also spelled differently from
  // the one in the next check.
  const auto parsed =
      parse_initial_state(R"(window.__initialState = JSON.parse("{\"a\":1}");</script>)", true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->first, (Json{{"a", 1}}));
  // Passing false does not excuse a state that begins but cannot be parsed; it still raises an
  // exception, unlike a page without any state.
  EXPECT_THROW(parse_initial_state("window.__INITIAL_STATE__={broken", false), InitialStateException);
}

TEST(PageState, APercentEncodedStateIsDecodedUpToWhereThePageGoesOn) {
  // The encoded text ends at a closing script tag or at a semicolon with more script after it, and
  // decoding must take in neither. The last row stops before the value of its key, so what is
  // decoded is not complete JSON.
  const struct Row {
    const char* name;
    std::string page;
    Json state;  // null: the state does not decode
  } rows[] = {
      {"render data", R"(<script id="__RENDER_DATA__" type="application/json">%7B%22access_id%22%3A%22a%20b%22%7D</script>)",
       Json{{"access_id", "a b"}}},
      {"initial state with a semicolon", "window.__INITIAL_STATE__=%7B%22n%22%3A1%7D;(function(){})()", Json{{"n", 1}}},
      {"non-ASCII text", "window.__INITIAL_STATE__=%7B%22t%22%3A%22%E7%BA%BF%E4%BB%A3%22%7D</script>",
       Json{{"t", "线代"}}},
      {"cut short", R"(<script id="__RENDER_DATA__" type="application/json">%7B%22access_id%22%3A</script>)", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.state.is_null()) {
      // Called with false, so the exception comes from a state that is present but does not
      // decode, not from one that is missing.
      EXPECT_THROW(parse_initial_state(row.page, false), InitialStateException);
      continue;
    }
    const auto parsed = parse_initial_state(row.page, true);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->first, row.state);
  }
}

}  // namespace
}  // namespace mirawen::vidkit::network_test
