#pragma once
// Small pieces that the learning tools share: reading the model's decision the way the console
// tools do, the account's cookie file as the map the tools send with their own site requests, and
// the reading of a count that a model tool was given.

#include "utils/json.hpp"

#include <optional>
#include <string_view>

namespace mirawen::services {

// The reply from its first "{" to its last "}", or nullopt when it holds no such span.
std::optional<std::string_view> brace_span(std::string_view reply);

// The span decoded as JSON. With `repair`, a span that does not decode is decoded once more after
// every "'" became a double quote and the whole words True, False and None became true, false and
// null. Nullopt when there is no span or it does not decode.
std::optional<Json> decode_console_decision(std::string_view reply, bool repair = false);

// The cookie file (bilibili_cookies.json in Data) as a map of cookie names to values; an empty
// object when the file is missing or does not hold a JSON object.
Json _load_bili_cookies();

// A tool argument read as a whole number the way the model tools take counts: integers, booleans
// (1 and 0), decimals cut toward zero and texts of digits (blanks and a "+" allowed). Anything else
// throws std::invalid_argument "<name> 不是整数: <value>", which the tool loop shows the model.
int whole_number(const Json& value, std::string_view name);

}  // namespace mirawen::services
