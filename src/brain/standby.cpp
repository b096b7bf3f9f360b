/*
 * Runs the standby role: it watches for comments that @ someone with a trigger keyword and answers
 * them with a model-written summary of a video. standby_main() takes the process lock and drives
 * StandbyBot::run(), whose polls read either the @ notifications or the comments under the
 * account's own videos. A matching comment is claimed through the outbox, then details, subtitles
 * and summary are fetched, and the reply passes a safety review before posting. The polls share
 * the loaded settings, counters, cookies and remembered comment ids. The functions at the top load
 * and store settings and counters on disk.
 */
#include "brain/standby.hpp"

#include "api/auth.hpp"
#include "api/throttle.hpp"
#include "brain/comment_manager.hpp"
#include "brain/left_sending.hpp"
#include "brain/monitor_bot.hpp"
#include "brain/session_ends.hpp"
#include "core/config_check.hpp"
#include "core/platform_actions.hpp"
#include "core/user_data.hpp"
#include "security/guard.hpp"
#include "services/proxy_config.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/lock.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/login_watch.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/site_get.hpp"
#include "vidkit/utils/utils.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace fs = std::filesystem;

namespace mirawen::brain {

// Serves as a whole when neither the own file nor config.json's section gives settings, and lends
// its keywords to a stored map that lacks them. Otherwise nothing is merged: a missing key takes
// the fallback written at the place that reads it, such as 60 for comment_check_interval.
Json DEFAULT_STANDBY_CONFIG() {
  return Json{{"enabled", true},
              {"auto_reply", true},
              {"at_trigger_enabled", true},
              {"at_trigger_keywords", {"总结", "总结一下", "分析", "概括", "讲解", "归纳", "梳理"}},
              {"monitor_own_videos_only", false},
              {"notification_mode", true},
              {"comment_check_interval", 60},
              {"max_replies_per_check", 5},
              {"reply_cooldown_seconds", 120},
              {"ppt_auto_generate", false},
              {"ppt_theme", "claude"},
              {"video_trigger_enabled", true},
              {"custom_prompt", ""}};
}

Json load_standby_config() { return load_standby_config(core::DATA_DIR()); }

namespace {

// The settings when there is no file of its own: the non-empty `standby` section of config.json,
// else the built-in settings.
Json standby_config_without_file(const fs::path& data_dir) {
  Json cfg = utils::_load_json_file(data_dir / "config.json", Json::object());
  if (cfg.is_object()) {
    auto it = cfg.find("standby");
    if (it != cfg.end() && it->is_object() && !it->empty()) return *it;
  }
  return DEFAULT_STANDBY_CONFIG();
}

}  // namespace

// The own file wins as soon as it holds a map, even an empty one, and is not completed from
// config.json. A missing file, or one holding something else, leads to the section or the built-in
// settings.
Json load_standby_config(const fs::path& data_dir) {
  std::error_code ec;
  fs::path file = data_dir / STANDBY_CONFIG_FILE_NAME;
  if (fs::exists(file, ec)) {
    Json stored = utils::_load_json_file(file, nullptr);
    if (stored.is_object()) return stored;
  }
  return standby_config_without_file(data_dir);
}

bool save_standby_config(const Json& cfg) { return save_standby_config(cfg, core::DATA_DIR()); }

bool save_standby_config(const Json& cfg, const fs::path& data_dir) {
  return update_standby_config([&](Json& stored) { stored = cfg; }, data_dir).has_value();
}

// Runs change on a copy of the settings inside the document's update, so what change sees is what
// that update read. Gives the settings as written, or nothing when the update reports failure or
// something throws, change included.
std::optional<Json> update_standby_config(const std::function<void(Json& cfg)>& change, const fs::path& data_dir) {
  Json written;
  try {
    fs::create_directories(data_dir);
    if (utils::SharedDocument::open(data_dir / STANDBY_CONFIG_FILE_NAME)->update([&](Json& stored) {
          // With no usable file the change starts from the settings in force. If config.json's
          // section sets the interval to 30 and change turns auto_reply off, the new file holds
          // both, and from then on it hides the section.
          Json cfg = stored.is_object() ? stored : standby_config_without_file(data_dir);
          change(cfg);
          written = cfg;
          stored = std::move(cfg);
          return true;
        })) {
      return written;
    }
  } catch (const std::exception& e) {
    utils::log("保存待机配置失败: " + utils::failure_words(e), "ERROR");
  }
  return std::nullopt;
}

utils::Outcome remove_standby_config(const fs::path& data_dir) {
  return utils::SharedDocument::open(data_dir / STANDBY_CONFIG_FILE_NAME)->remove();
}

std::vector<std::string> check_standby_numbers(Json& settings) {
  if (!settings.is_object()) return {};
  core::ConfigCheck check;
  for (const std::string_view key : STANDBY_NUMBER_KEYS) {
    const auto value = settings.find(std::string(key));
    if (value == settings.end()) continue;
    (void)core::check_setting_number("standby", key, *value, check, core::OutsideRange::kRefuse);  // the errors say it
  }
  return check.errors;
}

Json load_stats() { return load_stats(core::DATA_DIR()); }

// Gives the zeroed counters when the file is missing or reads as null. Other JSON is returned as
// found, even a list or a number, so a caller that needs a map has to check, as the StandbyBot
// constructor does.
Json load_stats(const fs::path& data_dir) {
  Json initial = {{"comments_processed", 0}, {"at_replies", 0}, {"ppt_generated", 0}, {"errors", 0},
                  {"last_reply_time", 0}};
  fs::path file = data_dir / STANDBY_STATS_FILE_NAME;
  std::error_code ec;
  if (!fs::exists(file, ec)) return initial;
  Json stored = utils::_load_json_file(file, nullptr);
  return stored.is_null() ? initial : stored;
}

// ---- the standby process -----------------------------------------------------------------------

namespace {

constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
constexpr const char* kDefaultModel = "qwen/qwen3.5-122b-a10b";
constexpr std::string_view kCutMark = "...[内容较长已截断]";

// Prints one console line with the level's tag, in the level's colour.
void sb_log(std::string_view message, std::string_view level = "INFO") {
  struct Style {
    std::string_view level, tag, colour;
  };
  static constexpr Style styles[] = {{"INFO", "[SB]", "37"},  {"OK", "[OK]", "32"},  {"WARN", "[WARN]", "33"},
                                     {"ERR", "[ERR]", "31"},  {"AT", "[AT]", "35"},  {"NTF", "[NTF]", "36"}};
  const Style* style = &styles[0];
  for (const auto& s : styles) {
    if (s.level == level) style = &s;
  }
  utils::print_coloured_line("\033[" + std::string(style->colour) + "m",
                             std::string(style->tag) + " " + utils::shown_text(utils::fix_utf8(message)));
}

// An id gives the same text whether it came as 123 or "123", so it can serve as a key. A float
// loses its fraction (60.5 gives 60); null, booleans, lists and maps give an empty string.
std::string standby_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return std::to_string(static_cast<std::int64_t>(v.get<double>()));
  return "";
}

// A string counts only when all of it is a number: "42" gives 42, while "42a", " 42" or one too
// large for 64 bits give 0. Floats are cut toward zero, 2.9 to 2. Callers cannot tell a real 0
// from no number.
std::int64_t standby_int_of(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && p == s.data() + s.size()) return out;
  }
  return 0;
}

