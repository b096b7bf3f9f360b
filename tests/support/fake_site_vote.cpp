/*
 * Answers vote lookups from a fixed table of titles, hands out increasing ids for new votes and
 * echoes the id of a changed one, without adding created votes to the table.
 */
#include "support/fake_site_vote.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>

namespace mirawen::test {

void install_vote_routes(FakeSite& site, std::map<std::int64_t, std::string> titles) {
  site.route("GET", FakeVotePaths::kInfo, [titles](const httplib::Request& req, httplib::Response& res) {
    // The id must be numeric: std::stoll throws on empty or other text.
    const auto it = titles.find(std::stoll(req.get_param_value("vote_id")));
    if (it == titles.end()) return res.set_content(FakeSite::envelope(-404, "投票不存在", nullptr), "application/json");
    res.set_content(FakeSite::envelope(0, "0", {{"info", {{"vote_id", it->first}, {"title", it->second}}}}),
                    "application/json");
  });
  // Shared because a handler must be copyable and an atomic is not; parallel creations still get
  // distinct ids.
  auto next_id = std::make_shared<std::atomic<std::int64_t>>(9001);
  site.route("POST", FakeVotePaths::kCreate, [next_id](const httplib::Request&, httplib::Response& res) {
    res.set_content(FakeSite::envelope(0, "0", {{"vote_id", (*next_id)++}}), "application/json");
  });
  site.route("POST", FakeVotePaths::kUpdate, [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(FakeSite::envelope(0, "0", {{"vote_id", std::stoll(req.get_param_value("info[vote_id]"))}}),
                    "application/json");
  });
}

}  // namespace mirawen::test
