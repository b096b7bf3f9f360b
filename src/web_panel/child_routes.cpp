// The routes of the bot, monitor and standby children, the panel log views and the task poll.

#include "brain/monitor.hpp"
#include "brain/standby.hpp"
#include "core/config_check.hpp"
#include "core/json_util.hpp"
#include "utils/text.hpp"
#include "web_panel/panel_impl.hpp"

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;

Json result(const ChildResult& r) { return {{"ok", r.ok}, {"message", r.message}}; }

// "smart" or "current"; anything else, also nothing, is "current".
std::string bot_mode(const Json& body) {
  auto it = body.find("mode");
  if (it == body.end() || !it->is_string()) return "current";
  std::string mode = utils::ascii_lower(utils::strip(it->get_ref<const std::string&>()));
  return mode == "smart" ? mode : "current";
}


std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

constexpr const char* kMonitorNumbers[] = {"comment_check_interval", "private_msg_check_interval", "max_replies_per_check"};

// The monitor numbers of a settings request read by the range table: each becomes the number it
// holds, one outside its range is fitted (the monitor's form fits by design) and noted; one that is
// no whole number, or empty, is an error.
core::ConfigCheck check_monitor_numbers(Json& body) {
  core::ConfigCheck check;
  for (const char* key : kMonitorNumbers) {
    if (body.contains(key)) (void)core::check_setting_number("monitor", key, body[key], check);  // the check says it
  }
  return check;
}

// The stored monitor settings with the request's members (numbers checked above) applied.
Json apply_monitor_settings(Json cfg, const Json& body) {
  for (const char* key : {"comment_check_interval", "private_msg_check_interval", "auto_reply", "max_replies_per_check",
                          "enabled", "at_mentions_enabled", "video_question_enabled", "custom_system_prompt",
                          "text_emoticons"}) {
    if (!body.contains(key)) continue;
    // A list is the only form an emoticon list can take; anything else keeps the stored one.
    if (std::string_view(key) == "text_emoticons" && !body[key].is_array()) continue;
    cfg[key] = body[key];
  }
  const Json prompt = cfg.value("custom_system_prompt", Json());
  cfg["custom_system_prompt"] = prompt.is_null() ? std::string() : utils::cp_cut(as_text(prompt), 2000);
  Json emoticons = Json::array();
  if (cfg.contains("text_emoticons") && cfg["text_emoticons"].is_array()) {
    for (const auto& item : cfg["text_emoticons"]) {
      std::string text = utils::cp_cut(utils::strip(as_text(item)), 40);
      if (text.empty()) continue;
      emoticons.push_back(text);
      if (emoticons.size() == 80) break;
    }
  }
  cfg["text_emoticons"] = emoticons;
  return cfg;
}

// The stored standby settings with the request's members applied and the missing ones defaulted.
Json standby_settings(Json cfg, const Json& body) {
  for (const char* key : {"auto_reply", "at_trigger_enabled", "at_trigger_keywords", "comment_check_interval",
                          "max_replies_per_check", "reply_cooldown_seconds", "ppt_auto_generate", "ppt_theme",
                          "video_trigger_enabled", "custom_prompt", "asr_enabled", "asr_backend", "vision_enabled",
                          "comment_mode", "comment_fetch_enabled", "summary_style", "summary_max_length",
                          "monitor_own_videos_only", "enabled", "notification_mode"}) {
    if (body.contains(key)) cfg[key] = body[key];
  }
  const Json defaults = {{"asr_enabled", false},          {"vision_enabled", true},
                         {"comment_fetch_enabled", true}, {"summary_style", "structured"},
                         {"summary_max_length", 500},     {"monitor_own_videos_only", false},
                         {"notification_mode", true}};
  for (const auto& [key, value] : defaults.items()) {
    if (!cfg.contains(key)) cfg[key] = value;
  }
  return cfg;
}

// Whether the standby numbers of a settings request are whole numbers within their ranges (those
// sent as text become numbers); false after refusing the request with each bad field named, since
// standby would act on them as stored (an interval of 0 polls back to back).
bool standby_numbers_usable(Json& body, httplib::Response& res) {
  const std::vector<std::string> refused = brain::check_standby_numbers(body);
  if (refused.empty()) return true;
  send_refusal(res, 400, utils::join(refused, "；"));
  return false;
}

}  // namespace

