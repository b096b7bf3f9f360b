/*
 * Holds the account side of the web panel: hashing and checking passwords, recovery codes, browser
 * sessions, attempt limits and the decision on whether a request may proceed. A session cookie
 * carries an id and an HMAC over it; SessionStore verifies the pair and hands out the session's
 * state, which gate_decision then weighs together with the path and the account's existence.
 * Logged-in and anonymous sessions live in separate maps under one mutex, and only the logged-in
 * ones are written to disk. Addresses to return to after login are encoded by encode_next and
 * checked by checked_next before use.
 */
#include "web_panel/account.hpp"

#include "utils/random.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <boost/url.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

// Two lower-case digits per byte, high half first: 0xAF gives "af". Hashes and signatures are
// compared as this text, so the letter case matters.
std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// The salt goes in as its text, not as decoded bytes, and the 32-byte key comes out as 64 digits.
// The iteration count is taken from the constant and not from the stored hash, so changing it
// stops existing hashes from matching.
std::string pbkdf2_hex(std::string_view secret, std::string_view salt) {
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        PBKDF2_ITERATIONS, EVP_sha256(), sizeof key, key) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return to_hex(key, sizeof key);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths have to agree
  // first. Its running time does not reveal where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hmac_hex(std::string_view secret, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return to_hex(out, len);
}

bool is_text(const Json& section, const char* key) {
  auto it = section.find(key);
  // The type test must come before get_ref, which throws for a value that is not a string.
  return it != section.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool is_one_of(std::string_view path, std::initializer_list<std::string_view> paths) {
  for (auto p : paths) {
    if (path == p) return true;
  }
  return false;
}

}  // namespace

std::string _hash_password(std::string_view secret) {
  std::string salt = utils::random_hex(16);
  // Stored form: prefix, salt, "$", key. _verify_password splits at the first "$", so the salt
  // itself must never contain one; hex digits do not.
  return std::string(HASH_PREFIX) + salt + "$" + pbkdf2_hex(secret, salt);
}

bool is_password_hash(std::string_view stored) { return stored.starts_with(HASH_PREFIX); }

bool _verify_password(std::string_view given, std::string_view stored) {
  // A stored value without the prefix is taken as the password itself and compared directly.
  if (!is_password_hash(stored)) return equal_constant_time(given, stored);
  std::string_view rest = stored.substr(HASH_PREFIX.size());
  auto dollar = rest.find('$');
  // With the prefix but no "$" there is no key to compare, so the check fails instead of throwing.
  if (dollar == std::string_view::npos) return false;
  std::string_view salt = rest.substr(0, dollar);
  std::string_view key = rest.substr(dollar + 1);
  return equal_constant_time(pbkdf2_hex(given, salt), key);
}

std::string _new_recovery_code() {
  std::string hex = utils::random_hex(12);
  std::string code;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // A dash goes before every fifth character counted in groups of four, so "a1b2c3d4" becomes
    // "A1B2-C3D4" with none at either end.
    if (i > 0 && i % 4 == 0) code += '-';
    code += static_cast<char>(hex[i] >= 'a' ? hex[i] - 'a' + 'A' : hex[i]);
  }
  return code;
}

std::string _normalize_security_answer(std::string_view answer) {
  // Splitting on blanks and joining with single spaces makes "  My   Dog " and "my dog" come out
  // equal.
  return utils::join(utils::split_ws(utils::casefold(utils::strip(answer))), " ");
}

fs::path _recovery_file_path(const fs::path& user_data_dir) {
  return user_data_dir / "账号恢复" / "网页端账号恢复.txt";
}

void write_recovery_file(const fs::path& user_data_dir, std::string_view username, std::string_view code) {
  fs::path file = _recovery_file_path(user_data_dir);
  fs::create_directories(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0700);
  std::string text = "网页端账号恢复\n" + std::string(16, '=') + "\n用户名: " + std::string(username) +
                     "\n一次性恢复码: " + std::string(code) +
                     "\n\n登录时填写上面的用户名，并把一次性恢复码填入密码框。\n"
                     "恢复登录成功后，本文件中的恢复码会自动更新，旧码立即失效。\n"
                     "请勿把此文件发送给其他人。\n";
  utils::atomic_write_file(file, text, true);
}

