#pragma once
// The one place through which most of the system asks the model service for text. `call_ai` gives
// the reply text and never fails (empty on any failure); `call_ai_raw` under it gives the whole
// reply and fails loudly; `call_ai_with_tools` lets the model call the caller's tools for a few
// rounds, also when the model writes its tool call as plain text. The model settings are read
// afresh from the stored configuration at every call, so a saved change takes effect at once in
// every process. Every request is asynchronous on the process's HTTP engine.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirawen::services {

// What kind of failure a model call met.
enum class AiFailure {
  None,
  NotConfigured,  // no key, model or usable address
  Unreachable,    // no connection or no answer (host unknown, refused, timed out)
  Refused,        // the service answered with an HTTP error
  EmptyReply,     // the service answered, with nothing
  BadReply,       // the answer was no reply record
  CoolingDown,    // not asked: a 429 cool-down runs
  Other,
};

// A failure of the call layer; its text carries the HTTP status, reason and the service's error
// body, or the transport's own text, because callers and the retry rules match markers in it.
class AiCallError : public std::runtime_error {
 public:
  explicit AiCallError(const std::string& what, AiFailure kind = AiFailure::Other)
      : std::runtime_error(what), kind_(kind) {}
  AiFailure kind() const { return kind_; }

 private:
  AiFailure kind_;
};

struct AiCallOptions {
  std::string model;  // empty: the live `model_brain`
  double temperature = 0.7;
  int max_tokens = 4096;
  double timeout = 120.0;  // seconds per request
  bool verbose = true;     // false: print nothing
};

// Runs one tool: gets the tool name and the decoded argument map, returns the result (a text is
// passed on unchanged, any other value as its JSON text). Its failures become
// "工具执行错误: <text>" results the model sees.
using ToolHandler = std::function<awaitable<Json>(const std::string& name, const Json& arguments)>;

struct AiToolOptions {
  std::string model;
  double temperature = 0.3;
  int max_tokens = 4096;
  double timeout = 120.0;
  bool verbose = true;
  int max_tool_rounds = 3;
  ToolHandler tool_handler;  // empty: a plain call_ai with the same messages
};

// The live model settings: {"api_key", "base_url", "model_brain", "vision_api_key",
// "vision_base_url"}; stored values win and the BILI_AI_* variables only fill empty ones. An empty
// map when the configuration cannot be loaded at all.
Json _live_config();

// The whole reply record ({"choices": [{"message": {"role", "content", "tool_calls"?}}], ...}).
// Up to three attempts of two requests each, with waits of 2 s and 4 s between attempts; throws
// AiCallError (missing key or model, a fast-fail error, or the last error).
awaitable<Json> call_ai_raw(Json messages, AiCallOptions options = {});
awaitable<Json> call_ai_raw(Json messages, Json tools, AiCallOptions options = {}, std::string tool_choice = "auto");

// What one call gave: the reply text ("" when the model said nothing), or why there is none.
struct [[nodiscard]] AiReply {
  std::optional<std::string> text;
  std::string failure;                // the call layer's error text when there is no text
  AiFailure kind = AiFailure::None;   // EmptyReply with the empty text; the failure's kind without one
};
awaitable<AiReply> call_ai_reply(Json messages, AiCallOptions options = {});
// A reply without text, or an empty one, in words a user understands (what to check), without the
// service's raw answer.
std::string describe_ai_failure(const AiReply& reply);

// The reply text, or an empty text on any failure and during the 60 s cool-down after a 429.
awaitable<std::string> call_ai(Json messages, AiCallOptions options = {});
// The same call for callers that must tell "the model said nothing" from "the model could not be
// reached": nothing on any failure and during the cool-down, so the caller can retry later.
awaitable<std::optional<std::string>> try_call_ai(Json messages, AiCallOptions options = {});

// The final reply text after at most `max_tool_rounds` rounds of tool calls. `messages` is
// extended in place with the exchanged messages (not the final answer), so it must outlive the
// call. Throws AiCallError only for a missing key or model.
awaitable<std::string> call_ai_with_tools(Json& messages, Json tools, AiToolOptions options);

// "[HH:MM:SS][LEVEL] message" in the level's colour.
void log(std::string_view message, std::string_view level = "INFO");

namespace detail {
// Test seam: ends a running 429 cool-down, so a test starts as a fresh process would.
void reset_cooldown_for_tests();
}  // namespace detail

}  // namespace mirawen::services
