/*
 * These tests cover the plain interest list kept in interests.json: normalised edits, substring
 * matching, console output and behaviour when the file is broken or cannot be written. Adding and
 * removing start from the file's current content and save at once, while the list reference handed
 * out by the manager changes memory only until a save. Several cases rely on that difference, and
 * others compare the file's bytes to show that nothing was written.
 */
#include "services/interest_manager.hpp"

#include "persona/store_fixture.hpp"
#include "support/read_only_dir.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace mirawen::services {
namespace {

using Strings = std::vector<std::string>;

class InterestManagerTest : public persona::StoreTest {};

TEST_F(InterestManagerTest, AddAndRemoveNormaliseTheKeyword) {
  InterestManager m;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(m.add_interest(" AI "));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[SUCCESS] 已添加兴趣: ai\n");
  EXPECT_EQ(bytes("interests.json"), stored({{"interests", {"ai"}}, {"updated_at", kFixedIso}}));
  std::string before = bytes("interests.json");
  // A later clock would show up in updated_at, so unchanged bytes prove that no save took place.
  utils::detail::set_now_for_tests([] { return fixed_time() + std::chrono::minutes(5); });
  EXPECT_FALSE(m.add_interest("ai"));
  EXPECT_FALSE(m.add_interest("  "));
  EXPECT_EQ(bytes("interests.json"), before);  // a refused add does not save

  // A hand-written upper-case entry cannot be removed: removal compares the lower-cased keyword.
  put("interests.json", {{"interests", {"ai", "Go"}}});
  EXPECT_FALSE(m.remove_interest("Go"));
  EXPECT_TRUE(m.remove_interest("Ai"));
  EXPECT_EQ(m.get_interests(), Strings{"Go"});
  EXPECT_EQ(file_json("interests.json")["interests"], Json({"Go"}));
}

TEST_F(InterestManagerTest, MatchingIsCaseFreeSubstringContainment) {
  // Entries written by hand keep their case: "AI" is compared without regard to case but returned
  // as stored. Results follow the list order, so "AI", found in the content, precedes "python"
  // from the title.
  put("interests.json", {{"interests", {"AI", "python"}}});
  InterestManager m;
  struct Row {
    std::string title, content;
    Strings matched;
  } rows[] = {
      {"The MAIN event", "", {"AI"}},
      {"学 Python", "还有 ai", {"AI", "python"}},
      {"做饭", "", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(m.get_matching_interests(row.title, row.content), row.matched) << row.title;
    EXPECT_EQ(m.is_interesting(row.title, row.content), !row.matched.empty()) << row.title;
  }
  // Clears the list in memory only. An empty list makes every video interesting although no entry
  // matches, the one case where the two methods disagree.
  m.get_interests().clear();
  EXPECT_TRUE(m.is_interesting("做饭"));
  EXPECT_TRUE(m.get_matching_interests("做饭").empty());
  EXPECT_TRUE(m._save_interests());
  EXPECT_EQ(file_json("interests.json")["interests"], Json::array());
}

TEST_F(InterestManagerTest, ChangesStartFromTheFileAndABrokenFileIsKeptAside) {
  InterestManager a;
  InterestManager b;  // read the list before a's add
  ASSERT_TRUE(a.add_interest("历史"));
  // Since b loaded an empty list, saving from its own copy would erase "历史"; it has to take in the
  // file first.
  ASSERT_TRUE(b.add_interest("数学"));
  EXPECT_EQ(file_json("interests.json")["interests"], Json({"历史", "数学"}));
  EXPECT_EQ(b.get_interests(), (Strings{"历史", "数学"}));

  SetUp();
  test::write_file(data("interests.json"), "{\"interests\": [\"ai\"");
  InterestManager broken;
  EXPECT_TRUE(broken.get_interests().empty());
  EXPECT_TRUE(broken.add_interest("音乐"));
  EXPECT_EQ(file_json("interests.json")["interests"], Json({"音乐"}));
  // Loading and the following add together must set the broken file aside exactly once.
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(core::DATA_DIR()))
    aside += e.path().filename().string().starts_with("interests.json.corrupt-");
  EXPECT_EQ(aside, 1);
}

TEST_F(InterestManagerTest, AChangeThatCannotBeSavedIsNotReportedAsMade) {
  InterestManager m;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(m.add_interest("ai"));
  // Ends the first capture, as only one can be active at a time, and discards the [SUCCESS] line
  // of the add that did work.
  testing::internal::GetCapturedStdout();
  const std::string before = bytes("interests.json");
  std::string out;
  // All start as true, so each false checked below must come from the calls made while the
  // directory is read-only.
  bool added = true, removed = true, saved = true;
  {
    test::ReadOnlyDir frozen(core::DATA_DIR());
    testing::internal::CaptureStdout();
    added = m.add_interest("历史");
    removed = m.remove_interest("ai");
    saved = m._save_interests();
    out = testing::internal::GetCapturedStdout();
  }
  EXPECT_FALSE(added);
  EXPECT_FALSE(removed);
  EXPECT_FALSE(saved);
  EXPECT_EQ(out.find("[SUCCESS]"), std::string::npos) << out;
  EXPECT_EQ(bytes("interests.json"), before);
}

TEST_F(InterestManagerTest, ShowPrintsNumberedLinesOrAWarning) {
  InterestManager m;
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.show_interests(), 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[WARN] 兴趣列表为空，机器人将对所有视频感兴趣"), std::string::npos);
  // Assigned through the reference without saving: the listing shows the list in memory, numbered
  // from 1, and returns its size.
  m.get_interests() = {"ai", "历史"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.show_interests(), 2u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[*] 当前兴趣列表:"), std::string::npos);
  EXPECT_NE(out.find("\n  1. ai\n  2. 历史\n"), std::string::npos);
}

}  // namespace
}  // namespace mirawen::services
