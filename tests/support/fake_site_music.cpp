#include "support/fake_site_music.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {

void install_music_routes(FakeSite& site) {
  auto echo_id = [](const char* member) {
    return [member](const httplib::Request& req, httplib::Response& res) {
      res.set_content(FakeSite::envelope(0, "0", {{member, req.get_param_value("music_id")}}), "application/json");
    };
  };
  site.route("GET", FakeMusicPaths::kDetail, echo_id("music_id"));
  site.route("GET", FakeMusicPaths::kVideos, echo_id("for_music"));
  site.json_route("GET", FakeMusicPaths::kIndex, Json{{"total", 1}, {"list", Json::array({{{"music_id", "MA1"}}})}});
  site.json_route("GET", FakeMusicPaths::kRecommend, Json::array({{{"music_id", "MA2"}}}));
}

void point_music_entries(EntryOverrides& overrides) {
  overrides.point("audio", "audio_info.audio_list", FakeMusicPaths::kIndex)
      .point("audio", "audio_info.homepage_recommend", FakeMusicPaths::kRecommend);
}

}  // namespace mirawen::test
