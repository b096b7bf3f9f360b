#pragma once
// The cause of a failed connection in the user's words, read from the transport's own text
// ("curl: (N) ..."): a sentence for the user, while the text itself goes to the log.

#include <optional>
#include <string>
#include <string_view>

namespace mirawen::utils {

// Nothing when `detail` is not the transport's text.
std::optional<std::string> connection_failure_cause(std::string_view detail);

}  // namespace mirawen::utils