// The member when it is set (not null, "", 0 or false), else null.
const Json& standby_member(const Json& map, const char* key) {
  // A shared null, so that a reference can be returned when nothing is set. Otherwise the result
  // points into map, which has to outlive it.
  static const Json none;
  if (!map.is_object()) return none;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return none;
  if ((it->is_string() && it->get_ref<const std::string&>().empty()) || (it->is_number() && it->get<double>() == 0) ||
      (it->is_boolean() && !it->get<bool>())) {
    return none;
  }
  return *it;
}

bool standby_all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A code-0 answer's `data`, else null.
const Json& ok_data(const Json& answer) {
  // The result refers into answer, so from a temporary answer it has to be copied within the same
  // expression, as _get_subtitles() does. An answer without a code counts as failed.
  static const Json none;
  if (!answer.is_object() || standby_int_of(answer.value("code", Json(-1))) != 0 || !answer.contains("code")) return none;
  auto it = answer.find("data");
  return it == answer.end() ? none : *it;
}

// The text of a notification's comment: JSON text or a map holding `message` or `content`.
std::string mention_text(const Json& content) {
  auto from_map = [](const Json& m) -> std::optional<std::string> {
    for (const char* key : {"message", "content"}) {
      if (const Json& v = standby_member(m, key); !v.is_null()) return standby_text_of(v);
    }
    return std::nullopt;
  };
  if (content.is_object()) return from_map(content).value_or("");
  std::string raw = standby_text_of(content);
  // Parsed without exceptions: plain comment text is no JSON and falls through to raw.
  // {"message":"总结"} gives 总结; a comment that is just 123 parses to a number and stays 123, and a
  // map with neither key comes back as its raw text.
  Json decoded = Json::parse(raw, nullptr, false);
  if (decoded.is_object()) {
    if (auto text = from_map(decoded)) return *text;
  }
  return raw;
}

// Counts code points, not bytes. A text of 501 is cut to 480 plus the 12 of the mark, 492 in all;
// one of exactly 500 stays whole.
std::string cut_reply(const std::string& text) {
  return utils::cp_len(text) > 500 ? utils::cp_cut(text, 480) + std::string(kCutMark) : text;
}

// Why the role could not do its job: on standard error, where a caller of the role looks.
void sb_fail(const std::string& message) {
  std::fprintf(stderr, "[ERR] %s\n", utils::shown_text(utils::fix_utf8(message)).c_str());
  std::fflush(stderr);
}


}  // namespace

void save_stats(const Json& stats) { save_stats(stats, core::DATA_DIR()); }

// A failure is swallowed without a log: the bot's counters live on in memory and its next save
// writes them all again.
void save_stats(const Json& stats, const fs::path& data_dir) {
  try {
    fs::create_directories(data_dir);
    utils::atomic_write_file(data_dir / STANDBY_STATS_FILE_NAME, utils::dump_json(stats, 2));
  } catch (const std::exception&) {
  }
}

// What the bot loads at construction. config and cookies are not read again later, so a change on
// disk takes effect with the next bot. cookies stays null when no cookie file could be loaded.
struct StandbyBot::Docs {
  Json config, stats, cookies;
};

StandbyBot::~StandbyBot() = default;
const Json& StandbyBot::stats() const { return docs_->stats; }
const Json& StandbyBot::config() const { return docs_->config; }

// Gathers settings, counters, cookies, model access and the ids handled earlier. A missing API key
// or login is no error here; standby_main() checks both before it starts the run.
StandbyBot::StandbyBot()
    : data_dir_(core::DATA_DIR()), items_(std::make_unique<WorkItems>(data_dir_)), docs_(std::make_unique<Docs>()) {
  docs_->config = load_standby_config(data_dir_);
  docs_->stats = load_stats(data_dir_);
  // count() needs a map. Loading from a subfolder without a stats file yields the zeroed counters.
  if (!docs_->stats.is_object()) docs_->stats = load_stats(data_dir_ / "missing");
  if (auto cookies = api::load_cookie_file()) docs_->cookies = std::move(*cookies);
  Json cfg = utils::_load_json_file(data_dir_ / "config.json", Json::object());
  const Json api = cfg.is_object() ? cfg.value("api", Json::object()) : Json::object();
  // Looks in config.json's api section first, then in the environment variable. The mark [已隐藏]
  // counts as empty in both places, so it is never used as a key or address.
  auto setting = [&](const char* key, const char* env) {
    std::string value = api.is_object() ? standby_text_of(api.value(key, Json())) : "";
    if (value == "[已隐藏]") value.clear();
    if (value.empty()) {
      const char* e = std::getenv(env);
      value = e ? e : "";
    }
    return value == "[已隐藏]" ? std::string() : value;
  };
  api_key_ = setting("unified_api_key", "BILI_AI_API_KEY");
  base_url_ = setting("unified_base_url", "BILI_AI_BASE_URL");
  model_ = api.is_object() && api.contains("model_brain") ? standby_text_of(api["model_brain"]) : kDefaultModel;
  const Json account = cfg.is_object() ? cfg.value("account", Json::object()) : Json::object();
  my_mid_ = account.is_object() ? standby_int_of(account.value("uid", Json(0))) : 0;

  Json state = utils::_load_json_file(data_dir_ / STANDBY_STATE_FILE_NAME, Json::object());
  const Json handled = state.is_object() ? state.value("handled_ids", Json::array()) : Json::array();
  if (handled.is_array()) {
    for (const Json& id : handled) {
      if (id.is_string()) remember(id.get<std::string>());
    }
  }
  // remember() set this flag while loading; those ids came from the file, so there is nothing to
  // write yet.
  state_dirty_ = false;
}

// The set keeps out duplicates, the queue keeps the order of arrival for save_state() to trim. An
// empty or known key changes nothing and leaves the flag alone, so a poll without news writes no
// state file.
void StandbyBot::remember(const std::string& key) {
  if (key.empty() || !processed_comments_.insert(key).second) return;
  processed_order_.push_back(key);
  state_dirty_ = true;
}

