/*
 * Checks how notes are found and read from a knowledge folder: the scan that lists notes with
 * category, title and uploader, the search for the uploader in a note's head, and the helpers that
 * lower-case text, walk folders and read files. The scan test builds a real folder tree through
 * the fixture and compares the result as one ordered list, so a missing, extra or misplaced note
 * fails it. The others need no fixture and work on strings or a temporary folder of their own.
 */
#include "brain/kb_scan.hpp"
#include "knowledge/kb_files.hpp"

#include "kb_fixture.hpp"
#include "utils/text.hpp"

#include <filesystem>
#include <vector>

namespace mirawen::knowledge {
namespace {

namespace fs = std::filesystem;
using ScanTest = KbTest;

TEST_F(ScanTest, ListsOnlyNotesWithTheirCategoryAndUploader) {
  // A note in the root folder is listed under 未分类, and its title loses the outer spaces, though
  // its path keeps them.
  note("", "BV1R00000001", " 根目录 ", "标题\n- **UP主**:   小明 \n正文");
  note("未分类", "BV1U00000001", "未分类笔记");
  // The marker stands behind 800 characters, too deep to count, so this note is expected without
  // an uploader.
  note("科技/AI/工具", "BV1D00000001", "深层", std::string(800, 'x') + "**UP主**: 太远了");
  note("科技", "BV1S00000001", "a浅层");
  note("科技", "BV1S00000002", "B浅层");
  note(".versions", "BV1V00000001", "版本");                            // dot folder: not entered
  test::write_file(kb() / "科技" / "备份_[BV1S00000003] - 备份.md", "x");  // not a note name
  test::write_file(kb() / "科技" / "[BV1S00000004] - 旧.md.bak", "x");
  test::write_file(kb() / "科技" / "[custom_1a2b3c4d] - 自定义.md", "x");
  // The id has 11 characters where the listed notes have 12.
  test::write_file(kb() / "科技" / "[BV1S0000004] - 短号.md", "x");
  fs::path outside = fs::path(kb().string() + "-outside");
  fs::remove_all(outside);
  test::write_file(outside / "[BV1L00000001] - 链接.md", "x");
  fs::create_directory_symlink(outside, kb() / "linked");  // links are not followed

  auto notes = brain::_scan_knowledge_base_md_files();
  // Removed before the checks: the folder lies beside the knowledge folder, not in it, and
  // notes.at(1) below throws when the list is too short.
  fs::remove_all(outside);
  std::vector<std::string> got;
  for (const auto& n : notes) got.push_back(n.category_path + "|" + n.bvid + "|" + n.title + "|" + n.uploader);
  // The order is by category, then by trimmed title in byte order: B浅层 comes before a浅层 although
  // its id is the higher one.
  EXPECT_EQ(got, (std::vector<std::string>{"未分类|BV1U00000001|未分类笔记|", "未分类|BV1R00000001|根目录|小明",
                                           "科技|BV1S00000002|B浅层|", "科技|BV1S00000001|a浅层|",
                                           "科技/AI/工具|BV1D00000001|深层|"}));
  EXPECT_EQ(notes.at(1).path, kb() / "[BV1R00000001] -  根目录 .md");
}

// Only the first characters of a head count; the uploader must be the one found in the head cut
// there, wherever the cut falls (before the marker, in it, in the value, in white space after it).
TEST(NoteUploader, OnlyTheFirstCharactersOfTheHeadCount) {
  const std::string heads[] = {
      "标题\n- **UP主**: 小明王五 \n正文",
      "**UP主**:\n  小明\n",                  // the value on the next line
      "**UP主**: 甲\u3000 \n**UP主**: 乙",    // wide white space after the value; a second marker
      "**UP主**: \n",                          // white space only to the end
      "\xE4\xB8**UP主**: 坏\xFF字节\n",        // ill-formed bytes before and in the value
      "正文里没有标记",
  };
  for (const std::string& head : heads) {
    for (std::size_t n = 0; n <= utils::cp_len(head) + 1; ++n) {
      // The right side cuts first and then passes the byte length as limit, which is never below
      // the character count and so cuts nothing more.
      EXPECT_EQ(brain::note_uploader(head, n), brain::note_uploader(utils::cp_cut(head, n), head.size()))
          << head << " cut at " << n;
    }
  }
  // In heads[0] the colon is character 13, the space 14 and the name 15 to 18. A limit of 17 thus
  // loses the last character of the name, 14 leaves no value and 12 cuts the marker itself.
  struct Case {
    std::size_t max_chars;
    std::string uploader;
  } cases[] = {{18, "小明王五"}, {17, "小明王"}, {15, "小"}, {14, ""}, {12, ""}};
  for (const Case& c : cases) EXPECT_EQ(brain::note_uploader(heads[0], c.max_chars), c.uploader) << c.max_chars;
}

TEST(KbFiles, LowerCaseAndWalkAgreeAcrossScripts) {
  EXPECT_EQ(lower_text("Note NOTE note"), "note note note");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ÄRGER Straße 笔记 ABC", "ärger straße 笔记 abc"},
      {"中文“Note”，ＡＢＣ！", "中文“note”，ａｂｃ！"},
      {"笔记 ΑΒΓ", "笔记 αβγ"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_text(c.in), c.out) << c.in;

  test::TempDir dir;
  test::write_file(dir / "b.md", "");
  test::write_file(dir / "a/.hidden/x.md", "");
  test::write_file(dir / "a/z.md", "");
  test::write_file(dir / "a.md", "");
  auto walk = [&](DotFolders dots) {
    std::vector<std::string> seen;
    walk_files(dir.path(), dots, [&](const fs::path& f) { seen.push_back(f.lexically_relative(dir.path()).string()); });
    return seen;
  };
  // A folder's own files come before its subfolders: sorting whole paths would put a/z.md ahead of
  // b.md.
  EXPECT_EQ(walk(DotFolders::kSkip), (std::vector<std::string>{"a.md", "b.md", "a/z.md"}));
  EXPECT_EQ(walk(DotFolders::kEnter), (std::vector<std::string>{"a.md", "b.md", "a/z.md", "a/.hidden/x.md"}));
}

TEST(KbFiles, ReadsWholeFilesAndTheirHeads) {
  test::TempDir dir;
  std::string big;
  // Numbered lines make each stretch differ, so a block read twice or left out changes the result.
  for (int i = 0; big.size() < 300 * 1024; ++i) big += "第" + std::to_string(i) + "行 line\n";
  test::write_file(dir / "big.md", big);
  test::write_file(dir / "empty.md", "");
  fs::create_directories(dir / "folder.md");
  struct Row {
    const char* name;
    fs::path file;
    // Zero means no limit.
    std::size_t max_bytes;
    bool ok;
    std::string bytes;
  } rows[] = {
      {"whole file", dir / "big.md", 0, true, big},
      {"head", dir / "big.md", 3200, true, big.substr(0, 3200)},
      {"limit past the end", dir / "big.md", big.size() + 10, true, big},
      {"empty file", dir / "empty.md", 0, true, ""},
      {"missing file", dir / "none.md", 0, false, ""},
      {"a folder", dir / "folder.md", 0, false, ""},
  };
  for (const auto& r : rows) {
    // Old content in the string must be replaced, not appended to, even when the file is empty.
    std::string out = "left over";
    EXPECT_EQ(read_file_bytes(r.file, out, r.max_bytes), r.ok) << r.name;
    if (r.ok) EXPECT_EQ(out, r.bytes) << r.name;
  }
}

}  // namespace
}  // namespace mirawen::knowledge
