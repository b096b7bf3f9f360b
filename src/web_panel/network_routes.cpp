// The one outgoing network proxy: shown, saved through the configuration module, and tested with
// one request through it.

#include "core/config.hpp"
#include "services/proxy_config.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/utils/hosts.hpp"
#include "web_panel/panel_impl.hpp"

#include <cstdio>
#include <cstdlib>

namespace mirawen::web_panel {
namespace {

constexpr const char* kProxyTestUrl = "https://www.baidu.com/";

// getenv returns null for an unset variable, and building a std::string from null is undefined, so
// unset becomes empty text. An unset variable and one set to nothing therefore look the same in
// the answer.
std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Keeps trailing zeros, so 0.5 reads "0.500" in the message; snprintf is bounded by the buffer's
// size.
std::string three_decimals(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  return buf;
}

}  // namespace

// Only stores the handlers on the server; their bodies run later, once per matching request. The
// test handler captures this, so the Impl has to outlive the server's use of it.
void Panel::Impl::register_network_routes() {
  server.Get("/api/network/proxy", [](const httplib::Request&, httplib::Response& res) {
    core::VersionedConfig read = core::load_config_versioned();
    set_settings_version(res, read.version);
    const Json& cfg = read.doc;
    // The document is const here, and indexing a const Json by a missing key is undefined, hence
    // the contains check first. value() hands back whatever is stored under "proxy", so a string
    // or null there still needs the type check that follows.
    Json proxy = cfg.contains("network") && cfg["network"].is_object() ? cfg["network"].value("proxy", Json::object()) : Json::object();
    if (!proxy.is_object()) proxy = Json::object();
    send_json(res, {{"enabled", proxy.contains("enabled") && utils::truthy(proxy["enabled"])},
                    {"url", body_text(proxy, "url")},
                    {"env_http_proxy", env_value("HTTP_PROXY")},
                    {"env_https_proxy", env_value("HTTPS_PROXY")}});
  });

  server.Post("/api/network/proxy", [](const httplib::Request& req, httplib::Response& res) {
    try {
      Json body = json_body(req);
      bool enabled = body.contains("enabled") && utils::truthy(body["enabled"]);
      std::string url(utils::strip(body_text(body, "url")));
      // The panel's in-memory document stays as loaded: a later test without an address still
      // uses the proxy the panel started with. The switch and the address are sent back as read,
      // so the save names the version it read.
      auto saved = save_stored_settings(req, res, [&](Json& cfg) {
        // Indexing a mutable Json inserts null for a missing key, so an absent "network" and one
        // of the wrong type are both replaced by an object. Other members of an existing "network"
        // survive, while "proxy" is replaced whole.
        if (!cfg["network"].is_object()) cfg["network"] = Json::object();
        cfg["network"]["proxy"] = {{"enabled", enabled}, {"url", url}};
        return true;
      }, Versioned::kRequired);
      // An empty result means save_stored_settings has already written its refusal into res;
      // answering again would overwrite that status and message.
      if (!saved) return;
      send_json(res, {{"ok", true}, {"message", "代理配置已保存"}});
    } catch (const std::exception& e) {
      // A body that is not valid JSON arrives here as BadRequest and is answered with 400 through
      // caught_failure_status.
      send_json(res, {{"ok", false}, {"message", utils::redact_sensitive_text(utils::failure_words(e))}}, caught_failure_status(e));
    }
  });

  server.Post("/api/network/proxy/test", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    std::string proxy(utils::strip(body_text(body, "url")));
    // An address in the request wins, so it can be tried before it is saved; blank or
    // whitespace-only text falls back to the configured one. The body's "enabled" is not
    // consulted.
    if (proxy.empty()) proxy = services::get_proxy_url();
    if (proxy.empty()) return send_json(res, {{"ok", false}, {"message", "未配置代理地址"}});
    vidkit::HttpRequest request;
    request.url = vidkit::apply_host_map(kProxyTestUrl);
    request.proxy = proxy;
    request.timeout = 10.0;
    auto started = std::chrono::steady_clock::now();
    // Measures anew at each call, so success and failure both report their time. The steady clock
    // keeps a change of system time from distorting it.
    auto elapsed = [&] {
      return utils::round_places(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 3);
    };
    try {
      vidkit::HttpResponse reply = _run_coro(vidkit::http_request(std::move(request)));
      // Taken once, so the message and the "elapsed" field show the same duration.
      double seconds = elapsed();
      send_json(res, {{"ok", true},
                      {"message", "代理连通 (百度返回 " + std::to_string(reply.status) + ", 耗时 " + three_decimals(seconds) + "s)"},
                      {"elapsed", seconds},
                      {"status_code", reply.status}});
    } catch (const std::exception& e) {
      // Redacted once, before the text is used for either the log or the answer.
      const std::string detail = utils::redact_sensitive_text(e.what());
      // With a recognised cause the answer shows only that cause plus advice, so the full detail
      // goes to the log. Otherwise the detail itself, put through failure_words, is the answer and
      // nothing is logged.
      const auto cause = utils::connection_failure_cause(detail);
      if (cause) log.log_line("代理测试失败: " + detail);
      send_json(res, {{"ok", false},
                      {"message", cause ? "代理不通: " + *cause + "。请检查代理地址，以及代理程序是否在运行。" : "代理不通: " + utils::failure_words(detail)},
                      {"elapsed", elapsed()}});
    }
  });
}

}  // namespace mirawen::web_panel