void StandbyBot::save_state() {
  if (!state_dirty_) return;
  // Only the newest ids are kept; older ones have long left the first page.
  while (processed_order_.size() > STANDBY_STATE_LIMIT) processed_order_.pop_front();
  Json ids = Json::array();
  for (const auto& id : processed_order_) ids.push_back(id);
  try {
    fs::create_directories(data_dir_);
    utils::atomic_write_file(data_dir_ / STANDBY_STATE_FILE_NAME, utils::dump_json(Json{{"handled_ids", ids}}, 2));
    // Cleared only after the write succeeded: a failed save leaves the flag set, and the next call
    // tries again. Ids trimmed above stay in the set, so this run still knows them; only a restart
    // forgets them.
    state_dirty_ = false;
  } catch (const std::exception& e) {
    sb_log("保存待机状态失败: " + utils::failure_words(e), "WARN");
  }
}

// A key the stats lack starts at 0, so the first notifications_handled gives 1 though load_stats()
// does not list it.
void StandbyBot::count(const char* key) { docs_->stats[key] = standby_int_of(docs_->stats.value(key, Json(0))) + 1; }

awaitable<Json> StandbyBot::get_json(std::string path, Json params) {
  co_return co_await get_json_at(std::string(vidkit::API_HOST) + path, std::move(params));
}

// Throws on an HTTP status of 400 or more and on a body that is no JSON. The site's own code field
// is not judged here; callers that need the data use ok_data().
awaitable<Json> StandbyBot::get_json_at(std::string url, Json params) {
  vidkit::HttpRequest request = vidkit::site_request(vidkit::site_query_url(url, params),
                                                     std::string(vidkit::MAIN_HOST) + "/", 30,
                                                     vidkit::site_cookies_of(docs_->cookies));
  for (auto& [name, value] : request.headers) {
    if (name == "User-Agent") value = std::string(kUserAgent);
  }
  vidkit::HttpResponse reply = co_await site_call(std::move(request));
  if (reply.status >= 400) throw std::runtime_error("HTTP " + std::to_string(reply.status) + " " + url);
  co_return Json::parse(reply.body);
}

// The site's JSON calls go through here, so that the codes -799 and -101 are noticed whatever the
// caller does with the answer. Subtitle files and model calls go straight to http_request().
awaitable<vidkit::HttpResponse> StandbyBot::site_call(vidkit::HttpRequest request) {
  // The process's login watch holds requests carrying the login once the site refused it.
  const bool login = has_login();
  co_await vidkit::pass_login_watch(login);
  vidkit::HttpResponse reply = co_await vidkit::http_request(std::move(request));
  // Parsed without exceptions, since the body may be no JSON at all; anything but a map counts as
  // code 0 and the reply goes back untouched.
  const Json answer = Json::parse(reply.body, nullptr, false);
  const std::int64_t code = answer.is_object() ? standby_int_of(answer.value("code", Json(0))) : 0;
  if (code == -799) api::_bili_trigger_cooldown();
  if (code == -101 && login) {
    vidkit::CookieMap cookies;
    for (const auto& [name, value] : vidkit::site_cookies_of(docs_->cookies)) cookies.emplace_back(name, value);
    co_await vidkit::note_login_refused(cookies);
  }
  co_return reply;
}

// Triggers when the text has an @ directly followed by a name character and contains a configured
// keyword. The order of the list decides which keyword is reported, not the order in the text.
// "@小明 总结 BV1234567890" gives 总结 with that id as target; without a BV id the target is "auto",
// which the callers resolve to the video the comment is on.
StandbyTrigger StandbyBot::_check_at_trigger(std::string_view text) const {
  static const utils::Regex at_name(R"(@[\p{L}\p{N}_\x{4E00}-\x{9FFF}])");
  static const utils::Regex bv(R"(BV[A-Za-z0-9]{10})");
  StandbyTrigger out;
  if (!at_name.contains(text)) return out;
  Json keywords = docs_->config.value("at_trigger_keywords", DEFAULT_STANDBY_CONFIG()["at_trigger_keywords"]);
  if (!keywords.is_array()) return out;
  for (const Json& k : keywords) {
    std::string word = standby_text_of(k);
    // An empty keyword would be found in any text, so it is passed over.
    if (!word.empty() && text.find(word) != std::string_view::npos) {
      out.keyword = word;
      break;
    }
  }
  if (out.keyword.empty()) return out;
  out.triggered = true;
  auto m = bv.search(text);
  out.target = m ? std::string(m->str()) : "auto";
  return out;
}

// Reads one page of mentions and turns the usable entries into StandbyMention values. A refused
// answer or a failure is no error to the caller, which gets what was read so far. m.bvid is left
// empty here; _process_notifications() fills it when needed.
awaitable<std::vector<StandbyMention>> StandbyBot::_get_at_notifications(int page) {
  std::vector<StandbyMention> out;
  try {
    // The @ feed's address is the site table's, the one the agent's own @ reading uses, so one
    // correction of the table serves both.
    Json answer = co_await get_json_at(vidkit::entry_api("session", "session.at").url, {{"pn", page}, {"ps", 20}});
    const Json& data = ok_data(answer);
    if (!answer.is_object() || standby_int_of(answer.value("code", Json(-1))) != 0) co_return out;
    const Json items = data.is_object() ? data.value("items", Json::array()) : Json::array();
    if (!items.is_array()) co_return out;
    for (const Json& entry : items) {
      if (!entry.is_object()) continue;
      const Json business = entry.value("business", Json());
      static const std::set<std::string> kinds = {"reply", "1", "2", "3", "4", "5", "6", "7"};
      if (!business.is_string() || !kinds.contains(business.get<std::string>())) continue;
      const Json item = entry.value("item", Json::object()).is_object() ? entry.value("item", Json::object())
                                                                          : Json::object();
      const Json user = item.value("user", Json::object()).is_object() ? item.value("user", Json::object())
                                                                       : Json::object();
      StandbyMention m;
      m.id = standby_text_of(entry.value("id", Json()));
      // Several fields here have a first choice and a substitute. standby_member() treats 0 and an
      // empty string as unset, so a subject_id of 0 leads to source_id.
      const Json& aid = !standby_member(item, "subject_id").is_null() ? standby_member(item, "subject_id") : standby_member(item, "source_id");
      m.aid = standby_int_of(aid);
      // The comment's id as the agent's @ check reads it: one comment is one work item for both.
      const Json notice = MonitorBotImpl::_at_notification(entry);
      m.rpid = standby_text_of(notice["comment_id"]);
      m.root = standby_text_of(notice.value("root_id", Json()));
      const Json& name = !standby_member(item, "reply_name").is_null() ? standby_member(item, "reply_name") : standby_member(user, "nickname");
      m.uname = standby_text_of(name);
      if (m.uname.empty()) m.uname = "未知用户";
      m.mid = standby_int_of(!standby_member(item, "reply_mid").is_null() ? standby_member(item, "reply_mid") : standby_member(user, "mid"));
      m.ctime = standby_int_of(!standby_member(item, "reply_time").is_null() ? standby_member(item, "reply_time") : standby_member(entry, "at_time"));
      m.content = mention_text(item.value("content", Json()));
      out.push_back(std::move(m));
    }
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) sb_log("获取@我通知失败: " + utils::failure_words(e), "WARN");
  }
  co_return out;
}

