#pragma once
// The panel account and its access gate: password hashes (PBKDF2-HMAC-SHA256), the one-time
// recovery code and its file, security answers, the revocable browser sessions, the reset rate
// limit, and the gate's decision for one request.

#include "utils/json.hpp"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirawen::web_panel {

inline constexpr std::string_view HASH_PREFIX = "$sha256$";
inline constexpr int PBKDF2_ITERATIONS = 100000;
inline constexpr std::string_view DISCLAIMER_TARGET = "我同意";

// "$sha256$" + 32 hex salt characters + "$" + 64 hex key characters (the salt's text is the salt).
std::string _hash_password(std::string_view secret);
// Against a "$sha256$" hash: the key derived again and compared in constant time. Against any
// other stored text (a password kept in plain text by an earlier version): equality.
bool _verify_password(std::string_view given, std::string_view stored);
bool is_password_hash(std::string_view stored);
// Six groups of four upper-case hex digits joined by "-".
std::string _new_recovery_code();
// Trimmed, case-folded, inner white space runs as one space.
std::string _normalize_security_answer(std::string_view answer);

// `网页端账号恢复.txt` in the folder `账号恢复` of the user-data root.
std::filesystem::path _recovery_file_path(const std::filesystem::path& user_data_dir);
// Writes the recovery file (0600, atomically); throws on failure.
void write_recovery_file(const std::filesystem::path& user_data_dir, std::string_view username, std::string_view code);

// An account exists when `web.username` and `web.password` are both non-empty texts.
bool account_exists(const Json& config);

struct SessionState {
  SessionState(bool disclaimer_agreed = false, bool panel_authenticated = false, std::string ended = {})
      : disclaimer_agreed(disclaimer_agreed), panel_authenticated(panel_authenticated), ended(std::move(ended)) {}
  bool disclaimer_agreed;
  bool panel_authenticated;
  // Why the login of this browser ended (a logout, the password changed elsewhere), said by the
  // refusals and the login page; empty when none ended.
  std::string ended;
};

// Browser sessions. The cookie holds a random id signed with the panel secret. Logged-in sessions
// live in a private file in Data, so they survive restarts and can be ended one by one; sessions
// that are not logged in (a confirmed disclaimer only) are kept in memory, capped on their own, so
// no number of them can push a logged-in session out or cost a file write.
class SessionStore {
 public:
  static constexpr std::size_t MAX_SESSIONS = 1000;
  static constexpr std::size_t MAX_ANONYMOUS_SESSIONS = 1000;
  SessionStore(std::filesystem::path file, std::string secret);

  // The live session a cookie value names, when its signature holds.
  std::optional<std::string> find(std::string_view cookie_value) const;
  SessionState get(const std::string& id) const;
  // A new session with this state; returns its id. The oldest session of its kind makes room.
  std::string create(const SessionState& state);
  void set(const std::string& id, const SessionState& state);
  void remove(const std::string& id);
  // Ends every session but `keep` (which may be empty: then all).
  void remove_all_except(const std::string& keep);
  // Ends the login of every logged-in session but `keep`: each stays a session whose disclaimer
  // is confirmed, and says `why`, so every tab of those browsers is led to the login page.
  void end_logins_except(const std::string& keep, const std::string& why);
  // "<id>.<hex HMAC-SHA256 of the id>".
  std::string cookie_value(const std::string& id) const;

 private:
  struct Entry {
    SessionState state;
    double created = 0;  // Unix seconds
  };
  using Sessions = std::map<std::string, Entry>;
  void load();
  void save_locked();
  // Adds the entry to the sessions of its kind, the oldest of them making room when they are full.
  void insert_locked(const std::string& id, Entry entry);
  std::filesystem::path file_;
  std::string secret_;
  mutable std::mutex mutex_;
  Sessions logged_in_;
  Sessions anonymous_;
};

// Attempts per client: `limit` within any `window`.
class AttemptLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now`: the steady clock, or a test's own.
  AttemptLimiter(std::size_t limit, std::chrono::seconds window, Clock now = std::chrono::steady_clock::now)
      : limit_(limit), window_(window), now_(std::move(now)) {}

  // True when the client is over its limit; otherwise records this attempt.
  bool limited(const std::string& client);
  void clear(const std::string& client);

 private:
  const std::size_t limit_;
  const std::chrono::seconds window_;
  Clock now_;
  std::mutex mutex_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> attempts_;
};

// Password resets per client: 5 within any 600 s.
inline constexpr std::size_t RESET_ATTEMPTS = 5;
inline constexpr std::chrono::seconds RESET_WINDOW{600};
// Proofs of the password for the whole panel (its browsers all come from this machine), logins and
// changes of the account alike: 10 within any 300 s.
inline constexpr std::size_t LOGIN_ATTEMPTS = 10;
inline constexpr std::chrono::seconds LOGIN_WINDOW{300};

// RefuseLogin: the refusal of a browser that is to log in (again); the page that asked goes to the
// login page. Refuse: any other stage's, which a page leaves shown as it is (a finished factory
// reset's result, say).
enum class GateAction { Serve, Refuse, RefuseLogin, Redirect };
struct GateDecision {
  GateAction action = GateAction::Serve;
  std::string text;  // the refusal's message, or the redirect's location
};

// The page that tells about a damaged settings file set aside while the panel has no account.
inline constexpr std::string_view SETTINGS_SET_ASIDE_PAGE = "/settings-set-aside";
// The route by which the user gives up the set-aside settings and starts afresh.
inline constexpr std::string_view SETTINGS_FRESH_START_ROUTE = "/api/settings/fresh-start";

// What the gate does with a request for `path` (with its raw query) from a browser in `session`;
// `has_account` is asked only when the decision depends on it, `settings_set_aside` (whether a
// damaged settings file that held the account is pending) only when there is no account: then the
// account is not created anew as on a first run until the user restores it or starts afresh.
GateDecision gate_decision(std::string_view path, std::string_view query, const SessionState& session,
                           const std::function<bool()>& has_account,
                           const std::function<bool()>& settings_set_aside = {});

// The request's path and query ("?" only when the query is not empty) as one query value:
// percent-encoded except for unreserved characters and "/".
std::string encode_next(std::string_view path, std::string_view query);

// Where a page of the panel may send the browser after the disclaimer or the login, decided here
// once: `next` (the decoded query value) is read as a browser reads an address (tabs and line
// breaks dropped, a backslash before the query taken as "/") and resolved against the panel's own
// origin `http://<host>`. Only an address of that origin whose path does not start with "//" or
// "/\\" is kept, as its path, query and fragment (percent-encoded); anything else gives "/".
std::string checked_next(std::string_view next, std::string_view host);

}  // namespace mirawen::web_panel
