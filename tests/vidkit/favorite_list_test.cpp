/*
 * Checks favourite folders: listing them, reading their contents by kind, and writing to them.
 * Calls run against a fake site, and the tests compare the parameters it received. Requests to a
 * path are kept in order through a whole test, so an index such as at(1) means the second call to
 * that path. Refused calls are checked by their error and by request counts that do not grow.
 */
#include "vidkit/favorite_list.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/aid_bvid.hpp"
#include "vidkit/video.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/area_checks.hpp"
#include "support/fake_site_favorite.hpp"

#include <functional>
#include <string>

namespace mirawen::vidkit {
namespace {

using namespace favorite_list;
using test::FakeFavoriteSite;
using test::refusal_of;

class FavoriteListTest : public AreaTest {
 protected:
  // The base class is constructed first, so `server` is ready when the fake is attached to it.
  FakeFavoriteSite site{server};
};

TEST_F(FavoriteListTest, FolderListNamesTheFirstFolderAndAsksAboutAVideo) {
  const Json folders = run(get_video_favorite_list(FakeFavoriteSite::kOwner));
  EXPECT_EQ(folders.at("list").at(0).at("id"), FakeFavoriteSite::kFirstFolder);
  auto plain = sent("/x/v3/fav/folder/created/list-all").at(0);
  EXPECT_FALSE(plain.query.contains("rid"));
  EXPECT_EQ(plain.param("type"), "2");
  EXPECT_EQ(plain.param("web_location"), "333.1387");

  // Built from the number alone, without a bvid; that number is what goes out as rid.
  const video::Video v(std::nullopt, 170001);
  const Json with_video = run(get_video_favorite_list(FakeFavoriteSite::kOwner, &v, logged_in()));
  EXPECT_EQ(with_video.at("list").at(0).at("fav_state"), 1);
  EXPECT_EQ(sent("/x/v3/fav/folder/created/list-all").at(1).param("rid"), "170001");
}

TEST_F(FavoriteListTest, ContentsByKindAndTheirParameters) {
  // Pins the defaults. A missing keyword is left out of the query, not sent empty.
  run(get_video_favorite_list_content(55));
  auto plain = sent("/x/v3/fav/resource/list").at(0);
  EXPECT_FALSE(plain.query.contains("keyword"));
  EXPECT_EQ(plain.param("ps"), "20");
  EXPECT_EQ(plain.param("order"), "mtime");
  EXPECT_EQ(plain.param("type"), "0");

  FavoriteList folder(FavoriteListType::VIDEO, 55);
  // SearchFavoriteListMode::ALL is sent as type 1, where the call without a mode sent 0.
  run(folder.get_content_video(2, "猫", FavoriteListContentOrder::PUBTIME, SearchFavoriteListMode::ALL));
  auto searched = sent("/x/v3/fav/resource/list").at(1);
  EXPECT_EQ(searched.param("keyword"), "猫");
  EXPECT_EQ(searched.param("pn"), "2");
  EXPECT_EQ(searched.param("order"), "pubtime");
  EXPECT_EQ(searched.param("type"), "1");

  FavoriteList articles(FavoriteListType::ARTICLE, std::nullopt, logged_in());
  run(articles.get_content());
  EXPECT_EQ(sent("/x/article/favorites/list/all").at(0).param("ps"), "16");

  // A default FavoriteList is treated as a video folder and so needs a media_id. An article list
  // needs none, but does need an account.
  struct Row {
    std::function<void()> call;
    std::string refusal;
  } rows[] = {
      {[&] { run(articles.get_content_video()); }, "ApiException: 此函数仅在收藏夹为视频收藏家时可用"},
      {[] { run(FavoriteList().get_content()); }, "ApiException: 视频收藏夹需要 media_id"},
      {[] { run(FavoriteList().get_info()); }, "ApiException: 视频收藏夹需要 media_id"},
      {[] { run(FavoriteList(FavoriteListType::ARTICLE).get_content()); }, "no sessdata"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(refusal_of(rows[i].call), rows[i].refusal) << i;
  // The counts still equal the successful calls above, one and two, so none of the refused calls
  // reached these paths.
  EXPECT_EQ(server.count("/x/article/favorites/list/all"), 1u);
  EXPECT_EQ(server.count("/x/v3/fav/resource/list"), 2u);
}

TEST_F(FavoriteListTest, FolderWritesSendTheirBodies) {
  // The flag true is sent as privacy 1; the edit further down sends false as 0.
  run(create_video_favorite_list("新", "", true, logged_in()));
  EXPECT_EQ(sent("/x/v3/fav/folder/add").at(0).param("privacy"), "1");
  run(delete_video_favorite_list({10, 11}, logged_in()));
  EXPECT_EQ(sent("/x/v3/fav/folder/del").at(0).param("media_ids"), "10,11");
  // Each id gets the suffix ":2" and the pairs are joined by commas, while the target folder
  // travels in a field of its own.
  run(move_video_favorite_list_content(1, 2, {1, 2}, logged_in()));
  auto move = sent("/x/v3/fav/resource/move").at(0);
  EXPECT_EQ(move.param("resources"), "1:2,2:2");
  EXPECT_EQ(move.param("tar_media_id"), "2");
  run(modify_video_favorite_list(5, "改", "介绍", false, logged_in()));
  EXPECT_EQ(sent("/x/v3/fav/folder/edit").at(0).param("privacy"), "0");

  // The checks run in order: sessdata alone gets as far as the bili_jct check, and no credential
  // at all stops at sessdata.
  Credential only_sessdata({.sessdata = "s"});
  EXPECT_EQ(refusal_of([&] { run(clean_video_favorite_list_content(5, only_sessdata)); }), "no bili_jct");
  EXPECT_EQ(refusal_of([] { run(delete_video_favorite_list_content(5, {1})); }), "no sessdata");
  EXPECT_EQ(server.count("/x/v3/fav/resource/clean") + server.count("/x/v3/fav/resource/batch-del"), 0u);
}

}  // namespace
}  // namespace mirawen::vidkit