awaitable<std::vector<Json>> StandbyBot::_get_my_videos() {
  std::vector<Json> out;
  if (docs_->cookies.is_null()) co_return out;
  try {
    // The account's own videos: the cookie file names the account.
    const std::int64_t mid = standby_int_of(docs_->cookies.value("DedeUserID", Json(0)));
    Json answer = co_await get_json("/x/space/arc/search", {{"mid", mid}, {"ps", 10}, {"pn", 1}});
    const Json& data = ok_data(answer);
    if (!data.is_object()) co_return out;
    const Json list = data.value("list", Json::object());
    const Json vlist = list.is_object() ? list.value("vlist", Json::array()) : Json::array();
    if (!vlist.is_array()) co_return out;
    for (const Json& v : vlist) {
      if (out.size() >= 10) break;
      if (v.is_object()) out.push_back({{"bvid", standby_text_of(v.value("bvid", Json()))}, {"title", standby_text_of(v.value("title", Json()))}});
    }
  } catch (const std::exception&) {
  }
  co_return out;
}

awaitable<std::vector<StandbyComment>> StandbyBot::_get_comments_for_video(std::string bvid, int page) {
  std::vector<StandbyComment> out;
  try {
    std::string oid = co_await _bvid_to_oid(bvid);
    Json answer = co_await get_json("/x/v2/reply/main", {{"oid", oid}, {"type", 1}, {"ps", 20}, {"pn", page}});
    const Json& data = ok_data(answer);
    const Json replies = data.is_object() ? data.value("replies", Json::array()) : Json::array();
    if (!replies.is_array()) co_return out;
    for (const Json& r : replies) {
      if (!r.is_object()) continue;
      const Json content = r.value("content", Json::object());
      const Json mem = r.value("member", Json::object());
      out.push_back({standby_text_of(r.value("rpid", Json())), standby_text_of(r.value("oid", Json())),
                     content.is_object() ? standby_text_of(content.value("message", Json())) : "",
                     mem.is_object() ? standby_int_of(mem.value("mid", Json())) : 0,
                     mem.is_object() ? standby_text_of(mem.value("uname", Json())) : "", standby_int_of(r.value("ctime", Json()))});
    }
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) sb_log("获取评论失败: " + utils::failure_words(e), "WARN");
  }
  co_return out;
}

awaitable<std::optional<StandbyVideoInfo>> StandbyBot::_get_video_info(std::string bvid) {
  try {
    Json answer = co_await get_json("/x/web-interface/view", {{"bvid", bvid}});
    const Json& data = ok_data(answer);
    if (!data.is_object()) co_return std::nullopt;
    StandbyVideoInfo info;
    info.title = standby_text_of(data.value("title", Json()));
    const Json owner = data.value("owner", Json::object());
    info.author = owner.is_object() ? standby_text_of(owner.value("name", Json())) : "";
    info.bvid = bvid;
    info.url = std::string(vidkit::MAIN_HOST) + "/video/" + bvid;
    info.desc = utils::cp_cut(standby_text_of(data.value("desc", Json())), 500);
    info.duration = standby_int_of(data.value("duration", Json(0)));
    const Json stat = data.value("stat", Json::object());
    if (stat.is_object()) {
      info.view = standby_int_of(stat.value("view", Json(0)));
      info.like = standby_int_of(stat.value("like", Json(0)));
      info.coin = standby_int_of(stat.value("coin", Json(0)));
      info.favorite = standby_int_of(stat.value("favorite", Json(0)));
      info.danmaku = standby_int_of(stat.value("danmaku", Json(0)));
    }
    co_return info;
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) sb_log("获取视频信息失败: " + utils::failure_words(e), "ERR");
  }
  co_return std::nullopt;
}

awaitable<std::string> StandbyBot::_aid_to_bvid(std::int64_t aid) {
  if (aid == 0) co_return "";
  try {
    Json answer = co_await get_json("/x/web-interface/view", {{"aid", aid}});
    const Json& data = ok_data(answer);
    if (data.is_object()) co_return standby_text_of(data.value("bvid", Json()));
  } catch (const std::exception&) {
  }
  co_return "";
}

// Gives the video's numeric id as text, or hands the BV id back unchanged when the lookup fails. A
// caller that needs a number has to test for digits, as _post_comment() does.
awaitable<std::string> StandbyBot::_bvid_to_oid(std::string bvid) {
  try {
    Json answer = co_await get_json("/x/web-interface/view", {{"bvid", bvid}});
    const Json& data = ok_data(answer);
    if (data.is_object() && !standby_member(data, "aid").is_null()) co_return standby_text_of(data["aid"]);
  } catch (const std::exception&) {
  }
  co_return bvid;
}

