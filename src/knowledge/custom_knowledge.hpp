#pragma once
// The custom knowledge's model call with retries, shared with the knowledge-base organiser.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <string>

namespace mirawen::knowledge {

// Asks `model` through call_ai (4096 tokens, temperature 0.7) and returns the reply text (empty
// when the model call failed). An error raised by the call is retried after min(3 × 2^attempt,
// 10) s, up to `max_retries` times, and raised after the last.
awaitable<std::string> _call_ai_with_retry_static(std::string model, Json messages, double request_timeout = 30.0,
                                                  int max_retries = 2);

}  // namespace mirawen::knowledge
