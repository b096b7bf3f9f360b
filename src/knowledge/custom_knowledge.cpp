#include "knowledge/custom_knowledge.hpp"

#include "services/_services_ai.hpp"
#include "utils/clock.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace mirawen::knowledge {

awaitable<std::string> _call_ai_with_retry_static(std::string model, Json messages, double request_timeout,
                                                  int max_retries) {
  services::AiCallOptions options;
  options.model = std::move(model);
  options.timeout = request_timeout;
  for (int attempt = 0;; ++attempt) {
    try {
      co_return co_await services::call_ai(messages, options);
    } catch (...) {
      if (attempt >= max_retries) throw;
    }
    co_await utils::async_sleep(std::min(3.0 * std::pow(2.0, attempt), 10.0));
  }
}

}  // namespace mirawen::knowledge