// Works in three steps: the first part's cid, the list of tracks for it, then the track files
// until one has lines. For a video of several parts only the first is read. An empty string means
// that no text was found or something failed; the callers then reply that there are no subtitles.
awaitable<std::string> StandbyBot::_get_subtitles(std::string bvid) {
  try {
    Json pages = ok_data(co_await get_json("/x/player/pagelist", {{"bvid", bvid}}));
    if (!pages.is_array() || pages.empty() || !pages[0].is_object()) co_return "";
    const std::string cid = standby_text_of(pages[0].value("cid", Json()));
    // Tracks may sit under subtitle.subtitles or directly under subtitles; the nested list is
    // preferred when it is not empty.
    auto tracks_of = [](const Json& answer) {
      const Json& data = ok_data(answer);
      if (!data.is_object()) return Json::array();
      const Json sub = data.value("subtitle", Json::object());
      if (sub.is_object() && sub.value("subtitles", Json()).is_array() && !sub["subtitles"].empty()) {
        return sub["subtitles"];
      }
      const Json direct = data.value("subtitles", Json());
      return direct.is_array() ? direct : Json::array();
    };
    Json tracks = tracks_of(
        co_await get_json("/x/player/wbi/v2", {{"cid", cid}, {"bvid", bvid}, {"fnver", 0}, {"fnval", 4048}}));
    if (tracks.empty()) tracks = tracks_of(co_await get_json("/x/player/v2", {{"cid", cid}, {"bvid", bvid}}));
    for (const Json& track : tracks) {
      if (!track.is_object()) continue;
      std::string url = standby_text_of(track.value("subtitle_url", Json()));
      // A bare "/" counts as no address, like an empty one; the v2 field is tried next and,
      // failing that, the next track.
      if (url.empty() || url == "/") url = standby_text_of(track.value("subtitle_url_v2", Json()));
      if (url.empty() || url == "/") continue;
      // The double slash has to be tested first, since it also starts with a single one: //host/a
      // only lacks the scheme, while /a lacks the host too.
      if (url.starts_with("//")) {
        url = "https:" + url;
      } else if (url.starts_with("/")) {
        url = std::string(vidkit::API_HOST) + url;
      }
      // The address comes from a reply: site_request sends the cookies only to the site's hosts.
      vidkit::HttpResponse reply = co_await vidkit::http_request(vidkit::site_request(
          url, std::string(vidkit::MAIN_HOST) + "/", 30, vidkit::site_cookies_of(docs_->cookies)));
      // A bad status, a body that is no JSON or an empty list of lines passes on to the next
      // track; an exception ends the search.
      if (reply.status != 200) continue;
      Json body = Json::parse(reply.body, nullptr, false);
      const Json lines = body.is_object() ? body.value("body", Json::array()) : Json::array();
      if (!lines.is_array() || lines.empty()) continue;
      std::vector<std::string> texts;
      for (const Json& line : lines) {
        std::string text = line.is_object() ? standby_text_of(line.value("content", Json())) : "";
        if (!text.empty()) texts.push_back(text);
      }
      co_return utils::join(texts, "\n");
    }
  } catch (const std::exception&) {
  }
  co_return "";
}

// Gives the model's text, or an empty string when settings are missing, the answer has an HTTP
// error or another shape, or an exception comes up. An HTTP error leaves no log line here.
awaitable<std::string> StandbyBot::_ai_chat(std::string prompt, std::optional<std::string> system) {
  if (api_key_.empty() || base_url_.empty()) {
    sb_log("API未配置，无法调用AI", "ERR");
    co_return "";
  }
  try {
    Json messages = Json::array();
    if (system) messages.push_back({{"role", "system"}, {"content", *system}});
    messages.push_back({{"role", "user"}, {"content", prompt}});
    vidkit::HttpRequest request;
    request.method = "POST";
    std::string base = base_url_;
    while (base.ends_with('/')) base.pop_back();
    request.url = base + "/chat/completions";
    request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
    // Subtitles and titles may hold invalid UTF-8, on which a plain dump() throws; the replace
    // handler puts a substitute character there and the request still goes out.
    request.body = Json{{"model", model_}, {"messages", messages}, {"temperature", 0.7}, {"max_tokens", 2048}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
    request.timeout = 120;
    request.proxy = services::get_proxy_url();
    vidkit::HttpResponse reply = co_await vidkit::http_request(std::move(request));
    if (reply.status >= 400) co_return "";
    Json body = Json::parse(reply.body);
    const Json choices = body.is_object() ? body.value("choices", Json::array()) : Json::array();
    if (!choices.is_array() || choices.empty() || !choices[0].is_object()) co_return "";
    const Json message = choices[0].value("message", Json::object());
    co_return message.is_object() ? standby_text_of(message.value("content", Json())) : "";
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) sb_log("AI调用失败: " + utils::failure_words(e), "ERR");
  }
  co_return "";
}

// Builds the prompt and returns the stripped answer, empty when _ai_chat() failed. The length
// named in the prompt is only a request to the model, so the callers still pass the result through
// cut_reply().
awaitable<std::string> StandbyBot::_generate_summary(const StandbyVideoInfo& info, std::string subtitles) {
  if (utils::cp_len(subtitles) > 8000) {
    // Measured before subtitles is overwritten. Of 10000 code points the first 3000 and the last
    // 3000 (from 7000 on) remain and 4000 fall out; a text of 8000 or fewer goes in whole.
    const std::size_t n = utils::cp_len(subtitles);
    subtitles = utils::cp_substr(subtitles, 0, 3000) + "\n...[省略中间]...\n" + utils::cp_substr(subtitles, n - 3000);
  }
  std::string prompt = "你是一个专业的视频总结助手。一位用户在评论区@了你，请你为他总结这个视频。\n\n";
  prompt += "【视频信息】\n- 标题: " + info.title + "\n- UP主: " + info.author + "\n- 播放: " + std::to_string(info.view) +
            " | 点赞: " + std::to_string(info.like) + "\n- 时长: " + std::to_string(info.duration / 60) + "分钟\n\n";
  prompt += "【字幕内容（节选）】\n" + subtitles + "\n\n";
  const std::string extra = standby_text_of(docs_->config.value("custom_prompt", Json()));
  if (!extra.empty()) prompt += "【额外要求】" + extra + "\n\n";
  prompt +=
      "请直接写出一条评论回复，不超过500字，格式如下：\n【视频总结】...\n【核心观点】1. ... 2. ... 3. ...\n"
      "【值得一看的原因】...\n语气自然友好，像和朋友聊天一样；不要使用Markdown，只用纯文本。";
  co_return utils::strip(co_await _ai_chat(std::move(prompt)));
}

awaitable<std::string> StandbyBot::_video_oid(std::string video) {
  // Up to 10 digits are taken as the numeric id without a request. A BV id, or a longer number,
  // goes through the lookup, which hands its input back when it finds nothing.
  if (standby_all_digits(video) && video.size() <= 10) co_return video;
  co_return co_await _bvid_to_oid(video);
}

// Built on first use, with the credential from the cookies loaded at construction, and kept
// afterwards. The hook is assigned again on each call, so one set later still takes effect.
Outbox& StandbyBot::outbox() {
  if (!outbox_) {
    outbox_ = std::make_unique<Outbox>(*items_, site_outbox(vidkit::Credential::from_cookies(
                                                    docs_->cookies.is_object() ? docs_->cookies : Json::object())));
  }
  outbox_->send_hook = send_hook;
  return *outbox_;
}

