#include "vidkit/utils/markup.hpp"

#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <libxml/HTMLparser.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace mirawen::vidkit {
namespace {

// A plain scalar that a YAML reader would take for a null, a truth value or a number.
bool reads_as_other_type(const std::string& text) {
  static const utils::Regex kOther(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|off|Off|OFF|)"
      R"([-+]?[0-9][0-9_]*|0o[0-7]+|0x[0-9a-fA-F]+|)"
      R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return kOther.full_match(text).has_value();
}

void emit_yaml(YAML::Emitter& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<std::string> keys;
      for (const auto& [key, item] : value.items()) keys.push_back(key);
      std::sort(keys.begin(), keys.end());
      out << YAML::BeginMap;
      for (const auto& key : keys) {
        out << YAML::Key;
        emit_yaml(out, Json(key));
        out << YAML::Value;
        emit_yaml(out, value.at(key));
      }
      out << YAML::EndMap;
      break;
    }
    case Json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : value) emit_yaml(out, item);
      out << YAML::EndSeq;
      break;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (reads_as_other_type(text)) out << YAML::DoubleQuoted;
      out << text;
      break;
    }
    case Json::value_t::null: out << YAML::Null; break;
    case Json::value_t::boolean: out << value.get<bool>(); break;
    // JSON's own number text ("3.0", "0.1") is a valid YAML number.
    default: out << value.dump(); break;
  }
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The reference that starts at text[at] ("&"), decoded, and its length; 0 when it is none.
std::size_t decode_reference(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const std::size_t start = i;
    std::uint32_t code = 0;
    bool overflow = false;
    while (i < text.size() && (hex ? is_hex(text[i]) : is_digit(text[i]))) {
      const char c = text[i++];
      const std::uint32_t digit = is_digit(c) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
      if (code > 0x10FFFF) overflow = true;
      else code = code * (hex ? 16 : 10) + digit;
    }
    if (i == start) return 0;
    if (i < text.size() && text[i] == ';') ++i;
    const bool invalid = overflow || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF);
    out += utils::to_utf8(invalid ? char32_t{0xFFFD} : static_cast<char32_t>(code));
    return i - at;
  }
  while (i < text.size() && is_alnum(text[i]) && i - at <= 32) ++i;
  if (i == at + 1 || i >= text.size() || text[i] != ';') return 0;
  const std::string name(text.substr(at + 1, i - at - 1));
  const htmlEntityDesc* entity = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()));
  if (entity == nullptr) return 0;
  out += utils::to_utf8(static_cast<char32_t>(entity->value));
  return i + 1 - at;
}

}  // namespace

std::string yaml_front_matter(const Json& value) {
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EmitNonAscii);
  emit_yaml(out, value);
  return out.c_str();
}

std::string markdown_with_front_matter(const Json& meta, std::string_view body) {
  std::string out = "---\n" + yaml_front_matter(meta) + "\n\n---\n\n";
  out += body;
  return out;
}

std::string html_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, amp - i);
    const std::size_t used = decode_reference(text, amp, out);
    if (used == 0) {
      out += '&';
      i = amp + 1;
    } else {
      i = amp + used;
    }
  }
  return out;
}

std::string escape_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      out += "&emsp;";
    } else if (c == '\xc2' && i + 1 < text.size() && text[i + 1] == '\xa0') {
      out += "&emsp;";
      ++i;
    } else {
      if (c == '\\' || c == '*' || c == '$' || c == '<' || c == '>' || c == '|' || c == '~' || c == '_') out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace mirawen::vidkit
