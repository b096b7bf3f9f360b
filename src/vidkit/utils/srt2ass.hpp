#pragma once
// SubRip (SRT) text to an ASS subtitle text with a fixed header and the style Default for every cue.

#include <string>
#include <string_view>

namespace mirawen::vidkit {

// A text holding U+FEFF anywhere gives a result that begins with one (and holds no other).
std::string srt2ass_from_string(std::string_view srt_string);

}  // namespace mirawen::vidkit