// Sends one reply under a claim the caller holds. The claim is released when commenting is off,
// closed as blocked after a failed review, marked failed when the video's number is unknown, and
// otherwise handed to outbox().post(). incoming is the comment being answered, which the review
// gets along with the reply.
awaitable<utils::Outcome> StandbyBot::_post_comment(std::string video, ReplyPlace place, std::string text,
                                                    std::string incoming, Held& held) {
  if (!core::public_commenting_enabled()) {
    sb_log("评论回复已被全局安全策略禁用", "WARN");
    held.release();
    co_return utils::Outcome::failed("评论回复已被全局安全策略禁用");
  }
  // The model read outside text and the reply is public: it passes the safety review first.
  const security::ReviewResult review = security::ReplySafetyGuard::stored_now().review(incoming, text);
  if (!review.allowed) {
    sb_log("[AT] 回复未通过安全审查，不发送: " + review.reason, "WARN");
    if (!held.handled("blocked")) sb_log("[AT] 工作记录未能写入（未通过安全审查）", "WARN");
    co_return utils::Outcome::failed("未通过安全审查: " + review.reason);
  }
  std::string oid;
  // co_await is not allowed inside a catch handler, so the words are kept and acted on after it,
  // once a cancellation has been passed on.
  std::string failure;
  try {
    oid = co_await _video_oid(video);
  } catch (const std::exception& e) {
    failure = utils::failure_words(e);
  }
  co_await utils::throw_if_caller_cancelled();
  // _bvid_to_oid() hands the BV id back when its lookup fails; converted to a number that would be
  // 0, so it is stopped here.
  if (failure.empty() && !standby_all_digits(oid)) failure = "invalid aid: " + oid;
  if (!failure.empty()) {
    // Nothing was posted: the try failed, and the agent's channels may answer the comment later.
    sb_log("回复评论异常: " + failure, "ERR");
    (void)held.failed(failure);  // stored or not, nothing was posted
    co_return utils::Outcome::failed(failure);
  }
  const PostOutcome posted = co_await outbox().post(held, ToThread{standby_int_of(Json(oid)), place}, text);
  if (posted.sent()) co_return utils::Outcome::done();
  const std::string words = outcome_words(posted, "评论回复");
  sb_log(words, "WARN");
  co_return utils::Outcome::failed(words);
}

// The result has three meanings. With held set, the caller answers the comment. With done but no
// held, the matter is closed and the caller remembers the id. With neither, the id stays
// unremembered, so a later poll can take it up again.
awaitable<StandbyBot::Taken> StandbyBot::_take_request(std::string rpid, std::string root, std::string video) {
  Taken taken;
  if (!standby_all_digits(rpid) || standby_int_of(Json(rpid)) == 0) {
    sb_log("[AT] 找不到提出请求的评论，无法回复，跳过", "WARN");
    taken.done = true;
    co_return taken;
  }
  const std::string key = WorkItems::comment_key(Json(rpid));
  WorkItems::ClaimOptions options;
  // A comment the comment pass only liked or left was not answered for whoever asked in it.
  options.reopen_handled = true;
  // Filled only for a numeric video id. _process_notifications() passes the aid when it has one;
  // _process_own_videos() passes a BV id, so its claims go without a destination.
  std::optional<Destination> where;
  if (const std::string oid = standby_all_digits(video) ? video : std::string(); !oid.empty()) {
    where = ToThread{standby_int_of(Json(oid)), reply_place(standby_int_of(Json(rpid)), Json(root))};
  }
  auto claim = co_await outbox().take(key, "standby", options, where);
  switch (claim.result) {
    // Qualified because the plain name means StandbyBot::Taken here. Busy, unstored and pending
    // return with done still false, which leaves the comment for a later poll.
    case brain::Taken::Result::kBusy:
      sb_log("[AT] 该评论正由其他通道处理，下次再看 rpid=" + rpid);
      co_return taken;
    case brain::Taken::Result::kUnstored:
      sb_log("[AT] 工作记录无法读写，下次再看 rpid=" + rpid, "WARN");
      co_return taken;
    case brain::Taken::Result::kPending:
      sb_log("[AT] 上次发送中断，暂时无法确认是否已回复，下次再看 rpid=" + rpid, "WARN");
      co_return taken;
    case brain::Taken::Result::kClosed:
      sb_log(claim.found ? "[AT] 上次发送中断，平台上已有回复，不再重复发送 rpid=" + rpid : "[AT] 该评论已处理，跳过 rpid=" + rpid,
             claim.found ? "OK" : "INFO");
      taken.done = true;
      co_return taken;
    case brain::Taken::Result::kHeld:
      break;
  }
  if (!claim.left_text.empty()) sb_log("[AT] 上次发送中断，平台上没有回复，重新回复 rpid=" + rpid, "WARN");
  taken.held = std::make_unique<Held>(std::move(*claim.held));
  co_return taken;
}

// Goes through the first page of mentions in the order given. Only those handed to
// _handle_at_trigger_v2() count toward the limit; remembered ones, ones without a trigger and ones
// not claimed do not. With a limit of 5 and 20 mentions, the fifth one handled ends the round, and
// those not reached wait for the next poll.
awaitable<void> StandbyBot::_process_notifications() {
  std::vector<StandbyMention> mentions = co_await _get_at_notifications(1);
  if (mentions.empty()) co_return;
  const std::int64_t limit = standby_int_of(docs_->config.value("max_replies_per_check", Json(5)));
  const std::int64_t cooldown = standby_int_of(docs_->config.value("reply_cooldown_seconds", Json(120)));
  const std::int64_t now = unix_now();
  const bool enabled = utils::truthy(docs_->config.value("at_trigger_enabled", Json(false)));
  std::int64_t handled = 0;
  for (auto& m : mentions) {
    if (handled >= limit || !running_) break;
    // The comment id comes first, so that one comment notified twice is handled once; the
    // notification's id serves when there is none.
    const std::string key = !m.rpid.empty() ? m.rpid : m.id;
    if (remembered(key)) continue;
    if (now - standby_int_of(docs_->stats.value("last_reply_time", Json(0))) < cooldown) co_await utils::async_sleep(1);
    StandbyTrigger trigger = _check_at_trigger(m.content);
    if (!trigger.triggered || !enabled) {
      remember(key);
      continue;
    }
    sb_log("[AT] " + m.uname + " @请求: '" + trigger.keyword + "' (视频aid=" + std::to_string(m.aid) + ")", "AT");
    std::string target = trigger.target;
    if (target == "auto") {
      target = m.bvid;
      if (target.empty()) {
        target = co_await _aid_to_bvid(m.aid);
        m.bvid = target;
      }
    }
    if (target.empty()) {
      remember(key);
      sb_log("[AT] 无法获取目标视频BV号，跳过", "WARN");
      continue;
    }
    const Taken taken = co_await _take_request(m.rpid, m.root, m.aid != 0 ? std::to_string(m.aid) : target);
    if (!taken.held) {
      // A busy or unconfirmed mention is not remembered: once it is, later polls pass it over.
      if (taken.done) remember(key);
      continue;
    }
    co_await _handle_at_trigger_v2(m, target, *taken.held);
    // Remembered even when the reply failed: that stays open in the record for the agent's channels.
    remember(key);
    // Saved after each reply, since a cancellation during a later one would skip the save at the
    // end.
    save_state();
    ++handled;
    docs_->stats["last_reply_time"] = unix_now();
  }
  save_state();
  save_stats(docs_->stats, data_dir_);
}

