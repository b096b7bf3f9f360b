/*
 * Sends chat requests to the configured model service and turns the outcome into text, a record or
 * a classified failure. channel_call makes a single request; raw_call wraps it in retries, and
 * call_once adds the cool-down check and turns exceptions into an AiReply for the simpler entry
 * points. The tool loop calls channel_call directly, so neither retries nor the cool-down apply to
 * its rounds. Settings come from _live_config for each request, backed by a mutex-guarded cache of
 * the stored section. The cool-down time is shared by the whole process: raw_call sets it and
 * call_once reads it.
 */
#include "services/_services_ai.hpp"

#include "brain/decision.hpp"
#include "core/config.hpp"
#include "services/proxy_config.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/clock.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "vidkit/clients/http_engine.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

namespace mirawen::services {
namespace {

// Each attempt goes through the channel list, so one raw_call sends at most 3 x 2 = 6 requests.
constexpr int kAttempts = 3;
constexpr double kCooldownSeconds = 60.0;
// The names only appear in log lines; both entries go through the same channel_call.
constexpr const char* kChannels[] = {"sdk", "http"};

// The only state of the layer: a later writer wins, as any 429 restarts the cool-down.
std::atomic<double> g_cooldown_until{0.0};

// Failures that another try would not cure: raw_call rethrows at once when its lower-cased error
// text contains one of these. Entries must therefore be lower case, and they depend on the wording
// channel_call produces: "HTTP 402 Payment Required: ..." is matched by "http 402", and its own
// missing-key message by "api key 未配置".
constexpr std::string_view kFastFailMarkers[] = {
    "plugin_error", "empty response after retry", "rate limit reached", "429", "too many requests", "http 402",
    "insufficient balance", "insufficient quota", "quota exceeded", "api key 未配置", "all connection attempts failed",
    "connection refused", "actively refused", "failed to establish a new connection",
    // libcurl's words for a refused or unreachable connection
    "couldn't connect to server"};
constexpr std::string_view kModelUnavailableMarkers[] = {"model_not_found", "无可用渠道", "model is not found",
                                                         "unsupported model"};

template <std::size_t N>
bool has_marker(const std::string& lower, const std::string_view (&markers)[N]) {
  for (auto m : markers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

// The cool-down end is stored and compared on this same clock, as seconds since the epoch.
double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Compact output with non-ASCII text kept as it is. Invalid UTF-8 is replaced by U+FFFD, where the
// default handler would throw in the middle of building a request or a log line.
std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// getenv returns null for an unset variable, and a std::string must not be built from null; unset
// and empty thus look the same to the callers.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A section that is no object, a missing key and a value that is no string all give an empty text,
// which the callers treat as "not set".
std::string text_at(const Json& section, const char* key) {
  if (!section.is_object()) return {};
  auto it = section.find(key);
  return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only called for a status of 400 or more. An unlisted code gets its class: 501 gives "Server
// Error", 418 gives "Client Error".
std::string reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status >= 500 ? "Server Error" : "Client Error";
  }
}

// The first choice's content as text: a list of parts gives their `text` members joined.
std::string content_text(const Json& content) {
  // A null or missing content, usual beside tool calls, matches neither type check and becomes an
  // empty string.
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  for (const auto& part : content) {
    if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
  }
  return out;
}

// The reply as a record whose choices each carry `message` with text `content` (empty when
// absent) and `tool_calls` only when the service sent them.
Json reply_record(Json reply) {
  // Choices are rebuilt in a separate array and put back at the end, so the result has a `choices`
  // array even when the service sent none. first_message relies on that.
  Json choices = Json::array();
  if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array()) {
    for (auto& choice : reply["choices"]) {
      Json message = choice.is_object() && choice.contains("message") && choice["message"].is_object()
                         ? choice["message"]
                         : Json::object();
      const bool has_role = message.contains("role") && message["role"].is_string();
      // Only role, content and tool_calls survive in the message; the other members of the choice
      // itself are kept.
      Json normalized = {{"role", has_role ? message["role"] : Json("assistant")},
                         {"content", content_text(message.value("content", Json()))}};
      if (message.contains("tool_calls") && !message["tool_calls"].is_null()) normalized["tool_calls"] = message["tool_calls"];
      Json c = choice.is_object() ? choice : Json::object();
      c["message"] = std::move(normalized);
      choices.push_back(std::move(c));
    }
  }
  // Valid JSON that is no object, such as a bare list, becomes a record without choices, which
  // raw_call then treats as an empty reply.
  if (!reply.is_object()) reply = Json::object();
  reply["choices"] = std::move(choices);
  return reply;
}

// Takes only what reply_record returned: looking up a missing key in a const Json is undefined
// behaviour. The result points into the record, or to the shared empty object when there are no
// choices, so the record must outlive it.
const Json& first_message(const Json& record) {
  static const Json empty = Json::object();
  const Json& choices = record["choices"];
  return choices.empty() ? empty : choices[0]["message"];
}

// An empty list counts as no tool calls, so such a reply is handled as plain text.
bool has_tool_calls(const Json& message) {
  auto it = message.find("tool_calls");
  return it != message.end() && it->is_array() && !it->empty();
}

// Holds references and a pointer, no copies: the messages, model, tools and tool choice must stay
// alive until channel_call has finished. A null `tools` sends neither `tools` nor `tool_choice`.
struct ChatRequest {
  const Json& messages;
  const std::string& model;
  double temperature;
  int max_tokens;
  double timeout;
  const Json* tools;
  const std::string& tool_choice;
};

// One request to /chat/completions with the live settings. Throws AiCallError with the failure
// text the retry rules read.
awaitable<Json> channel_call(const ChatRequest& r) {
  // Read for every request, so a key or address saved between two retries is used by the next one.
  // The model stays the one the caller picked.
  Json live = _live_config();
  std::string key = text_at(live, "api_key");
  std::string base = text_at(live, "base_url");
  if (key.empty()) throw AiCallError("API Key 未配置", AiFailure::NotConfigured);
  if (base.find("://") == std::string::npos) throw AiCallError("API地址无效: '" + base + "'", AiFailure::NotConfigured);
  while (!base.empty() && base.back() == '/') base.pop_back();

  Json payload = {{"model", r.model}, {"messages", r.messages}, {"temperature", r.temperature}, {"max_tokens", r.max_tokens}};
  if (r.tools) {
    payload["tools"] = *r.tools;
    payload["tool_choice"] = r.tool_choice;
  }
  vidkit::HttpRequest req;
  req.method = "POST";
  // Trailing slashes were removed above, so a base ending in "/v1" and one ending in "/v1/" lead
  // to the same path.
  req.url = base + "/chat/completions";
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Authorization", "Bearer " + key}};
  req.body = json_text(payload);
  req.timeout = r.timeout;
  // The key goes to the configured address only: never along a redirect.
  req.follow_redirects = false;
  req.trust_env = false;
  try {
    // A proxy lookup that throws does not stop the request; it goes out with an empty proxy.
    req.proxy = get_proxy_url();
  } catch (const std::exception&) {
    req.proxy.clear();
  }

  vidkit::HttpResponse res;
  try {
    // Only HttpError is translated. Other exceptions pass through raw_call as well, because it
    // catches AiCallError alone, and so end the retries immediately.
    res = co_await vidkit::http_request(std::move(req));
  } catch (const vidkit::HttpError& e) {
    throw AiCallError(e.what(), AiFailure::Unreachable);
  }
  if (res.status >= 400) {
    // The status and phrase stand first because the marker lists are matched against this text.
    // The body may hold arbitrary bytes, so it is repaired before it is cut.
    throw AiCallError("HTTP " + std::to_string(res.status) + " " + reason_phrase(res.status) + ": " +
                          utils::cp_cut(utils::fix_utf8(res.body), 2000),
                      AiFailure::Refused);
  }
  // Parsing without exceptions gives a discarded value on bad input. Every status below 400 gets
  // here, so an HTML page or an empty body ends as BadReply.
  Json reply = Json::parse(res.body, nullptr, false);
  if (reply.is_discarded()) {
    throw AiCallError("模型返回了无法解析的内容 (HTTP " + std::to_string(res.status) + "): " +
                          utils::cp_cut(utils::fix_utf8(res.body), 200),
                      AiFailure::BadReply);
  }
  co_return reply_record(std::move(reply));
}

void say(bool verbose, std::string_view message, std::string_view level) {
  if (verbose) log(message, level);
}

// Messages, options and tool choice are taken by value so that this coroutine's frame owns what
// the request refers to. Returns the first reply with text or tool calls; otherwise throws the
// last failure with its kind.
awaitable<Json> raw_call(Json messages, AiCallOptions options, const Json* tools, std::string tool_choice) {
  Json live = _live_config();
  if (text_at(live, "api_key").empty())
    throw AiCallError("API Key 未配置，请在用户数据目录的 config.json 中设置 unified_api_key", AiFailure::NotConfigured);
  std::string model = !options.model.empty() ? options.model : text_at(live, "model_brain");
  if (model.empty()) throw AiCallError("未配置 model_brain，请在配置菜单中设置 AI 模型", AiFailure::NotConfigured);

  ChatRequest request{messages, model, options.temperature, options.max_tokens, options.timeout, tools, tool_choice};
  std::optional<std::string> last_error;
  AiFailure last_kind = AiFailure::Other;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    for (const char* channel : kChannels) {
      if (attempt > 1)
        say(options.verbose, "[AI] 重试 (第" + std::to_string(attempt) + "次) via " + channel + "...", "DEBUG");
      std::optional<AiCallError> failure;
      try {
        Json reply = co_await channel_call(request);
        const Json& message = first_message(reply);
        // Text made of whitespace alone counts as empty, but a reply with tool calls is accepted
        // without any text.
        if (!utils::strip(message.value("content", "")).empty() || has_tool_calls(message)) co_return reply;
        // An empty reply is no exception, yet it is recorded like a failure and the next channel
        // is tried. If the last try is also empty, the kind EmptyReply leaves this function and
        // call_once turns it into an empty text.
        last_error = "AI 返回了空内容";
        last_kind = AiFailure::EmptyReply;
        continue;
      } catch (const AiCallError& e) {
        failure = e;
      }
      std::string text = failure->what();
      last_error = text;
      last_kind = failure->kind();
      std::string lower = utils::to_lower(text);
      // A 429 arrives as "HTTP 429 Too Many Requests: ...". The cool-down has to be set here,
      // before the fast-fail check below, which matches the same text and throws without another
      // request.
      if (text.find("429") != std::string::npos || lower.find("too many requests") != std::string::npos) {
        g_cooldown_until = now_epoch() + utils::scaled_seconds(kCooldownSeconds);
        say(options.verbose, "[AI] 网关限流 429，启动 60 秒冷却...", "WARN");
      }
      if (has_marker(lower, kFastFailMarkers)) throw *failure;
      if (has_marker(lower, kModelUnavailableMarkers)) {
        say(options.verbose, std::string("[AI] 模型不可用 via ") + channel + "，切换后端...", "WARN");
        break;
      }
    }
    if (attempt < kAttempts) {
      // The pause grows with the attempt: 2 seconds after the first, 4 after the second, none
      // after the third.
      int wait = attempt * 2;
      std::string shown = last_error ? utils::cp_cut(*last_error, 120) : "未知错误";
      say(options.verbose, "[AI] 调用异常(" + shown + ")，等待" + std::to_string(wait) + "秒后重试...", "WARN");
      co_await utils::async_sleep(wait);
    }
  }
  throw AiCallError(last_error.value_or("AI 调用全部失败"), last_kind);
}

// ---- tool calls written as plain text -------------------------------------------------------

std::optional<Json> decode_value(std::string_view text) {
  // Strict JSON is tried before the relaxed literal. When both give nothing, text_tool_call moves
  // on to its next candidate.
  if (auto j = brain::decode_json_prefix(text)) return j;
  return brain::parse_relaxed_literal(text);
}

// Accepts the arguments as an object or as a string holding one: "{\"id\": 5}" gives a map with id
// 5, while "[1]" gives an empty map. `arguments` wins over `args` whenever the key is present,
// even if its value is null.
Json arguments_map(const Json& call) {
  const Json* args = nullptr;
  if (call.contains("arguments")) {
    args = &call["arguments"];
  } else if (call.contains("args")) {
    args = &call["args"];
  }
  if (!args) return Json::object();
  if (args->is_string()) {
    const std::string& text = args->get_ref<const std::string&>();
    std::optional<Json> decoded = brain::decode_json(text);
    if (!decoded) decoded = brain::parse_relaxed_literal(text);
    return decoded && decoded->is_object() ? *decoded : Json::object();
  }
  return args->is_object() ? *args : Json::object();
}

// Finds a tool call that the model wrote into its answer instead of using tool_calls. Several
// readings of the text are tried in order, and the first that is a non-empty object naming an
// allowed tool wins.
std::optional<std::pair<std::string, Json>> text_tool_call(std::string_view reply, const std::set<std::string>& allowed) {
  std::string text(utils::strip(reply));
  if (text.empty()) return std::nullopt;
  std::vector<std::string> candidates{text};
  if (auto brace = text.find('{'); brace != std::string::npos) candidates.push_back(text.substr(brace));
  static const utils::Regex name_key(R"("?name"?\s*:)");
  // Covers a call written without its outer braces. For `"name": "finalize", "arguments": {}` the
  // candidate cut at the first brace is just `{}` and is skipped as empty; wrapping the whole text
  // gives an object whose name is finalize. Commas at the ends are stripped first.
  if (name_key.contains(text)) candidates.push_back("{" + std::string(utils::strip(text, ",")) + "}");
  for (const auto& candidate : candidates) {
    std::optional<Json> value = decode_value(candidate);
    if (!value || !value->is_object() || value->empty()) continue;
    const Json& call = *value;
    std::string name;
    // A null `name` is passed over in favour of `tool_name`.
    for (const char* key : {"name", "tool_name"}) {
      if (call.contains(key) && !call[key].is_null()) {
        name = call[key].is_string() ? call[key].get<std::string>() : json_text(call[key]);
        break;
      }
    }
    name = std::string(utils::strip(name));
    // Without this test, an ordinary JSON answer that happens to have a `name` member would be run
    // as a tool.
    if (!allowed.contains(name)) continue;
    return std::pair{name, arguments_map(call)};
  }
  return std::nullopt;
}

// An exception from the handler becomes a result text, so the model can read the error and react
// in the next round. String results are passed on unquoted, others as JSON.
awaitable<std::string> run_tool(const ToolHandler& handler, const std::string& name, const Json& arguments) {
  std::string error;
  try {
    Json result = co_await handler(name, arguments);
    co_return result.is_string() ? result.get<std::string>() : json_text(result);
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return "工具执行错误: " + error;
}

// The stored `api` section of config.json, loaded afresh whenever the file changed. A full load
// costs milliseconds (merge with the defaults, the keyword list deciphered), far more than the
// request itself; the file's identity tells when a save happened since the last load.
struct StoredApi {
  // Guards all the fields below. It stays locked during a reload, so callers arriving at the same
  // time wait for that one load instead of each doing their own.
  std::mutex mutex;
  bool valid = false;
  std::uintmax_t size = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  Json api;
};

std::optional<Json> stored_api_section() {
  static StoredApi cache;
  struct stat st {};
  // The file is examined before it is loaded. If a save falls in between, new content is stored
  // under the old identity, and the next call merely reloads; the reverse order could pair old
  // content with the new identity and keep it.
  bool present = ::stat(core::CONFIG_FILE().c_str(), &st) == 0;
  std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::lock_guard lock(cache.mutex);
  if (present && cache.valid && cache.size == static_cast<std::uintmax_t>(st.st_size) && cache.inode == st.st_ino &&
      cache.mtime_ns == mtime_ns)
    return cache.api;
  Json cfg;
  try {
    cfg = core::load_config();
  } catch (const std::exception&) {
    // Drops the cached copy, so the next call tries the file again.
    cache.valid = false;
    return std::nullopt;
  }
  // A missing or malformed section is cached as an empty object, just like a real one.
  Json api = cfg.is_object() && cfg.contains("api") && cfg["api"].is_object() ? cfg["api"] : Json::object();
  // A missing file was just written with the defaults: the next call keys the cache on it.
  cache.valid = present;
  cache.size = static_cast<std::uintmax_t>(st.st_size);
  cache.inode = st.st_ino;
  cache.mtime_ns = mtime_ns;
  cache.api = api;
  return api;
}

}  // namespace

Json _live_config() {
  std::optional<Json> stored = stored_api_section();
  // The environment is not consulted when the file cannot be loaded: the empty map has no key, and
  // callers report NotConfigured.
  if (!stored) return Json::object();
  const Json& api = *stored;
  // The stored value wins; the variable is read only when the stored one is empty or no string.
  // The vision settings have no such fallback.
  auto stored_or_env = [&](const char* key, const char* env) {
    std::string v = text_at(api, key);
    return v.empty() ? env_text(env) : v;
  };
  std::string api_key = stored_or_env("unified_api_key", "BILI_AI_API_KEY");
  std::string base_url = stored_or_env("unified_base_url", "BILI_AI_BASE_URL");
  std::string model_brain = stored_or_env("model_brain", "BILI_AI_MODEL_BRAIN");
  std::string vision_base_url = text_at(api, "vision_base_url");
  std::string vision_api_key = text_at(api, "vision_api_key");
  // A stored placeholder counts as no key, so that the rule below can decide whether to lend the
  // unified one.
  if (vision_api_key == utils::HIDDEN_PLACEHOLDER) vision_api_key.clear();
  // The unified key is lent to vision only when vision goes to the unified address: a key is
  // never sent to an address it was not configured for.
  if (vision_api_key.empty() && (vision_base_url.empty() || vision_base_url == base_url)) vision_api_key = api_key;
  // With no vision address, vision gets the unified address and, lacking its own key, the unified
  // key. With a different address and no own key, the key stays empty. The comparison is literal,
  // so a trailing slash alone makes the addresses different.
  if (vision_base_url.empty()) vision_base_url = base_url;
  return Json{{"api_key", api_key},
              {"base_url", base_url},
              {"model_brain", model_brain},
              {"vision_api_key", vision_api_key},
              {"vision_base_url", vision_base_url}};
}

// Throws on failure and does not look at the cool-down, though a 429 met here still starts it for
// call_once.
awaitable<Json> call_ai_raw(Json messages, AiCallOptions options) {
  co_return co_await raw_call(std::move(messages), std::move(options), nullptr, "auto");
}

// The pointer to `tools` refers to this coroutine's own parameter, which lives until the awaited
// call is done.
awaitable<Json> call_ai_raw(Json messages, Json tools, AiCallOptions options, std::string tool_choice) {
  co_return co_await raw_call(std::move(messages), std::move(options), &tools, std::move(tool_choice));
}

namespace {

awaitable<AiReply> call_once(Json messages, AiCallOptions options) {
  // With the end at 1000.0 and the clock at 957.3, 42.7 seconds are left: the message shows 42 and
  // no request is sent. Zero or less lets the call through.
  double left = g_cooldown_until.load() - now_epoch();
  if (left > 0) {
    const std::string waiting = "429 冷却中，剩余 " + std::to_string(static_cast<long long>(left)) + " 秒";
    say(options.verbose, "[AI] " + waiting + "，跳过本次调用", "WARN");
    co_return AiReply{std::nullopt, waiting, AiFailure::CoolingDown};
  }
  AiReply failed;
  try {
    // The options are copied, not moved, because `verbose` is still needed after a failure.
    Json reply = co_await raw_call(std::move(messages), options, nullptr, "auto");
    co_return AiReply{first_message(reply).value("content", ""), {}, AiFailure::None};
  } catch (const AiCallError& e) {
    failed = {std::nullopt, e.what(), e.kind()};
  } catch (const std::exception& e) {
    // Any other standard exception becomes a failed reply too, which is why try_call_ai checks for
    // a cancelled caller afterwards.
    failed = {std::nullopt, e.what(), AiFailure::Other};
  }
  say(options.verbose, "[AI] 3 次重试均失败，放弃本次调用: " + utils::cp_cut(failed.failure, 80), "WARN");
  // The model said nothing: an empty text, no failure.
  if (failed.kind == AiFailure::EmptyReply) co_return AiReply{std::string(), {}, AiFailure::EmptyReply};
  co_return failed;
}

}  // namespace

std::string describe_ai_failure(const AiReply& reply) {
  switch (reply.kind) {
    case AiFailure::None:
      return "";
    case AiFailure::NotConfigured:
      return "未配置 AI 服务（API Key、接口地址或模型），请先在「配置编辑」中设置";
    case AiFailure::EmptyReply:
      return "AI 返回了空内容，请稍后重试";
    case AiFailure::BadReply:
      return "AI 服务返回了无法识别的内容，请检查接口地址";
    case AiFailure::CoolingDown:
      return "AI 服务限流中，请稍后再试";
    // These three kinds say too little by themselves, so the words are chosen below from the
    // failure text: a recognised model failure first, then the general connection hint, then the
    // shortened text.
    case AiFailure::Unreachable:
    case AiFailure::Refused:
    case AiFailure::Other:
      break;
  }
  if (auto words = utils::model_failure_words(reply.failure)) return *words;
  if (reply.kind == AiFailure::Unreachable) return "无法连接 AI 服务，请检查网络和「配置编辑」中的接口地址";
  return "AI 调用失败：" + utils::cp_cut(utils::failure_words(reply.failure), 120);
}

awaitable<AiReply> call_ai_reply(Json messages, AiCallOptions options) {
  co_return co_await call_once(std::move(messages), std::move(options));
}

// An absent value means the call failed; an empty string means the model answered with nothing.
awaitable<std::optional<std::string>> try_call_ai(Json messages, AiCallOptions options) {
  std::optional<std::string> answer = (co_await call_once(std::move(messages), std::move(options))).text;
  // A stopped caller is no failed call: it must not be counted as one.
  if (!answer) co_await utils::throw_if_caller_cancelled();
  co_return answer;
}

// Failure and empty answer both come back as an empty string; callers that must tell them apart
// need call_ai_reply or try_call_ai.
awaitable<std::string> call_ai(Json messages, AiCallOptions options) {
  co_return (co_await call_once(std::move(messages), std::move(options))).text.value_or(std::string());
}

// Appends the model's tool calls and their results to the caller's `messages`, which must outlive
// the coroutine. A missing key or model throws; a failed request is logged and may end in an empty
// string.
awaitable<std::string> call_ai_with_tools(Json& messages, Json tools, AiToolOptions options) {
  if (!options.tool_handler) {
    // Without a handler the tools are ignored, and the caller's messages are copied and stay
    // unchanged.
    co_return co_await call_ai(messages, {options.model, options.temperature, options.max_tokens, options.timeout,
                                          options.verbose});
  }
  Json live = _live_config();
  // Checked up front because the loop below catches errors from channel_call, which would turn a
  // missing key into an empty answer.
  if (text_at(live, "api_key").empty())
    throw AiCallError("API Key 未配置，请在用户数据目录的 config.json 中设置 unified_api_key");
  std::string model = !options.model.empty() ? options.model : text_at(live, "model_brain");
  if (model.empty()) throw AiCallError("未配置 model_brain，请在配置菜单中设置 AI 模型");

  // Used for calls written as text. A name that is no string is dumped as JSON here and in
  // text_tool_call alike, so both sides still compare equal.
  std::set<std::string> allowed;
  if (tools.is_array()) {
    for (const auto& tool : tools) {
      if (tool.is_object() && tool.contains("function") && tool["function"].is_object() &&
          tool["function"].contains("name"))
        allowed.insert(tool["function"]["name"].is_string() ? tool["function"]["name"].get<std::string>()
                                                            : json_text(tool["function"]["name"]));
    }
  }
  const std::string tool_choice = "auto";
  // With max_tool_rounds at 3 there are at most 3 requests with tools plus the closing one
  // without, 4 in all. At 0 only the closing request is made.
  for (int round = 1; round <= options.max_tool_rounds; ++round) {
    Json reply;
    std::string error;
    try {
      // The braces build a temporary that channel_call takes by reference; it lives until the end
      // of this full expression, so the co_await must stay in it.
      reply = co_await channel_call(
          {messages, model, options.temperature, options.max_tokens, options.timeout, &tools, tool_choice});
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      say(options.verbose, "[AI-tools] 第" + std::to_string(round) + "轮调用失败: " + error, "WARN");
      break;
    }
    const Json& message = first_message(reply);
    if (has_tool_calls(message)) {
      // The chat protocol expects the assistant message with its tool_calls before the tool
      // messages that answer them, so it is appended before any tool runs.
      Json assistant = {{"role", message.value("role", "assistant")}, {"content", message.value("content", "")},
                        {"tool_calls", message["tool_calls"]}};
      messages.push_back(assistant);
      for (const auto& call : message["tool_calls"]) {
        const Json* function = call.is_object() && call.contains("function") && call["function"].is_object()
                                   ? &call["function"]
                                   : nullptr;
        // A malformed call is run with an empty name instead of being skipped, so each entry still
        // gets its answer message.
        std::string name = function ? text_at(*function, "name") : std::string();
        Json arguments = Json::object();
        const Json raw_args = function ? function->value("arguments", Json()) : Json();
        // Services normally send the arguments as a JSON string, but an object is taken as well.
        // Anything else, or text that does not decode to an object, leaves the map empty and the
        // tool still runs.
        if (raw_args.is_object()) {
          arguments = raw_args;
        } else if (raw_args.is_string()) {
          if (auto decoded = brain::decode_json(raw_args.get<std::string>()); decoded && decoded->is_object())
            arguments = *decoded;
        }
        std::string result = co_await run_tool(options.tool_handler, name, arguments);
        // The id ties the result to its call, which matters when one message holds several.
        messages.push_back({{"role", "tool"}, {"tool_call_id", call.is_object() ? call.value("id", Json("")) : Json("")},
                            {"content", result}});
        say(options.verbose,
            "[AI-tools] 调用 " + name + "(" + utils::cp_cut(json_text(arguments), 120) + ") → " +
                utils::cp_cut(result, 80) + "...",
            "DEBUG");
      }
      continue;
    }
    std::string text = message.value("content", "");
    auto call = text_tool_call(text, allowed);
    // No tool call in either form means the model is finished, and its text is the answer.
    if (!call) co_return text;
    std::string result = co_await run_tool(options.tool_handler, call->first, call->second);
    messages.push_back({{"role", "assistant"}, {"content", text}});
    // A call written as text has no id to answer, so its result goes back as a user message that
    // also asks the model to carry on.
    messages.push_back({{"role", "user"},
                        {"content", "工具 " + call->first + " 已执行，结果如下：\n" + result +
                                        "\n\n请继续完成任务；完成时调用 finalize 工具。"}});
    say(options.verbose, "[AI-tools] 兼容文本工具调用 " + call->first + " → " + utils::cp_cut(result, 80) + "...", "DEBUG");
  }

  std::string error;
  try {
    // Reached when the rounds are used up or one of them failed. No tools are offered, so the
    // model is left to answer in text from the results gathered so far.
    Json reply = co_await channel_call(
        {messages, model, options.temperature, options.max_tokens, options.timeout, nullptr, tool_choice});
    co_return first_message(reply).value("content", "");
  } catch (const std::exception& e) {
    // A cancellation must reach the caller; other errors end in an empty answer.
    if (utils::is_cancellation(e)) throw;
    error = e.what();
  }
  say(options.verbose, "[AI-tools] 最终回答生成失败: " + error, "WARN");
  co_return std::string();
}

void log(std::string_view message, std::string_view level) { core::log(message, level); }

// Zero lies far in the past, so call_once finds a negative remainder and lets the next call
// through.
void detail::reset_cooldown_for_tests() { g_cooldown_until = 0.0; }

}  // namespace mirawen::services
