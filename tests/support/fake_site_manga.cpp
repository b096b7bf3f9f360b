#include "support/fake_site_manga.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {

void install_manga_routes(FakeSite& site) {
  Json comics = Json::array();
  for (auto id : FakeMangaPaths::kComics) comics.push_back({{"comic_id", id}, {"title", "漫画 " + std::to_string(id)}});
  site.json_route("POST", FakeMangaPaths::kAdd, Json::object());
  site.json_route("POST", FakeMangaPaths::kDelete, Json::object());
  site.json_route("POST", FakeMangaPaths::kFollowed, comics);
  site.json_route("POST", FakeMangaPaths::kUpdate, Json{{"list", comics}});
  site.json_route("POST", FakeMangaPaths::kRecommend, Json{{"list", comics}});
}

}  // namespace mirawen::test
