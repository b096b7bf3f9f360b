// The approval inbox in the panel: listing, the audit log, the review switches, and deciding
// proposals, where an approved one is carried out on the site at once with the saved cookies.

#include "core/config.hpp"
#include "services/like_review.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "web_panel/panel_impl.hpp"
#include "web_panel/reviews.hpp"
#include "web_panel/watch_history.hpp"

#include <algorithm>
#include <optional>

namespace mirawen::web_panel {
namespace {

std::string now_iso_seconds() { return utils::now_iso(utils::IsoPrecision::kSeconds); }

std::optional<std::string> query_filter(const httplib::Request& req, const char* key) {
  std::string value(utils::strip(req.get_param_value(key)));
  if (value.empty()) return std::nullopt;
  return value;
}

// Why the switches of a settings request cannot be stored ("" when they can): a switch of a type the
// inbox knows, on or off.
std::string action_types_refusal(const Json& types) {
  if (!types.is_object()) return "审核行为类型（action_types）必须是各行为类型到开关（true/false）的对应表";
  for (const auto& [type, on] : types.items()) {
    const auto known = std::find_if(services::ACTION_TYPES.begin(), services::ACTION_TYPES.end(),
                                    [&](const auto& t) { return t.type == type; });
    if (known == services::ACTION_TYPES.end()) return "未知的审核行为类型：" + type;
    if (!on.is_boolean()) return "审核行为类型「" + std::string(known->label) + "」的开关必须是 true 或 false";
  }
  return "";
}

// An approved item carried out; a failure that raised is "failed" with its redacted words.
ReviewOutcome execute(const Json& item) {
  ReviewOutcome outcome;
  try {
    outcome = _execute_review_action(item);
  } catch (const std::exception& e) {
    outcome = {"failed", nullptr, e.what()};
  }
  outcome.error = utils::redact_sensitive_text(utils::failure_words(outcome.error));
  return outcome;
}

// The status of an approved item that was not carried out: never the user's mistake, who asked for
// something the inbox offered. 202 when its text waits to go out later; 502 when its request may
// have reached the site and the answer was lost; 409 when it could not be carried out now (another
// sender holds it, the account is not logged in or is another one, the site refused it).
int not_carried_out_status(const ReviewOutcome& outcome) {
  if (outcome.status == "approved") return 202;
  return outcome.status == "unknown" ? 502 : 409;
}

std::string label_of(const Json& item) {
  std::string label = member_text(item, "action_label");
  return label.empty() ? member_text(item, "action_type") : label;
}

// What carrying out an approved item stored: its outcome, the item as updated, when, and the log's
// detail (the execution's result, or the error, or why it waits).
struct Carried {
  ReviewOutcome outcome;
  std::optional<Json> item;
  std::string stamp;  // the row's member that holds when: "executed_at", "waiting_at", ...
  std::string at;
  std::string detail;
};

// Keeps a rejection, whichever route decided it.
void note_rejected(const Json& item, PanelLog& log) {
  _sync_owner_share_review(item, "rejected", "用户在审核中拒绝", log);
  log.log_line("[REVIEW] 已拒绝 " + label_of(item) + ": " + member_text(item, "title"));
}

// Carries out an approved item and keeps its outcome, whichever route decided it.
Carried carry_out(services::ActionReviewInbox& box, const Json& item, PanelLog& log) {
  Carried c{execute(item), std::nullopt, "", "", ""};
  c.item = _keep_review_outcome(box, item, c.outcome, log);
  c.stamp = c.outcome.status == "approved" ? "waiting_at" : c.outcome.status + "_at";
  c.at = c.item ? member_text(*c.item, c.stamp.c_str()) : now_iso_seconds();
  c.detail = c.outcome.status == "executed" ? utils::cp_cut(member_text(c.outcome.execution, "result"), 500)
                                            : c.outcome.error;
  return c;
}

Json settings_answer(const Json& cfg) {
  Json settings = services::review_settings(cfg);
  Json types = Json::array();
  for (const auto& t : services::ACTION_TYPES) {
    Json entry = {{"label", t.label}, {"scope", t.scope}, {"default", t.default_on}};
    if (t.disabled) entry["disabled"] = true;
    entry["id"] = t.type;
    entry["required"] = utils::truthy(settings["action_types"].value(std::string(t.type), Json(false)));
    types.push_back(std::move(entry));
  }
  // Comment replies never wait for approval: whether they are posted is the comment mode's.
  return {{"ok", true},
          {"enabled", settings["enabled"]},
          {"desktop_notification", settings["desktop_notification"]},
          {"action_types", settings["action_types"]},
          {"types", types},
          {"comment_mode", comment_mode_of(cfg)}};
}

Json list_answer(services::ActionReviewInbox& inbox, const httplib::Request& req) {
  Json items = Json::array();
  for (auto& item : inbox.list(query_filter(req, "status"), query_filter(req, "type"))) items.push_back(std::move(item));
  return {{"ok", true}, {"items", items}, {"pending", inbox.list(std::string("pending")).size()}};
}

}  // namespace

void Panel::Impl::register_review_routes() {
  auto inbox = [this] { return services::ActionReviewInbox(options.data_dir); };

  server.Get("/api/reviews", [inbox](const httplib::Request& req, httplib::Response& res) {
    auto box = inbox();
    send_json(res, list_answer(box, req));
  });
  server.Get("/api/like-review", [inbox](const httplib::Request& req, httplib::Response& res) {
    auto box = inbox();
    send_json(res, list_answer(box, req));
  });

  server.Get("/api/reviews/audit", [inbox](const httplib::Request& req, httplib::Response& res) {
    int limit = 200;
    if (req.has_param("limit")) {
      auto n = as_integer(Json(req.get_param_value("limit")));
      if (n) limit = static_cast<int>(std::clamp<long long>(*n, 1, 1000));
    }
    Json items = Json::array();
    for (Json& entry : inbox().audit(limit)) {
      if (entry.contains("execution")) {
        entry["execution"] = {{"result", _review_execution_display(member_text(entry, "action_type"), entry["execution"])}};
      }
      items.push_back(std::move(entry));
    }
    send_json(res, {{"ok", true}, {"items", items}});
  });

  server.Post("/api/reviews/audit/clear", [inbox](const httplib::Request&, httplib::Response& res) {
    std::size_t cleared = inbox().clear_audit();
    send_json(res, {{"ok", true}, {"cleared", cleared}, {"message", "已清空 " + std::to_string(cleared) + " 条审核执行记录"}});
  });

  server.Get("/api/reviews/settings", [](const httplib::Request&, httplib::Response& res) {
    core::VersionedConfig read = core::load_config_versioned();
    set_settings_version(res, read.version);
    send_json(res, settings_answer(read.doc));
  });

  // The switches form sends back every switch it read, so the save names the version it read: a
  // switch turned back on in another tab is never turned off again by an older copy. Only the
  // switches the request names change.
  server.Post("/api/reviews/settings", [](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    if (const std::string refused = action_types_refusal(body.value("action_types", Json::object())); !refused.empty()) {
      return send_refusal(res, 400, refused);
    }
    auto saved = save_stored_settings(req, res, [&](Json& cfg) {
      Json settings = services::review_settings(cfg);
      // Only a stored false switches review off: a stray null must never open the gate.
      for (const char* key : {"enabled", "desktop_notification"}) {
        if (body.contains(key)) settings[key] = body[key] != false;
      }
      const Json types = body.value("action_types", Json::object());
      for (const auto& [type, on] : types.items()) settings["action_types"][type] = on.get<bool>();
      cfg["approval_review"] = settings;
      return true;
    }, Versioned::kRequired, "审核设置保存失败");
    if (!saved) return;
    core::refresh_config();
    send_json(res, settings_answer(saved->stored));
  });

  server.Post("/api/reviews/decision", [this, inbox](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    std::vector<std::string> ids;
    const Json& raw = body.value("ids", Json::array());
    if (raw.is_array()) {
      for (const Json& v : raw) {
        std::string id = v.is_string() ? v.get<std::string>() : v.is_null() ? std::string() : v.dump();
        if (!id.empty()) ids.push_back(id);
      }
    }
    std::string decision = body_text(body, "decision");
    if (ids.empty() || (decision != "approved" && decision != "rejected")) {
      return send_json(res, {{"ok", false}, {"message", "请选择审核记录并给出有效决定"}}, 400);
    }
    auto box = inbox();
    Json results = Json::array();
    std::size_t succeeded = 0;
    // 200 when every item was decided and carried out; else the worst of the rest, none of which
    // is the request's fault: a text that waits to go out (202), an item another tab decided first
    // (409).
    int status = 200;
    for (const std::string& id : ids) {
      std::optional<Json> item = box.decide(id, decision);
      if (!item) {
        results.push_back({{"id", id}, {"ok", false}, {"message", "记录不存在或已处理"}});
        status = std::max(status, 409);
        continue;
      }
      Json result = {{"id", id}, {"title", (*item)["title"]}, {"action_label", label_of(*item)}};
      if (decision == "rejected") {
        note_rejected(*item, log);
        result.update({{"ok", true}, {"status", "rejected"}, {"message", "已拒绝，未向平台发起操作"}});
      } else {
        const Carried c = carry_out(box, *item, log);
        const std::string& outcome = c.outcome.status;
        result.update({{"ok", outcome == "executed"}, {"status", outcome}, {c.stamp, c.at}, {"message", c.detail}});
        if (outcome != "executed") status = std::max(status, not_carried_out_status(c.outcome));
      }
      if (result["ok"] == true) ++succeeded;
      results.push_back(std::move(result));
    }
    send_json(res, {{"ok", succeeded == results.size()},
                    {"processed", results.size()},
                    {"succeeded", succeeded},
                    {"results", results}},
              status);
  });

  server.Post(R"(/api/like-review/([^/]+)/([^/]+))", [this, inbox](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    std::string decision = req.matches[2];
    if (decision == "ignored") decision = "rejected";
    if (decision != "approved" && decision != "rejected") {
      return send_json(res, {{"ok", false}, {"message", "无效决定"}}, 400);
    }
    auto box = inbox();
    std::optional<Json> item = box.decide(id, decision);
    if (!item) return send_json(res, {{"ok", false}, {"message", "建议不存在或已处理"}}, 404);
    if (decision == "rejected") {
      note_rejected(*item, log);
      return send_json(res, {{"ok", true}, {"item", *item}});
    }
    const Carried c = carry_out(box, *item, log);
    if (c.outcome.status == "executed") return send_json(res, {{"ok", true}, {"item", c.item.value_or(*item)}});
    send_json(res, {{"ok", false}, {"item", c.item.value_or(*item)}, {"message", c.detail}}, not_carried_out_status(c.outcome));
  });

  server.Get("/like-review", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/?page=reviews"); });
}

}  // namespace mirawen::web_panel
