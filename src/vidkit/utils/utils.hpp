#pragma once
// Small shared utilities of the site client: endpoint tables, page-state reading, the page access id,
// the cache pool, device ids, form encoding, date ranges, image URLs, the bullet-comment sender-hash
// search, and the text forms of JSON values the signatures and the pipeline need.

#include "utils/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::vidkit {

// ---- endpoint tables --------------------------------------------------------------------------

// One endpoint entry: a JSON object with `url`, `method`, optional `comment`, the flags `wbi`,
// `wbi2`, `verify`, `no_csrf`, `json_body`, `ignore_code`, `sign`, and optional key lists `data`,
// `params`, `files`, `headers`.
using ApiEntry = Json;

// The table `name` (lower-cased) from data/api/<name>.json, walked down by `keys`. A table without a
// file gives the empty object and the keys are not applied; a missing key throws
// nlohmann::json::out_of_range; a file that is not JSON throws nlohmann::json::parse_error.
// Tables are parsed once per process.
Json get_api(std::string_view name, const std::vector<std::string>& keys = {});

// ---- page state ---------------------------------------------------------------------------------

enum class InitialDataType { INITIAL_STATE, NEXT_DATA, RENDER_DATA };
std::string_view initial_data_type_value(InitialDataType type);  // "window.__INITIAL_STATE__", ...

// The position just after the first state marker found (markers tried in their fixed order) and its
// kind, or (-1, nullopt).
std::pair<std::int64_t, std::optional<InitialDataType>> find_json(std::string_view page);

// The payload of a JSON Web Token (its middle part, Base64url JSON), signature not checked.
// Throws std::invalid_argument for a token without three parts and nlohmann errors for bad JSON.
Json decode_jwt_payload(std::string_view token);

// ---- cache pool ---------------------------------------------------------------------------------

// Conversions between articles, dynamics, opus posts and notes, shared by their areas.
struct CachePool {
  std::map<std::int64_t, std::int64_t> article2dynamic;
  std::map<std::int64_t, std::int64_t> dynamic2article;
  std::map<std::int64_t, bool> article_is_note;
  std::map<std::int64_t, bool> dynamic_is_article;
  std::map<std::int64_t, bool> dynamic_is_opus;
};
// Runs `fn` on the process-wide pool under its lock (areas on several threads share it).
void with_cache_pool(const std::function<void(CachePool&)>& fn);

// ---- small functions ----------------------------------------------------------------------------

// Each item as text (see json_value_text), joined by `sep`.
std::string join(std::string_view sep, const Json& items);

// A random device id: groups of 8, 4, 4, 4 and 12 hex digits, the third beginning with 4 and the
// fourth with 8 to b, joined by `sep`; upper case unless `lower`.
std::string get_deviceid(std::string_view sep = "-", bool lower = false);

// Percent-encoding of the UTF-8 bytes of `s`: ASCII letters, digits, "_.-~" and the characters of
// `safe` kept, every other byte as %XX (upper-case hex). quote_plus also writes a blank as "+".
std::string quote(std::string_view s, std::string_view safe = "");
std::string quote_plus(std::string_view s);
// %XX escapes decoded (a "%" not followed by two hex digits stays); bytes that are not UTF-8
// become U+FFFD.
std::string percent_decode(std::string_view text);

// key=value pairs in map order joined by "&"; keys unchanged, values percent-encoded keeping only
// ASCII letters, digits and "_.-~".
std::string to_form_urlencoded(const Json& map);

// Unix seconds of the local midnights of two YYYY-MM-DD dates. Throws std::invalid_argument
// ("输入错误: <reason>. 请确保使用 'YYYY-MM-DD' 格式，并且起始时间早于结束时间。") for a bad text or a
// start not earlier than the end.
std::pair<std::int64_t, std::int64_t> to_timestamps(std::string_view start, std::string_view end);

// "https:" before a protocol-relative URL; any other URL unchanged.
std::string img_auto_scheme(std::string_view url);

// The user id (decimal text) whose CRC-32 is the hex sender hash, or "-1" when no id below
// 10,000,000,000 (a prefix below 10,000,000 plus three digits) matches.
std::string crack_uid(std::string_view crc32_hex);

// ---- text forms ---------------------------------------------------------------------------------

// A value as a query or form value: strings raw, numbers in decimal, true/false as "True"/"False",
// null as "None", containers as their JSON text.
std::string json_value_text(const Json& value);

// JSON with every non-ASCII character as a \u escape (surrogate pairs beyond the BMP). `compact`:
// no blanks; otherwise ", " between members and ": " after keys.
std::string to_json_ascii(const Json& value, bool compact);

std::string md5_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

}  // namespace mirawen::vidkit
