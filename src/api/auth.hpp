#pragma once
// The account's cookie file and the console side of the account: QR-code login that writes the
// file, a quick logged-in test, a status report and a logout that deletes the file.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/outcome.hpp"

#include <optional>

namespace mirawen::api {

// The cookie file's content: a JSON object with `SESSDATA` (URL-encoded), `bili_jct`, `DedeUserID`,
// `buvid3` (null or empty as a login writes it) and `ac_time_value`.
using BiliCookieMap = Json;

// The cookie file's content, read the one way every role reads it: nothing when there is no file.
// A file that cannot be read as a JSON object is set aside as "<name>.corrupt-<time>" with one
// message, so that it counts as no login everywhere and no later write replaces the user's data.
std::optional<BiliCookieMap> load_cookie_file();

// True when the cookie file parses and both SESSDATA and DedeUserID are non-empty after trimming.
bool is_bili_logged_in();
// Prints the status report (secrets masked).
void check_login_status();
// Deletes the cookie file.
void clear_login_info();
// The console QR login; done when the cookie file was written.
awaitable<utils::Outcome> login_bilibili();

}  // namespace mirawen::api
