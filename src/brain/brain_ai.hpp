#pragma once
// The agent's concern of the model: every chat completion of the agent goes through
// _call_ai_with_retry, which cuts over-long messages, refuses calls while the degraded window is
// open, tries two transports, retries with growing waits, moves to a fallback model and a
// fallback provider, and on an exhausted balance prints the fatal-failure line that the web panel
// watches for. Both transports are requests on the process's HTTP engine: none blocks the loop.

#include "brain/agent_record.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::brain {

// A failure of the model call as a whole; its text is the reason callers log.
class AICallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Exactly what the web panel looks for in the bot's output.
inline constexpr const char* kFatalAIFailureLine =
    "[FATAL_AI_FAILURE] AI账户余额或配额不足（HTTP 402），已暂停 AI 调用 5 分钟；请在配置编辑中检查当前 API "
    "提供商的余额或更换可用密钥。";

inline constexpr std::size_t kMaxMessageChars = 60000;

class BrainAIMixin : public virtual AgentRecord {
 public:
  // The arguments of a chat completion as an object: `model` (empty or absent: the live
  // `model_brain`), `messages`, and optionally `temperature`, `max_tokens`, `request_timeout` and
  // `timeout` (seconds). Returns the completion ({choices: [{message: {content}}]}); throws when
  // every way failed.
  awaitable<Json> _call_ai_with_retry(Json kwargs);
  // The model caller handed to the psychological profile: the same call.
  awaitable<Json> _psycho_ai_caller(Json kwargs);
  // True while the degraded window is open; says so once per window and reports its end.
  bool _is_ai_degraded();
  // The model settings of the in-memory configuration, read at every call.
  static Json _live_config();
  // "client" then "post", the one that answered last first.
  std::vector<std::string> _get_ai_backends() const;
  // The backend that sends every argument the caller gave.
  awaitable<Json> _call_ai_via_client(Json kwargs);
  // The backend that sends only `model`, `messages` and `max_tokens`; used for vision calls.
  awaitable<Json> _call_ai_via_post(Json kwargs);

 private:
  awaitable<Json> call_backend(const std::string& method, bool fallback_provider, Json kwargs);
  void note_success(const std::string& method);
};

}  // namespace mirawen::brain
