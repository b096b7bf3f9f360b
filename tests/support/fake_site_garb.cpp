/*
 * Registers the decoration shop's search, listing and detail routes on the fake site with fixed
 * contents. A client goes from the search or the listing to a collection's basic information, and
 * from there to the detail of a lottery. The replies are built from constants and hold no shared
 * state.
 */
#include "support/fake_site_garb.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {

void install_garb_routes(FakeSite& site) {
  using P = FakeGarbPaths;
  // The collection has item id 0, so its identity is in `properties`, as the texts "104" and
  // "205"; the decoration has a real id and empty properties.
  const Json listing = {
      {"list",
       {{{"item_id", 0},
         {"name", "收藏集"},
         {"properties",
          {{"dlc_act_id", std::to_string(P::kCollectionAct)},
           {"dlc_lottery_id", std::to_string(P::kCollectionLottery)}}}},
        {{"item_id", P::kItem}, {"name", "装扮"}, {"properties", Json::object()}}}}};
  // The search's word is `keyword` as documented; the older `key_word` is refused.
  site.route("GET", P::kSearch, [listing](const httplib::Request& req, httplib::Response& res) {
    if (!FakeSite::documented_form(req, res, {"keyword"}, {}, {"key_word"})) return;
    res.set_content(FakeSite::envelope(0, "0", listing), "application/json");
  });
  site.json_route("GET", P::kList, listing);
  site.route("GET", P::kDlcBasic, [](const httplib::Request& req, httplib::Response& res) {
    Json lotteries = Json::array();
    // Compared as text, so just "999" yields the empty list; a missing or other `act_id` still
    // gets lottery 301, which differs from the 205 in the listing and so shows which reply a
    // client took its id from.
    if (req.get_param_value("act_id") != std::to_string(P::kNoLotteryAct)) {
      lotteries.push_back({{"lottery_id", P::kLottery}, {"name", "第一弹"}});
    }
    res.set_content(FakeSite::envelope(0, "0", {{"act_title", "收藏集"}, {"lottery_list", lotteries}}),
                    "application/json");
  });
  site.json_route("GET", P::kDlcDetail, {{"item_list", Json::array()}});
  site.json_route("GET", P::kGarbDetail, {{"name", "装扮"}});
}

}  // namespace mirawen::test
