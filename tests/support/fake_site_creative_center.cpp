/*
 * Answers creator-centre requests by echoing the path that was asked, so a test can tell which
 * address a client call ended up at. Nothing is stored or checked.
 */
#include "support/fake_site_creative_center.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

void echo_path(const httplib::Request& req, httplib::Response& res) {
  res.set_content(FakeSite::envelope(0, "0", {{"path", req.path}}), "application/json");
}

}  // namespace

void install_creative_center_routes(FakeSite& site) {
  // The optional tail takes any deeper path. The `fake` branch serves the addresses set by
  // point_creative_center_entries, such as "/x/web/fake/data-up.fan.graph".
  site.route("GET", R"(/x/(web/(data|archives|archive|fake)|vupre/web/archive|article/creative/article)(/.*)?)",
             echo_path);
  site.route("GET", R"(/x/v2/(reply/up/fulllist|dm/recent|dm/search))", echo_path);
  site.route("POST", R"(/x/v2/(reply/del|dm/edit/state|dm/edit/pool))", echo_path);
}

void point_creative_center_entries(EntryOverrides& entries) {
  for (const char* entry : {"data-up.video.playanalysis", "data-up.fan.overview", "data-up.fan.graph",
                            "upload-manager.video_draft", "upload-manager.article_list"}) {
    entries.point("creative_center", entry, std::string("/x/web/fake/") + entry);
  }
}

}  // namespace mirawen::test