// Both fields must be non-empty strings; a config with only one of them counts as having no
// account.
bool account_exists(const Json& config) {
  if (!config.is_object()) return false;
  auto web = config.find("web");
  return web != config.end() && web->is_object() && is_text(*web, "username") && is_text(*web, "password");
}

// ---- sessions -------------------------------------------------------------------------------------

SessionStore::SessionStore(fs::path file, std::string secret) : file_(std::move(file)), secret_(std::move(secret)) {
  load();
}

// Runs from the constructor, before another thread can reach the object, which is why it calls
// insert_locked without taking the mutex. A missing or mistyped session list leaves the store
// empty.
void SessionStore::load() {
  Json stored = utils::_load_json_file(file_, Json::object());
  auto it = stored.find("sessions");
  if (it == stored.end() || !it->is_object()) return;
  for (auto& [id, state] : it->items()) {
    if (!state.is_object()) continue;
    auto flag = [&](const char* key) { return state.contains(key) && state[key].is_boolean() && state[key].get<bool>(); };
    // A session without a usable creation time gets 0, which makes it the first to be dropped when
    // its map is full.
    double created = state.contains("created") && state["created"].is_number() ? state["created"].get<double>() : 0.0;
    insert_locked(id, {{flag("disclaimer_agreed"), flag("panel_authenticated")}, created});
  }
}

// The caller must hold the mutex. Anonymous sessions, and with them the reason a login was ended,
// are not saved and disappear at a restart.
void SessionStore::save_locked() {
  Json all = Json::object();
  for (const auto& [id, entry] : logged_in_) {
    all[id] = Json{{"disclaimer_agreed", entry.state.disclaimer_agreed},
                   {"panel_authenticated", entry.state.panel_authenticated},
                   {"created", entry.created}};
  }
  try {
    utils::atomic_write_file(file_, utils::dump_json(Json{{"sessions", all}}), true);
  } catch (const std::exception&) {
    // The sessions stay valid in memory; they are only lost at the next restart.
  }
}

// The caller must hold the mutex, except during construction. The authenticated flag chooses both
// the map and its cap, so a flood of anonymous visitors cannot push out logged-in sessions. An id
// already in the map is overwritten without dropping another.
void SessionStore::insert_locked(const std::string& id, Entry entry) {
  Sessions& kind = entry.state.panel_authenticated ? logged_in_ : anonymous_;
  const std::size_t cap = entry.state.panel_authenticated ? MAX_SESSIONS : MAX_ANONYMOUS_SESSIONS;
  if (kind.size() >= cap && !kind.contains(id)) {
    // The oldest session of the same kind makes room, so the store cannot grow without bound.
    auto oldest = std::min_element(kind.begin(), kind.end(),
                                   [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    kind.erase(oldest);
  }
  kind[id] = entry;
}

std::optional<std::string> SessionStore::find(std::string_view cookie_value) const {
  auto dot = cookie_value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string id(cookie_value.substr(0, dot));
  // The signature is checked before the maps are consulted, so a forged id is turned away without
  // taking the lock.
  if (!equal_constant_time(hmac_hex(secret_, id), cookie_value.substr(dot + 1))) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!logged_in_.contains(id) && !anonymous_.contains(id)) return std::nullopt;
  return id;
}

SessionState SessionStore::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  if (auto it = logged_in_.find(id); it != logged_in_.end()) return it->second.state;
  if (auto it = anonymous_.find(id); it != anonymous_.end()) return it->second.state;
  // An id can be removed between find() and this call; the caller then gets a default state
  // instead of an error.
  return SessionState{};
}

std::string SessionStore::create(const SessionState& state) {
  std::string id = utils::random_hex(24);
  std::lock_guard lock(mutex_);
  insert_locked(id, {state, static_cast<double>(std::time(nullptr))});
  // Anonymous sessions are not part of the file, so creating one causes no disk write.
  if (state.panel_authenticated) save_locked();
  return id;
}

