/*
 * Serves the black-room routes with small fixed replies, some of which echo a request parameter so
 * that a test can see what the client sent. The notice details alone depend on data from the
 * caller, the `reasons` map. No handler changes anything, so repeated or reordered requests get
 * the same answers, and a vote has no effect on the case replies.
 */
#include "support/fake_site_black_room.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace mirawen::test {
namespace {

void answer(httplib::Response& res, const Json& data) {
  res.set_content(FakeSite::envelope(0, "0", data), "application/json");
}

}  // namespace

void install_black_room_routes(FakeSite& site, std::map<std::int64_t, int> reasons) {
  site.route("GET", FakeBlackRoomPaths::kList, [](const httplib::Request& req, httplib::Response& res) {
    // `otype` comes back as a number, so the request must carry a numeric one.
    answer(res, {{"list", Json::array({{{"id", 1}, {"otype", std::stoi(req.get_param_value("otype"))}}})}});
  });
  // The handler owns a copy of `reasons`; changes to the caller's map after installation do not
  // reach it.
  site.route("GET", FakeBlackRoomPaths::kDetail, [reasons](const httplib::Request& req, httplib::Response& res) {
    const auto it = reasons.find(std::stoll(req.get_param_value("id")));
    if (it == reasons.end()) return res.set_content(FakeSite::envelope(-404, "啥都木有", nullptr), "application/json");
    answer(res, {{"id", it->first}, {"reasonType", it->second}});
  });
  site.route("GET", FakeBlackRoomPaths::kCase, [](const httplib::Request& req, httplib::Response& res) {
    // `case_id` is echoed as text, and any id is accepted.
    answer(res, {{"case_id", req.get_param_value("case_id")}, {"case_type", 1}});
  });
  site.route("GET", FakeBlackRoomPaths::kOpinion, [](const httplib::Request&, httplib::Response& res) {
    answer(res, {{"list", Json::array()}, {"total", 0}});
  });
  site.route("POST", FakeBlackRoomPaths::kVote, [](const httplib::Request&, httplib::Response& res) {
    answer(res, nullptr);
  });
  site.route("GET", FakeBlackRoomPaths::kNextCase, [](const httplib::Request&, httplib::Response& res) {
    answer(res, {{"case_id", "AC1next"}});
  });
  site.route("GET", FakeBlackRoomPaths::kCaseList, [](const httplib::Request& req, httplib::Response& res) {
    // Compared as text, so a request without `pn` gets the null list, just like a later page.
    if (req.get_param_value("pn") == "1") {
      return answer(res, {{"list", Json::array({{{"case_id", "AC1a"}}, {{"case_id", "AC1b"}}})}});
    }
    answer(res, {{"list", nullptr}});
  });
}

}  // namespace mirawen::test
