#pragma once
// What the Markdown exports of site content (dynamics, articles, opus posts, notes) share: the YAML
// front matter, the decoder of HTML character references and the escaping of plain text.

#include "utils/json.hpp"

#include <string>
#include <string_view>

namespace mirawen::vidkit {

// `value` as block-style YAML, the keys of every map in sorted order, non-ASCII text written as it
// is; texts that would read back as another type (null, a truth value, a number) are quoted. No
// line break after the last line.
std::string yaml_front_matter(const Json& value);

// The document "---", the YAML of `meta` with a line break after it, an empty line, "---", an empty
// line, then `body`.
std::string markdown_with_front_matter(const Json& meta, std::string_view body);

// Numeric character references (decimal or hexadecimal, the ";" optional) and named ones (with ";",
// the HTML 4 names) decoded; anything else is kept as written.
std::string html_unescape(std::string_view text);

// Plain text made literal in Markdown: a tab becomes a blank, every blank and no-break space
// "&emsp;", and each of \ * $ < > | ~ _ gets a backslash in front.
std::string escape_markdown(std::string_view text);

}  // namespace mirawen::vidkit
