/*
 * Exercises the console login, the check and removal of the saved cookie file, and the one-call
 * request form. The login tests run the real coroutine against a fake site: `routes` scripts the
 * answers to the status polls, and the captured console text, the poll count and the files left
 * behind are compared with what is expected. The cookie file and the QR folder are shared by the
 * whole process, so both fixtures delete them before and after each test. The request test sets up
 * its own site and builds its credential in place.
 */
#include "api/auth.hpp"

#include "api/compat.hpp"
#include "core/user_data.hpp"
#include "utils/process.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/sign.hpp"

#include <gtest/gtest.h>

#include <utime.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "support/fake_site.hpp"
#include "support/fake_site_login.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace mirawen::api {
namespace {

namespace fs = std::filesystem;
using test::LoginRoutes;
using namespace std::chrono_literals;

// A failed stat leaves the struct zeroed, so the result is 0 and a comparison with 0600 fails
// instead of passing by accident. The mask keeps only the permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A folder that does not exist gives an empty list as well, so a test that needs the folder itself
// to remain must check for it separately.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
  return out;
}

void forget_login() {
  std::error_code ec;
  fs::remove(core::COOKIE_FILE(), ec);
  fs::remove_all(core::QR_CODES_DIR(), ec);
}

// The console login against the fake site, with every wait shortened.
class ConsoleLoginTest : public testing::Test {
 protected:
  void SetUp() override {
    vidkit::detail::reset_request_settings_for_tests();
    vidkit::detail::reset_webid_cache_for_tests();
    vidkit::recalculate_wbi();
    vidkit::refresh_buvid();
    vidkit::refresh_bili_ticket();
    // The tests change `routes` after this call and expect the site to follow, so the object must
    // stay in place while the site serves.
    test::install_login_routes(site, routes);
    forget_login();
  }
  void TearDown() override { forget_login(); }

  // Runs the login and returns its result; its console output lands in `out`.
  bool login() {
    testing::internal::CaptureStdout();
    const bool ok = test::run_coroutine(login_bilibili()).ok;
    out = testing::internal::GetCapturedStdout();
    return ok;
  }

  // Declaration order matters: `hosts` is made from `site`, and because members are destroyed in
  // reverse, the mapping is withdrawn before the site it points to is gone.
  test::FakeSite site;
  LoginRoutes routes;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
  test::ScopedEnv fast{"MIRAWEN_TIME_SCALE", "0.0001"};
  std::string out;
};

TEST_F(ConsoleLoginTest, ScanConfirmAndDoneWriteThePrivateCookieFileAndClearTheQrFolder) {
  ASSERT_TRUE(login()) << out;
  ASSERT_TRUE(fs::exists(core::COOKIE_FILE()));
  EXPECT_EQ(mode_of(core::COOKIE_FILE()), 0600u);
  const Json cookies = Json::parse(test::read_file(core::COOKIE_FILE()));
  // The whole object is compared, so an extra key fails too; `buvid3` is written with null and not
  // left out.
  EXPECT_EQ(cookies, (Json{{"SESSDATA", LoginRoutes::kSessdata},
                           {"bili_jct", LoginRoutes::kBiliJct},
                           {"DedeUserID", LoginRoutes::kDedeUserID},
                           {"buvid3", nullptr},
                           {"ac_time_value", LoginRoutes::kRefreshToken}}));
  EXPECT_TRUE(fs::exists(core::QR_CODES_DIR()));
  EXPECT_TRUE(files_in(core::QR_CODES_DIR()).empty());
  EXPECT_TRUE(is_bili_logged_in());
  EXPECT_EQ(site.count(LoginRoutes::kWebPollPath), 3u);
  // Told once, however long the confirmation takes.
  const auto first = out.find("二维码已扫描");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("二维码已扫描", first + 1), std::string::npos);
  EXPECT_NE(out.find("扫码成功！登录完成！"), std::string::npos);
}

