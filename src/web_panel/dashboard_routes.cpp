// The dashboard's status answer, the configuration document and the small settings the overview
// views edit, and the routes of the site account (QR login, logout).

#include "brain/standby.hpp"
#include "core/config.hpp"
#include "core/config_check.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/asr_engine.hpp"
#include "services/like_review.hpp"
#include "utils/display.hpp"
#include "utils/lock.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "web_panel/panel_impl.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

// The model list route takes a query value equal to this text as not given, so the text itself is
// not sent out as a key.
constexpr std::string_view kMarker = "[已隐藏]";

// Serves as the built-in palette and as the list of known names: score_colors fills gaps from it,
// and the save route refuses a name that is not in it.
const std::vector<std::pair<std::string, std::string>>& default_score_colors() {
  static const std::vector<std::pair<std::string, std::string>> colors = {
      {"green", "#16a34a"}, {"blue", "#2563eb"}, {"yellow", "#a16207"}, {"orange", "#ea580c"}, {"red", "#dc2626"}};
  return colors;
}

// The page addresses a switch by key, while section and name say where its value is stored. The
// two can differ: quick_mode is stored as speed.no_human_delay.
struct QuickSwitch {
  const char* key;
  const char* section;
  const char* name;
  const char* label;
};
constexpr QuickSwitch kSwitches[] = {{"cover_enabled", "vision", "cover_enabled", "封面分析"},
                                     {"quick_mode", "speed", "no_human_delay", "快速模式"},
                                     {"quiet_mode", "system", "quiet_mode", "安静模式"},
                                     {"asr_enabled", "asr", "enabled", "ASR语音识别"}};

// The files /api/info looks up in the data folder; it reports the state of each and counts the
// existing ones as data_files.
constexpr const char* kDataFiles[] = {"config.json",      "bilibili_cookies.json", "comment_log.json",
                                      "private_message_log.json", "user_profiles.json", "mood_state.json",
                                      "personas.json",    "bot_diary.json",        "self_evolution.json",
                                      "agent_skill_log.json", "bot_runtime_state.json"};

// A variable that is unset and one that is set to nothing read the same, so callers need one test
// for empty.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Returns a reference into cfg, or to a shared empty object when the section is missing or no
// object, so lookups can be chained without checks. The caller must keep cfg alive for as long as
// it uses the result.
const Json& section(const Json& cfg, const char* name) {
  static const Json empty = Json::object();
  if (!cfg.is_object()) return empty;
  auto it = cfg.find(name);
  return it != cfg.end() && it->is_object() ? *it : empty;
}

// A value of another type reads as empty too, so a number stored where a name belongs counts as
// not set and the caller's fallback applies.
std::string dashboard_text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads a flag from a file that may have been edited by hand. Missing or null gives the fallback;
// a number is true unless it is 0; a string, list or object is true when it is not empty, whatever
// it holds.
bool bool_of(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->empty();
}

}  // namespace

// Reads a whole number leniently, for showing stored values. A fraction is cut off (20.9 gives 20)
// and true gives 1. A string must be a number from end to end after trimming: " +20 " gives 20,
// while "20px" and a blank string give nothing.
std::optional<long long> as_integer(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1LL << 62));
  // Casting a double outside the range of long long is undefined, so it is clamped before the
  // cast.
  if (v.is_number_float()) return static_cast<long long>(std::clamp(v.get<double>(), -1e15, 1e15));
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    std::string_view s = utils::strip(v.get_ref<const std::string&>());
    // from_chars accepts a minus sign but no plus, so one leading plus is taken off first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && ptr == s.data() + s.size() && !s.empty()) return out;
  }
  return std::nullopt;
}

