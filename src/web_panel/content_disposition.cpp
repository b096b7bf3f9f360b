/*
 * Cleans a file name once and writes it into the header twice, as a quoted ASCII fallback and as
 * percent-encoded UTF-8, so both forms name the same file.
 */
#include "web_panel/content_disposition.hpp"

#include "utils/text.hpp"

namespace mirawen::web_panel {
namespace {

bool is_attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string attachment_disposition(std::string_view filename) {
  std::u32string name;
  for (char32_t c : utils::to_u32(utils::fix_utf8(filename))) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029) continue;
    name += c == U'/' || c == U'\\' ? U'_' : c;
  }
  // Trimming follows the dropping of control characters, so a name made of nothing but those and
  // spaces also ends as "download".
  std::string cleaned(utils::strip(utils::to_utf8(name)));
  if (cleaned.empty()) cleaned = "download";

  std::string fallback;
  for (char32_t c : utils::to_u32(cleaned)) {
    fallback += c < 0x80 && c != U'"' && c != U'\\' ? static_cast<char>(c) : '_';
  }
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Goes byte by byte over the UTF-8 text, so é (C3 A9) becomes %C3%A9.
  for (unsigned char c : cleaned) {
    if (is_attr_char(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0f];
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace mirawen::web_panel
