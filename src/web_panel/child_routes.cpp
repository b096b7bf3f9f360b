// The routes of the bot, monitor and standby children, the panel log views and the task poll.

#include "brain/monitor.hpp"
#include "brain/standby.hpp"
#include "core/json_util.hpp"
#include "utils/text.hpp"
#include "web_panel/panel_impl.hpp"

namespace mirawen::web_panel {
namespace {

Json result(const ChildResult& r) { return {{"ok", r.ok}, {"message", r.message}}; }

// "smart" or "current"; anything else, also nothing, is "current".
std::string bot_mode(const Json& body) {
  auto it = body.find("mode");
  if (it == body.end() || !it->is_string()) return "current";
  std::string mode = utils::ascii_lower(utils::strip(it->get_ref<const std::string&>()));
  return mode == "smart" ? mode : "current";
}


std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The stored monitor settings with the request's members applied and every member held in range.
Json apply_monitor_settings(Json cfg, const Json& body) {
  for (const char* key : {"comment_check_interval", "private_msg_check_interval", "auto_reply", "max_replies_per_check",
                          "enabled", "at_mentions_enabled", "video_question_enabled", "custom_system_prompt",
                          "text_emoticons"}) {
    if (!body.contains(key)) continue;
    // A list is the only form an emoticon list can take; anything else keeps the stored one.
    if (std::string_view(key) == "text_emoticons" && !body[key].is_array()) continue;
    cfg[key] = body[key];
  }
  for (const char* key : {"comment_check_interval", "private_msg_check_interval"}) {
    auto v = brain::_setting_int(cfg.value(key, Json()));
    cfg[key] = v ? std::max<long long>(5, *v) : 5;
  }
  auto replies = brain::_setting_int(cfg.value("max_replies_per_check", Json()));
  cfg["max_replies_per_check"] = replies ? std::clamp<long long>(*replies, 1, 20) : 5;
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

// The numbers of the request that the settings above changed to fit their range, said to the user.
std::vector<std::string> fitted_monitor_values(const Json& body, const Json& cfg) {
  struct Bound {
    const char* key;
    const char* label;
    const char* range;
  };
  static constexpr Bound kBounds[] = {{"comment_check_interval", "评论检查间隔（秒）", "5 或以上"},
                                      {"private_msg_check_interval", "私信检查间隔（秒）", "5 或以上"},
                                      {"max_replies_per_check", "每次最多回复数", "1–20"}};
  std::vector<std::string> notes;
  for (const Bound& b : kBounds) {
    if (!body.contains(b.key)) continue;
    const std::optional<long long> sent = brain::_setting_int(body[b.key]);
    const long long stored = cfg.value(b.key, Json(0)).get<long long>();
    if (sent && *sent == stored) continue;
    notes.push_back(std::string(b.label) + "已调整为 " + std::to_string(stored) + "（允许范围 " + b.range + "）");
  }
  return notes;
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
  server.Get("/api/monitor/status", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, children.monitor_status());
  });
  server.Post("/api/monitor/config", [this](const httplib::Request& req, httplib::Response& res) {
    const Json body = lenient_json_body(req);
    const std::optional<Json> saved =
        brain::update_monitor_config([&](Json& cfg) { cfg = apply_monitor_settings(cfg, body); }, options.data_dir);
    if (!saved) {
      send_json(res, {{"ok", false}, {"message", "保存失败"}});
      return;
    }
    const Json& cfg = *saved;
    const std::vector<std::string> notes = fitted_monitor_values(body, cfg);
    std::string message = "监听配置已保存";
    if (!notes.empty()) message += "；" + utils::join(notes, "；");
    send_json(res, {{"ok", true}, {"message", message}, {"notes", notes}, {"config", cfg}});
  });
  server.Post("/api/monitor/pause", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    bool paused = false;
    const std::optional<Json> saved = brain::update_monitor_config([&](Json& cfg) {
      const bool enabled_now = !cfg.contains("enabled") || core::detail::truthy(cfg["enabled"]);
      paused = body.contains("paused") ? core::detail::truthy(body["paused"]) : enabled_now;
      cfg["enabled"] = !paused;
    }, options.data_dir);
    if (!saved) {
      send_json(res, {{"ok", false}, {"message", "暂停状态保存失败"}}, 500);
      return;
    }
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
  server.Post("/api/standby/start", [this](const httplib::Request& req, httplib::Response& res) {
    send_json(res, result(children.start_standby_process(lenient_json_body(req))));
  });
  server.Post("/api/standby/stop", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, result(children.stop_standby_process()));
  });
  server.Get("/api/standby/status", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, children.standby_status());
  });
  server.Post("/api/standby/config", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    Json cfg = brain::load_standby_config(options.data_dir);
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
    if (!brain::save_standby_config(cfg, options.data_dir)) {
      send_json(res, {{"ok", false}, {"message", "保存失败"}});
      return;
    }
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
