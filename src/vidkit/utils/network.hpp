#pragma once
// The request record `Api` and its pipeline: one HTTP request to one endpoint, prepared (credential
// and csrf checks, signatures, device-id cookies, JSON body), sent through the transport of the
// current event loop, and its reply checked (HTTP status, JSONP, the site's code) down to the payload.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/clients/base.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/utils/utils.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::vidkit {

using HeaderMap = StringPairs;
// Field name to file, for a multipart body.
using FileMap = std::vector<std::pair<std::string, BiliAPIFile>>;

// The default headers: a desktop-browser User-Agent and the main web host as Referer.
const HeaderMap& HEADERS();

// Raises StatementException(`msg`) when `condition` is false.
void raise_for_statement(bool condition, const std::string& msg = "未满足条件");

class Api {
 public:
  // By hand.
  Api(std::string url, std::string method, Credential credential = {});
  // From an endpoint entry: its url, method, comment and flags, and the keys of its key lists
  // (each value emptied; entries describe their fields, those texts are never sent).
  explicit Api(const ApiEntry& entry, Credential credential = {});
  Api(const Api& other);
  Api(Api&& other) noexcept;
  Api& operator=(const Api& other);
  Api& operator=(Api&& other) noexcept;
  ~Api();

  // Body fields and query parameters (JSON objects).
  Json& data();
  const Json& data() const;
  Json& params();
  const Json& params() const;

  // Each replaces its whole map (the entry's keys are dropped) and returns the record.
  Api& update_data(Json data);
  Api& update_params(Json params);
  Api& update_files(FileMap files);
  Api& update_headers(HeaderMap headers);

  // Sends the record (retrying a WBI-signed one answered with -403) and returns the reply's payload:
  // `data`, else `result`, the whole reply when it carries `OK`; null for an empty reply.
  awaitable<Json> result();
  // The whole decoded reply; the HTTP status is checked, the site's code is not.
  awaitable<Json> request_raw();
  // The body bytes, unchecked.
  awaitable<std::string> request_byte();

  std::string url;
  std::string method;
  std::string comment;
  bool wbi = false;
  bool wbi2 = false;
  bool verify = false;
  bool no_csrf = false;
  bool json_body = false;
  bool ignore_code = false;
  bool sign = false;
  FileMap files;
  HeaderMap headers;
  Credential credential;

 private:
  enum class Mode { payload, raw, bytes };
  awaitable<Json> send(Mode mode);
  awaitable<Json> attempt(Mode mode);
  Json describe() const;

  std::unique_ptr<Json> data_;
  std::unique_ptr<Json> params_;
};

// The page's embedded state and its kind (read with a byte request through the pipeline). No marker:
// InitialStateException("未找到相关信息") when `strict`, else nullopt. Unreadable JSON after a marker:
// InitialStateException("信息解析错误").
awaitable<std::optional<std::pair<Json, InitialDataType>>> get_initial_state(std::string url,
                                                                             Credential credential = {},
                                                                             bool strict = true);
// The same on a page text already fetched.
std::optional<std::pair<Json, InitialDataType>> parse_initial_state(std::string_view page, bool strict);

// The page's access id (its state's `access_id` token), cached per URL until the token's iat + ttl.
awaitable<std::optional<std::string>> get_webid(std::string url, Credential credential = {});
// get_webid of the user's dynamic page on the user-space host.
awaitable<std::optional<std::string>> get_user_dynamic_render_data(std::int64_t uid, Credential credential = {});

// ---- one operation of an area: its credential checks, then one entry of its endpoint table ----

// The credential checks an operation makes before anything is sent.
enum class CredentialCheck { none, sessdata, sessdata_then_bili_jct };

// Raises the missing-credential error of the first check that fails, SESSDATA before bili_jct.
void check_credential(const Credential& credential, CredentialCheck check);

// The request record of `entry` ("group.entry"; each dot walks one level down) of the endpoint
// table `table`. An entry with an empty URL (no address known for it) raises ApiException naming
// table and entry; a table or entry that does not exist raises nlohmann::json::out_of_range.
Api entry_api(std::string_view table, std::string_view entry, Credential credential = {});

// One operation's request: the checks of `check`, then `entry` sent with `params` as its query
// and `data` as its body (null or an object; each replaces the entry's own key list), giving the
// reply's payload. Callers that need a flag of their own (`no_csrf`, ...) use entry_api instead.
awaitable<Json> call_entry(std::string table, std::string entry, Json params, Json data,
                           Credential credential = {}, CredentialCheck check = CredentialCheck::none);

namespace detail {
// Test seam: forgets every cached access id, as in a fresh process.
void reset_webid_cache_for_tests();
// Test seam: entry_api answers `entry` of `table` from `value` (a whole endpoint entry) until the
// overrides are reset; lets tests point entries without an address at the fake site.
void override_api_entry_for_tests(std::string_view table, std::string_view entry, Json value);
void reset_api_entry_overrides_for_tests();
}  // namespace detail

}  // namespace mirawen::vidkit
