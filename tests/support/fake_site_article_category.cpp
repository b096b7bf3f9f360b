/*
 * Answers the recommendation route with one invented article whose category_id is parsed from
 * `cid`, so the request must carry a numeric `cid`.
 */
#include "support/fake_site_article_category.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {

void install_article_category_routes(FakeSite& site) {
  site.route("GET", FakeArticleCategoryPaths::kRecommends, [](const httplib::Request& req, httplib::Response& res) {
    const Json article = {{"id", 1000}, {"category_id", std::stoll(req.get_param_value("cid"))}};
    res.set_content(FakeSite::envelope(0, "0", Json::array({article})), "application/json");
  });
}

}  // namespace mirawen::test
