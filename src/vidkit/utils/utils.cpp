#include "vidkit/utils/utils.hpp"

#include "utils/resources.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <stdexcept>

namespace mirawen::vidkit {
namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

std::string quote_with(std::string_view s, std::string_view safe, bool plus) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (is_unreserved(c) || safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

// ---- endpoint tables ----

std::mutex g_tables_mutex;
std::map<std::string, Json, std::less<>> g_tables;

const Json& load_table(const std::string& name) {
  std::lock_guard lock(g_tables_mutex);
  if (auto it = g_tables.find(name); it != g_tables.end()) return it->second;
  Json table = Json::object();
  if (auto bytes = utils::resource("vidkit/data/api/" + name + ".json")) table = Json::parse(*bytes);
  return g_tables.emplace(name, std::move(table)).first->second;
}

// ---- page state ----

struct Marker {
  std::string_view text;
  InitialDataType kind;
};
constexpr Marker kMarkers[] = {
    {"window.__INITIAL_STATE__=", InitialDataType::INITIAL_STATE},
    {"window.__initialState = JSON.parse(\"", InitialDataType::INITIAL_STATE},
    {"window.__initialState = ", InitialDataType::INITIAL_STATE},
    {"<script id=\"__NEXT_DATA__\" type=\"application/json\">", InitialDataType::NEXT_DATA},
    {"<script id=\"__RENDER_DATA__\" type=\"application/json\">", InitialDataType::RENDER_DATA},
    {"<script>window._render_data_ = ", InitialDataType::RENDER_DATA},
};

std::string base64url_decode(std::string_view in) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else if (c == '=') break;
    else throw std::invalid_argument("invalid Base64url character");
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// ---- crack_uid ----

const std::array<std::uint32_t, 256>& crc_table() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// ---- ASCII JSON ----

void append_ascii_string(std::string& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto escape_unit = [&](std::uint32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(u >> shift) & 0xF];
  };
  out += '"';
  for (char32_t cp : utils::to_u32(utils::fix_utf8(s))) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0x10000)) {
          escape_unit(cp);
        } else if (cp >= 0x10000) {
          std::uint32_t v = cp - 0x10000;
          escape_unit(0xD800 + (v >> 10));
          escape_unit(0xDC00 + (v & 0x3FF));
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
}

void append_ascii_json(std::string& out, const Json& v, bool compact) {
  const std::string_view item_sep = compact ? "," : ", ";
  const std::string_view key_sep = compact ? ":" : ": ";
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v.items()) {
      if (!first) out += item_sep;
      first = false;
      append_ascii_string(out, k);
      out += key_sep;
      append_ascii_json(out, item, compact);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += item_sep;
      first = false;
      append_ascii_json(out, item, compact);
    }
    out += ']';
  } else if (v.is_string()) {
    append_ascii_string(out, v.get_ref<const std::string&>());
  } else {
    out += v.dump();
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Json get_api(std::string_view name, const std::vector<std::string>& keys) {
  const Json& table = load_table(utils::ascii_lower(name));
  if (table.empty()) return Json::object();
  const Json* node = &table;
  for (const auto& key : keys) node = &node->at(key);
  return *node;
}

std::string_view initial_data_type_value(InitialDataType type) {
  switch (type) {
    case InitialDataType::INITIAL_STATE: return "window.__INITIAL_STATE__";
    case InitialDataType::NEXT_DATA: return "__NEXT_DATA__";
    case InitialDataType::RENDER_DATA: return "__RENDER_DATA__";
  }
  return {};
}

std::pair<std::int64_t, std::optional<InitialDataType>> find_json(std::string_view page) {
  for (const auto& m : kMarkers) {
    if (auto pos = page.find(m.text); pos != std::string_view::npos) {
      return {static_cast<std::int64_t>(pos + m.text.size()), m.kind};
    }
  }
  return {-1, std::nullopt};
}

Json decode_jwt_payload(std::string_view token) {
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) throw std::invalid_argument("not a JSON Web Token");
  return Json::parse(base64url_decode(token.substr(first + 1, second - first - 1)));
}

void with_cache_pool(const std::function<void(CachePool&)>& fn) {
  static std::mutex mutex;
  static CachePool pool;
  std::lock_guard lock(mutex);
  fn(pool);
}

