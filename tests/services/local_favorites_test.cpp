/*
 * Tests a local library of video cards kept as two lists, folders and items, in one JSON file.
 * Cards arrive one by one, through the automatic rule on score and interest, or from a backfill
 * over history rows; a folder is found by its case-folded name and made when there is none. The
 * later tests cover what happens around the file: a refused write, damaged content, and two
 * processes adding at once.
 */
#include "services/local_favorites.hpp"

#include "store_test_support.hpp"
#include "support/read_only_dir.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace mirawen::services {
namespace {

class LocalFavoritesTest : public LocalStoreTest {
 protected:
  OptionalFolder data() const { return dir_.path(); }
  // Uses the field names of the incoming video, where the picture is pic; the stored card calls it
  // cover. The default score of 9.0 passes the default threshold, so tests of other rules are not
  // stopped by it.
  Json video(const std::string& bvid, double score = 9.0) const {
    return {{"bvid", bvid}, {"title", "标题"}, {"up", "某人"}, {"pic", "https://i0/p.jpg"}, {"duration", 61}, {"score", score}};
  }
};

TEST_F(LocalFavoritesTest, CardsGoIntoFoldersMatchedByCaseFolding) {
  EXPECT_EQ(read_library(data()), Json({{"folders", Json::array()}, {"items", Json::array()}}));
  // The input is untidy on purpose: the bvid has blanks to trim, the title is cut from 250 to 200,
  // and the missing duration has to become 0. The url is built from the trimmed bvid.
  Json first = add_video("AI 精选", {{"bvid", " BV1xx411c7mD "}, {"title", std::string(250, 't')}, {"pic", "p"}}, "手动", data());
  ASSERT_EQ(first["added"], true);
  Json item = first["item"];
  EXPECT_EQ(item["bvid"], "BV1xx411c7mD");
  EXPECT_EQ(item["url"], "https://www.bilibili.com/video/BV1xx411c7mD");
  EXPECT_EQ(item["title"], std::string(200, 't'));
  EXPECT_EQ(item["cover"], "p");
  EXPECT_EQ(item["duration"], 0);
  EXPECT_EQ(item["source"], "手动");
  EXPECT_EQ(item["added_at"], "2025-03-01T14:05:09");
  EXPECT_EQ(first["folder"]["managed_by"], "local_ai_and_user");
  EXPECT_EQ(first["folder"]["id"].get<std::string>().size(), 12u);

  // "ß" folds to "ss": full case folding, not lower case.
  Json strasse = add_video("STRASSE", video("BV2"), "x", data());
  EXPECT_EQ(add_video(" straße ", video("BV3"), "x", data())["folder"]["id"], strasse["folder"]["id"]);

  // The name differs only in case, so it finds the existing folder, which keeps its first
  // spelling. The video is already in there and is refused.
  Json dup = add_video("ai 精选", video("BV1xx411c7mD"), "x", data());
  EXPECT_EQ(dup["reason"], "duplicate");
  EXPECT_EQ(dup["folder"]["name"], "AI 精选");
  // Duplicates are judged per folder: the same video is accepted in another one.
  EXPECT_EQ(add_video("其他", video("BV1xx411c7mD"), "x", data())["added"], true);
  EXPECT_EQ(add_video("AI 精选", video("av170001"), "x", data()), Json({{"added", false}, {"reason", "invalid_bvid"}}));

  Json lib = read_library(data());
  // The folders are AI 精选, STRASSE and 其他. They hold 1, 2 and 1 cards; the duplicate and the
  // invalid id added nothing.
  EXPECT_EQ(lib["folders"].size(), 3u);
  EXPECT_EQ(lib["items"].size(), 4u);
}

TEST_F(LocalFavoritesTest, TheCollectionRuleFollowsTheSettings) {
  struct Case {
    const char* settings;
    double score;
    bool interested;
    const char* outcome;  // "added" or the reason
  };
  // The threshold is inclusive: with the default settings 7.9 is refused and 8.0 is added, and a
  // min_score of 5 accepts exactly 5.0. The interest check applies unless the settings turn it
  // off.
  const Case cases[] = {
      {"{}", 7.9, true, "score"},
      {"{}", 8.0, true, "added"},
      {"{}", 9.0, false, "interest"},
      {R"({"require_interest_match": false})", 9.0, false, "added"},
      {R"({"auto_collect_enabled": false})", 9.0, true, "disabled"},
      {R"({"min_score": 5})", 5.0, true, "added"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Json config = {{"local_favorites", Json::parse(c.settings)}};
    // A new bvid for each case keeps a card added earlier from turning a later outcome into a
    // duplicate.
    Json r = auto_collect_video(config, video("BV" + std::to_string(n++), c.score), c.interested, data());
    EXPECT_EQ(r["added"] == true ? "added" : r["reason"].get<std::string>(), c.outcome);
  }
  // A folder name of blanks counts as unset, so this card joins the ones above in the default
  // folder, and the library still has one folder.
  Json r = auto_collect_video({{"local_favorites", {{"folder_name", "   "}}}}, video("BVz"), true, data());
  EXPECT_EQ(r["folder"]["name"], "AI 精选");
  EXPECT_EQ(r["item"]["source"], "AI 自动精选");
  EXPECT_EQ(read_library(data())["folders"].size(), 1u);
}

TEST_F(LocalFavoritesTest, TheBackfillMergesTheHistoryRowsOfAVideo) {
  // BVskip is left out because one of its rows records a skip, despite the score of 9 and the
  // interest noted in the other. The three BVliked rows merge after trimming: 8.5 outlasts a score
  // that is no number and a lower one, the later title wins, and the empty up is filled by the
  // last row. BVlow has an action but scores below 8, and av1 is no valid id.
  Json history = {{"videos", Json::array({
      {{"bvid", "BVskip"}, {"score", 9}, {"result", "兴趣不匹配，跳过"}},
      {{"bvid", "BVskip"}, {"score", 9}, {"interest_reason", "喜欢"}},
      {{"bvid", "BVliked"}, {"score", 8.5}, {"title", "旧"}},
      {{"bvid", " BVliked"}, {"score", "很高"}, {"title", "新"}, {"up", ""}, {"action", "like"}},
      {{"bvid", "BVliked"}, {"score", 3}, {"duration", 0}, {"up", "某人"}},
      {{"bvid", "BVlow"}, {"score", 7}, {"action", "fav"}},
      {{"bvid", "av1"}, {"score", 10}, {"action", "fav"}},
      "not a row",
  })}};
  Json config = {{"local_favorites", {{"folder_name", "历史精选"}}}};
  EXPECT_EQ(backfill_from_history(config, history, data()), 1);
  Json lib = read_library(data());
  ASSERT_EQ(lib["items"].size(), 1u);
  Json card = lib["items"][0];
  EXPECT_EQ(card["bvid"], "BVliked");
  EXPECT_EQ(card["score"], 8.5);
  EXPECT_EQ(card["title"], "新");
  EXPECT_EQ(card["up"], "某人");
  EXPECT_EQ(lib["folders"][0]["name"], "历史精选");
  // A repeated backfill returns 0, so it can be run again without doubling cards.
  EXPECT_EQ(backfill_from_history(config, history, data()), 0);  // already there
}

TEST_F(LocalFavoritesTest, AFailedWriteIsNeverReportedAsAdded) {
  ASSERT_EQ(add_video("AI 精选", video("BV1"), "x", data())["added"], true);
  const std::string before = test::read_file(*data() / std::string(LOCAL_FAVORITES_FILE));
  std::vector<std::string> reported;  // the calls that did not report the failure
  {
    test::ReadOnlyDir frozen(*data());
    // Collects the names of calls that returned normally, so one silent failure does not hide the
    // others. Only a runtime_error counts as a proper report; another exception type would escape
    // and fail the test.
    const auto throws = [&](const char* name, const std::function<void()>& call) {
      try {
        call();
        reported.push_back(name);
      } catch (const std::runtime_error&) {
      }
    };
    testing::internal::CaptureStdout();
    throws("add_video", [&] { add_video("AI 精选", video("BV2"), "x", data()); });
    throws("auto_collect_video", [&] { auto_collect_video(Json::object(), video("BV3"), true, data()); });
    throws("write_library", [&] { write_library(read_library(data()), data()); });
    // This call reports a failed write through its return value, not by throwing. The callback
    // empties the list, so a write that did get through would also show in the file comparison
    // below.
    if (update_library(
            [](Json& lib) {
              lib["items"].clear();
              return true;
            },
            data())) {
      reported.push_back("update_library");
    }
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(reported, std::vector<std::string>{});
  EXPECT_EQ(test::read_file(*data() / std::string(LOCAL_FAVORITES_FILE)), before);
}

TEST_F(LocalFavoritesTest, AnUnreadableLibraryIsPutAsideAndOnlyTheTwoListsAreWritten) {
  test::write_file(file(std::string(LOCAL_FAVORITES_FILE)), "{\"folders\": [");
  EXPECT_EQ(read_library(data())["items"].size(), 0u);
  ASSERT_EQ(add_video("AI 精选", video("BV1"), "x", data())["added"], true);
  // The library was opened by both the read and the add, yet there is one copy: the add found the
  // damaged file already moved or moved it itself, and then started a new one.
  EXPECT_EQ(corrupt_copies(std::string(LOCAL_FAVORITES_FILE)).size(), 1u);

  // The 3 is not an object and extra is not one of the two lists, so both are dropped, and the
  // missing items list is written as an empty one.
  write_library({{"folders", Json::array({{{"id", "f"}, {"name", "n"}}, 3})}, {"extra", 1}}, data());
  EXPECT_EQ(file_json(std::string(LOCAL_FAVORITES_FILE)),
            Json({{"folders", Json::array({{{"id", "f"}, {"name", "n"}}})}, {"items", Json::array()}}));
}

// ---- other processes ----------------------------------------------------------------------------

// Adds `count` videos to the default folder, named in the case given: "<dir>|<folder name>|<tag>|<count>".
int add_role(const std::string& arg) {
  auto parts = split_arg(arg);
  for (int i = 0; i < std::stoi(parts[3]); ++i) {
    Json r = add_video(parts[1], {{"bvid", "BV" + parts[2] + std::to_string(i)}}, "x", std::filesystem::path(parts[0]));
    // The ids differ on each turn, so a refusal cannot be a genuine duplicate and ends the child
    // with code 2.
    if (r["added"] != true) return 2;
  }
  return 0;
}
// The role is registered during static initialisation, under the name the test below passes when
// it starts the children.
const bool kAddRole = test::register_child_role("favorites-add", add_role);

TEST_F(LocalFavoritesTest, TwoProcessesAddingAtOnceShareOneFolderAndLoseNoCard) {
  constexpr int kEach = 30;
  std::vector<pid_t> children;
  // The two folder names differ only in case, so both processes compete to create what must end up
  // as one folder. The tags keep the ids apart, BVa0 to BVa29 and BVb0 to BVb29.
  children.push_back(test::spawn_child_role("favorites-add", dir_.path().string() + "|AI 精选|a|" + std::to_string(kEach)));
  children.push_back(test::spawn_child_role("favorites-add", dir_.path().string() + "|ai 精选|b|" + std::to_string(kEach)));
  for (pid_t pid : children) EXPECT_EQ(wait_exit(pid), 0);
  Json lib = read_library(data());
  ASSERT_EQ(lib["folders"].size(), 1u);
  std::set<std::string> ids;
  for (const auto& item : lib["items"]) ids.insert(item["bvid"].get<std::string>());
  // Sixty distinct ids show that no card was lost, and sixty items in all that none was stored
  // twice.
  EXPECT_EQ(ids.size(), 2u * kEach);
  EXPECT_EQ(lib["items"].size(), 2u * kEach);
}

}  // namespace
}  // namespace mirawen::services
