// The @-notification route of the fake site (see FakeMentionSite).

#include "support/fake_site_mentions.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {

FakeMentionSite::FakeMentionSite(FakeSite& site) : items_(std::make_shared<Json>(Json::array())) {
  // The site client reads the notice family path; the standby mode reads the shorter one.
  site.route("GET", "/x/msgfeed/at", [this](const httplib::Request& req, httplib::Response& res) {
    ++reads_;
    if (FakeSite::request_cookie(req, "SESSDATA").empty()) {
      return res.set_content(FakeSite::envelope(-101, "账号未登录", nullptr), "application/json");
    }
    Json items;
    {
      std::lock_guard lock(mutex_);
      items = *items_;
    }
    res.set_content(FakeSite::envelope(0, "0", {{"cursor", {{"is_end", true}}}, {"items", items}}), "application/json");
  });
}

void FakeMentionSite::set_items(Json items) {
  std::lock_guard lock(mutex_);
  *items_ = std::move(items);
}

}  // namespace mirawen::test
