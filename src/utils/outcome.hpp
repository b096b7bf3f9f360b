#pragma once
// Whether a step that changes something (a site, model or service call, a write) worked, with what
// was done or why it failed. A type of its own marked nodiscard: the compiler then also catches a
// dropped `co_await` result, which it does not for a plain bool.

#include "utils/net_failure.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace mirawen::utils {

struct [[nodiscard]] Outcome {
  bool ok = false;
  std::string message;  // what was done, or why it failed (in the user's words)

  static Outcome done(std::string message = {}) { return {true, std::move(message)}; }
  static Outcome failed(std::string_view reason = {}) { return {false, failure_words(reason)}; }
  explicit operator bool() const { return ok; }
};

}  // namespace mirawen::utils
