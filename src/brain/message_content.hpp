#pragma once
// A message of a private conversation as the site lists it, its content read once into what every
// later step reads: its text and the pictures it carries. The site gives the content as a JSON
// object, as JSON text of one, or as plain text.

#include "utils/json.hpp"

#include <string>
#include <vector>

namespace mirawen::brain {

struct MessageContent {
  // The payload's `content` (else its `text`); for content that is no JSON object, its value as
  // text, or the content itself. Trimmed.
  std::string text;
  // The addresses of the pictures of the site's own storage and domain it carries, made absolute;
  // at most two.
  std::vector<std::string> pictures;
};

MessageContent message_content(const Json& message);

}  // namespace mirawen::brain
