/*
 * Serves canned recommendation and profile answers on routes registered in the constructor.
 * Handlers serialise the current state while a test may be replacing it from its own thread, so
 * both sides take state_mutex_. The POST routes only acknowledge; what was sent to them is read
 * back from the requests the base class recorded.
 */
#include "support/fake_feedwright.hpp"

namespace mirawen::test {

using ordered_json = nlohmann::ordered_json;

namespace {

void json_reply(httplib::Response& res, const ordered_json& body) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where dump would otherwise throw inside a
  // route handler.
  res.set_content(body.dump(-1, ' ', false, ordered_json::error_handler_t::replace), "application/json");
}

}  // namespace

FakeFeedwright::FakeFeedwright() : items_(make_items(3)), profile_(make_profile({})) {
  get(kHealth, [](const httplib::Request&, httplib::Response& res) { json_reply(res, {{"status", "ok"}}); });
  get(kRecommendations, [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state_mutex_);
    json_reply(res, {{"items", items_}});
  });
  get(kProfileSummary, [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state_mutex_);
    json_reply(res, profile_);
  });
  auto ok = [](const httplib::Request&, httplib::Response& res) { json_reply(res, {{"ok", true}}); };
  post(kRefresh, ok);
  post(kClick, ok);
  post(kEvents, ok);
  post(kProfileEdit, ok);
}

ordered_json FakeFeedwright::make_items(int n) {
  ordered_json items = ordered_json::array();
  for (int i = 1; i <= n; ++i) {
    // The padding keeps the id at eleven characters up to i = 99: 1 gives BV1fw000010 and 10 gives
    // BV1fw000100.
    std::string bvid = "BV1fw" + std::string(i < 10 ? "0000" : "000") + std::to_string(i) + "0";
    items.push_back({{"id", 100 + i},
                     {"bvid", bvid},
                     {"title", "推荐视频 " + std::to_string(i)},
                     {"up_name", "作者" + std::to_string(i)},
                     {"cover_url", "http://127.0.0.1/cover" + std::to_string(i) + ".jpg"},
                     {"expression", "因为你喜欢物理"},
                     {"topic_label", "物理"},
                     {"duration", 300 + i}});
  }
  return items;
}

ordered_json FakeFeedwright::make_profile(std::vector<std::string> primary, std::vector<std::string> secondary,
                                          std::vector<std::string> dislikes, std::string summary) {
  // Brace lists of key and value pairs become JSON objects and the vectors become arrays, so an
  // empty list is sent as [] and not left out.
  return {{"summary", summary},
          {"profile",
           {{"surface",
             {{"primary_interests", primary}, {"secondary_interests", secondary}, {"dislikes", dislikes}}}}}};
}

void FakeFeedwright::set_items(ordered_json items) {
  std::lock_guard lock(state_mutex_);
  items_ = std::move(items);
}

void FakeFeedwright::set_profile(ordered_json profile) {
  std::lock_guard lock(state_mutex_);
  profile_ = std::move(profile);
}

ScriptedAnswer FakeFeedwright::answer(int status, std::string body, std::string content_type) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

void FakeFeedwright::go_offline() { stop(); }

std::vector<ordered_json> FakeFeedwright::bodies(const std::string& path) const {
  std::vector<ordered_json> out;
  // Parsing without exceptions yields a discarded value for a body that is not JSON, so the result
  // still has one entry per request, in the same positions.
  for (const auto& r : requests_to(path)) out.push_back(ordered_json::parse(r.body, nullptr, false));
  return out;
}

}  // namespace mirawen::test
