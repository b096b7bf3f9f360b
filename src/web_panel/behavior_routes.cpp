// The behaviour settings (AI marker, comment mode, energy and pacing) and the reply-safety keyword
// list and prompt-injection terms. Every save goes through the configuration module's locked update
// of the stored file (only it deciphers and enciphers the keyword list); the forms that send back
// what they read name the version they read.

#include "core/config.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "web_panel/panel_impl.hpp"

#include <set>

namespace mirawen::web_panel {
namespace {

// One whole number of the stored "energy" section, with the value shown when the file holds none
// that can be read as an integer.
struct EnergyKey {
  const char* key;
  long long fallback;
};
// Read by both the GET, which fills in the fallbacks, and the save, which copies sent keys without
// them; a new row therefore reaches both. The ninth number of the form, max_energy, is absent
// because it is stored under "interaction".
constexpr EnergyKey kEnergyKeys[] = {{"energy_recovery_min", 5}, {"energy_recovery_max", 10}, {"rounds_min", 3},
                                     {"rounds_max", 10},          {"round_interval_min", 60},  {"round_interval_max", 180},
                                     {"video_interval_min", 1},   {"video_interval_max", 5}};

// Thrown by a change function to end a save with a chosen status and message. It doesn't derive
// from std::exception, so save_settings needs a catch of its own for it.
struct Refusal {
  int status;
  std::string message;
};

// Gives a section for editing in place: the reference points into cfg. A missing section, or one
// that is no object, is replaced by an empty object, so {"energy": 5} loses its 5 and becomes
// {"energy": {}}.
Json& section_of(Json& cfg, const char* name) {
  if (!cfg.is_object()) cfg = Json::object();
  Json& s = cfg[name];
  if (!s.is_object()) s = Json::object();
  return s;
}

// The reading counterpart of section_of: it leaves cfg untouched and yields an empty object for a
// missing or malformed section, so callers can look up keys without further checks.
Json section_copy(const Json& cfg, const char* name) {
  if (!cfg.is_object() || !cfg.contains(name) || !cfg[name].is_object()) return Json::object();
  return cfg[name];
}

// A null counts as not sent, so {"enabled": null} gives the fallback; other values go through
// utils::truthy.
bool flag_or(const Json& body, const char* key, bool fallback) {
  return body.contains(key) && !body[key].is_null() ? utils::truthy(body[key]) : fallback;
}

// The fallback serves twice: for a missing key, and for a stored value that as_integer cannot turn
// into a number.
long long stored_integer(const Json& section, const char* key, long long fallback) {
  return section.contains(key) ? as_integer(section[key]).value_or(fallback) : fallback;
}

}  // namespace

// The handlers outlive this call, so they capture the local helpers stored_config and
// save_settings by value; capturing those by reference would leave them dangling once registration
// returns.
void Panel::Impl::register_behavior_routes() {
  // Reads the file anew at each call. A document that is no object becomes an empty one, and the
  // page then shows defaults.
  auto stored_config = [this] {
    Json cfg = read_json(config_file);
    return cfg.is_object() ? cfg : Json::object();
  };

  // The version is read first: a save that happens in between makes it older than what is sent, so
  // the page's next save is refused rather than taken as based on the newer file.
  server.Get("/api/behavior/get", [this, stored_config](const httplib::Request&, httplib::Response& res) {
    set_settings_version(res, core::config_version(config_file).value_or(""));
    Json cfg = stored_config();
    Json behavior = section_copy(cfg, "behavior");
    Json stored_energy = section_copy(cfg, "energy");
    // Shown among the energy values but read from "interaction"; the save below has to put it back
    // there.
    Json energy = {{"max_energy", stored_integer(section_copy(cfg, "interaction"), "max_energy", 100)}};
    for (const auto& k : kEnergyKeys) energy[k.key] = stored_integer(stored_energy, k.key, k.fallback);
    // Only a missing key brings the default marker. A stored empty text is kept, because that is
    // how the toggle records the marker as switched off.
    send_json(res, {{"ai_marker", behavior.contains("ai_marker") ? body_text(behavior, "ai_marker")
                                                                 : std::string(utils::DEFAULT_AI_MARKER)},
                    {"comment_mode", behavior.contains("comment_mode") ? body_text(behavior, "comment_mode") : "real"},
                    {"energy", energy}});
  });

  server.Post("/api/behavior/ai-marker/toggle", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    // A request without "enabled" switches the marker on.
    bool enabled = flag_or(body, "enabled", true);
    std::string marker;
    if (enabled) {
      // A marker that is missing, empty or no string falls back to the default, since storing an
      // empty one would mean off.
      marker = body.contains("marker") && body["marker"].is_string() ? body["marker"].get<std::string>() : "";
      if (marker.empty()) marker = utils::DEFAULT_AI_MARKER;
    }
    // The result depends on the request alone, not on settings the page read earlier, so no
    // version is asked for.
    auto saved = save_stored_settings(req, res, [&](Json& cfg) {
      section_of(cfg, "behavior")["ai_marker"] = marker;
      return true;
    }, Versioned::kNo, "配置保存失败", config_file);
    if (!saved) return;
    std::string message = enabled ? "AI免责声明已开启" : "AI免责声明已关闭";
    log.log_line(message);
    send_json(res, {{"ok", true}, {"message", message}, {"marker", marker}});
  });

