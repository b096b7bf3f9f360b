#pragma once
// A browser of the built panel's, as whole-program tests drive it: it confirms the disclaimer, logs
// in to the panel's account (setting it up on a panel without one) and sends JSON with its session
// cookie.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace mirawen::test {

class LoggedInPanel {
 public:
  using Json = nlohmann::ordered_json;

  explicit LoggedInPanel(int port);
  // The answer's JSON (null when no answer came); `status` gets its HTTP status.
  Json post(const std::string& path, const Json& body, int* status = nullptr);
  Json get(const std::string& path);

 private:
  httplib::Headers headers() const;
  void keep_cookie(const httplib::Result& answer);

  httplib::Client client_;
  std::string cookie_;
};

}  // namespace mirawen::test