namespace {

// Seconds are left out once a full day is reached: 3661 gives "1h 1m 1s", 90061 gives "1d 1h 1m".
std::string format_uptime(long long seconds) {
  long long d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (d > 0) return std::to_string(d) + "d " + std::to_string(h) + "h " + std::to_string(m) + "m";
  return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(s) + "s";
}

// Takes the seven-character form alone: "#16a34a" passes, while "#abc" and "red" do not.
bool is_hex_color(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() == 7 && s[0] == '#' &&
         std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Returns exactly the names of the built-in palette. Each starts with its default and takes the
// stored value if that is a valid colour, so unknown names and broken values in the file do not
// reach the page.
Json score_colors(const Json& stored) {
  Json colors = Json::object();
  for (const auto& [name, value] : default_score_colors()) {
    colors[name] = value;
    if (stored.is_object() && stored.contains(name) && is_hex_color(stored[name])) colors[name] = stored[name];
  }
  return colors;
}

// Finds the active persona's name. The first of the two files that holds a non-empty object wins,
// web_personas.json before personas.json; without a name in it, the config's
// persona.active_persona and then persona.prompt_name are tried. The result is null when neither
// file exists and no name was found, while an existing file without a name gives an empty
// "active".
Json persona_record(const fs::path& data_dir, const Json& cfg) {
  bool any_file = false;
  Json map;
  for (const char* name : {"web_personas.json", "personas.json"}) {
    std::error_code ec;
    // With an error_code, a path that cannot be examined counts as missing instead of throwing out
    // of the status answer.
    if (!fs::exists(data_dir / name, ec)) continue;
    // Set before the content is judged: an empty or unusable file still counts as present, though
    // the search goes on to the next one.
    any_file = true;
    Json doc = read_json(data_dir / name, Json::object());
    if (doc.is_object() && !doc.empty()) {
      map = doc;
      break;
    }
  }
  std::string active = dashboard_text_of(map, "active");
  if (active.empty()) {
    const Json& persona = section(cfg, "persona");
    active = dashboard_text_of(persona, "active_persona");
    if (active.empty()) active = dashboard_text_of(persona, "prompt_name");
  }
  if (!any_file && active.empty()) return nullptr;
  return {{"active", active}};
}

// Order of precedence: api.model_brain, then api.model, then the environment. A stored name
// therefore wins over BILI_AI_MODEL_BRAIN.
std::string brain_model(const Json& cfg) {
  const Json& api = section(cfg, "api");
  std::string model = dashboard_text_of(api, "model_brain");
  if (model.empty()) model = dashboard_text_of(api, "model");
  if (model.empty()) model = env_text("BILI_AI_MODEL_BRAIN");
  return model;
}

// The configuration as the editor shows it: a secret that is set is hidden, one that is not set
// stays empty, so "not configured" never looks like a hidden key.
Json mask_set_secrets(const Json& data) {
  if (data.is_array()) {
    Json out = Json::array();
    for (const Json& v : data) out.push_back(mask_set_secrets(v));
    return out;
  }
  if (!data.is_object()) return data;
  Json out = Json::object();
  for (auto it = data.begin(); it != data.end(); ++it) {
    const Json& v = it.value();
    const bool unset = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
    // A set value under a sensitive key is replaced whole, even when it is an object or a list, so
    // nothing nested inside it is shown. Values under other keys are searched further down.
    out[it.key()] = utils::is_sensitive_key(it.key()) && !unset ? Json(utils::HIDDEN_PLACEHOLDER) : mask_set_secrets(v);
  }
  return out;
}

// Lets a path be appended with a single slash and lets two spellings of one address compare as
// equal.
std::string trailing_slash_stripped(std::string url) {
  while (url.ends_with("/")) url.pop_back();
  return url;
}

// Asks the service for its models and waits for the reply, so the request handler is held for up
// to the timeout. Each failure is thrown, and the route turns it into its message.
Json query_models(const std::string& base_url, const std::string& key) {
  vidkit::HttpRequest req;
  req.url = trailing_slash_stripped(base_url) + "/models";
  req.timeout = 15.0;
  req.headers = {{"Authorization", "Bearer " + key}, {"User-Agent", "mirawen_bot/3.0"}};
  vidkit::HttpResponse res = _run_coro(vidkit::http_request(std::move(req)));
  if (res.status < 200 || res.status >= 300) throw std::runtime_error("HTTP " + std::to_string(res.status));
  // The parser throws on invalid UTF-8, so the body is repaired before it is parsed.
  Json reply = Json::parse(utils::fix_utf8(res.body));
  // Services answer with {"data": [...]} or with a bare list, and both are taken. An object
  // without "data" stays an object and is refused by the next check.
  Json entries = reply.is_object() && reply.contains("data") ? reply["data"] : reply;
  if (!entries.is_array()) throw std::runtime_error("模型列表格式无效");
  std::vector<Json> models;
  for (const Json& entry : entries) {
    // An entry may be an object with a string id or a bare string; another kind of value is named
    // by its JSON text. An object without a usable id gives an empty one and is skipped below.
    std::string id = entry.is_object() ? (entry.contains("id") && entry["id"].is_string() ? entry["id"].get<std::string>()
                                                                                         : std::string())
                                       : (entry.is_string() ? entry.get<std::string>() : entry.dump());
    std::string lower = utils::ascii_lower(id);
    if (id.empty()) continue;
    bool skipped = false;
    // Leaves out models that do not serve for chat, by a part of their lower-cased id:
    // "text-embedding-3-small" goes because it contains "embed". The match may sit anywhere in the
    // id.
    for (const char* word : {"embed", "moderation", "dall-e", "tts", "whisper"}) skipped = skipped || lower.find(word) != std::string::npos;
    if (skipped) continue;
    models.push_back({{"id", id}, {"owned_by", entry.is_object() ? dashboard_text_of(entry, "owned_by") : std::string()}});
  }
  // Compares bytes, so ids that begin with a capital letter come before those in lower case.
  std::sort(models.begin(), models.end(), [](const Json& a, const Json& b) { return a["id"].get<std::string>() < b["id"].get<std::string>(); });
  return {{"ok", true}, {"models", models}, {"count", models.size()}};
}

}  // namespace

// Creates the SiteAccount that the handlers here use, and /api/info as well, so it has to run
// before the server answers requests. SiteAccount gets a callback that stops the bot, the monitor
// and standby, which lets it end their work before the account changes.
void Panel::Impl::register_site_account_routes() {
  site_account = std::make_unique<SiteAccount>(
      SiteAccount::Options{options.data_dir, options.user_data_dir / "qr_codes",
                           [this] { children._stop_automation_for_account_switch(); }},
      log);

  server.Post("/api/bili/qr/start", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    // Only a JSON true forces a new login; the text "true" or the number 1 does not.
    bool force = body.contains("force") && body["force"].is_boolean() && body["force"].get<bool>();
    int status = 200;
    Json answer = site_account->start_login(force, status);
    send_json(res, answer, status);
  });
  server.Get("/api/bili/qr/status", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, site_account->status());
  });
  server.Get("/api/bili/qr/image", [this](const httplib::Request&, httplib::Response& res) {
    bool invalid = false;
    auto png = site_account->image(&invalid);
    // The flag separates broken code data (500) from there being no code at present (404), so it
    // is tested before the missing image.
    if (invalid) return send_json(res, {{"ok", false}, {"message", "登录二维码数据无效"}}, 500);
    if (!png) return send_json(res, {{"ok", false}, {"message", "当前没有可用的登录二维码"}}, 404);
    res.set_content(*png, "image/png");
  });
  server.Post("/api/bili/logout", [this](const httplib::Request&, httplib::Response& res) {
    // Nothing may go on acting on the account that is being logged out.
    children._stop_automation_for_account_switch();
    int status = 200;
    Json answer = site_account->logout(status);
    send_json(res, answer, status);
  });
}