// The entry is taken out of its map and inserted again because the new state may belong to the
// other one, as at login or logout. The creation time is kept, so changing the state does not make
// a session look younger. An unknown id is ignored, which keeps a removed session from coming
// back.
void SessionStore::set(const std::string& id, const SessionState& state) {
  std::lock_guard lock(mutex_);
  Entry entry;
  if (auto it = logged_in_.find(id); it != logged_in_.end()) {
    entry = it->second;
    logged_in_.erase(it);
  } else if (auto anon = anonymous_.find(id); anon != anonymous_.end()) {
    entry = anon->second;
    anonymous_.erase(anon);
  } else {
    return;
  }
  // This must be read before the state is replaced: a logout also has to rewrite the file,
  // although the new state is no longer logged in.
  const bool was_logged_in = entry.state.panel_authenticated;
  entry.state = state;
  insert_locked(id, entry);
  if (was_logged_in || state.panel_authenticated) save_locked();
}

void SessionStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  anonymous_.erase(id);
  if (logged_in_.erase(id)) save_locked();
}

void SessionStore::remove_all_except(const std::string& keep) {
  std::lock_guard lock(mutex_);
  auto others = [&](const auto& entry) { return entry.first != keep; };
  std::erase_if(anonymous_, others);
  std::erase_if(logged_in_, others);
  save_locked();
}

// Ended logins are kept as anonymous sessions carrying `why`, so their next request can be told
// the reason. Being anonymous, they fall under that map's cap, and the oldest may be dropped.
void SessionStore::end_logins_except(const std::string& keep, const std::string& why) {
  std::lock_guard lock(mutex_);
  Sessions ended;
  for (auto it = logged_in_.begin(); it != logged_in_.end();) {
    if (it->first == keep) {
      ++it;
      continue;
    }
    // The iterator moves on before its node is extracted; advancing it afterwards would no longer
    // walk this map.
    ended.insert(logged_in_.extract(it++));
  }
  for (auto& [id, entry] : ended) {
    // The disclaimer stays agreed, so the gate leads these browsers to the login step and not back
    // to the disclaimer.
    entry.state = {true, false, why};
    insert_locked(id, entry);
  }
  save_locked();
}

// Produces the form that find() takes apart at the first dot. A different secret makes cookies
// issued earlier fail there.
std::string SessionStore::cookie_value(const std::string& id) const { return id + "." + hmac_hex(secret_, id); }

// ---- attempt limits ------------------------------------------------------------------------------

bool AttemptLimiter::limited(const std::string& client) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto& times = attempts_[client];
  while (!times.empty() && now - times.front() > window_) times.pop_front();
  // A refused attempt is not recorded, so refusals do not lengthen the wait. With a limit of 5,
  // the sixth call within the window returns true until the oldest entry has aged out.
  if (times.size() >= limit_) return true;
  times.push_back(now);
  return false;
}

void AttemptLimiter::clear(const std::string& client) {
  std::lock_guard lock(mutex_);
  attempts_.erase(client);
}

// ---- the gate -------------------------------------------------------------------------------------