// Answers one claimed mention: screen the comment, fetch details and subtitles, have the summary
// written, post. When details, subtitles or summary are missing, a short apology goes out instead
// through the same _post_comment(), so it is reviewed too and the claim is settled there.
awaitable<void> StandbyBot::_handle_at_trigger_v2(StandbyMention& m, std::string target, Held& held) {
  sb_log("[AT] 处理: bv=" + target + " from " + m.uname, "AT");
  const ReplyPlace place = reply_place(standby_int_of(Json(m.rpid)), Json(m.root));
  // Where the reply goes: the aid of the commented video, when known, even if target names another
  // one to summarise.
  const std::string video = m.aid != 0 ? std::to_string(m.aid) : target;
  if (security::ReplySafetyGuard::stored_now().detect_injection(m.content).detected) {
    sb_log("[AT] 评论疑似提示注入，不回复", "WARN");
    if (!held.handled("blocked")) sb_log("[AT] 工作记录未能写入（不回复）", "WARN");
    co_return;
  }
  auto info = co_await _get_video_info(target);
  if (!info) {
    // A failed post is logged by _post_comment and ends the claim as a failed attempt.
    (void)co_await _post_comment(video, place, "抱歉，无法获取该视频的详细信息，请确认视频可访问。", m.content, held);
    co_return;
  }
  const std::string title = utils::cp_cut(info->title, 30);
  std::string subtitles = co_await _get_subtitles(target);
  if (subtitles.empty()) {
    // A failed post is logged by _post_comment and ends the claim as a failed attempt.
    (void)co_await _post_comment(video, place, "视频《" + title + "》暂无可用的AI字幕，无法生成总结〜", m.content,
                                 held);
    co_return;
  }
  sb_log("[AT] AI生成总结中: 《" + title + "》...", "AT");
  std::string summary = co_await _generate_summary(*info, std::move(subtitles));
  const std::string text = summary.empty() ? "生成视频《" + title + "》总结时出了问题，请稍后重试〜" : summary;
  // Only a summary that went out counts as answered.
  if (co_await _post_comment(video, place, cut_reply(text), m.content, held)) {
    if (!summary.empty()) {
      count("at_replies");
      count("notifications_handled");
    }
    sb_log("[OK] 已回复 (bv=" + target + ")", "OK");
  }
  save_stats(docs_->stats, data_dir_);
}

awaitable<void> StandbyBot::_process_own_videos() {
  std::vector<Json> videos = co_await _get_my_videos();
  if (videos.empty()) {
    sb_log("未获取到自己的视频（可能需要登录）", "WARN");
    co_return;
  }
  sb_log("监控 " + std::to_string(videos.size()) + " 个自己的视频");
  const std::int64_t limit = docs_->config.contains("max_replies_per_check") ? standby_int_of(docs_->config["max_replies_per_check"]) : 3;
  const bool enabled = utils::truthy(docs_->config.value("at_trigger_enabled", Json(false)));
  // Counts comments not yet remembered, with or without a trigger, and is compared with the limit
  // only after a whole video. With a limit of 3, a first video with 2 fresh comments and a second
  // with 4 give 6, and the round ends. The next poll passes over the remembered ones and so gets
  // further down the list.
  std::int64_t seen = 0;
  for (const Json& v : videos) {
    if (!running_) break;
    const std::string own = standby_text_of(v.value("bvid", Json()));
    std::vector<StandbyComment> comments = co_await _get_comments_for_video(own);
    std::int64_t fresh = 0;
    for (const auto& c : comments) {
      if (!running_) break;
      if (remembered(c.rpid)) continue;
      ++fresh;
      StandbyTrigger trigger = _check_at_trigger(c.content);
      if (!trigger.triggered || !enabled) {
        remember(c.rpid);
        continue;
      }
      // A comment of the list is a top-level one.
      const Taken taken = co_await _take_request(c.rpid, "", own);
      if (taken.held) co_await _handle_at_trigger_legacy(c, trigger.target, own, *taken.held);
      if (taken.held || taken.done) remember(c.rpid);
    }
    seen += fresh;
    if (seen >= limit) break;
  }
  save_state();
}

// Takes the steps of _handle_at_trigger_v2() for a comment under an own video. The summary may be
// about another video named in the comment, but the reply goes to own_bvid, where the comment
// stands. With target "auto" both are the same video.
awaitable<void> StandbyBot::_handle_at_trigger_legacy(const StandbyComment& c, std::string target,
                                                      const std::string& own_bvid, Held& held) {
  sb_log("[AT] " + c.uname + " @请求: " + target, "AT");
  const std::string bvid = target.empty() || target == "auto" ? own_bvid : target;
  const ReplyPlace place = reply_place(standby_int_of(Json(c.rpid)), Json());
  if (security::ReplySafetyGuard::stored_now().detect_injection(c.content).detected) {
    sb_log("[AT] 评论疑似提示注入，不回复", "WARN");
    if (!held.handled("blocked")) sb_log("[AT] 工作记录未能写入（不回复）", "WARN");
    co_return;
  }
  auto info = co_await _get_video_info(bvid);
  if (!info) {
    // A failed post is logged by _post_comment and ends the claim as a failed attempt.
    (void)co_await _post_comment(own_bvid, place, "无法获取视频 " + bvid + " 的信息，请检查。", c.content, held);
    co_return;
  }
  const std::string title = utils::cp_cut(info->title, 30);
  std::string subtitles = co_await _get_subtitles(bvid);
  if (subtitles.empty()) {
    // A failed post is logged by _post_comment and ends the claim as a failed attempt.
    (void)co_await _post_comment(own_bvid, place, "视频《" + title + "》暂无可用的AI字幕，无法生成总结。", c.content,
                                 held);
    co_return;
  }
  std::string summary = co_await _generate_summary(*info, std::move(subtitles));
  const std::string text = summary.empty() ? "生成视频《" + title + "》总结时遇到问题。" : summary;
  // Only a summary that went out counts as answered.
  if (co_await _post_comment(own_bvid, place, cut_reply(text), c.content, held) && !summary.empty()) {
    count("at_replies");
  }
  save_stats(docs_->stats, data_dir_);
}