void Panel::Impl::register_child_routes() {
  // ---- bot ----
  server.Post("/api/bot/start", [this](const httplib::Request& req, httplib::Response& res) {
    std::string mode = bot_mode(lenient_json_body(req));
    ChildResult r = children.start_bot_process(mode);
    send_json(res, {{"ok", r.ok}, {"message", r.message}, {"mode", mode}});
  });
  server.Post("/api/bot/stop", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, result(children.stop_bot_process()));
  });
  server.Post("/api/bot/restart", [this](const httplib::Request& req, httplib::Response& res) {
    send_json(res, children.restart_bot_process(bot_mode(lenient_json_body(req))));
  });
  server.Get("/api/bot/output", [this](const httplib::Request& req, httplib::Response& res) {
    send_json(res, children.bot_output(_log_limit(req.get_param_value("limit"), 80)));
  });
  server.Post("/api/bot/clear", [this](const httplib::Request&, httplib::Response& res) {
    children.clear_bot_output();
    send_json(res, {{"ok", true}, {"message", "日志已清空"}});
  });
  server.Get("/api/logs", [this](const httplib::Request& req, httplib::Response& res) {
    std::string source = req.has_param("source") ? req.get_param_value("source") : "all";
    send_json(res, children.merged_logs(source, _log_limit(req.get_param_value("limit"), 1200)));
  });

  // ---- monitor ----
  server.Post("/api/monitor/start", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, result(children._start_monitor_process()));
  });
  server.Post("/api/monitor/stop", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, result(children.stop_monitor_process()));
  });
  const fs::path monitor_file = options.data_dir / brain::MONITOR_CONFIG_FILE_NAME;
  // The version is read first: a save in between makes it older than the settings shown, so the
  // form's next save is refused rather than taken as based on the newer file.
  server.Get("/api/monitor/status", [this, monitor_file](const httplib::Request&, httplib::Response& res) {
    set_settings_version(res, settings_file_version(monitor_file));
    send_json(res, children.monitor_status());
  });
  // The settings form sends back every value it read, so the save names the version it read.
  server.Post("/api/monitor/config", [monitor_file](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    const core::ConfigCheck check = check_monitor_numbers(body);
    if (!check.errors.empty()) return send_refusal(res, 400, utils::join(check.errors, "；"));
    auto saved = save_settings_file(req, res, monitor_file, [&](Json& stored) {
      stored = apply_monitor_settings(brain::normalized_monitor_config(stored), body);
    }, Versioned::kRequired, "保存失败", 200);
    if (!saved) return;
    std::string message = "监听配置已保存";
    if (!check.notes.empty()) message += "；" + utils::join(check.notes, "；");
    send_json(res, {{"ok", true}, {"message", message}, {"notes", check.notes}, {"config", *saved}});
  });
  // One switch, set (or flipped) against the settings as stored.
  server.Post("/api/monitor/pause", [this, monitor_file](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    bool paused = false;
    auto saved = save_settings_file(req, res, monitor_file, [&](Json& stored) {
      stored = brain::normalized_monitor_config(stored);
      const bool enabled_now = !stored.contains("enabled") || core::detail::truthy(stored["enabled"]);
      paused = body.contains("paused") ? core::detail::truthy(body["paused"]) : enabled_now;
      stored["enabled"] = !paused;
    }, Versioned::kNo, "暂停状态保存失败", 500);
    if (!saved) return;
    const Json& cfg = *saved;
    std::string message = paused ? "实时监听已暂停，不会轮询或发送消息" : "实时监听已继续";
    log.log_line("[MONITOR] " + message);
    send_json(res, {{"ok", true}, {"paused", paused}, {"message", message}, {"config", cfg}});
  });
  server.Get("/api/monitor/output", [this](const httplib::Request& req, httplib::Response& res) {
    send_json(res, children.monitor_output(_log_limit(req.get_param_value("limit"), 80)));
  });
  server.Post("/api/monitor/clear", [this](const httplib::Request&, httplib::Response& res) {
    children.clear_monitor_output();
    send_json(res, {{"ok", true}, {"message", "监听日志已清空"}});
  });

  // ---- standby ----
  // Settings sent with the start were read before, so they name the version they were read at.
  server.Post("/api/standby/start", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    if (!standby_numbers_usable(body, res)) return;
    std::optional<std::string> version;
    if (!body.empty() && !(version = required_version(req, res))) return;
    ChildResult r = children.start_standby_process(body, version);
    send_json(res, result(r), r.status);
  });
  server.Post("/api/standby/stop", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, result(children.stop_standby_process()));
  });
  const fs::path standby_file = options.data_dir / brain::STANDBY_CONFIG_FILE_NAME;
  // Versions as for the monitor's settings: read first, named by the save.
  server.Get("/api/standby/status", [this, standby_file](const httplib::Request&, httplib::Response& res) {
    set_settings_version(res, settings_file_version(standby_file));
    send_json(res, children.standby_status());
  });
  server.Post("/api/standby/config", [this, standby_file](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    if (!standby_numbers_usable(body, res)) return;
    Json cfg;
    auto saved = save_settings_file(req, res, standby_file, [&](Json& stored) {
      cfg = standby_settings(brain::load_standby_config(options.data_dir), body);
      stored = cfg;
    }, Versioned::kRequired, "保存失败", 200);
    if (!saved) return;
    send_json(res, {{"ok", true}, {"message", "待机配置已保存"}, {"config", cfg}});
  });
  server.Get("/api/standby/output", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, children.standby_output());
  });
}

void Panel::Impl::register_task_routes() {
  server.Get("/api/action/task", [this](const httplib::Request& req, httplib::Response& res) {
    send_json(res, tasks.task(req.get_param_value("id")));
  });
}

}  // namespace mirawen::web_panel