TEST_F(ConsoleLoginTest, ALoginThatGaveNoCookiesLeavesTheSavedOnesAndTheirFileAsTheyWere) {
  const std::string working = R"({"SESSDATA": "old%2Csession", "bili_jct": "oldjct", "DedeUserID": "7"})";
  test::write_file(core::COOKIE_FILE(), working);
  routes.cookieless_success = true;
  EXPECT_FALSE(login());
  EXPECT_NE(out.find("登录失败："), std::string::npos) << out;
  EXPECT_EQ(out.find("Cookie 已保存"), std::string::npos) << out;
  // Compared as text and not as JSON: even rewriting the same values in another layout would count
  // as touching the file.
  EXPECT_EQ(test::read_file(core::COOKIE_FILE()), working);
  EXPECT_EQ(site.count(LoginRoutes::kWebPollPath), 3u) << "the used code is not polled again";

  // A real login replaces a file that others could read with a private one.
  ::chmod(core::COOKIE_FILE().c_str(), 0644);
  routes.cookieless_success = false;
  routes.set_web_polls({0});
  ASSERT_TRUE(login()) << out;
  EXPECT_EQ(Json::parse(test::read_file(core::COOKIE_FILE())).at("SESSDATA"), LoginRoutes::kSessdata);
  EXPECT_EQ(mode_of(core::COOKIE_FILE()), 0600u);
}

