/*
 * Talks to a panel on the loopback address; both request methods send the stored cookie and let an
 * answer's Set-Cookie replace it, so the session gained in the constructor carries into later
 * calls.
 */
#include "e2e/logged_in_panel.hpp"

namespace mirawen::test {

LoggedInPanel::LoggedInPanel(int port) : client_("127.0.0.1", port) {
  client_.set_read_timeout(120);
  post("/api/disclaimer/confirm", {{"agree", "我同意"}});
  const Json login = post("/api/auth/login", {{"username", "alice"}, {"password", "pass1234"}});
  // A missing or unparsable answer is no object, and value() would throw on it, so the type check
  // comes first.
  if (!login.is_object() || !login.value("ok", false)) post("/api/auth/setup", {{"username", "alice"}, {"password", "pass1234"}});
}

httplib::Headers LoggedInPanel::headers() const {
  httplib::Headers out;
  if (!cookie_.empty()) out.emplace("Cookie", cookie_);
  return out;
}

void LoggedInPanel::keep_cookie(const httplib::Result& answer) {
  if (!answer || !answer->has_header("Set-Cookie")) return;
  const std::string value = answer->get_header_value("Set-Cookie");
  // "a=1; Path=/" is kept as "a=1"; without a semicolon, find gives npos and the whole value
  // stays.
  cookie_ = value.substr(0, value.find(';'));
}

LoggedInPanel::Json LoggedInPanel::post(const std::string& path, const Json& body, int* status) {
  const auto answer = client_.Post(path.c_str(), headers(), body.dump(), "application/json");
  if (!answer) return nullptr;
  keep_cookie(answer);
  if (status) *status = answer->status;
  // A body that is not JSON yields a discarded value, not an exception.
  return Json::parse(answer->body, nullptr, false);
}

LoggedInPanel::Json LoggedInPanel::get(const std::string& path) {
  const auto answer = client_.Get(path.c_str(), headers());
  if (!answer) return nullptr;
  keep_cookie(answer);
  return Json::parse(answer->body, nullptr, false);
}

}  // namespace mirawen::test
