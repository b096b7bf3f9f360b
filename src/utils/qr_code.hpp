#pragma once
// QR codes of a text (a login link): as a PNG image and as console text.

#include <string>
#include <string_view>

namespace mirawen::utils {

enum class QrLevel { L, M, Q, H };

// PNG bytes of the code of `text`, smallest version that fits: `module_px` pixels per module and a
// quiet border of `border` modules, black on white. Throws std::runtime_error when it cannot be encoded.
std::string qr_png(std::string_view text, QrLevel level, int module_px, int border);

// The code as console text, two module rows per line drawn with half blocks, lines ending in "\n".
// `invert` draws the light modules as ink, so that the code reads on a dark console.
std::string qr_terminal(std::string_view text, QrLevel level, int border, bool invert);

}  // namespace mirawen::utils
