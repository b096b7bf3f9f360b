#pragma once
// The Content-Disposition header of a download, built so that no file name can break it.

#include <string>
#include <string_view>

namespace mirawen::web_panel {

// `attachment; filename="<fallback>"; filename*=UTF-8''<encoded>` (RFC 6266 with the RFC 5987
// encoding). The name is cleaned first: control characters (line breaks included) are dropped and
// path separators become "_"; invalid UTF-8 is repaired. The quoted fallback holds printable ASCII
// only, each other character, a double quote or a backslash becoming "_". An empty name becomes
// "download".
std::string attachment_disposition(std::string_view filename);

}  // namespace mirawen::web_panel
