#pragma once
// Manga routes of the fake site at the comic host's own paths. The daily updates and the home
// recommendations list the comics `kComics`.

#include "support/fake_site.hpp"

#include <cstdint>

namespace mirawen::test {

struct FakeMangaPaths {
  static constexpr const char* kAdd = "/twirp/bookshelf.v1.Bookshelf/AddFavorite";
  static constexpr const char* kDelete = "/twirp/bookshelf.v1.Bookshelf/DeleteFavorite";
  static constexpr const char* kFollowed = "/twirp/bookshelf.v1.Bookshelf/ListFavorite";
  static constexpr const char* kUpdate = "/twirp/comic.v1.Comic/GetDailyPush";
  static constexpr const char* kRecommend = "/twirp/comic.v1.Comic/HomeRecommend";
  static constexpr std::int64_t kComics[] = {26009, 28284};
};

void install_manga_routes(FakeSite& site);

}  // namespace mirawen::test
