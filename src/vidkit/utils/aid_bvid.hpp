#pragma once
// Conversion between a video's numeric aid and its BV id; the site's own id scheme, no request.

#include <cstdint>
#include <string>
#include <string_view>

namespace mirawen::vidkit {

// The 12-character BV id of `aid` (0 <= aid < 2^51). Throws std::out_of_range outside that range.
std::string aid2bvid(std::int64_t aid);

// The aid of a BV id. The first three characters are not read. Throws std::out_of_range for a text
// shorter than 10 characters or a character (from position 3 on) outside the id alphabet.
std::int64_t bvid2aid(std::string_view bvid);

}  // namespace mirawen::vidkit