  // The energy form sends back all nine values it read, so the save names the version it read.
  server.Post("/api/behavior/save", [this](const httplib::Request& req, httplib::Response& res) {
    // Only the members present in the body are changed. The labels gathered inside the change
    // function name the saved parts in the answer, so {"comment_mode": ...} alone reports just
    // that part.
    Json body = json_body(req);
    std::vector<std::string> labels;
    auto saved = save_stored_settings(req, res, [&](Json& cfg) {
      // A refusal is answered with status 400 and its message.
      auto refuse = [](const std::string& message) -> bool { throw std::invalid_argument(message); };
      if (body.contains("ai_marker")) {
        section_of(cfg, "behavior")["ai_marker"] = body_text(body, "ai_marker");
        labels.push_back("AI免责声明");
      }
      if (body.contains("comment_mode")) {
        section_of(cfg, "behavior")["comment_mode"] = body_text(body, "comment_mode");
        labels.push_back("评论模式");
      }
      if (body.contains("energy")) {
        const Json& energy = body["energy"];
        if (!energy.is_object()) return refuse("精力设置格式不正确");
        // The values go as sent: the settings' own check reads them exactly, names a refused one and
        // refuses a smallest above its largest.
        for (const auto& k : kEnergyKeys) {
          // Keys that were not sent keep their stored values; the table's fallbacks are not
          // written.
          if (energy.contains(k.key)) section_of(cfg, "energy")[k.key] = energy[k.key];
        }
        if (energy.contains("max_energy")) section_of(cfg, "interaction")["max_energy"] = energy["max_energy"];
        labels.push_back("精力设置");
      }
      // False when the body held none of the three members; the message then says that nothing
      // changed.
      return !labels.empty();
    }, Versioned::kRequired, "配置保存失败", config_file);
    if (!saved) return;
    std::string message = with_fitted_values(labels.empty() ? "无变更" : utils::join(labels, "、") + " 已保存", *saved);
    log.log_line(message);
    send_json(res, {{"ok", true}, {"message", message}});
  });

  server.Get("/api/behavior/safety", [stored_config](const httplib::Request&, httplib::Response& res) {
    set_settings_version(res, core::config_version().value_or(""));
    Json stored = stored_config();
    Json loaded;
    // load_config gives the keywords in readable form. If it throws, the page still gets an
    // answer, built from the stored document.
    try {
      loaded = core::load_config();
    } catch (const std::exception&) {
      loaded = stored;  // its keywords are then the stored, enciphered texts
    }
    Json safety = section_copy(loaded, "reply_safety");
    Json stored_safety = section_copy(stored, "reply_safety");
    // Both views travel in one answer: "keywords" from the loaded configuration and
    // "encrypted_keywords" as they stand in the file. Only the first may be sent back to the save.
    send_json(res, {{"enabled", flag_or(safety, "enabled", true)},
                    {"keywords", safety.value("blocked_keywords", Json::array())},
                    {"encrypted_keywords", stored_safety.value("blocked_keywords", Json::array())},
                    {"storage_encrypted", true}});
  });

  // Lets `change` edit the stored document and saves it; a failed save is reported as `failure`
  // with status 500.
  auto save_settings = [](const httplib::Request& req, httplib::Response& res, const std::string& failure, bool redact,
                          const std::function<Json(Json& cfg)>& change, Versioned versioned = Versioned::kNo) {
    try {
      // Filled by the change function but sent only after the save has succeeded, so a success
      // message prepared there cannot go out for a save that failed.
      Json answer;
      auto saved = save_stored_settings(req, res, [&](Json& cfg) {
        answer = change(cfg);
        return true;
      }, versioned, failure);
      if (!saved) return;
      send_json(res, answer);
    } catch (const Refusal& r) {
      // The refusal's text is sent as written; only texts of other exceptions may pass through
      // redaction.
      send_json(res, {{"ok", false}, {"message", r.message}}, r.status);
    } catch (const std::exception& e) {
      send_json(res, {{"ok", false}, {"message", redact ? utils::redact_sensitive_text(utils::failure_words(e)) : utils::failure_words(e)}}, caught_failure_status(e));
    }
  };

