// The local favourites library through the panel: folder names, items stored as BV ids once per
// folder, the order of the input checks, folder deletion, the first listing's import from the
// history, and the cards of items that the panel knows nothing about.

#include "support/fake_site_watch_history.hpp"
#include "web_panel/panel_routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace mirawen::web_panel {
namespace {

using test::PanelRoutes;

// Drives the favourites endpoints of a running panel and checks each change twice, in the answer
// and in the stored video_favorites.json. A test first creates folders and uses the ids it gets
// back to name them in later calls. Answers to changes carry the folders with their item cards,
// which folder_of picks out by id. The history file seeded with `store` and the public metadata
// served by `view` are the two sources a card is built from, so a test decides what the panel can
// know about a video.
class FavoritesRoutes : public PanelRoutes {
 protected:
  // Reads the id from the answer's folder object. An object without an id gives an empty string,
  // while an answer with no folder object makes value() throw, which ends the test there.
  std::string create(const std::string& name) { return post("/api/favorites/folders", {{"name", name}})["folder"].value("id", ""); }
  // The folder of the payload with that id.
  static Json folder_of(const Json& payload, const std::string& id) {
    for (const Json& f : payload["folders"]) {
      if (f["id"] == id) return f;
    }
    // No match gives a null Json. Indexing that returned temporary yields null again, so a missing
    // folder shows up as a failed comparison in the caller.
    return nullptr;
  }
  // Bound to the site of the base fixture, which is constructed before this member and destroyed
  // after it.
  test::PublicViewRoute view{site, std::chrono::milliseconds(0)};
};

TEST_F(FavoritesRoutes, FolderNamesAreComparedWithoutCaseOnCreateOnly) {
  std::string study = create("Study");
  ASSERT_FALSE(study.empty());
  int status = 0;
  Json answer = post("/api/favorites/folders", {{"name", "  study "}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["message"], "已有同名收藏夹");
  EXPECT_EQ(post("/api/favorites/folders", {{"name", "   "}}, &status)["message"], "收藏夹名称不能为空");
  EXPECT_EQ(status, 400);

  answer = post("/api/favorites/folders", {{"name", " Other "}});
  EXPECT_EQ(answer["message"], "已创建收藏夹“Other”");
  std::string other = answer["folder"]["id"];
  EXPECT_EQ(other.size(), 12u);
  // Renaming skips the comparison that refused "  study " above, so two folders called Study exist
  // for a moment. Later calls must therefore go by id, not by name.
  answer = put("/api/favorites/folders/" + other, {{"name", "Study"}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["message"], "收藏夹已重命名");
  EXPECT_EQ(put("/api/favorites/folders/" + other, {{"name", ""}}, &status)["message"], "收藏夹名称不能为空");
  EXPECT_EQ(status, 400);
  // The name is empty here too, yet the answer is 404: the folder is looked up before the name is
  // checked.
  EXPECT_EQ(put("/api/favorites/folders/000000000000", {{"name", ""}}, &status)["message"], "收藏夹不存在");
  EXPECT_EQ(status, 404);
  // A long name is shortened, not refused: 70 letters go in and the stored name has 60. This also
  // replaces the second Study before the file is read.
  put("/api/favorites/folders/" + other, {{"name", std::string(70, 'n')}});

  Json folders = stored("video_favorites.json")["folders"];
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0]["name"], "Study");
  EXPECT_EQ(folders[1]["name"], std::string(60, 'n'));
  EXPECT_EQ(folders[1]["managed_by"], "local_ai_and_user");
}

TEST_F(FavoritesRoutes, ItemsAreStoredOncePerFolderAsBvIds) {
  view.add("BV1xx411c7mD", test::view_data("公开标题", "公开UP", 65, 1234));
  // The title differs from the public one, and only this record has a score, so the card checks
  // below can tell which source each value came from.
  store("history_videos.json", {{"videos", {{{"bvid", "BV1xx411c7mD"}, {"title", "历史标题"}, {"score", 7}, {"time", "2024-05-01T10:00:00"}}}}});
  std::string a = create("学习");
  std::string b = create("稍后看");

  // The id is taken out of the link, query included, and only the bare BV id is stored. The first
  // add has to ask the site for the metadata, hence fetched is 1.
  Json answer = post("/api/favorites/items", {{"folder_id", a}, {"bvid", "https://www.bilibili.com/video/BV1xx411c7mD?p=2"}});
  EXPECT_EQ(answer["message"], "已加入本地收藏夹");
  EXPECT_EQ(answer["fetched"], 1);
  // The same folder and video again is a success that adds nothing. The metadata is already
  // cached, so the site's view route stays at one request, and the stored item keeps the source it
  // got from the first add.
  answer = post("/api/favorites/items", {{"folder_id", a}, {"bvid", "BV1xx411c7mD"}, {"source", "手动"}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["fetched"], 0);
  EXPECT_EQ(site.count("/x/web-interface/view"), 1u);
  Json items = stored("video_favorites.json")["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["bvid"], "BV1xx411c7mD");
  EXPECT_EQ(items[0]["source"], "用户管理");

  // The cached public metadata wins over the history card.
  Json card = folder_of(answer, a)["items"][0];
  EXPECT_EQ(card["title"], "公开标题");
  EXPECT_EQ(card["up"], "公开UP");
  EXPECT_EQ(card["view_count"], 1234);
  // The score of 7 stands only in the history record, so the card merges both sources: public
  // values where there are some, history values for the rest.
  EXPECT_EQ(card["score"], 7.0);
  EXPECT_EQ(card["favorite_source"], "用户管理");
  EXPECT_EQ(answer["available_count"], 1);

  int status = 0;
  // Both fields are wrong, and the folder is the one complained about, so it is checked before the
  // BV id. The next request has a valid folder and gets as far as the id.
  EXPECT_EQ(post("/api/favorites/items", {{"folder_id", "nope"}, {"bvid", "bad"}}, &status)["message"], "请选择有效收藏夹");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(post("/api/favorites/items", {{"folder_id", a}, {"bvid", "bad"}}, &status)["message"], "缺少有效 BV 号");
  EXPECT_EQ(status, 400);

  // A video that neither the history nor the site knows.
  answer = post("/api/favorites/items", {{"folder_id", b}, {"bvid", "BV1zz999z9zZ"}});
  // A failed lookup does not undo the add. The item is kept, and its card shows the BV id as
  // title, with placeholders for uploader and duration and null for the view count.
  EXPECT_EQ(answer["failed"], 1);
  card = folder_of(answer, b)["items"][0];
  EXPECT_EQ(card["title"], "BV1zz999z9zZ");
  EXPECT_EQ(card["up"], "未知 UP");
  EXPECT_EQ(card["duration"], "--:--");
  EXPECT_TRUE(card["view_count"].is_null());

  // The shared video now sits in both folders. Deleting the first must leave this copy alone,
  // which the count of 2 further down confirms.
  post("/api/favorites/items", {{"folder_id", b}, {"bvid", "BV1xx411c7mD"}});
  answer = del("/api/favorites/folders/" + a, Json::object(), &status);
  EXPECT_EQ(answer["message"], "收藏夹及其中的本地条目已删除");
  EXPECT_EQ(del("/api/favorites/folders/" + a, Json::object(), &status)["message"], "收藏夹不存在");
  EXPECT_EQ(status, 404);
  Json left = get("/api/favorites");
  ASSERT_EQ(left["folders"].size(), 1u);
  EXPECT_EQ(left["folders"][0]["count"], 2);

  answer = del("/api/favorites/items", {{"folder_id", b}, {"bvid", "BV1zz999z9zZ"}});
  EXPECT_EQ(answer["removed"], 1);
  items = stored("video_favorites.json")["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["bvid"], "BV1xx411c7mD");
  EXPECT_EQ(items[0]["folder_id"], b);
}

TEST_F(FavoritesRoutes, AChangeThatCannotBeWrittenAnswers500AndLeavesTheLibrary) {
  // The record has an interest reason, which gives the import row below a video to add and so
  // something to write.
  store("history_videos.json", {{"videos", {{{"bvid", "BV1zz999z9zZ"}, {"interest_reason", "喜欢"}, {"time", "2024-05-01T10:00:00"}}}}});
  const std::string a = create("学习");
  post("/api/favorites/items", {{"folder_id", a}, {"bvid", "BV1xx411c7mD"}});
  const std::string before = test::read_file(data / "video_favorites.json");
  // The library's lock file cannot be opened, so no change can be written (even by the superuser).
  const std::filesystem::path lock = data / ".video_favorites.json.lock";
  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);
  // Each row would succeed with a writable library: the folder and the item exist, and the new
  // names are free. The 500 can then come only from the failed write.
  const struct {
    const char* name;
    std::function<Json(int*)> call;
  } rows[] = {
      {"create folder", [&](int* s) { return post("/api/favorites/folders", {{"name", "新"}}, s); }},
      {"rename folder", [&](int* s) { return put("/api/favorites/folders/" + a, {{"name", "改名"}}, s); }},
      {"delete folder", [&](int* s) { return del("/api/favorites/folders/" + a, Json::object(), s); }},
      {"add item", [&](int* s) { return post("/api/favorites/items", {{"folder_id", a}, {"bvid", "BV1zz999z9zZ"}}, s); }},
      {"remove item", [&](int* s) { return del("/api/favorites/items", {{"folder_id", a}, {"bvid", "BV1xx411c7mD"}}, s); }},
      {"import history", [&](int* s) { return post("/api/favorites/import-history", {{"folder_id", a}}, s); }},
  };
  for (const auto& row : rows) {
    int status = 0;
    EXPECT_EQ(row.call(&status)["message"], "收藏夹写入失败") << row.name;
    EXPECT_EQ(status, 500) << row.name;
  }
  std::filesystem::remove(lock);
  EXPECT_EQ(test::read_file(data / "video_favorites.json"), before);
}

TEST_F(FavoritesRoutes, AnEmptyLibraryFirstTakesEligibleHistoryAndImportsSkipRejections) {
  // One record for each outcome: the first has a reason, a pass and a score of 9; the second is
  // rejected by its result; the third has a reason but scores 5 and has no result; the fourth
  // scores 9 but has no reason.
  store("history_videos.json",
        {{"videos",
          {{{"bvid", "BV1A2B3C4D5E"}, {"score", 9}, {"interest_reason", "编程"}, {"result", "通过"}, {"time", "2024-05-02T10:00"}},
           {{"bvid", "BV1F6G7H8J9K"}, {"score", 9}, {"interest_reason", "游戏"}, {"result", "兴趣不匹配"}, {"time", "2024-05-03T10:00"}},
           {{"bvid", "BV1L0M1N2P3Q"}, {"score", 5}, {"interest_reason", "历史"}, {"time", "2024-05-04T10:00"}},
           {{"bvid", "BV1R4S5T6U7V"}, {"score", 9}, {"time", "2024-05-05T10:00"}}}}});

  // The listing must come before any folder is created, because the automatic import belongs to an
  // empty library. It takes only the first record; the third, with its score of 5, is left out
  // here although the explicit import below accepts it.
  Json listed = get("/api/favorites");
  ASSERT_EQ(listed["folders"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["folders"][0]["name"], "AI 精选");
  ASSERT_EQ(listed["folders"][0]["count"], 1);
  EXPECT_EQ(listed["folders"][0]["items"][0]["bvid"], "BV1A2B3C4D5E");

  std::string mine = create("我的");
  Json answer = post("/api/favorites/import-history", {{"folder_id", mine}});
  // The first record is added although the automatic folder already holds it, since an item is
  // unique per folder and not across the library. With the third record that makes 2.
  EXPECT_EQ(answer["added"], 2);
  EXPECT_EQ(answer["message"], "已加入 2 条兴趣匹配的视频");
  std::vector<std::string> ids;
  // Held in a named variable because the loop iterates inside it; a range-for over a member of the
  // returned temporary would refer to a destroyed object.
  const Json folder = folder_of(answer, mine);
  for (const Json& c : folder["items"]) {
    ids.push_back(c["bvid"]);
    EXPECT_EQ(c["favorite_source"], "AI 兴趣匹配");
  }
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("BV1A2B3C4D5E", "BV1L0M1N2P3Q"));
  EXPECT_EQ(post("/api/favorites/import-history", {{"folder_id", mine}})["added"], 0);
  int status = 0;
  EXPECT_EQ(post("/api/favorites/import-history", {{"folder_id", "nope"}}, &status)["message"], "请选择有效收藏夹");
  EXPECT_EQ(status, 400);
}

}  // namespace
}  // namespace mirawen::web_panel