TEST_F(ConsoleLoginTest, TheImageReadsBackAsTheLoginLinkAndGoesWithAnExpiredCode) {
  // The first answer keeps the login waiting, the second ends it with the message that the code
  // has expired, so the hook below gets two chances to copy the image.
  routes.set_web_polls({86101, 86038});
  const fs::path image = core::QR_CODES_DIR() / "bilibili_login_qr.png";
  // The copy lies outside the QR folder, so it outlasts the clean-up and does not disturb the
  // check that the folder ends up empty.
  const fs::path shown = core::USER_DATA_DIR() / "shown_qr.png";
  // What the user sees while the login waits for the scan.
  routes.on_web_poll = [&] {
    std::error_code ec;
    fs::copy_file(image, shown, fs::copy_options::overwrite_existing, ec);
  };
  EXPECT_FALSE(login());
  EXPECT_NE(out.find("二维码已过期，请重新运行"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(core::COOKIE_FILE()));
  // The image carries the code's login token: it goes with the failed attempt.
  EXPECT_EQ(files_in(core::QR_CODES_DIR()), std::vector<fs::path>{}) << out;

  ASSERT_TRUE(fs::exists(shown));
  // Reading the picture back with the separate program `zbarimg` checks the content of the code
  // and not just that some file was drawn; `--raw` leaves out the barcode type, so the output is
  // the link and a newline.
  const auto decoded = utils::run_process({"zbarimg", "--quiet", "--raw", shown.string()},
                                          {.timeout = 30s, .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
  ASSERT_TRUE(decoded.ok()) << decoded.err << decoded.error;
  EXPECT_EQ(decoded.out, LoginRoutes::web_link() + "\n");
}

// One script of poll answers and its outcome. `polls` is used up one entry per poll; when the
// login succeeds, its length is also the exact number of polls expected.
struct PollRun {
  const char* name;
  std::vector<int> polls;
  bool logged_in;
  const char* expected;  // a line the console shows
};

// Gives `code` the stated number of times, followed by `then`: `repeat(5, 2, {0})` is {5, 5, 0}.
std::vector<int> repeat(int code, int times, std::vector<int> then = {}) {
  std::vector<int> out(static_cast<std::size_t>(times), code);
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

TEST_F(ConsoleLoginTest, FailedPollsEndTheLoginOnlyWhenTenComeInARow) {
  const int empty = LoginRoutes::kEmptyBody;
  const int error = LoginRoutes::kServerError;
  // Nine empty answers, one good poll, nine errors, then success: twenty polls. Had the good poll
  // not reset the count, the first error after it would be the tenth failure and end the login at
  // poll 11.
  std::vector<int> reset_between = repeat(empty, 9, {86101});
  const std::vector<int> nine_more = repeat(error, 9, {0});
  reset_between.insert(reset_between.end(), nine_more.begin(), nine_more.end());
  // Empty bodies, server errors and -799 share one counter, though their messages differ: in the
  // mixed row the second failure is an error and shows as 2/10. A login that fails does so at its
  // tenth poll, also in the row that lists 86555 just once.
  const PollRun runs[] = {
      {"nine empty answers, then done", repeat(empty, 9, {0}), true, "状态查询返回空响应 (9/10)"},
      {"nine mixed failures, then done", {-799, error, empty, -799, error, empty, -799, error, empty, 0}, true,
       "状态查询出错 (2/10)"},
      {"a good poll resets the count", reset_between, true, "状态查询出错 (9/10)"},
      {"ten empty answers", repeat(empty, 10), false, "连续网络错误过多，请检查网络后重试"},
      {"ten failures", repeat(error, 10), false, "连续网络错误过多，登录中止"},
      {"an undocumented state is no login", {86555}, false, "连续网络错误过多，登录中止"},
  };
  for (const PollRun& r : runs) {
    SCOPED_TRACE(r.name);
    forget_login();
    routes.set_web_polls(r.polls);
    site.clear_requests();
    EXPECT_EQ(login(), r.logged_in);
    EXPECT_NE(out.find(r.expected), std::string::npos) << out;
    EXPECT_EQ(fs::exists(core::COOKIE_FILE()), r.logged_in);
    EXPECT_EQ(site.count(LoginRoutes::kWebPollPath), r.logged_in ? r.polls.size() : 10u);
  }
}

TEST_F(ConsoleLoginTest, NoCodeMeansNoLogin) {
  site.script(LoginRoutes::kWebGeneratePath, test::FakeSite::empty_body());
  EXPECT_FALSE(login());
  EXPECT_NE(out.find("[WARN]  无法获取登录二维码：B站服务器返回异常"), std::string::npos) << out;
  EXPECT_NE(out.find("B站API返回空响应"), std::string::npos) << out;

  site.script(LoginRoutes::kWebGeneratePath, test::FakeSite::http_500());
  EXPECT_FALSE(login());
  // The ASCII colon and space introduce the text of an error; after an empty body the warning has
  // a full-width colon and a fixed sentence instead.
  EXPECT_NE(out.find("[WARN]  无法获取登录二维码: "), std::string::npos) << out;
  EXPECT_EQ(site.count(LoginRoutes::kWebPollPath), 0u);
  EXPECT_FALSE(fs::exists(core::COOKIE_FILE()));
}

// ---- the cookie file without a login ------------------------------------------------------------

class CookieFileTest : public testing::Test {
 protected:
  void SetUp() override { forget_login(); }
  void TearDown() override { forget_login(); }
  void write(const std::string& text) { test::write_file(core::COOKIE_FILE(), text); }
  std::string captured(void (*fn)()) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
  }
};

// Presence is what counts here, not length: three characters of `SESSDATA` are enough, and the uid
// may be a string or a number. Spaces alone count as nothing after trimming, and a file that does
// not parse or is no object means not logged in.
TEST_F(CookieFileTest, LoggedInNeedsSessdataAndUidAfterTrimming) {
  struct Row {
    const char* name;
    const char* file;  // null: no file
    bool logged_in;
  };
  const Row rows[] = {
      {"no file", nullptr, false},
      {"not JSON", "{SESSDATA", false},
      {"not an object", R"(["SESSDATA"])", false},
      {"blank session", R"({"SESSDATA": "   ", "DedeUserID": "1"})", false},
      {"no uid", R"({"SESSDATA": "abc"})", false},
      {"both", R"({"SESSDATA": "abc", "DedeUserID": "1", "buvid3": null})", true},
      {"uid as a number", R"({"SESSDATA": "abc", "DedeUserID": 7})", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    forget_login();
    if (r.file) write(r.file);
    EXPECT_EQ(is_bili_logged_in(), r.logged_in);
    if (r.file) EXPECT_EQ(test::read_file(core::COOKIE_FILE()), r.file);  // a check never moves the file
  }
}

TEST_F(CookieFileTest, StatusReportMasksTheSecrets) {
  EXPECT_NE(captured(check_login_status).find("[ERROR] Cookie文件不存在！"), std::string::npos);

  write(R"({"SESSDATA": "abcdefghijkl", "bili_jct": "0123456789abcdef0123", "DedeUserID": "3493110839",
            "buvid3": "secret-device", "ac_time_value": "refresh-secret"})");
  const std::time_t modified = 1765720496;  // the file's own time, not the time of the check
  const ::utimbuf times{modified, modified};
  ASSERT_EQ(::utime(core::COOKIE_FILE().c_str(), &times), 0);
  std::tm local{};
  // The expected text is made in the local time zone, so the test does not depend on the machine's
  // zone; `%e` pads a one-digit day with a space.
  localtime_r(&modified, &local);
  char when[64];
  std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
  const std::string report = captured(check_login_status);
  EXPECT_NE(report.find(std::string("  • 修改时间: ") + when + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("登录状态检查"), std::string::npos);
  // Twelve characters become twelve asterisks, while `bili_jct` shows its first six and last four
  // of twenty; the uid is printed in full.
  EXPECT_NE(report.find("  • SESSDATA: ************\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  • bili_jct: 012345...0123\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  • DedeUserID: 3493110839\n"), std::string::npos) << report;
  for (const char* hidden : {"abcdefghijkl", "0123456789abcdef0123", "secret-device", "refresh-secret"}) {
    EXPECT_EQ(report.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_NE(report.find("  • 文件大小: " + std::to_string(fs::file_size(core::COOKIE_FILE())) + " 字节"),
            std::string::npos);

  write("{broken");
  EXPECT_NE(captured(check_login_status).find("[ERROR] 读取Cookie文件失败: "), std::string::npos);
}

TEST_F(CookieFileTest, LogoutDeletesTheFileOrWarns) {
  EXPECT_NE(captured(clear_login_info).find("[WARN]  没有找到登录信息！"), std::string::npos);
  EXPECT_FALSE(fs::exists(core::COOKIE_FILE()));
  write(R"({"SESSDATA": "abc", "DedeUserID": "1"})");
  EXPECT_NE(captured(clear_login_info).find("[OK] 登录信息已清除！"), std::string::npos);
  EXPECT_FALSE(fs::exists(core::COOKIE_FILE()));
}

// ---- the one-call request form ------------------------------------------------------------------

TEST(CompatRequest, CredentialIsDemandedAndDataMerged) {
  vidkit::detail::reset_request_settings_for_tests();
  vidkit::refresh_buvid();
  vidkit::refresh_bili_ticket();
  test::FakeSite site;
  // The route's object is wrapped in the site's envelope: the ordinary call returns just this
  // object, the raw call below the envelope with its `code`.
  site.json_route("POST", "/x/compat/echo", {{"ok", true}});
  auto hosts = site.map_hosts();
  const std::string url = "https://api.bilibili.com/x/compat/echo";

  const vidkit::Credential credential({.sessdata = "sess", .bili_jct = "jct", .dedeuserid = "7"});
  EXPECT_EQ(test::run_coroutine(request("POST", url, Json{{"text", "hi"}}, credential)), (Json{{"ok", true}}));
  const auto sent = site.requests_to("/x/compat/echo").at(0);
  EXPECT_EQ(sent.param("text"), "hi");
  // The caller did not pass `csrf`: the request takes it from the credential's `bili_jct` and adds
  // it to the data.
  EXPECT_EQ(sent.param("csrf"), "jct");
  EXPECT_EQ(sent.cookies.at("SESSDATA"), "sess");

  EXPECT_THROW(test::run_coroutine(request("POST", url, nullptr, vidkit::Credential({.bili_jct = "jct"}))),
               vidkit::CredentialNoSessdataException);
  const Json raw = test::run_coroutine(request("POST", url, nullptr, credential, {.raw = true}));
  EXPECT_EQ(raw.at("code"), 0);
}

}  // namespace
}  // namespace mirawen::api