std::string encode_next(std::string_view path, std::string_view query) {
  std::string raw(path);
  // The "?" and the query's "=" and "&" are escaped below, so the whole address remains a single
  // parameter value: "/a" with "b=1" becomes "/a%3Fb%3D1".
  if (!query.empty()) raw += "?" + std::string(query);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for bytes from 0x80 up, which as negative chars would give a
  // negative table index.
  for (unsigned char c : raw) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Resolves the address against this host the way a browser would and returns only its path, query
// and fragment. Anything that cannot be parsed or leads to another host gives "/".
std::string checked_next(std::string_view next, std::string_view host) {
  // The browser's reading: C0 controls and blanks around the address go, tabs and line breaks
  // inside it go, and before the query a backslash is a slash.
  std::size_t first = 0, last = next.size();
  while (first < last && static_cast<unsigned char>(next[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(next[last - 1]) <= 0x20) --last;
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string reference;
  bool before_query = true;
  for (std::size_t i = first; i < last; ++i) {
    const unsigned char c = static_cast<unsigned char>(next[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '?' || c == '#') before_query = false;
    if (c == '\\' && before_query) {
      reference += '/';
      continue;
    }
    // A complete escape such as "%41" is kept, while a lone "%" becomes "%25". Blanks, non-ASCII
    // bytes and other characters the URL parser would reject are escaped as well.
    const bool escape_start = c == '%' && i + 2 < last && is_hex(next[i + 1]) && is_hex(next[i + 2]);
    const bool plain = c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
    if ((plain && c != '%') || escape_start) {
      reference += static_cast<char>(c);
    } else {
      reference += '%';
      reference += kHex[c >> 4];
      reference += kHex[c & 15];
    }
  }
  if (reference.empty()) return "/";
  auto parsed = boost::urls::parse_uri_reference(reference);
  // The view points into this text, which must outlive it.
  const std::string base_text = "http://" + std::string(host.empty() ? "127.0.0.1" : host) + "/";
  auto base = boost::urls::parse_uri(base_text);
  if (!parsed || !base) return "/";
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *parsed, resolved)) return "/";
  resolved.normalize_scheme();
  // Comparing after resolution catches forms that name a host without a scheme: "//other/x"
  // resolves to host "other" and gives "/", while a full http address on this same host is reduced
  // to its path.
  if (resolved.scheme() != "http" || resolved.has_userinfo() ||
      utils::ascii_lower(resolved.encoded_host_and_port()) != utils::ascii_lower(base->encoded_host_and_port())) {
    return "/";
  }
  std::string out(resolved.encoded_path());
  // A path of "//host" or "/\\host" read again by the browser is an address on another site.
  if (out.empty() || out[0] != '/' || (out.size() > 1 && (out[1] == '/' || out[1] == '\\'))) return "/";
  if (resolved.has_query()) out += "?" + std::string(resolved.encoded_query());
  if (resolved.has_fragment()) out += "#" + std::string(resolved.encoded_fragment());
  return out;
}

// The checks run in a fixed order and the first that applies decides: open status routes,
// disclaimer, account setup, then login. Each stage lets through the pages and calls needed to
// complete it, since otherwise its redirect would lead back to itself. An empty decision lets the
// request pass.
GateDecision gate_decision(std::string_view path, std::string_view query, const SessionState& session,
                           const std::function<bool()>& has_account, const std::function<bool()>& settings_set_aside) {
  const bool api = path.starts_with("/api/");
  auto refuse_or_redirect = [&](std::string message, std::string location, GateAction refusal = GateAction::Refuse) {
    // API callers get a message they can show, while page requests are sent to the page that
    // resolves the problem.
    return api ? GateDecision{refusal, std::move(message)} : GateDecision{GateAction::Redirect, std::move(location)};
  };
  if (is_one_of(path, {"/api/health", "/deploy_status", "/api/asr/status"})) return {};
  if (!session.disclaimer_agreed) {
    if (path == "/disclaimer" || path == "/app-icon" || path.starts_with("/api/disclaimer")) return {};
    return refuse_or_redirect("请先确认免责声明", "/disclaimer?next=" + encode_next(path, query));
  }
  if (!has_account()) {
    // The callback may be empty, and calling an empty std::function throws, so it is tested first.
    // When settings were set aside, the visitor goes to the restore page and not to first-time
    // setup.
    if (settings_set_aside && settings_set_aside()) {
      if (is_one_of(path, {SETTINGS_SET_ASIDE_PAGE, SETTINGS_FRESH_START_ROUTE, "/api/auth/logout", "/app-icon"})) return {};
      return refuse_or_redirect("设置文件已损坏并已另存，请先恢复它或确认重新开始", std::string(SETTINGS_SET_ASIDE_PAGE));
    }
    if (is_one_of(path, {"/setup", "/api/auth/setup", "/api/auth/logout", "/app-icon"})) return {};
    return refuse_or_redirect("面板尚未完成首次配置", "/setup");
  }
  if (session.panel_authenticated) {
    if (is_one_of(path, {"/login", "/setup", "/forgot-password"})) return {GateAction::Redirect, "/"};
    return {};
  }
  if (is_one_of(path, {"/login", "/forgot-password", "/api/auth/login", "/api/auth/logout", "/api/auth/status",
                       "/api/auth/recovery-question", "/api/auth/reset-password", "/app-icon"})) {
    return {};
  }
  // A reason left by end_logins_except takes the place of the general message. It reaches API
  // callers only, because a redirect carries just the location.
  return refuse_or_redirect(session.ended.empty() ? "登录状态已失效，请重新登录" : session.ended,
                            "/login?next=" + encode_next(path, query), GateAction::RefuseLogin);
}

}  // namespace mirawen::web_panel