  server.Post("/api/behavior/safety/toggle", [save_settings](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    save_settings(req, res, "关键词保存失败", false, [&](Json& cfg) {
      bool enabled = flag_or(body, "enabled", true);
      section_of(cfg, "reply_safety")["enabled"] = enabled;
      return Json{{"ok", true}, {"message", enabled ? "关键词安全校验已开启" : "关键词安全校验已关闭"}};
    });
  });

  server.Post("/api/behavior/safety/save", [save_settings](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    save_settings(req, res, "关键词保存失败", false, [&](Json& cfg) {
      // Texts from the encrypted view are ciphertexts; saving them would replace the real keywords
      // with their enciphered forms.
      if (body_text(body, "view") == "encrypted") throw Refusal{400, "密文视图仅供查看，请切换到明文后编辑"};
      if (!body.contains("keywords") || !body["keywords"].is_array()) throw Refusal{400, "关键词格式不正确"};
      Json keywords = Json::array();
      for (const Json& entry : body["keywords"]) {
        // Strings are taken as they are, null becomes empty and is dropped, and other JSON is
        // written out as text: [" a ", null, 42] gives "a" and "42".
        std::string text(utils::strip(entry.is_string() ? entry.get<std::string>() : entry.is_null() ? "" : entry.dump()));
        if (!text.empty()) keywords.push_back(text);
      }
      Json& safety = section_of(cfg, "reply_safety");
      // Writes the switch out on a first save, with the same default the readers use; an existing
      // choice, also false, stays.
      if (!safety.contains("enabled")) safety["enabled"] = true;
      // Replaces the whole list, so an empty array clears it.
      safety["blocked_keywords"] = keywords;
      return Json{{"ok", true}, {"message", "已保存 " + std::to_string(keywords.size()) + " 个关键词"}};
    }, Versioned::kRequired);
  });

  server.Post("/api/behavior/safety/political-preset", [save_settings](const httplib::Request& req, httplib::Response& res) {
    // The preset takes the place of the stored keywords, without merging, and switches the check
    // on.
    save_settings(req, res, "关键词保存失败", true, [&](Json& cfg) {
      Json& safety = section_of(cfg, "reply_safety");
      safety["enabled"] = true;
      safety["blocked_keywords"] = core::POLITICAL_SAFETY_DEFAULT_KEYWORDS();
      return Json{{"ok", true},
                  {"message", "已应用政治内容安全词库（" + std::to_string(core::POLITICAL_SAFETY_DEFAULT_KEYWORDS().size()) +
                                  " 项，可继续编辑）"}};
    });
  });

  server.Get("/api/behavior/prompt-injection", [](const httplib::Request&, httplib::Response& res) {
    try {
      // Version and document come from a single call here, unlike the two reads of the handlers
      // above.
      core::VersionedConfig read = core::load_config_versioned();
      set_settings_version(res, read.version);
      Json pi = section_copy(read.doc, "prompt_injection");
      send_json(res, {{"ok", true}, {"enabled", flag_or(pi, "enabled", true)}, {"terms", pi.value("custom_terms", Json::array())}});
    } catch (const std::exception& e) {
      send_json(res, {{"ok", false}, {"message", utils::redact_sensitive_text(utils::failure_words(e))}}, caught_failure_status(e));
    }
  });

  // The form sends back the whole term list it read, so the save names the version it read.
  server.Post("/api/behavior/prompt-injection", [save_settings](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    save_settings(req, res, "防注入设置保存失败", true, [&](Json& cfg) {
      if (!body.contains("terms") || !body["terms"].is_array()) throw Refusal{400, "防注入关键词格式不正确"};
      Json terms = Json::array();
      std::set<std::string> seen;
      for (const Json& entry : body["terms"]) {
        std::string text(utils::strip(entry.is_string() ? entry.get<std::string>() : entry.is_null() ? "" : entry.dump()));
        // Duplicates are found on the stripped text in lower case, and the first spelling wins:
        // ["Abc", " abc ", ""] leaves just "Abc". The insert does the check and the recording in
        // one step.
        if (text.empty() || !seen.insert(utils::to_lower(text)).second) continue;
        terms.push_back(utils::cp_cut(text, 80));
      }
      // Applied after blanks and duplicates are gone, so those don't use up places: 150 distinct
      // terms keep their first 100, in the order sent.
      if (terms.size() > 100) terms = Json(terms.begin(), terms.begin() + 100);
      bool enabled = flag_or(body, "enabled", true);
      Json& pi = section_of(cfg, "prompt_injection");
      pi["enabled"] = enabled;
      pi["custom_terms"] = terms;
      // The terms go back as stored, after stripping, cutting and dropping, so the form can show
      // what was really kept.
      return Json{{"ok", true},
                  {"enabled", enabled},
                  {"terms", terms},
                  {"message", "防提示词注入已保存（" + std::to_string(terms.size()) + " 个自定义词）"}};
    }, Versioned::kRequired);
  });
}

}  // namespace mirawen::web_panel