std::string join(std::string_view sep, const Json& items) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    out += json_value_text(item);
  }
  return out;
}

std::string get_deviceid(std::string_view sep, bool lower) {
  static std::mutex mutex;
  static std::mt19937 rng{std::random_device{}()};
  static constexpr std::string_view kHex = "0123456789abcdef";
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> digit(0, 15);
  std::string out;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) out += sep;
    for (int i = 0; i < kGroups[g]; ++i) {
      int d = digit(rng);
      if (i == 0 && g == 2) d = 4;
      if (i == 0 && g == 3) d = 8 + (d & 3);
      out += kHex[d];
    }
  }
  if (!lower) {
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string quote(std::string_view s, std::string_view safe) { return quote_with(s, safe, false); }
std::string quote_plus(std::string_view s) { return quote_with(s, "", true); }

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return utils::fix_utf8(bytes);
}

std::string to_form_urlencoded(const Json& map) {
  std::string out;
  for (const auto& [k, v] : map.items()) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += quote(json_value_text(v));
  }
  return out;
}

std::pair<std::int64_t, std::int64_t> to_timestamps(std::string_view start, std::string_view end) {
  auto fail = [](const std::string& reason) {
    return std::invalid_argument("输入错误: " + reason + ". 请确保使用 'YYYY-MM-DD' 格式，并且起始时间早于结束时间。");
  };
  auto midnight = [&](std::string_view text) {
    std::string s(text);
    int y = 0, m = 0, d = 0, consumed = 0;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &consumed) != 3 ||
        consumed != static_cast<int>(s.size()) || m < 1 || m > 12 || d < 1 || d > 31) {
      throw fail("time data '" + s + "' does not match format '%Y-%m-%d'");
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime normalises 2024-02-31 to March; the parser must refuse such a day instead.
    if (t == -1 || tm.tm_mday != d || tm.tm_mon != m - 1) throw fail("day is out of range for month");
    return static_cast<std::int64_t>(t);
  };
  auto a = midnight(start);
  auto b = midnight(end);
  if (a >= b) throw fail("起始时间必须早于结束时间。");
  return {a, b};
}

std::string img_auto_scheme(std::string_view url) {
  if (url.starts_with("//")) return "https:" + std::string(url);
  return std::string(url);
}

std::string crack_uid(std::string_view crc32_hex) {
  const auto& table = crc_table();
  std::uint32_t h = static_cast<std::uint32_t>(std::stoul(std::string(crc32_hex), nullptr, 16)) ^ 0xFFFFFFFFu;
  std::array<int, 4> index{};
  for (int k = 3; k >= 0; --k) {
    const std::uint32_t top = h >> (8 * k);
    int p = -1;
    for (int i = 0; i < 256; ++i) {
      if ((table[i] >> 24) == top) {
        p = i;
        break;
      }
    }
    if (p < 0) return "-1";
    index[3 - k] = p;
    h ^= table[p] >> (8 * (3 - k));
  }
  char digits[16];
  for (std::int64_t n = 0; n < 10'000'000; ++n) {
    int len = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
    std::uint32_t crc = 0xFFFFFFFFu;
    int last = 0;
    for (int i = 0; i < len; ++i) {
      last = static_cast<int>((crc ^ static_cast<unsigned char>(digits[i])) & 0xFF);
      crc = (crc >> 8) ^ table[last];
    }
    if (last != index[3]) continue;
    std::string result(digits, len);
    bool ok = true;
    for (int j = 2; j >= 0 && ok; --j) {
      const std::uint32_t t = (crc & 0xFF) ^ static_cast<std::uint32_t>(index[j]);
      if (t < '0' || t > '9') {
        ok = false;
      } else {
        result += static_cast<char>(t);
        crc = table[index[j]] ^ (crc >> 8);
      }
    }
    if (ok) return result;
  }
  return "-1";
}

std::string json_value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_ascii(const Json& value, bool compact) {
  std::string out;
  append_ascii_json(out, value, compact);
  return out;
}

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  return to_hex(digest, n);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &n);
  return to_hex(digest, n);
}

}  // namespace mirawen::vidkit
