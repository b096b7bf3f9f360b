/*
 * Sends chat completion requests to an AI server and carries each one through retries, a second
 * model and a second provider until one answers or all have failed. _call_ai_with_retry chooses
 * providers and models from a configuration snapshot; each request then goes through call_backend
 * to the client or the post backend, and both end in post_completion. Failures travel as
 * exceptions, and classify reads their text to decide between waiting, moving on and giving up.
 * The outcome stays in members that outlast the call: failure counters, the degraded window, the
 * preferred backend and the provider in use. The next call reads them before it sends anything, so
 * one call's result steers the next.
 */
#include "brain/brain_ai.hpp"

#include "core/config.hpp"
#include "services/proxy_config.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "vidkit/clients/http_engine.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <shared_mutex>

namespace mirawen::brain {
namespace {

constexpr const char* kClient = "client";
constexpr const char* kPost = "post";
constexpr double kDefaultTimeout = 120.0;
constexpr double kDegradedSeconds = 60.0;
constexpr double kBalanceDegradedSeconds = 300.0;
// Counts whole failed calls, after all their retries, not single requests.
constexpr std::int64_t kFailuresBeforeDegraded = 5;
constexpr std::int64_t kFailuresBeforeFallbackProvider = 3;
constexpr double kFallbackProviderHold = 600.0;
constexpr double kFallbackProviderRecheck = 300.0;
constexpr const char* kExampleLocalBase = "http://127.0.0.1:8000/v1";

// Private entries that _call_ai_with_retry puts into kwargs to tell a backend which key and
// address to use. They have to be gone before kwargs becomes a request body, or the keys would be
// sent as JSON fields.
constexpr const char* kInternalKeys[] = {"_override_api_key", "_override_base_url", "_vision_api_key",
                                         "_vision_base_url"};

// A missing key, a value of another type and a non-object all give an empty string, so callers
// treat them alike as "not set".
std::string text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string or_env(const std::string& stored, const char* env) { return stored.empty() ? env_text(env) : stored; }

// The number is read as a double and truncated before the clamp: with a range of 1 to 5, 2.9 gives
// 2 and 40 gives 5. The fallback is clamped too.
std::int64_t clamped_int(const Json& section, const char* key, std::int64_t fallback, std::int64_t low,
                         std::int64_t high) {
  std::int64_t v = fallback;
  if (section.is_object()) {
    auto it = section.find(key);
    if (it != section.end() && it->is_number()) v = static_cast<std::int64_t>(it->get<double>());
  }
  return std::clamp(v, low, high);
}

// Zero means "no usable value": absent, not a number, zero and negative all end there, and the
// caller goes on to its next choice.
double seconds_arg(const Json& kwargs, const char* key) {
  auto it = kwargs.find(key);
  return it != kwargs.end() && it->is_number() && it->get<double>() > 0 ? it->get<double>() : 0.0;
}

// The markers must be written in lower case, since the text has already been lowered and the
// search is exact.
bool contains_any(const std::string& lower, std::initializer_list<std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// Key and base URL of one request: the fallback provider's, the vision ones, or the live ones; a
// base URL without a scheme gives way to the live one when that has one.
struct Endpoint {
  std::string key;
  std::string base;
};

// Key and base are picked independently, each taking the first non-empty of override, vision and
// live. Takes kwargs by reference because it also strips the internal entries, so a backend that
// sends kwargs itself must call this first.
Endpoint endpoint_of(Json& kwargs, const Json& live) {
  std::string key = text_at(kwargs, "_override_api_key");
  if (key.empty()) key = text_at(kwargs, "_vision_api_key");
  if (key.empty()) key = text_at(live, "api_key");
  std::string base = text_at(kwargs, "_override_base_url");
  if (base.empty()) base = text_at(kwargs, "_vision_base_url");
  if (base.empty()) base = text_at(live, "base_url");
  for (const char* k : kInternalKeys) kwargs.erase(k);
  const std::string live_base = text_at(live, "base_url");
  if (base.find("://") == std::string::npos && live_base.find("://") != std::string::npos) base = live_base;
  return {key, base};
}

// One POST of `body` to <base>/chat/completions; the parsed answer, or an error whose text starts
// with "HTTP <status>: " for a status outside 2xx.
awaitable<Json> post_completion(const Endpoint& endpoint, const Json& body, double timeout) {
  // Also catches an address that was never configured, before any request is made.
  if (endpoint.base.find("://") == std::string::npos) {
    throw AICallError("API地址无效: '" + endpoint.base + "'，请在配置菜单中设置有效的API地址（如 " +
                      std::string(kExampleLocalBase) + "）");
  }
  std::string base = endpoint.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  vidkit::HttpRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.headers = {{"Authorization", "Bearer " + endpoint.key}, {"Content-Type", "application/json; charset=utf-8"}};
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw on one bad byte in a message.
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  req.timeout = timeout;
  // The key goes to the configured address only, never along a redirect.
  req.follow_redirects = false;
  req.trust_env = false;
  req.proxy = services::get_proxy_url();
  vidkit::HttpResponse res = co_await vidkit::http_request(std::move(req));
  // Redirects are not followed, so a 3xx answer is an error here as well. The "HTTP <status>: "
  // prefix and the start of the body are what classify later searches, so changing this wording
  // changes the retry behaviour.
  if (res.status < 200 || res.status >= 300) {
    std::string shown = res.body.empty() ? "(empty body)" : utils::cp_cut(utils::fix_utf8(res.body), 500);
    throw AICallError("HTTP " + std::to_string(res.status) + ": " + shown);
  }
  // Parsing without exceptions yields a discarded value on bad JSON. Anything but an object is
  // refused too, as _call_ai_via_post looks up "choices" in the answer by key.
  Json answer = Json::parse(res.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    throw AICallError("AI返回了无法解析的内容: " + utils::cp_cut(utils::fix_utf8(res.body), 200));
  }
  co_return answer;
}

// The short form of an error text in the retry lines.
std::string short_text(const std::string& error, const char* type_name) {
  std::string s = utils::cp_cut(utils::_mask_urls(error), 120);
  return s.empty() ? std::string(type_name) : s;
}

// Decides how _call_ai_with_retry goes on: kBalance ends the whole call, kModelGone, kRefused and
// kGatewayDown end the attempts with the current model, and kOther waits and tries again.
enum class ErrorClass { kBalance, kModelGone, kRefused, kGatewayDown, kOther };

// Expects lower-case text, and the first matching group wins, so the order matters: "http 400:
// insufficient balance" is kBalance and "http 400: unsupported model" is kModelGone, although both
// also match the kRefused marker "http 400".
ErrorClass classify(const std::string& lower) {
  if (contains_any(lower, {"http 402", "insufficient balance", "insufficient quota", "quota exceeded"}))
    return ErrorClass::kBalance;
  if (contains_any(lower, {"model_not_found", "无可用渠道", "model is not found", "unsupported model"}))
    return ErrorClass::kModelGone;
  if (contains_any(lower, {"http 400", "400 bad request", "401 unauthorized", "403 forbidden", "context length",
                           "maximum context", "content is too long", "content_filter", "content filter", "safety"}))
    return ErrorClass::kRefused;
  // libcurl says "couldn't connect to server" where other clients say the connection was refused.
  if (contains_any(lower, {"plugin_error", "empty response after retry", "ai returned an empty response",
                           "all connection attempts failed", "connection refused", "actively refused",
                           "failed to establish a new connection", "couldn't connect to server"}))
    return ErrorClass::kGatewayDown;
  // Possibly passing trouble such as "http 429: ..." or "http 503: ..." lands here, provided the
  // body holds none of the markers above.
  return ErrorClass::kOther;
}

// One destination with its models in the order they are tried. For the primary, models[0] is the
// requested model and models[1], if present, the configured alternative. is_fallback also selects
// the backend and the number of attempts.
struct Provider {
  std::string name;
  std::string key;
  std::string base;
  std::vector<std::string> models;
  bool is_fallback = false;
};

}  // namespace

// ---- configuration ------------------------------------------------------------------------------

Json BrainAIMixin::_live_config() {
  // The sections are copied under the shared lock and evaluated after it is released, so the lock
  // is held briefly and the result cannot change under the caller. Built anew on each call, which
  // lets a configuration change reach the next request.
  Json api, fallback_models, fallback_provider;
  {
    const Json& cfg = core::config();
    std::shared_lock lock(core::config_mutex());
    if (auto it = cfg.find("api"); it != cfg.end() && it->is_object()) api = *it;
    if (auto it = cfg.find("fallback_models"); it != cfg.end() && it->is_object()) fallback_models = *it;
    if (auto it = cfg.find("fallback_provider"); it != cfg.end() && it->is_object()) fallback_provider = *it;
  }
  if (fallback_models.is_null()) fallback_models = Json{{"chat", ""}, {"vision", ""}, {"fast", ""}};
  // The stored value wins; the environment variable counts only when the stored one is empty.
  const std::string api_key = or_env(text_at(api, "unified_api_key"), "BILI_AI_API_KEY");
  const std::string base_url = or_env(text_at(api, "unified_base_url"), "BILI_AI_BASE_URL");
  std::string vision_base_url = text_at(api, "vision_base_url");
  std::string vision_api_key = text_at(api, "vision_api_key");
  // A placeholder is not a usable key, so it is treated as unset before the rule below looks at
  // it.
  if (utils::is_hidden_placeholder(Json(vision_api_key))) vision_api_key.clear();
  // The general key is lent to vision calls only where they go to the general address.
  if (vision_api_key.empty() && (vision_base_url.empty() || vision_base_url == base_url)) vision_api_key = api_key;
  if (vision_base_url.empty()) vision_base_url = base_url;
  Json models = fallback_provider.is_object() ? fallback_provider.value("models", Json::object()) : Json::object();
  // Callers rely on each of these entries being present. "enabled" has to be a real boolean: the
  // text "true" counts as off, and the type test also keeps value("enabled", false) from throwing
  // on another type.
  return Json{{"api_key", api_key},
              {"base_url", base_url},
              {"model_brain", or_env(text_at(api, "model_brain"), "BILI_AI_MODEL_BRAIN")},
              {"model_vision", or_env(text_at(api, "model_vision"), "BILI_AI_MODEL_VISION")},
              {"vision_api_key", vision_api_key},
              {"vision_base_url", vision_base_url},
              {"fallback_models", fallback_models},
              {"fallback_model_chat", text_at(fallback_models, "chat")},
              {"fallback_model_vision", text_at(fallback_models, "vision")},
              {"fallback_provider_enabled",
               fallback_provider.is_object() && fallback_provider.value("enabled", Json(false)).is_boolean()
                   ? fallback_provider.value("enabled", false)
                   : false},
              {"fallback_provider_api_key", text_at(fallback_provider, "api_key")},
              {"fallback_provider_base_url", text_at(fallback_provider, "base_url")},
              {"fallback_provider_name", text_at(fallback_provider, "name")},
              {"fallback_provider_models", models.is_object() ? models : Json::object()}};
}

// The backend that last succeeded goes first and the other one backs it up; any value but "post"
// puts the client first.
std::vector<std::string> BrainAIMixin::_get_ai_backends() const {
  if (_preferred_ai_method == kPost) return {kPost, kClient};
  return {kClient, kPost};
}

// ---- degraded window ----------------------------------------------------------------------------

bool BrainAIMixin::_is_ai_degraded() {
  // Zero stands for "no window".
  if (_ai_degraded_until <= 0) return false;
  const double at = clock->epoch_seconds();
  if (at < _ai_degraded_until) {
    // One line per window: the flag silences later calls until the window closes or a new one
    // resets it.
    if (!_ai_degraded_logged) {
      utils::log("🔻 AI处于降级模式（跳过封面分析/兴趣判断，纯关键词匹配），剩余 " +
                     std::to_string(static_cast<std::int64_t>(_ai_degraded_until - at)) + "s",
                 "WARN");
      _ai_degraded_logged = true;
    }
    return true;
  }
  // No timer ends the window. The first call after its end clears it here, so this check changes
  // state and may log.
  _ai_degraded_until = 0;
  _ai_degraded_logged = false;
  utils::log("🔺 AI降级模式已解除，恢复AI调用", "INFO");
  return false;
}

// ---- backends -----------------------------------------------------------------------------------

awaitable<Json> BrainAIMixin::_call_ai_via_client(Json kwargs) {
  // request_timeout goes before timeout, and 120 seconds apply when neither is usable. Both are
  // erased because the rest of kwargs is sent as the body unchanged.
  double timeout = seconds_arg(kwargs, "request_timeout");
  if (timeout <= 0) timeout = seconds_arg(kwargs, "timeout");
  if (timeout <= 0) timeout = kDefaultTimeout;
  kwargs.erase("request_timeout");
  kwargs.erase("timeout");
  const Json live = _live_config();
  Endpoint endpoint = endpoint_of(kwargs, live);
  // post_completion takes references, so endpoint and kwargs must live until it finishes; awaiting
  // it here keeps this frame, and them, alive.
  co_return co_await post_completion(endpoint, kwargs, timeout);
}

// Sends just model, messages and max_tokens, dropping other arguments, and rebuilds the answer as
// choices with a message of content and reasoning_content. An answer without a choices array gives
// an empty list, not an error, so the caller has to expect that.
awaitable<Json> BrainAIMixin::_call_ai_via_post(Json kwargs) {
  const Json live = _live_config();
  std::string model = text_at(kwargs, "model");
  if (model.empty()) model = text_at(live, "model_brain");
  double timeout = seconds_arg(kwargs, "request_timeout");
  if (timeout <= 0) timeout = kDefaultTimeout;
  Endpoint endpoint = endpoint_of(kwargs, live);
  Json body{{"model", model}, {"messages", kwargs.value("messages", Json::array())}};
  if (kwargs.contains("max_tokens") && !kwargs["max_tokens"].is_null()) body["max_tokens"] = kwargs["max_tokens"];
  Json answer = co_await post_completion(endpoint, body, timeout);

  Json choices = Json::array();
  if (answer.contains("choices") && answer["choices"].is_array()) {
    for (const auto& choice : answer["choices"]) {
      // A choice of the wrong type or a null message becomes an empty object, so the lookups below
      // cannot throw and the entry keeps its place in the list.
      Json message = choice.is_object() ? choice.value("message", Json::object()) : Json::object();
      if (!message.is_object()) message = Json::object();
      const Json reasoning = message.value("reasoning_content", Json());
      Json content = message.value("content", Json());
      // Content counts if it is a non-empty string or a non-empty part list. Otherwise the
      // reasoning text takes its place: content "" with reasoning "42" is returned as content
      // "42". With neither, content is "" and never null.
      bool has_content = content.is_string() ? !content.get_ref<const std::string&>().empty()
                                             : (content.is_array() && !content.empty());
      if (!has_content) content = reasoning.is_string() && !reasoning.get_ref<const std::string&>().empty() ? reasoning : Json("");
      choices.push_back(
          Json{{"message", {{"content", content}, {"reasoning_content", reasoning.is_string() ? reasoning : Json("")}}}});
    }
  }
  co_return Json{{"choices", std::move(choices)}};
}

// method is a reference held across the await, so the caller's string must outlive the call; the
// slots vector in _call_ai_with_retry does.
awaitable<Json> BrainAIMixin::call_backend(const std::string& method, bool fallback_provider, Json kwargs) {
  // On the fallback provider every slot takes the raw backend.
  if (fallback_provider || method == kPost) co_return co_await _call_ai_via_post(std::move(kwargs));
  co_return co_await _call_ai_via_client(std::move(kwargs));
}

// Clears both failure counters but leaves the provider in use as it is, since the success may have
// come from the fallback provider. Vision calls and the fallback provider report "post", so the
// next text call tries that backend first.
void BrainAIMixin::note_success(const std::string& method) {
  _ai_errors_consecutive = 0;
  _ai_primary_failing = 0;
  _preferred_ai_method = method;
  if (_ai_degraded_until != 0) {
    _ai_degraded_until = 0;
    _ai_degraded_logged = false;
    utils::log("🔺 AI调用恢复，降级模式已解除", "INFO");
  }
}

// ---- the call -----------------------------------------------------------------------------------

awaitable<Json> BrainAIMixin::_psycho_ai_caller(Json kwargs) { co_return co_await _call_ai_with_retry(std::move(kwargs)); }

// The loops nest as provider, model, attempt, backend, and the first answer returns at once. With
// default retries, a second model and a fallback provider, a text call that keeps failing with
// kOther makes 3*2 + 2*2 + 2 + 2*2 = 16 requests and waits 9 + 3 + 3 = 15 seconds between them.
awaitable<Json> BrainAIMixin::_call_ai_with_retry(Json kwargs) {
  const Json live = _live_config();
  if (!kwargs.is_object()) kwargs = Json::object();

  // Guard: over-long text messages are cut; part lists (images) never are.
  if (auto it = kwargs.find("messages"); it != kwargs.end() && it->is_array()) {
    for (auto& message : *it) {
      if (!message.is_object() || !message.contains("content") || !message["content"].is_string()) continue;
      const std::string& content = message["content"].get_ref<const std::string&>();
      const std::size_t length = utils::cp_len(content);
      if (length <= kMaxMessageChars) continue;
      // content refers into message, so the shortened copy is finished before message is
      // overwritten. The notice comes on top of the limit, which leaves the result slightly longer
      // than kMaxMessageChars.
      Json copy = message;
      copy["content"] = utils::cp_cut(content, kMaxMessageChars) + "\n\n[内容已截断，原" + std::to_string(length) +
                        "字符，截留" + std::to_string(kMaxMessageChars) + "字符]";
      message = std::move(copy);
      utils::log("[TRUNC] 消息过大(" + std::to_string(length) + "字符→" + std::to_string(kMaxMessageChars) +
                     ")，已截断 #context_guard",
                 "WARN");
    }
  }

  // A call refused for earlier failures says what they were: the cause is what the user can act on.
  auto paused = [this](std::string what) {
    return AICallError(what + (_ai_last_failure.empty() ? std::string() : "（最近一次失败：" + _ai_last_failure + "）"));
  };
  if (_is_ai_degraded()) throw paused("AI处于降级模式，跳过调用");

  const std::string model_arg = text_at(kwargs, "model");
  std::string lower_model = utils::ascii_lower(model_arg);
  // Vision is recognised by the model name alone. The test for an empty name is needed because an
  // unset model_vision is empty too, and a call without a model would otherwise match it.
  const bool vision = !model_arg.empty() && (model_arg == text_at(live, "model_vision") ||
                                              model_arg == text_at(live, "fallback_model_vision") ||
                                              lower_model.find("vision") != std::string::npos);
  const std::string primary_model = model_arg.empty() ? text_at(live, "model_brain") : model_arg;

  Provider primary{"primary", text_at(live, "api_key"), text_at(live, "base_url"), {primary_model}, false};
  if (vision) {
    if (!text_at(live, "vision_api_key").empty()) primary.key = text_at(live, "vision_api_key");
    if (!text_at(live, "vision_base_url").empty()) primary.base = text_at(live, "vision_base_url");
  }
  const std::string fallback_model = text_at(live, vision ? "fallback_model_vision" : "fallback_model_chat");
  // An alternative equal to the primary model is left out, so index 1 exists only for a different
  // model; the return to the default model below depends on that.
  if (!fallback_model.empty() && fallback_model != primary_model) primary.models.push_back(fallback_model);

  std::vector<Provider> providers{primary};
  const bool fallback_enabled = live.value("fallback_provider_enabled", false);
  const std::string fb_key = text_at(live, "fallback_provider_api_key");
  const std::string fb_base = text_at(live, "fallback_provider_base_url");
  if (fallback_enabled && !fb_key.empty() && !fb_base.empty()) {
    // The const operator[] needs the key to exist; _live_config writes it in all cases.
    const Json& models = live["fallback_provider_models"];
    // The built-in name applies only when there is no "chat" entry. An entry that is present but
    // empty stays empty, and the post backend then uses model_brain.
    std::string model = vision ? text_at(models, "vision")
                               : (models.contains("chat") ? text_at(models, "chat") : std::string("gpt-3.5-turbo"));
    providers.push_back(Provider{text_at(live, "fallback_provider_name"), fb_key, fb_base, {model}, true});
  }

  // A missing key is a setup problem, so it is reported before the failure counters are touched
  // and cannot open a degraded window.
  if (primary.key.empty()) {
    utils::log("[WARN] 未配置 API Key，跳过 AI 调用（请在配置菜单设置 unified_api_key）", "WARN");
    throw AICallError("API Key 未配置，无法调用 AI");
  }

  // While the fallback provider is in use, the primary is dropped from the list until the recheck
  // time. Once that is reached it goes first again, with the fallback provider behind it if that
  // is still configured.
  if (_ai_using_fallback_provider && _ai_fallback_recheck_at != 0) {
    if (clock->epoch_seconds() >= _ai_fallback_recheck_at) {
      _ai_using_fallback_provider = false;
      utils::log("🔍 尝试恢复主API提供商...", "INFO");
    } else {
      providers.erase(providers.begin());
      // The list is empty if the fallback provider was switched off or lost its key or address
      // since it was chosen.
      if (providers.empty()) throw AICallError("主API不可用且无可用备用提供商");
    }
  }

  const std::vector<std::string> backends = vision ? std::vector<std::string>{kPost} : _get_ai_backends();

  // Tested at the start of a call: the fifth failed call still reports its own error, and the next
  // one opens the 60 second window and is refused without a request. The counter restarts at zero,
  // so another window needs five new failures.
  if (_ai_errors_consecutive >= kFailuresBeforeDegraded) {
    _ai_degraded_until = clock->epoch_seconds() + kDegradedSeconds;
    _ai_degraded_logged = false;
    _ai_errors_consecutive = 0;
    utils::log("[WARN] AI服务器连续失败，进入" + std::to_string(static_cast<int>(kDegradedSeconds)) + "秒非阻塞降级期",
               "WARN");
    throw paused("AI连续失败，已进入非阻塞降级期");
  }

  Json api_section;
  {
    const Json& cfg = core::config();
    std::shared_lock lock(core::config_mutex());
    if (auto it = cfg.find("api"); it != cfg.end()) api_section = *it;
  }
  // The lower bound of 1 guarantees at least one attempt per model, even when 0 is configured.
  const std::int64_t max_retries = clamped_int(api_section, "max_retries", 3, 1, 5);
  const std::int64_t fallback_retries = clamped_int(api_section, "fallback_retries", 2, 1, 3);

  // Keeps the original exception, type included, so it can be rethrown after the loops.
  std::exception_ptr last_error;
  for (const Provider& provider : providers) {
    if (provider.is_fallback && !_ai_using_fallback_provider) {
      utils::log("[REFRESH] 主API不可用，切换到备用提供商: " + provider.name, "WARN");
      _ai_using_fallback_provider = true;
    }
    // The fallback provider gets as many tries per attempt as there are backends, all of them
    // through post.
    const std::vector<std::string> slots = provider.is_fallback ? std::vector<std::string>(backends.size(), kPost)
                                                                : backends;
    for (std::size_t m = 0; m < provider.models.size(); ++m) {
      const std::string& model = provider.models[m];
      if (m > 0) utils::log("[REFRESH] 模型降级: " + provider.models[0] + " → " + model, "WARN");
      // A fresh copy per model keeps one provider's key and address entries out of the next one's
      // request.
      Json args = kwargs;
      args["model"] = model;
      // A text call to the primary gets no such entries; the backend then reads key and address
      // from the configuration itself.
      if (provider.is_fallback) {
        args["_override_api_key"] = provider.key;
        args["_override_base_url"] = provider.base;
      } else if (vision) {
        args["_vision_api_key"] = provider.key;
        args["_vision_base_url"] = provider.base;
      }
      const std::int64_t attempts = provider.is_fallback || m > 0 ? fallback_retries : max_retries;
      for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
        std::string error_text;
        const char* error_type = "Exception";
        for (std::size_t s = 0; s < slots.size(); ++s) {
          try {
            Json result = co_await call_backend(slots[s], provider.is_fallback, args);
            note_success(slots[s]);
            if (provider.is_fallback) {
              utils::log("[WARN] 当前仍使用备用提供商(" + provider.name + ")，将在稍后重试主API", "INFO");
              _ai_fallback_recheck_at = clock->epoch_seconds() + kFallbackProviderRecheck;
            }
            co_return result;
          } catch (const std::exception& e) {
            // Cancellation has to leave at once; handled like a failure, it would be retried and
            // counted against the server.
            if (utils::is_cancellation(e)) throw;
            // Only the last backend's error is kept. Earlier ones are dropped, as the next backend
            // may still answer.
            if (s + 1 < slots.size()) continue;
            last_error = std::current_exception();
            error_text = e.what();
            error_type = dynamic_cast<const vidkit::HttpError*>(&e) ? "HttpError" : "AICallError";
          }
        }
        // Reached only when each backend has failed. The handling sits outside the catch block
        // because C++ does not allow co_await in a handler, and the retry wait needs one.
        const std::string lower = utils::to_lower(error_text);
        const ErrorClass kind = classify(lower);
        // Leaves the call without trying another model or provider and pauses calls for 300
        // seconds. _ai_degraded_logged is set because the line logged here already tells the user.
        if (kind == ErrorClass::kBalance) {
          _ai_degraded_until = clock->epoch_seconds() + kBalanceDegradedSeconds;
          _ai_degraded_logged = true;
          utils::log(kFatalAIFailureLine, "WARN");
          _ai_last_failure = "AI账户余额或配额不足（HTTP 402）";
          throw AICallError(_ai_last_failure);
        }
        if (kind == ErrorClass::kModelGone) {
          utils::log("[SKIP] 模型不可用(" + utils::cp_cut(lower, 120) + ")，跳过重试直接切换", "WARN");
          break;
        }
        if (kind == ErrorClass::kRefused) {
          std::string shown = utils::replace_all(utils::cp_cut(error_text, 300), "\n", " | ");
          utils::log("[FAIL] API拒绝请求(客户端错误): " + utils::_mask_urls(shown), "WARN");
          break;
        }
        // Like the two cases above, this leaves the attempt loop alone; a remaining model or
        // provider is still tried.
        if (kind == ErrorClass::kGatewayDown) {
          utils::log("[SKIP] AI网关当前不可用，立即使用本地内容评分", "WARN");
          break;
        }
        if (attempt >= attempts) break;
        // The wait grows by 3 seconds each time: 3, 6, 9, 12. The last attempt ends before it, so
        // five attempts wait 30 seconds in total.
        const std::int64_t wait = attempt * 3;
        // Changes only the wording of the log line, not the wait.
        const bool busy = contains_any(lower, {"overload", "not ready", "too many", "rate limit", "429", "503", "502",
                                               "522", "timeout"});
        utils::log(std::string(busy ? "⏳ AI服务器繁忙" : "⏳ AI调用异常") + short_text(error_text, error_type) + "，第" +
                       std::to_string(attempt) + "次重试，等待" + std::to_string(wait) + "秒...",
                   "WARN");
        co_await clock->sleep(static_cast<double>(wait));
      }
      // Once the alternative model has failed, the primary model gets one more round, a single try
      // per backend without waiting, in case it has recovered meanwhile.
      if (!provider.is_fallback && m == 1) {
        utils::log("[REFRESH] 备用模型" + model + "重试耗尽，回退到默认模型: " + primary_model, "WARN");
        args["model"] = primary_model;
        for (std::size_t s = 0; s < slots.size(); ++s) {
          try {
            Json result = co_await call_backend(slots[s], false, args);
            note_success(slots[s]);
            utils::log("[OK] 回退到默认模型" + primary_model + "成功", "INFO");
            co_return result;
          } catch (const std::exception& e) {
            if (utils::is_cancellation(e)) throw;
            if (s + 1 == slots.size()) last_error = std::current_exception();
          }
        }
      }
    }
  }

  // Counts a call once, however many requests it made. The first counter is also reset when it
  // opens a degraded window, the second only by a success.
  ++_ai_errors_consecutive;
  ++_ai_primary_failing;
  if (last_error) {
    try {
      // Rethrown just to read the text. It is masked and shortened because later refusals show it
      // to the user.
      std::rethrow_exception(last_error);
    } catch (const std::exception& e) {
      _ai_last_failure = utils::cp_cut(utils::_mask_urls(e.what()), 200);
    }
  }
  if (_ai_primary_failing >= kFailuresBeforeFallbackProvider && !_ai_using_fallback_provider && fallback_enabled &&
      !fb_key.empty()) {
    _ai_using_fallback_provider = true;
    _ai_fallback_recheck_at = clock->epoch_seconds() + kFallbackProviderHold;
    utils::log("🔻 主API连续失败" + std::to_string(_ai_primary_failing) + "次，将在下次调用切换到备用提供商", "WARN");
  }
  // Callers get the last error with its own type, so an HttpError can still be told from an
  // AICallError.
  if (last_error) std::rethrow_exception(last_error);
  throw AICallError("AI调用全部失败，原因未知");
}

}  // namespace mirawen::brain
