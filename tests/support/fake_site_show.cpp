/*
 * Registers the ticket-shop answers: a project is looked up by the id in the request, while the
 * buyer list, token and order routes are given fixed data at registration.
 */
#include "support/fake_site_show.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {

void install_show_routes(FakeSite& site, std::map<std::int64_t, Json> projects, Json buyers) {
  // The handler keeps its own copy of the map, so it outlives this call.
  site.route("GET", FakeShowPaths::kProject, [projects](const httplib::Request& req, httplib::Response& res) {
    const auto it = projects.find(std::stoll(req.get_param_value("id")));
    res.set_content(it == projects.end() ? FakeSite::envelope(-404, "项目不存在", nullptr)
                                         : FakeSite::envelope(0, "0", it->second),
                    "application/json");
  });
  site.json_route("GET", FakeShowPaths::kBuyers, Json{{"list", buyers}});
  site.json_route("POST", FakeShowPaths::kToken, Json{{"token", FakeShowPaths::kOrderToken}});
  site.json_route("POST", FakeShowPaths::kOrder, Json{{"orderId", 880001}});
}

}  // namespace mirawen::test