// Runs until stop(), a cancellation, news from the watches, a lasting rate limit or the given
// number of polls; 0 or less means no such number. The order at the start matters: the watches are
// up before the first request, and settle_left_sending() deals with interrupted sends before a
// poll can meet the same comments.
awaitable<void> StandbyBot::run(int polls) {
  running_ = true;
  const bool notification = utils::truthy(docs_->config.value("notification_mode", Json(false))) &&
                            !utils::truthy(docs_->config.value("monitor_own_videos_only", Json(false)));
  const Json interval_v = docs_->config.value("comment_check_interval", Json(60));
  const double interval = interval_v.is_number() ? interval_v.get<double>() : static_cast<double>(standby_int_of(interval_v));
  if (notification) {
    sb_log("待机模式: 通知模式（B站@我通知）", "OK");
  } else {
    sb_log("待机模式: Legacy（轮询自己视频的评论）");
  }
  const bool trigger_on = utils::truthy(docs_->config.value("at_trigger_enabled", Json(false)));
  sb_log(std::string("  @触发: ") + (trigger_on ? "开启" : "关闭"));
  std::vector<std::string> quoted;
  Json keywords = docs_->config.value("at_trigger_keywords", DEFAULT_STANDBY_CONFIG()["at_trigger_keywords"]);
  if (keywords.is_array()) {
    for (const Json& k : keywords) quoted.push_back("'" + standby_text_of(k) + "'");
  }
  sb_log("  触发关键词: [" + utils::join(quoted, ", ") + "]");
  sb_log("  轮询间隔: " + standby_text_of(interval_v) + "秒");
  sb_log(std::string("  自动获取所在视频BV: ") +
         (utils::truthy(docs_->config.value("notification_mode", Json(false))) ? "是 (无需手动提供)" : "需手动输入"));

  ended_by_site_ = false;
  const auto say = [](const std::string& line) { sb_fail(line); };
  // Held requests wait for their cancellation: the watches outlive every poll.
  const auto end = co_await SessionEnd::begin("待机模式", say);
  end->watch_login();
  std::exception_ptr stopped;
  try {
    co_await settle_left_sending("待机模式启动");
    for (int done = 0; running_; ++done) {
      // Tested before the throttle below, which would otherwise wait out a limit that has to end
      // the session.
      if (rate_limit_outlasted("待机模式", say)) {
        ended_by_site_ = true;
        break;
      }
      // A rate limit the site answered is sat out before the next poll.
      co_await api::_bili_throttle();
      using namespace boost::asio::experimental::awaitable_operators;
      // Whichever finishes first wins and the other is cancelled; index 1 is end->wait(), so a
      // poll stuck on a held request is broken off. News that came during the sleep is met here
      // too, since wait() then finds the cause already set.
      if ((co_await (_poll(notification) || end->wait())).index() == 1) {
        ended_by_site_ = true;
        break;
      }
      // Tested before the sleep, so the last poll ends the run without a pause: with polls at 1,
      // the first round has 0 + 1 >= 1.
      if (!running_ || (polls > 0 && done + 1 >= polls)) break;
      co_await utils::async_sleep(interval);
    }
  } catch (...) {
    stopped = std::current_exception();  // a stop by cancellation names what it leaves too
  }
  running_ = false;
  if (const std::string left = left_sending_words(); !left.empty()) sb_log("待机模式结束；留待下次启动：" + left);
  if (stopped) std::rethrow_exception(stopped);
}

// One round of work. Errors stay inside: they are logged and counted, and run() goes on to the
// next poll. Only a cancellation passes through, since swallowing it here would hide the stop from
// run().
awaitable<void> StandbyBot::_poll(bool notification) {
  try {
    const auto now = std::chrono::steady_clock::now();
    if (!last_login_check_ || now - *last_login_check_ > std::chrono::seconds(300)) {
      // Set before the request, so a failing check is not repeated on each poll but waits for the
      // 300 seconds to pass.
      last_login_check_ = now;
      // A refused login is checked and, when gone, ends the run through the login watch.
      try {
        (void)co_await get_json("/x/web-interface/nav", Json::object());
      } catch (const std::exception& e) {
        if (utils::is_cancellation(e)) throw;
      }
    }
    if (notification) {
      co_await _process_notifications();
    } else {
      co_await _process_own_videos();
    }
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;
    sb_log("主循环异常: " + utils::failure_words(e), "ERR");
    count("errors");
    save_stats(docs_->stats, data_dir_);
  }
}

// Says only that a session cookie is there, not that the site still takes it; site_call() finds
// that out.
bool StandbyBot::has_login() const {
  return !standby_text_of(docs_->cookies.is_object() ? docs_->cookies.value("SESSDATA", Json()) : Json()).empty();
}


bool take_standby_lock() { return utils::bot_lock_held() || utils::_acquire_bot_lock(utils::LockHolder::kStandby); }

int standby_main() {
  if (!take_standby_lock()) return 1;
  // Declared before bot, so on each return below bot is destroyed first and the lock is given back
  // last.
  struct ReleaseLock {
    ~ReleaseLock() { utils::_release_bot_lock(); }
  } release;
  StandbyBot bot;
  if (bot.api_key().empty()) {
    sb_fail("请先配置API Key");
    return 1;
  }
  if (!bot.has_login()) {
    sb_fail("未登录B站，无法启动待机模式：请先在网页面板或控制台中登录");
    return 1;
  }
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  bool interrupted = false;
  bool failed = false;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // The completion handler's signals.cancel() ends this wait with an error code; that is no
    // interruption.
    if (ec) return;
    // Set first, so that the completion handler takes the exception that follows for a stop and
    // not for a failure. The cancellation is needed beside stop() to break off a sleep or request
    // already in progress.
    interrupted = true;
    bot.stop();
    cancel.emit(boost::asio::cancellation_type::terminal);
  });
  boost::asio::co_spawn(io, bot.run(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                          // A pending signal wait counts as work, and io.run() would not return
                          // without this.
                          signals.cancel();
                          if (!e || interrupted) return;
                          failed = true;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& err) {
                            sb_fail(utils::failure_words(err));
                          } catch (...) {
                            sb_fail("待机模式异常");
                          }
                        }));
  io.run();
  if (interrupted) std::printf("\n[SB] 待机模式已停止\n");
  // Status 1 covers an exception, a lost login, an unwritable data folder and a lasting rate
  // limit; a plain stop by signal gives 0.
  return failed || bot.ended_by_site() ? 1 : 0;
}

}  // namespace mirawen::brain