// Registers the handlers, which all work on the stored configuration. A change goes through
// save_stored_settings with a function that edits the current document. When it gives nothing
// back, the handler returns without an answer of its own, since the save was handed the response.
// Routes whose page sends back values it had read require a version; those that flip or set one
// value do not.
void Panel::Impl::register_dashboard_routes() {
  server.Get("/api/info", [this](const httplib::Request&, httplib::Response& res) {
    Json cfg = config();
    // With an object in place, the lookups below need no further check and config_sections becomes
    // 0 for an unusable document.
    if (!cfg.is_object()) cfg = Json::object();
    BotStatus bot = children.bot_status();
    auto format_time = [](std::chrono::system_clock::time_point tp) {
      std::time_t t = std::chrono::system_clock::to_time_t(tp);
      std::tm tm{};
      // Handlers run on several server threads, so the local time is written into a buffer of this
      // call rather than the shared one of localtime.
      localtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      return std::string(buf);
    };
    utils::BotLockStatus lock = utils::bot_lock_status(false);
    // Taken from the steady clock, so setting the system time does not move the uptime.
    long long up = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    Json project = Json::object();
    if (cfg.contains("project_info") && cfg["project_info"].is_object()) {
      // Just these keys are copied. A value that is not text is shown as its JSON, null as empty,
      // and each is trimmed before it is cut to 500.
      for (const char* key : {"name", "summary", "homepage", "repository", "license", "contact", "qq_group_url"}) {
        const Json& v = cfg["project_info"].value(key, Json());
        std::string text = v.is_string() ? v.get<std::string>() : v.is_null() ? std::string() : v.dump();
        project[key] = utils::cp_cut(utils::strip(text), 500);
      }
    }
    std::string model = brain_model(cfg);
    Json files = Json::object();
    int existing = 0;
    for (const char* name : kDataFiles) {
      files[name] = file_stat(options.data_dir / name);
      if (files[name]["exists"].get<bool>()) ++existing;
    }
    Json costs = read_json(options.data_dir / "web_costs.json", Json::object());
    // A missing file, another type of document or a total that is no number counts as a cost of 0.
    Json cost_total = costs.is_object() && costs.contains("total") && costs["total"].is_number() ? costs["total"] : Json(0);
    Json standby_stats = Json::object();
    // Statistics that cannot be read leave an empty object, so they do not fail the whole status
    // answer.
    try {
      standby_stats = brain::load_stats(options.data_dir);
    } catch (const std::exception&) {
      standby_stats = Json::object();
    }
    const Json& standby = section(cfg, "standby");
    utsname uts{};
    std::string platform = ::uname(&uts) == 0 ? utils::ascii_lower(uts.sysname) : "linux";

    Json info = Json::object();
    info["bot_running"] = bot.running;
    // The start time is given only while the bot runs. The exit code and the error below are given
    // regardless, so the page can still show how the last run ended.
    info["bot_start_time"] = bot.running && bot.start_time ? Json(format_time(*bot.start_time)) : Json(nullptr);
    info["bot_pid"] = bot.pid ? Json(*bot.pid) : Json(nullptr);
    info["bot_external"] = bot.external;
    info["bot_started_by"] = bot.running ? Json(bot.started_by) : Json(nullptr);
    info["bot_exit_code"] = bot.last_exit_code ? Json(*bot.last_exit_code) : Json(nullptr);
    info["bot_error"] = bot.last_error;
    info["bot_lock_pid"] = lock.pid ? Json(*lock.pid) : Json(nullptr);
    info["bot_lock_active"] = lock.locked;
    info["bot_lock_stale"] = lock.stale;
    info["uptime"] = format_uptime(up);
    info["uptime_seconds"] = up;
    info["version"] = app_version;
    info["project_info"] = project;
    info["api_configured"] = core::model_configured(cfg);
    info["bili_logged_in"] = site_account->_has_valid_bili_cookies();
    info["bili_profile"] = site_account->_bili_account_profile();
    info["cookie_file"] = cookie_file.string();
    info["config_file"] = config_file.string();
    info["user_data_dir"] = options.user_data_dir.string();
    info["config_sections"] = cfg.size();
    info["data_files"] = existing;
    // The pid is handed over only for a running bot; otherwise the mood is asked for without a
    // process.
    info["mood"] = current_mood(options.data_dir, cfg, bot.running ? bot.pid : std::nullopt);
    info["persona"] = persona_record(options.data_dir, cfg);
    info["cost_total"] = cost_total;
    info["files"] = files;
    info["comment_mode"] = comment_mode_of(cfg);
    info["ai_marker"] = dashboard_text_of(section(cfg, "behavior"), "ai_marker");
    info["safety_enabled"] = bool_of(section(cfg, "reply_safety"), "enabled", false);
    info["diary_enabled"] = false;
    info["evolution_enabled"] = false;
    info["agent_enabled"] = bool_of(section(cfg, "agent"), "enabled", false);
    info["pm_enabled"] = bool_of(section(cfg, "private_message"), "enabled", false);
    // Notifications count as on unless the stored standby settings say otherwise.
    info["notification_mode"] = standby.empty() ? true : bool_of(standby, "notification_mode", true);
    info["standby_running"] = children._refresh_standby_state();
    info["standby_stats"] = standby_stats;
    info["model_brain"] = model;
    // __cplusplus holds a year and a month, so 202002 divided by 100 leaves 2020.
    info["runtime_version"] = std::string("C++ ") + std::to_string(__cplusplus / 100) + " · " + __VERSION__;
    info["platform"] = platform;
    info["cwd"] = options.base_dir.string();
    info["asr_enabled"] = bool_of(section(cfg, "asr"), "enabled", false);
    info["asr_backend"] = dashboard_text_of(section(cfg, "asr"), "backend").empty() ? "funasr" : dashboard_text_of(section(cfg, "asr"), "backend");
    send_json(res, info);
  });

  server.Get("/api/config", [](const httplib::Request&, httplib::Response& res) {
    // The document and its version come from one read, so the version sent along belongs to what
    // the page shows and can be named by its next save.
    core::VersionedConfig read = core::load_config_versioned();
    set_settings_version(res, read.version);
    send_json(res, mask_set_secrets(read.doc));
  });

  // The page sends back the sections it read, so the save names the version it read.
  server.Post("/api/config", [](const httplib::Request& req, httplib::Response& res) {
    try {
      // Parsing without exceptions marks broken JSON as discarded, which keeps it apart from valid
      // JSON that is no object; each gets its own message.
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded()) return send_refusal(res, 400, "请求体不是有效的 JSON");
      if (!body.is_object()) return send_json(res, {{"ok", false}, {"message", "配置必须是 JSON 对象"}}, 400);
      auto saved = save_stored_settings(req, res, [&](Json& current) {
        // The page received hidden secrets as placeholders and sends them back. They are resolved
        // against the stored document before anything is copied, or saving an untouched form would
        // write a placeholder over a real key.
        Json sections = utils::strip_hidden_placeholders(body, current);
        // The panel account is changed through its own routes only, which check the old password.
        if (sections.contains("web") && sections["web"].is_object()) {
          Json web = sections["web"];
          const Json& stored_web = section(current, "web");
          auto is_account_key = [](const std::string& k) { return k == "username" || k == "password" || k.starts_with("recovery_"); };
          for (auto it = web.begin(); it != web.end();) it = is_account_key(it.key()) ? web.erase(it) : std::next(it);
          // The web section is replaced whole further down, so dropping the sent account keys is
          // not enough: without putting the stored ones back, the save would delete the account
          // from the file.
          for (const auto& [k, v] : stored_web.items()) {
            if (is_account_key(k)) web[k] = v;
          }
          sections["web"] = web;
        }
        // A recognition language the chosen engine cannot do is refused when the save changes it.
        if (sections.contains("asr") && sections["asr"].is_object()) {
          const Json& before = section(current, "asr");
          const Json& after = sections["asr"];
          // Language and engine are compared with the stored pair, so a pair that is already in
          // the file does not block a save that changes other settings.
          const bool changed = before.value("language", Json()) != after.value("language", Json()) ||
                               before.value("backend", Json()) != after.value("backend", Json());
          if (auto refused = corvane_bot::asr_language_refusal(after); changed && refused) {
            // Raised before the copying below, while the current document is still unchanged.
            throw std::invalid_argument(*refused);
          }
        }
        // A section that was not sent stays as stored. One that was sent takes the place of the
        // stored one and is not merged key by key.
        for (const auto& [name, value] : sections.items()) current[name] = value;
        return true;
      }, Versioned::kRequired);
      if (!saved) return;
      core::refresh_config();
      // Answers with the document as stored, not as sent, because the save can fit values into
      // their range. It is masked again like the one the page read.
      send_json(res, {{"ok", true},
                      {"message", with_fitted_values("配置已保存", *saved)},
                      {"notes", saved->notes},
                      {"config", mask_set_secrets(saved->stored)}});
    } catch (const std::exception& e) {
      // An error can quote what it failed on, so its words are redacted before they reach the
      // page.
      send_json(res, {{"ok", false}, {"message", utils::redact_sensitive_text(utils::failure_words(e))}}, caught_failure_status(e));
    }
  });

  server.Get("/api/ai/presets", [](const httplib::Request&, httplib::Response& res) {
    Json presets = Json::object();
    for (const auto& p : core::PROVIDER_PRESETS()) {
      presets[p.id] = {{"name", p.name}, {"chat", p.chat}, {"vision", p.vision}, {"fast", p.fast},
                       {"base_url", p.base_url}, {"format", p.format}, {"note", p.note}};
    }
    Json cfg = core::load_config();
    std::string active = dashboard_text_of(section(cfg, "api"), "active_preset");
    // The choice is looked up in the api section first and then at the top level of the document.
    if (active.empty()) active = dashboard_text_of(cfg, "active_preset");
    send_json(res, {{"presets", presets}, {"active_preset", active}});
  });

  server.Get("/api/models/list", [this](const httplib::Request& req, httplib::Response& res) {
    auto query = [&](const char* name) {
      // Lets the page send its key field as it stands: a field that still shows the marker counts
      // as empty.
      std::string v(utils::strip(req.get_param_value(name)));
      return v == kMarker ? std::string() : v;
    };
    Json cfg = config();
    const Json& api = section(cfg, "api");
    std::string stored_key = dashboard_text_of(api, "unified_api_key");
    if (stored_key.empty()) stored_key = env_text("BILI_AI_API_KEY");
    std::string stored_base = dashboard_text_of(api, "unified_base_url");
    if (stored_base.empty()) stored_base = env_text("BILI_AI_BASE_URL");
    std::string key = query("api_key");
    std::string base = query("base_url");
    // The stored key goes only to the stored service: another address must come with its own key.
    if (key.empty() && (base.empty() || trailing_slash_stripped(base) == trailing_slash_stripped(stored_base))) key = stored_key;
    if (base.empty()) base = stored_base;
    // Another address sent without a key also ends here, because the stored key was withheld from
    // it. The empty list keeps the shape of the answer the same as on success.
    if (key.empty() || base.empty()) {
      return send_json(res, {{"ok", false}, {"message", "请先配置 API Key 和 Base URL"}, {"models", Json::array()}});
    }
    try {
      send_json(res, query_models(base, key));
    } catch (const std::exception& e) {
      std::string text = utils::redact_sensitive_text(utils::failure_words(e));
      send_json(res, {{"ok", false}, {"message", "获取模型列表失败: " + text}, {"models", Json::array()}, {"error", text}});
    }
  });

  // Reading and saving share this function, so the page gets the same view of the document after
  // both.
  auto browse_answer = [](const Json& cfg) {
    const Json& video = section(cfg, "video");
    std::string mode = dashboard_text_of(video, "browse_mode");
    if (mode.empty()) mode = "candidate_review";
    // A file written by hand or by an older version is shown within the range a save checks.
    long long pool = as_integer(video.value("candidate_pool_size", Json(20))).value_or(20);
    // A stored 0 is treated like a missing value and shown as 20; a negative number is raised to
    // the lower end of the range instead.
    if (pool == 0) pool = 20;
    // Dereferenced without a test, so this setting must keep its entry among the setting ranges.
    const core::SettingRange range = *core::setting_range("video", "candidate_pool_size");
    return Json{{"ok", true},
                {"browse_mode", mode},
                {"candidate_pool_size", std::clamp(pool, static_cast<long long>(range.min), static_cast<long long>(range.max))}};
  };
  server.Get("/api/bot/browse-flow", [browse_answer](const httplib::Request&, httplib::Response& res) {
    core::VersionedConfig read = core::load_config_versioned();
    set_settings_version(res, read.version);
    send_json(res, browse_answer(read.doc));
  });
  // The mode and the pool size are sent back as read, so the save names the version it read.
  server.Post("/api/bot/browse-flow", [this, browse_answer](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    std::string mode(utils::strip(body_text(body, "browse_mode")));
    // Compared with upper and lower case as sent, unlike completion_action further down, which is
    // lower-cased first.
    if (mode != "direct" && mode != "candidate_review") {
      return send_json(res, {{"ok", false}, {"message", "无效的推荐流选择方式"}}, 400);
    }
    auto saved = save_stored_settings(req, res, [&](Json& cfg) {
      // Indexing creates a missing section as null, and setting a key in a text or a number would
      // throw. Both cases are turned into an object first.
      if (!cfg["video"].is_object()) cfg["video"] = Json::object();
      cfg["video"]["browse_mode"] = mode;
      // As sent: the save reads it exactly, refuses what is no whole number and fits the rest into
      // its range, saying so.
      if (body.contains("candidate_pool_size")) cfg["video"]["candidate_pool_size"] = body["candidate_pool_size"];
      return true;
    }, Versioned::kRequired);
    if (!saved) return;
    core::refresh_config();
    // Read back from the stored document, so the log line and the answer name the pool size after
    // any fitting.
    Json answer = browse_answer(saved->stored);
    log.log_line("[CONFIG] 正常刷视频流已切换：" + (mode == "direct" ? std::string("推荐流随机选择")
                                                                    : answer["candidate_pool_size"].dump() + " 条候选由 AI 筛选"));
    answer["message"] = with_fitted_values("推荐流设置已保存", *saved);
    answer["notes"] = saved->notes;
    send_json(res, answer);
  });

  // Also shared by reading and saving. A limit that is missing, negative or unreadable is shown as
  // 0, and an action other than "monitor" as "stop", so the page gets values its form can send
  // back.
  auto limits_answer = [](const Json& cfg) {
    const Json& session = section(cfg, "session");
    Json out = {{"ok", true}, {"message", ""}};
    for (const char* key : {"max_videos", "max_learned_videos", "max_duration_minutes"}) {
      out[key] = std::max<long long>(0, as_integer(session.value(key, Json(0))).value_or(0));
    }
    std::string action = dashboard_text_of(session, "completion_action");
    out["completion_action"] = action == "monitor" ? "monitor" : "stop";
    return out;
  };
  server.Get("/api/bot/session-limits", [limits_answer](const httplib::Request&, httplib::Response& res) {
    core::VersionedConfig read = core::load_config_versioned();
    set_settings_version(res, read.version);
    send_json(res, limits_answer(read.doc));
  });
  // All four values are sent back as read, so the save names the version it read.
  server.Post("/api/bot/session-limits", [this, limits_answer](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    Json limits = Json::object();
    // This form fits a limit into the settings' range (where other saves refuse it) and says so; an
    // absent limit is 0 (none), one that is empty or no whole number is refused.
    core::ConfigCheck check;
    for (const char* key : {"max_videos", "max_learned_videos", "max_duration_minutes"}) {
      limits[key] = body.contains(key) ? body[key] : Json(0);
      (void)core::check_setting_number("session", key, limits[key], check, core::OutsideRange::kFit);  // said below
    }
    // Tested after the loop, so one refusal names all the limits that are wrong.
    if (!check.errors.empty()) return send_refusal(res, 400, utils::join(check.errors, "；"));
    std::string action = utils::ascii_lower(utils::strip(body_text(body, "completion_action")));
    if (action.empty()) action = "stop";
    if (action != "stop" && action != "monitor") return send_json(res, {{"ok", false}, {"message", "无效的完成动作"}}, 400);
    limits["completion_action"] = action;
    auto saved = save_stored_settings(req, res, [&](Json& cfg) {
      if (!cfg["session"].is_object()) cfg["session"] = Json::object();
      // Set one by one, so the other settings of the session section stay as they are.
      for (const auto& [key, value] : limits.items()) cfg["session"][key] = value;
      return true;
    }, Versioned::kRequired);
    if (!saved) return;
    core::refresh_config();
    log.log_line(std::string("[CONFIG] 会话限制已保存，完成后") + (action == "monitor" ? "启动实时监听" : "停止机器人"));
    Json answer = limits_answer(saved->stored);
    // The limits were fitted before the save, outside its own checks. Their notes are therefore
    // put in front of the save's notes here, before the message is built from them.
    saved->notes.insert(saved->notes.begin(), check.notes.begin(), check.notes.end());
    answer["message"] = with_fitted_values("运行限制已保存", *saved);
    answer["notes"] = saved->notes;
    send_json(res, answer);
  });

  // The version is read first: a save in between makes it older than the colours shown, so the
  // next save is refused rather than taken as based on the newer file.
  server.Get("/api/display/score-colors", [this](const httplib::Request&, httplib::Response& res) {
    set_settings_version(res, core::config_version(config_file).value_or(""));
    send_json(res, {{"ok", true}, {"colors", score_colors(section(config(), "ui").value("score_colors", Json()))}});
  });
  // The five colours are sent back as read, so the save names the version it read.
  server.Post("/api/display/score-colors", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    // A colour that cannot be shown is refused with its name, never dropped for the built-in one.
    const Json sent = body.value("colors", Json::object());
    if (!sent.is_object()) return send_refusal(res, 400, "评分颜色必须是颜色名到颜色值的对应表");
    std::vector<std::string> refused;
    for (const auto& [name, value] : sent.items()) {
      const auto& known = default_score_colors();
      // Problems are gathered over all the entries, so one answer names each unknown colour and
      // each bad value.
      if (std::none_of(known.begin(), known.end(), [&](const auto& c) { return c.first == name; })) {
        refused.push_back("未知的评分颜色：" + name);
      } else if (!is_hex_color(value)) {
        refused.push_back("评分颜色 " + name + " 必须是 # 加 6 位十六进制数字（如 #16a34a）：" + (value.is_string() ? value.get<std::string>() : value.dump()));
      }
    }
    if (!refused.empty()) return send_refusal(res, 400, utils::join(refused, "；"));
    Json colors;
    auto saved = save_stored_settings(req, res, [&](Json& cfg) {
      // Starts from the stored palette and not from the defaults: sending only "green" changes
      // green and leaves the other four as they were. Names that are not in the palette were
      // refused above, so none is lost here.
      colors = score_colors(section(cfg, "ui").value("score_colors", Json()));
      for (auto& [name, value] : colors.items()) {
        if (sent.contains(name)) value = sent[name];
      }
      if (!cfg["ui"].is_object()) cfg["ui"] = Json::object();
      cfg["ui"]["score_colors"] = colors;
      return true;
    }, Versioned::kRequired, "评分颜色保存失败", config_file);
    if (!saved) return;
    log.log_line("[UI] 已保存评分颜色设置");
    send_json(res, {{"ok", true}, {"colors", colors}});
  });

  server.Post("/api/action/toggle-flag", [this](const httplib::Request& req, httplib::Response& res) {
    std::string key(utils::strip(body_text(lenient_json_body(req), "key")));
    const QuickSwitch* sw = nullptr;
    for (const auto& s : kSwitches) {
      // Points into the constant table, so the save and the answer below can go on using it after
      // the loop.
      if (key == s.key) sw = &s;
    }
    if (!sw) return send_json(res, {{"ok", false}, {"message", "未知开关"}}, 400);
    bool value = false;
    // Flipped against the stored value under the lock: two clicks at once flip twice.
    auto saved = save_stored_settings(req, res, [&](Json& cfg) {
      // A switch that was never stored counts as off, so its first click stores true. The result
      // depends on the stored value and not on what the page showed, which is why no version is
      // asked for.
      value = !bool_of(section(cfg, sw->section), sw->name, false);
      if (!cfg[sw->section].is_object()) cfg[sw->section] = Json::object();
      cfg[sw->section][sw->name] = value;
      return true;
    }, Versioned::kNo, "保存失败", config_file);
    if (!saved) return;
    send_json(res, {{"ok", true}, {"key", key}, {"value", value}, {"message", std::string(sw->label) + (value ? "已开启" : "已关闭")}});
  });
  server.Get("/api/action/flags", [this](const httplib::Request&, httplib::Response& res) {
    Json cfg = config();
    Json out = Json::object();
    // Uses the same default of false as the toggle, so the state shown is the one the next click
    // flips.
    for (const auto& s : kSwitches) out[s.key] = bool_of(section(cfg, s.section), s.name, false);
    send_json(res, out);
  });

  server.Get("/api/onboarding", [this](const httplib::Request&, httplib::Response& res) {
    std::string state = dashboard_text_of(section(config(), "web"), "onboarding_state");
    // A configuration without a state reads as "legacy", and the guide opens by itself only for
    // "pending". An installation that has no such entry is therefore not interrupted.
    if (state.empty()) state = "legacy";
    send_json(res, {{"ok", true}, {"state", state}, {"auto_show", state == "pending"}});
  });
  server.Post("/api/onboarding", [this](const httplib::Request& req, httplib::Response& res) {
    std::string state = utils::ascii_lower(utils::strip(body_text(lenient_json_body(req), "state")));
    // Accepts just the two ways of ending the guide. "pending" is refused, so this route cannot
    // make it open by itself again.
    if (state != "skipped" && state != "completed") {
      return send_json(res, {{"ok", false}, {"message", "Invalid onboarding state"}}, 400);
    }
    auto saved = save_stored_settings(req, res, [&](Json& cfg) {
      // Writes this one key and leaves the rest of the web section alone, the panel account
      // included, so the save needs no version.
      if (!cfg["web"].is_object()) cfg["web"] = Json::object();
      cfg["web"]["onboarding_state"] = state;
      return true;
    }, Versioned::kNo, "Failed to save onboarding state", config_file);
    if (!saved) return;
    send_json(res, {{"ok", true}, {"state", state}, {"auto_show", false}});
  });
}

}  // namespace mirawen::web_panel
