/*
 * Checks the unified diff and the version history kept when a note is rewritten. The diff is
 * judged from outside: the patch program has to rebuild the new text from it, and a separate table
 * gives the smallest possible number of changed lines. The history tests follow the order a
 * rewrite needs: save a version while the old text is still on disk, write the note, then prune.
 * They pass a made-up save time and set the note's modification time themselves, so file names and
 * the age of copies do not depend on the speed of the run.
 */
#include "services/note_versions.hpp"

#include "core/config.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

#include <algorithm>
#include <random>

namespace fs = std::filesystem;

namespace mirawen::services {
namespace {

using std::chrono::system_clock;

// What `patch` makes of `old_text` with `diff`.
std::string patched(const std::string& old_text, const std::string& diff) {
  test::TempDir dir;
  test::write_file(dir / "old", old_text);
  test::write_file(dir / "d.diff", diff);
  utils::ProcessOptions options;
  options.timeout = std::chrono::seconds(20);
  // --batch keeps patch from asking questions, and -o sends the result to a file of its own, so
  // the old text stays as it was.
  auto r = utils::run_process({"patch", "--batch", "-s", "-o", (dir / "out").string(), (dir / "old").string(),
                               (dir / "d.diff").string()},
                              options);
  // Not an ASSERT, since those work only in functions that return void.
  EXPECT_TRUE(r.ok()) << r.out << r.err << "\n" << diff;
  return test::read_file(dir / "out");
}

// Lines removed plus lines added by a shortest edit script (an independent LCS table).
std::size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Cell [i][j] holds the longest common run of lines, gaps allowed, of a from i on and b from j
  // on. The extra row and column of zeros stand for an exhausted side, so the loops fill the table
  // from the end.
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  // Common lines are kept on both sides. For a = x, y and b = y this gives 2 + 1 - 2 * 1 = 1, the
  // removal of x.
  return a.size() + b.size() - 2 * lcs[0][0];
}

// Lines the hunks remove or add (the two header lines left out).
std::size_t changed_lines(const std::string& diff) {
  // The headers start with - and + themselves, so they must be skipped. The diff must have at
  // least those two lines: an empty one would put the start past the end.
  auto lines = utils::split(diff, "\n");
  return static_cast<std::size_t>(std::count_if(lines.begin() + 2, lines.end(), [](const std::string& l) {
    return l.starts_with("-") || l.starts_with("+");
  }));
}

TEST(UnifiedDiff, PatchTurnsTheOldTextIntoTheNewOne) {
  struct Row {
    const char* name;
    std::string old_text, new_text;
  };
  std::string long_text;
  for (int i = 1; i <= 30; ++i) long_text += "第" + std::to_string(i) + "行\n";
  std::string far_changes = long_text, near_changes = long_text, apart_changes = long_text;
  // Changes the first match, and the text must contain it, or replace throws. Looking for 第2行 with
  // its first character keeps 第12行 from matching.
  auto replace = [](std::string& text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  replace(far_changes, "第2行", "第二行");
  replace(far_changes, "第28行", "第二十八行");
  replace(near_changes, "第10行", "X");
  replace(near_changes, "第17行", "Y");
  replace(apart_changes, "第10行", "X");
  replace(apart_changes, "第18行", "Y");
  const Row rows[] = {
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n"},
      {"last line without break on both sides", "a\nb\nc", "a\nB\nc"},
      {"break added at the end", "a\nb", "a\nb\n"},
      {"break removed at the end", "a\nb\n", "a\nb"},
      {"from nothing", "", "# 新笔记\n正文\n"},
      {"to nothing", "# 旧笔记\n正文\n", ""},
      {"windows line breaks", "a\r\nb\r\nc\r\n", "a\r\nx\r\nc\r\n"},
      {"inserted at the start", "b\nc\n", "a\nb\nc\n"},
      {"changes far apart", long_text, far_changes},
      {"six equal lines between changes", long_text, near_changes},
      {"seven equal lines between changes", long_text, apart_changes},
      {"repeated lines", "x\nx\nx\ny\nx\n", "x\ny\nx\nx\nx\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string diff = unified_diff(row.old_text, row.new_text);
    ASSERT_TRUE(diff.starts_with("--- previous\n+++ new\n@@ ")) << diff;
    EXPECT_EQ(patched(row.old_text, diff), row.new_text);
  }
  // Changes with more than six equal lines between them make hunks of their own, with three lines
  // of context each.
  std::string two = unified_diff(long_text, far_changes);
  EXPECT_NE(two.find("@@ -1,5 +1,5 @@\n 第1行\n-第2行\n+第二行\n 第3行\n 第4行\n 第5行\n@@ -25,6 +25,6 @@"), std::string::npos)
      << two;
  std::string one = unified_diff(long_text, near_changes);
  // One hunk from 10 - 3 = 7 to 17 + 3 = 20 has 14 lines. A hunk header contains four @ signs and
  // the text none, so the count of 4 below means a single hunk.
  EXPECT_NE(one.find("@@ -7,14 +7,14 @@"), std::string::npos) << one;
  EXPECT_EQ(std::count(one.begin(), one.end(), '@'), 4);
  std::string apart = unified_diff(long_text, apart_changes);
  EXPECT_NE(apart.find("@@ -7,7 +7,7 @@"), std::string::npos) << apart;
  EXPECT_NE(apart.find("@@ -15,7 +15,7 @@"), std::string::npos) << apart;
  // An empty side is written as 0,0, and a length of one is left out, hence +1 and not +1,1.
  EXPECT_EQ(unified_diff("", "x\n"), "--- previous\n+++ new\n@@ -0,0 +1 @@\n+x\n");
  EXPECT_EQ(unified_diff("same\n", "same\n"), "");
}

TEST(UnifiedDiff, RandomEditsArePatchedBackWithAShortestScript) {
  // A fixed seed, so that a failing round comes back on the next run.
  std::mt19937 rng(7);
  // pick stops at index 4, so "e" is never drawn. Having no line break, it would merge with the
  // next line anywhere but at the end, and is added there by hand.
  const std::vector<std::string> alphabet = {"a\n", "b\n", "c\n", "d\n", "中文\n", "e"};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> a, b;
    std::uniform_int_distribution<int> len(0, 14), pick(0, 4);
    for (int i = len(rng); i > 0; --i) a.push_back(alphabet[pick(rng)]);
    for (int i = len(rng); i > 0; --i) b.push_back(alphabet[pick(rng)]);
    if (rng() % 2) a.push_back("e");  // a last line without its break
    if (rng() % 2) b.push_back("e");
    std::string old_text, new_text;
    for (auto& l : a) old_text += l;
    for (auto& l : b) new_text += l;
    std::string diff = unified_diff(old_text, new_text);
    // Equal texts have to leave here, as changed_lines cannot take an empty diff.
    if (old_text == new_text) {
      EXPECT_EQ(diff, "");
      continue;
    }
    if (round % 5 == 0) EXPECT_EQ(patched(old_text, diff), new_text);  // a child process each: a sample
    // A diff can patch correctly and still be longer than needed, so the size is checked in every
    // round with differing texts.
    EXPECT_EQ(changed_lines(diff), edit_distance(a, b)) << old_text << "\n=>\n" << new_text << "\n" << diff;
  }
}

// A note in a fresh knowledge base, versions on.
class NoteVersionTest : public ::testing::Test {
 protected:
  // Creates the category folder but not the note, so a test that writes none first sees the case
  // of a brand-new note.
  void SetUp() override {
    test::remove_test_tree(kb);
    fs::create_directories(kb / "编程");
  }
  Json settings(int max_versions, bool diffs = true) const {
    return {{"version_history", {{"enabled", true}, {"max_versions", max_versions}, {"diff_on_regenerate", diffs}}}};
  }
  // Directory order is unspecified, hence the sort; the names begin with the time, so the result
  // runs from old to new. Throws if the note has no version folder yet.
  std::vector<std::string> version_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kb / "编程" / ".versions" / "[BV1xx411c7mD] - 笔记"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // 2025-03-01 10:00 local time plus `minutes`.
  static system_clock::time_point at(int minutes) {
    std::tm tm{};
    // Years count from 1900 and months from 0, so 125 and 2 mean March 2025. The -1 lets mktime
    // work out daylight saving itself.
    tm.tm_year = 125, tm.tm_mon = 2, tm.tm_mday = 1, tm.tm_hour = 10, tm.tm_min = minutes, tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
  }

  const fs::path kb = core::resolve_knowledge_base_dir();
  // Built from kb, so it has to stay below it.
  const fs::path note = kb / "编程" / "[BV1xx411c7mD] - 笔记.md";
};

TEST_F(NoteVersionTest, RewritesKeepTheNewestCopiesAndEveryDiff) {
  EXPECT_TRUE(save_note_version(note, "x", Json::object()).empty());  // versions off by default
  EXPECT_FALSE(fs::exists(kb / "编程" / ".versions"));

  std::vector<std::string> texts = {"# 笔记\n第一版\n", "# 笔记\n第二版\n", "# 笔记\n第三版\n", "# 笔记\n第四版"};
  // The note does not exist yet, so the new text itself is kept as "initial", and there is no diff
  // to go with it.
  auto info = save_note_version(note, texts[0], settings(2), at(0));
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(test::read_file(info.at("initial")), texts[0]);
  EXPECT_EQ(info.at("initial").filename(), "20250301_100000_initial.md");
  test::write_file(note, texts[0]);
  prune_note_versions(note, settings(2));

  for (int i = 1; i <= 3; ++i) {
    // Each text was written a minute after the one before it.
    fs::last_write_time(note, fs::file_time_type::clock::now() + std::chrono::minutes(i));
    info = save_note_version(note, texts[i], settings(2), at(i));
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(test::read_file(info.at("previous")), texts[i - 1]);
    // The copy takes over the note's own modification time and does not show when it was copied.
    EXPECT_EQ(fs::last_write_time(info.at("previous")), fs::last_write_time(note));
    EXPECT_EQ(patched(texts[i - 1], test::read_file(info.at("diff"))), texts[i]);
    test::write_file(note, texts[i]);
    prune_note_versions(note, settings(2));
  }
  // Four copies were made: the initial one and three previous ones. The limit of 2 leaves the two
  // newest, while the diffs do not count towards it and all three stay.
  EXPECT_EQ(version_files(), (std::vector<std::string>{"20250301_100100.diff", "20250301_100200.diff",
                                                        "20250301_100200_previous.md", "20250301_100300.diff",
                                                        "20250301_100300_previous.md"}));
}

// A version kept for a text that is then not written prunes nothing: taking it back leaves the
// history as it was, its oldest copy included.
TEST_F(NoteVersionTest, AVersionTakenBackLeavesEveryEarlierCopy) {
  test::write_file(note, "v0\n");
  for (int i = 1; i <= 2; ++i) {
    fs::last_write_time(note, fs::file_time_type::clock::now() + std::chrono::minutes(i));
    (void)save_note_version(note, "v" + std::to_string(i) + "\n", settings(2), at(i));
    test::write_file(note, "v" + std::to_string(i) + "\n");
    prune_note_versions(note, settings(2));
  }
  const std::vector<std::string> kept = version_files();
  // The history is now full, with copies of v0 and v1. Had the next save pruned by itself, v0
  // would be gone and dropping the new version could not bring it back.
  ASSERT_EQ(std::count_if(kept.begin(), kept.end(), [](const std::string& f) { return f.ends_with(".md"); }), 2);

  fs::last_write_time(note, fs::file_time_type::clock::now() + std::chrono::minutes(3));
  drop_note_version(save_note_version(note, "v3\n", settings(2), at(3)));
  EXPECT_EQ(version_files(), kept);
  EXPECT_EQ(test::read_file(note), "v2\n");
}

TEST_F(NoteVersionTest, SettingsAndRefusals) {
  test::write_file(note, "old\n");
  // Without diffs only the copy is kept; a second save in the same second replaces it.
  auto info = save_note_version(note, "new\n", settings(5, false), at(0));
  EXPECT_EQ(info.size(), 1u);
  test::write_file(note, "newer\n");
  save_note_version(note, "newest\n", settings(5, false), at(0));
  EXPECT_EQ(version_files(), std::vector<std::string>{"20250301_100000_previous.md"});
  // Both saves produced the same file name, so the path from the first one now leads to the copy
  // made by the second.
  EXPECT_EQ(test::read_file(info.at("previous")), "newer\n");

  // 0 keeps five copies, a negative value one.
  for (auto [setting, kept] : {std::pair{0, 5u}, std::pair{-3, 1u}}) {
    // Starts each setting from an empty history, otherwise copies from before would be counted.
    fs::remove_all(kb / "编程" / ".versions");
    for (int i = 0; i < 6; ++i) {
      // Six copies with times one minute apart, one more than the larger limit of five, so pruning
      // has work to do in both cases.
      fs::last_write_time(note, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::minutes(i));
      save_note_version(note, "v", settings(setting), at(i));
      prune_note_versions(note, settings(setting));
    }
    auto files = version_files();
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](auto& f) { return f.ends_with(".md"); }), kept)
        << "max_versions " << setting;
  }

  test::TempDir outside;
  test::write_file(outside / "n.md", "x");
  // Notes outside the knowledge base are refused, whether named by a full path or by one that
  // climbs out with "..". The last check shows that no version folder was made beside the file.
  EXPECT_THROW(save_note_version(outside / "n.md", "y", settings(5)), std::invalid_argument);
  EXPECT_THROW(save_note_version("../n.md", "y", settings(5)), std::invalid_argument);
  EXPECT_FALSE(fs::exists(outside / ".versions"));
}

}  // namespace
}  // namespace mirawen::services
