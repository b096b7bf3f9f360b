/*
 * Checks the rules that guard the panel's single account: how passwords, recovery codes and
 * security answers are stored and compared, which requests pass the gate, which return addresses
 * are kept, and how sessions and reset attempts are counted. Most tests call free functions with
 * literal inputs, and the two long ones walk a table so that a failure prints its row. The
 * recovery file and the session store work on real files in a temporary directory, because their
 * permissions and survival on disk are part of the contract. The limiter gets a hand-moved clock
 * where exact seconds matter.
 */
#include "web_panel/account.hpp"

#include "support/temp_dir.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace mirawen::web_panel {
namespace {

using test::TempDir;

TEST(PanelAccount, HashFormatAndVerification) {
  std::string hash = _hash_password("秘密 pass");
  // Prefix of 8 characters, salt of 32, a separator and a key of 64 make 8 + 32 + 1 + 64 = 105.
  // The salt fills positions 8 to 39, which puts the second '$' at 40.
  ASSERT_EQ(hash.size(), 105u);
  EXPECT_TRUE(hash.starts_with("$sha256$"));
  EXPECT_EQ(hash[40], '$');
  EXPECT_NE(hash, _hash_password("秘密 pass")) << "each hash has its own salt";
  // Verification gets nothing but the password and the stored text, so it has to take the salt
  // from that text; hashing again with a new salt could not match.
  EXPECT_TRUE(_verify_password("秘密 pass", hash));
  EXPECT_FALSE(_verify_password("秘密 pasS", hash));
  EXPECT_FALSE(_verify_password("", hash));
  // The prefix marks a hash, but without a second '$' there is no key to compare, so the check
  // must answer false instead of failing on the missing part.
  EXPECT_FALSE(_verify_password("x", "$sha256$nodollar"));
  // A plain-text password of an earlier version compares directly.
  EXPECT_TRUE(_verify_password("old-pass", "old-pass"));
  EXPECT_FALSE(_verify_password("old-pas", "old-pass"));
}

TEST(PanelAccount, AHashMadeByTheOpensslToolVerifies) {
  const std::string salt = "00112233445566778899aabbccddeeff";
  // An independent PBKDF2 pins the stored format: SHA-256, 100000 rounds, 32 bytes of key. The
  // option "salt:" takes the text as it stands, so the salt is the 32 ASCII characters and not the
  // 16 bytes they spell in hex. Decoding the salt in the panel, or changing the rounds, would make
  // existing hashes unverifiable and fail here.
  auto r = utils::run_process({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                               "pass:correct horse", "-kdfopt", "salt:" + salt, "-kdfopt", "iter:100000", "PBKDF2"});
  ASSERT_TRUE(r.ok()) << r.err;
  // The tool prints the key as hex pairs joined by colons, 32 pairs and 31 colons, 95 characters
  // in all. Dropping the colons leaves the 64 lower-case digits that the stored form holds.
  std::string key = utils::ascii_lower(utils::replace_all(utils::strip(r.out), ":", ""));
  ASSERT_EQ(key.size(), 64u) << r.out;
  std::string stored = "$sha256$" + salt + "$" + key;
  EXPECT_TRUE(_verify_password("correct horse", stored));
  // A trailing blank is part of the password; trimming the input before hashing would break this.
  EXPECT_FALSE(_verify_password("correct horse ", stored));
}

TEST(PanelAccount, RecoveryCodeIsSixGroupsOfFourUpperHexDigits) {
  std::string code = _new_recovery_code();
  ASSERT_EQ(code.size(), 29u);
  for (std::size_t i = 0; i < code.size(); ++i) {
    // Six groups of four and five dashes give 29 characters. Each group with its dash spans five,
    // so the dashes fall on 4, 9, 14, 19 and 24.
    if (i % 5 == 4) {
      EXPECT_EQ(code[i], '-') << code;
    } else {
      EXPECT_TRUE((code[i] >= '0' && code[i] <= '9') || (code[i] >= 'A' && code[i] <= 'F')) << code;
    }
  }
  EXPECT_NE(code, _new_recovery_code());
}

TEST(PanelAccount, SecurityAnswersDifferingInCaseAndBlanksNormaliseAlike) {
  struct Row {
    const char* typed;
    const char* stored;
  };
  // The rows cover blanks at the ends, runs of blanks, a tab, the full-width space, and case
  // folding that changes the length: "ß" becomes "ss", which a plain per-character lower-casing
  // would miss.
  const Row same[] = {{"  Zhang   San ", "zhang san"}, {"ZHANG\tSAN", "Zhang San"}, {"Straße", "STRASSE"},
                      {"北京　小学", "北京 小学"}};
  for (const auto& row : same) {
    EXPECT_EQ(_normalize_security_answer(row.typed), _normalize_security_answer(row.stored)) << row.typed;
  }
  // Blanks between words shrink to one but do not vanish, so joined and separate words stay
  // different answers.
  EXPECT_NE(_normalize_security_answer("zhangsan"), _normalize_security_answer("zhang san"));
}

TEST(PanelAccount, RecoveryFileIsPrivateAndNamesUserAndCode) {
  TempDir dir;
  write_recovery_file(dir.path(), "alice", "ABCD-0000-1111-2222-3333-4444");
  auto file = _recovery_file_path(dir.path());
  EXPECT_EQ(file, dir / "账号恢复" / "网页端账号恢复.txt");
  std::string text = test::read_file(file);
  EXPECT_TRUE(text.starts_with("网页端账号恢复\n================\n用户名: alice\n一次性恢复码: ABCD-0000-1111-2222-3333-4444\n\n"))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PanelAccount, GateDecidesByStageAndPath) {
  // The first flag is the agreed disclaimer, the second the login.
  const SessionState fresh{false, false};
  const SessionState agreed{true, false};
  const SessionState logged_in{true, true};
  struct Row {
    const char* name;
    SessionState session;
    bool account;
    const char* path;
    const char* query;
    GateAction action;
    const char* text;
    bool settings_set_aside = false;  // a damaged settings file that held the account is pending
  };
  constexpr const char* kSetAside = "设置文件已损坏并已另存，请先恢复它或确认重新开始";
  // The stages are tested in order: disclaimer, then the account (or the set-aside settings in its
  // place), then login. At each one a page is redirected while an API call gets a message. The
  // return address is encoded as one value: "/ppt" with "a=1&b=%E4" becomes
  // "/ppt%3Fa%3D1%26b%3D%25E4", where even '%' turns into "%25", so decoding once restores the
  // original query.
  const Row rows[] = {
      {"health always", fresh, false, "/api/health", "", GateAction::Serve, ""},
      {"deploy status always", fresh, true, "/deploy_status", "", GateAction::Serve, ""},
      {"asr status always", fresh, true, "/api/asr/status", "", GateAction::Serve, ""},
      {"disclaimer page", fresh, true, "/disclaimer", "", GateAction::Serve, ""},
      {"disclaimer api", fresh, true, "/api/disclaimer/confirm", "", GateAction::Serve, ""},
      {"icon before disclaimer", fresh, true, "/app-icon", "", GateAction::Serve, ""},
      {"page before disclaimer", fresh, true, "/", "", GateAction::Redirect, "/disclaimer?next=/"},
      {"page with query before disclaimer", fresh, true, "/ppt", "a=1&b=%E4", GateAction::Redirect,
       "/disclaimer?next=/ppt%3Fa%3D1%26b%3D%25E4"},
      {"utf-8 path is encoded", fresh, true, "/笔记 1", "", GateAction::Redirect,
       "/disclaimer?next=/%E7%AC%94%E8%AE%B0%201"},
      {"api before disclaimer", fresh, true, "/api/config", "", GateAction::Refuse, "请先确认免责声明"},
      {"login page before disclaimer", fresh, true, "/login", "", GateAction::Redirect, "/disclaimer?next=/login"},
      {"setup page without account", agreed, false, "/setup", "", GateAction::Serve, ""},
      {"setup api without account", agreed, false, "/api/auth/setup", "", GateAction::Serve, ""},
      {"page without account", agreed, false, "/", "x=1", GateAction::Redirect, "/setup"},
      {"api without account", agreed, false, "/api/auth/login", "", GateAction::Refuse, "面板尚未完成首次配置"},
      {"login page when logged in", logged_in, true, "/login", "", GateAction::Redirect, "/"},
      {"setup page when logged in", logged_in, true, "/setup", "", GateAction::Redirect, "/"},
      {"setup api when logged in", logged_in, true, "/api/auth/setup", "", GateAction::Serve, ""},
      {"panel when logged in", logged_in, true, "/", "", GateAction::Serve, ""},
      {"api when logged in", logged_in, true, "/api/config", "", GateAction::Serve, ""},
      {"logged-in browser without account", logged_in, false, "/", "", GateAction::Redirect, "/setup"},
      {"login page", agreed, true, "/login", "", GateAction::Serve, ""},
      {"reset api", agreed, true, "/api/auth/reset-password", "", GateAction::Serve, ""},
      {"status api", agreed, true, "/api/auth/status", "", GateAction::Serve, ""},
      {"setup api after setup", agreed, true, "/api/auth/setup", "", GateAction::RefuseLogin, "登录状态已失效，请重新登录"},
      {"security page needs login", agreed, true, "/account-security", "", GateAction::Redirect,
       "/login?next=/account-security"},
      {"security api needs login", agreed, true, "/api/auth/security-question", "", GateAction::RefuseLogin,
       "登录状态已失效，请重新登录"},
      {"panel needs login", agreed, true, "/", "", GateAction::Redirect, "/login?next=/"},
      {"setup page needs login", agreed, true, "/setup", "", GateAction::Redirect, "/login?next=/setup"},
      // No first-time setup while the settings that held the account wait to be restored.
      {"set aside: the panel", agreed, false, "/", "", GateAction::Redirect, "/settings-set-aside", true},
      {"set aside: no setup page", agreed, false, "/setup", "", GateAction::Redirect, "/settings-set-aside", true},
      {"set aside: no setup api", agreed, false, "/api/auth/setup", "", GateAction::Refuse, kSetAside, true},
      {"set aside: its page", agreed, false, "/settings-set-aside", "", GateAction::Serve, "", true},
      {"set aside: a fresh start", agreed, false, "/api/settings/fresh-start", "", GateAction::Serve, "", true},
      {"set aside: the icon", agreed, false, "/app-icon", "", GateAction::Serve, "", true},
      {"set aside: disclaimer first", fresh, false, "/", "", GateAction::Redirect, "/disclaimer?next=/", true},
      {"set aside: an account again", agreed, true, "/", "", GateAction::Redirect, "/login?next=/", true},
      {"set aside: its page needs login with an account", agreed, true, "/settings-set-aside", "", GateAction::Redirect,
       "/login?next=/settings-set-aside", true},
  };
  for (const auto& row : rows) {
    // Account and set-aside state are passed as callables, which lets the gate ask for them at the
    // point where a stage depends on them.
    auto decision = gate_decision(row.path, row.query, row.session, [&] { return row.account; },
                                  [&] { return row.settings_set_aside; });
    EXPECT_EQ(decision.action, row.action) << row.name;
    EXPECT_EQ(decision.text, row.text) << row.name;
  }
}

// `next` as a crafted link carries it, decoded: only an address of the panel's own origin whose
// path is not "//…" or "/\\…" once a browser has read it is kept, as path, query and fragment.
TEST(PanelAccount, NextIsKeptOnlyAsAPathOfThePanelItself) {
  constexpr const char* kHost = "127.0.0.1:18083";
  // Dot segments must be resolved before the double slash is looked for: "/x/..//evil.example"
  // starts harmlessly but resolves to "//evil.example", which a browser reads as another host.
  // "%2e" counts as a dot, and tabs and newlines are dropped as browsers drop them. Scheme, host
  // and port must all match, so port 18084 or https falls back to "/".
  const struct {
    const char* next;
    const char* target;
  } rows[] = {
      {"", "/"},
      {"/", "/"},
      {"/?page=tools", "/?page=tools"},
      {"/ppt?a=1&b=%E4#top", "/ppt?a=1&b=%E4#top"},
      {"/笔记 1", "/%E7%AC%94%E8%AE%B0%201"},
      {"http://127.0.0.1:18083/?page=reviews", "/?page=reviews"},
      {"HTTP://127.0.0.1:18083/x", "/x"},
      {"/x/../y/./z", "/y/z"},
      {"//evil.example/x", "/"},
      {"/\\evil.example/x", "/"},
      {"\\\\evil.example/x", "/"},
      {"/\t/evil.example/x", "/"},
      {"/\n/evil.example/x", "/"},
      {" //evil.example", "/"},
      {"/.//evil.example", "/"},
      {"/x/..//evil.example", "/"},
      {"/x/%2e%2e//evil.example", "/"},
      {"/%2E/%2Fevil.example", "/"},
      {"http://127.0.0.1:18083//evil.example", "/"},
      {"http://evil.example/x", "/"},
      {"https://127.0.0.1:18083/x", "/"},
      {"http://127.0.0.1:18084/x", "/"},
      {"http://user@127.0.0.1:18083/x", "/"},
      {"http:evil.example", "/"},
      {"javascript:alert(1)", "/"},
      {"data:text/html,x", "/"},
      {"relative/page", "/relative/page"},
  };
  for (const auto& row : rows) EXPECT_EQ(checked_next(row.next, kHost), row.target) << "next=" << row.next;
}

TEST(PanelAccount, SessionsNeedTheSignatureAndEndOneByOneOrAllButOne) {
  TempDir dir;
  SessionStore store(dir / ".web_sessions.json", "secret-a");
  std::string a = store.create({true, true});
  std::string b = store.create({true, false});
  std::string c = store.create({true, true});
  EXPECT_EQ(store.find(store.cookie_value(a)), a);
  // The id belongs to a live session, yet neither a wrong signature nor a bare id finds it. find()
  // takes the signed cookie value, while get() and remove() take the id.
  EXPECT_FALSE(store.find(a + ".00"));
  EXPECT_FALSE(store.find(a));
  // Another secret signs differently: a cookie of another panel is worthless here.
  SessionStore other(dir / "other.json", "secret-b");
  EXPECT_FALSE(store.find(other.cookie_value(a)));

  // The store survives a restart.
  SessionStore reloaded(dir / ".web_sessions.json", "secret-a");
  // The first store is still open, so create() must have written the sessions to disk by itself,
  // without waiting for the store to be destroyed.
  EXPECT_TRUE(reloaded.get(a).panel_authenticated);
  EXPECT_FALSE(reloaded.get(b).panel_authenticated);
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".web_sessions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  store.remove(a);
  EXPECT_FALSE(store.find(store.cookie_value(a)));
  store.remove_all_except(c);
  EXPECT_FALSE(store.find(store.cookie_value(b)));
  EXPECT_EQ(store.find(store.cookie_value(c)), c);
}

TEST(PanelAccount, TheSixthResetWithin600SecondsIsLimitedAndClearingStartsAfresh) {
  AttemptLimiter limiter(RESET_ATTEMPTS, RESET_WINDOW);
  // limited() both asks and counts: each call let through uses up one of the five attempts.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.limited("10.0.0.1")) << i;
  EXPECT_TRUE(limiter.limited("10.0.0.1"));
  EXPECT_FALSE(limiter.limited("10.0.0.2")) << "clients are counted apart";
  limiter.clear("10.0.0.1");
  EXPECT_FALSE(limiter.limited("10.0.0.1"));
}

TEST(PanelAccount, TheResetLimitCountsTheAttemptsOfTheLastSixHundredSeconds) {
  using namespace std::chrono_literals;
  // Starting an hour after the clock's zero keeps the start of the 600 s window at a positive
  // time.
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  auto now = start;
  // The clock captures now by reference, so assigning to now moves the limiter's time.
  AttemptLimiter limiter(RESET_ATTEMPTS, RESET_WINDOW, [&] { return now; });
  for (int i = 0; i < 5; ++i, now += 100s) EXPECT_FALSE(limiter.limited("10.0.0.1")) << i;  // at 0 to 400 s
  now = start + 600s;
  EXPECT_TRUE(limiter.limited("10.0.0.1")) << "the first attempt is 600 s old, not older";
  now = start + 601s;
  // At 601 s the attempts at 100, 200, 300 and 400 s remain, four in all, so this one passes. That
  // holds because the refused call at 600 s was not recorded; counting refusals would make five
  // and keep a client that retries locked out. With 601 s added the window is full again.
  EXPECT_FALSE(limiter.limited("10.0.0.1")) << "the first attempt has left the window";
  EXPECT_TRUE(limiter.limited("10.0.0.1")) << "the window holds five again";
}

}  // namespace
}  // namespace mirawen::web_panel
