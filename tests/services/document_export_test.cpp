/*
 * Exports notes to Word and PDF and judges the finished files by reading them back with other
 * tools. A Word file is unzipped and its paragraphs are taken from the XML, then compared as a
 * list of style, text and italics; a PDF goes through pdfinfo, pdftotext, pdffonts and pdftoppm,
 * which must be installed along with xmllint. The exporters read their settings from the stored
 * configuration on each call, so a test sets the document_export section first and exports
 * afterwards. The fixture empties that section before and after each test, because it would
 * otherwise carry over to the next one.
 */
#include "services/doc_export.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "services/doc_export_detail.hpp"
#include "support/name_clash.hpp"
#include "support/temp_dir.hpp"
#include "utils/process.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace mirawen::services {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Every member of a ZIP file by name.
std::map<std::string, std::string> unzip(const fs::path& file) {
  std::map<std::string, std::string> parts;
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
  // A file that cannot be opened gives an empty map, so the failure shows in the caller when it
  // looks for a part.
  if (!archive) return parts;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    // The size from the entry's stat is the unpacked one, so one read fills the buffer with the
    // whole member.
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    // The name belongs to the archive and is gone after zip_close; the map key holds its own copy.
    parts[st.name] = bytes;
  }
  zip_close(archive);
  return parts;
}

// One paragraph reduced to what the tests compare. The style is the style id, such as Heading1,
// and is empty for a paragraph without one.
struct Para {
  std::string style;
  std::string text;
  bool italic = false;
  bool operator==(const Para&) const = default;
};
// Lets GoogleTest print a readable list when two paragraph vectors differ, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Para& p) {
  return os << "{" << p.style << "|" << p.text << "|" << (p.italic ? "i" : "") << "}";
}

// The paragraphs of a WordprocessingML document as a reader sees them.
std::vector<Para> paragraphs(const std::string& document_xml) {
  std::vector<Para> out;
  // XML that does not parse gives a null document and so an empty list. NONET keeps the parser
  // from fetching anything over the network.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(document_xml.data(), static_cast<int>(document_xml.size()), "document.xml", nullptr, XML_PARSE_NONET),
      xmlFreeDoc);
  if (!doc) return out;
  // Declared after doc so that it is freed before it: the context points into the document.
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(doc.get()), xmlXPathFreeContext);
  // XPath knows no prefixes of its own; without this registration the w: expressions below could
  // not be evaluated.
  xmlXPathRegisterNs(ctx.get(), BAD_CAST "w", BAD_CAST "http://schemas.openxmlformats.org/wordprocessingml/2006/main");
  auto eval = [&](const char* expr, xmlNode* node) {
    // Sets the node that relative expressions start from. It has to be set again for each call,
    // because the context is shared by all of them.
    ctx->node = node;
    return std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)>(xmlXPathEvalExpression(BAD_CAST expr, ctx.get()),
                                                                          xmlXPathFreeObject);
  };
  auto text_of = [&](const char* expr, xmlNode* node) {
    auto r = eval(expr, node);
    // The cast turns node sets, strings and numbers alike into text, which is why a count can be
    // compared with "0" below. The string belongs to the caller and is freed once it has been
    // copied.
    xmlChar* s = xmlXPathCastToString(r.get());
    std::string v = reinterpret_cast<const char*>(s);
    xmlFree(s);
    return v;
  };
  auto ps = eval("/w:document/w:body/w:p", xmlDocGetRootElement(doc.get()));
  // The node set may be null when nothing matched, hence the test before its length is read. The
  // path takes direct children of the body, so paragraphs inside tables would not be listed.
  for (int i = 0; ps->nodesetval && i < ps->nodesetval->nodeNr; ++i) {
    xmlNode* p = ps->nodesetval->nodeTab[i];
    out.push_back({text_of("string(w:pPr/w:pStyle/@w:val)", p), text_of("string(.)", p),
                   text_of("count(w:r/w:rPr/w:i)", p) != "0"});
  }
  return out;
}

class DocumentExportTest : public testing::Test {
 protected:
  void SetUp() override { set_doc_config(Json::object()); }
  void TearDown() override { set_doc_config(Json::object()); }

  // The document_export section as stored in config.json (read afresh by every export).
  static void set_doc_config(const Json& section) {
    // The whole configuration is loaded and one section replaced, so the other settings survive. A
    // failed ASSERT here leaves this helper, not the test that called it; the failure is recorded
    // all the same.
    Json cfg = core::load_config();
    cfg["document_export"] = section;
    ASSERT_TRUE(core::save_config(cfg));
  }
  static fs::path kb() { return core::KNOWLEDGE_BASE_DIR(); }
};

// ---- plain lines and names ---------------------------------------------------------------------

TEST(DocumentPlainLinesTest, MarkdownIsFlattened) {
  struct Row {
    const char* name;
    std::string markdown;
    std::vector<std::string> expected;
  };
  // The edge cases sit in the inputs. A heading has at most six marks, so of seven one is left
  // over. A dash without a space after it is no list. The fence goes but the line breaks around it
  // stay, which leaves one empty line. Images must go before links are unwrapped, or ![图](a.png)
  // would leave "!图" behind. A line of spaces becomes empty, and the final line break adds no
  // line.
  const Row rows[] = {
      {"heading marks", "## 标题\n####### 七", {"标题", "# 七"}},
      {"list marks", "- item\n  * 二\n+   三\n-x", {"• item", "• 二", "• 三", "-x"}},
      {"bold, underline and code marks", "**粗** __下__ `code`", {"粗 下 code"}},
      {"fenced code gone across lines", "前\n```cpp\nint x;\n```\n后", {"前", "", "后"}},
      {"images gone, links as their text", "看![图](a.png)和[链接](http://x)", {"看和链接"}},
      {"empty lines stay", "a\n\n  \nb\n", {"a", "", "", "b"}},
  };
  for (const auto& r : rows) EXPECT_EQ(_md_to_plain_lines(r.markdown), r.expected) << r.name;
}

// The partial file's name is drawn at random, so another export may hold the same one: its file
// is never taken over, and this export's own bytes reach the target.
TEST(DocumentPartialFileTest, ANameAnotherExportHoldsIsLeftAlone) {
  test::TempDir dir;
  const std::filesystem::path target = dir / "笔记.docx";
  test::NameClash clash(".part", "another export's bytes");
  {
    // The inner scope ends the partial file's life before the checks, so whatever its destructor
    // clears away must leave both the target and the other export's file in place.
    doc_detail::PartialFile part(target);
    // Shows that a clash really took place; without it the test could pass with a name nobody
    // held.
    ASSERT_FALSE(clash.path().empty());
    EXPECT_NE(part.path(), clash.path());
    test::write_file(part.path(), "mine");
    part.publish();
  }
  EXPECT_EQ(test::read_file(clash.path()), "another export's bytes");
  EXPECT_EQ(test::read_file(target), "mine");
}

TEST_F(DocumentExportTest, TitlesBecomeFileNames) {
  test::TempDir out;
  // A run of unsuitable characters becomes one underscore, and underscores at the ends are
  // dropped: 标题（一） gives 标题_一. Dots and hyphens stay. "../.." therefore turns into ".._..", a
  // plain file name that cannot lead out of the folder once the slash is gone. A title with
  // nothing in it falls back to "note".
  const std::pair<std::string, std::string> rows[] = {
      {"a/b c", "a_b_c.docx"},   {"标题（一）", "标题_一.docx"}, {"", "note.docx"},
      {"__x__", "x.docx"},       {"v1.2-rc", "v1.2-rc.docx"},   {"../..", ".._...docx"},
      {"问题？答案！", "问题_答案.docx"},
  };
  for (const auto& [title, name] : rows) {
    const fs::path written = export_docx_text("正文", title, out.path());
    EXPECT_EQ(written, out / name) << title;
    EXPECT_TRUE(fs::is_regular_file(written)) << title;
  }
}

// ---- Word -----------------------------------------------------------------------------------------

TEST_F(DocumentExportTest, WordPackageIsValidXmlWithHeadingBulletsAndPrompt) {
  set_doc_config({{"prompt", "  请复习  "}});
  test::TempDir out;
  const fs::path file =
      export_docx_text("# 小节\n- 第一点 & <二>\n\n正文\x01控制符\x7f\n**粗体**", "视频 学习", out.path());
  EXPECT_EQ(file, out / "视频_学习.docx");

  const auto parts = unzip(file);
  for (const char* name : {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/styles.xml",
                           "word/_rels/document.xml.rels", "word/numbering.xml"}) {
    ASSERT_TRUE(parts.contains(name)) << name;
  }
  test::TempDir check;
  for (const auto& [name, bytes] : parts) {
    // Member names contain slashes; with these replaced all copies fit into one flat folder, and
    // each is then parsed by xmllint on its own.
    const fs::path copy = check / utils::replace_all(name, "/", "_");
    write_file(copy, bytes);
    const auto lint = utils::run_process({"xmllint", "--noout", copy.string()});
    EXPECT_TRUE(lint.ok()) << name << ": " << lint.err;
  }

  // The title is the one real heading; the note's own "# 小节" loses its mark and becomes a plain
  // paragraph. A list item carries the ListBullet style and no bullet character, since Word draws
  // that itself. An empty line stays as an empty paragraph, and the configured prompt follows the
  // text, trimmed and in italics.
  const std::vector<Para> expected = {
      {"Heading1", "视频 学习", false}, {"", "小节", false},       {"ListBullet", "第一点 & <二>", false},
      {"", "", false},                {"", "正文控制符\x7f", false}, {"", "粗体", false},
      {"", "请复习", true},           {"", "", false},
  };
  EXPECT_EQ(paragraphs(parts.at("word/document.xml")), expected);

  const std::string styles = parts.at("word/styles.xml");
  // Paragraphs refer to a style by its id, but Word recognises its built-in styles by name, so the
  // names are checked here in addition to the ids above.
  EXPECT_NE(styles.find("w:eastAsia=\"zh-CN\""), std::string::npos);
  EXPECT_NE(styles.find("<w:name w:val=\"List Bullet\"/>"), std::string::npos);
  EXPECT_NE(styles.find("<w:name w:val=\"heading 1\"/>"), std::string::npos);
}

TEST_F(DocumentExportTest, NoteExportStaysInsideTheKnowledgeBase) {
  write_file(kb() / "分类" / "[BV1] - 笔记.md", "## 要点\n- 一");
  write_file(core::DATA_DIR() / "secret.md", "x");
  fs::create_directories(kb() / "links");
  std::error_code ec;
  // The link itself lies inside the knowledge base and its target does not, so a check of the
  // written path alone would let it through; the path has to be resolved first.
  fs::create_symlink(core::DATA_DIR() / "secret.md", kb() / "links" / "out.md", ec);

  struct Row {
    const char* name;
    fs::path note;
    std::string failure;  // empty: written
  };
  // Relative notes are taken from the knowledge base root. A path outside it and a missing note
  // inside it have different messages, so each row also shows which check stopped it.
  const Row rows[] = {
      {"relative path out of the root", "../Data/config.json", "禁止导出知识库外部文件"},
      {"absolute path out of the root", core::DATA_DIR() / "secret.md", "禁止导出知识库外部文件"},
      {"link out of the root", "links/out.md", "禁止导出知识库外部文件"},
      {"missing note", "分类/missing.md", "知识文件不存在"},
      {"relative note", "分类/[BV1] - 笔记.md", ""},
      {"absolute note inside", kb() / "分类" / "[BV1] - 笔记.md", ""},
  };
  for (const auto& r : rows) {
    if (r.failure.empty()) {
      const fs::path written = export_docx(r.note);
      // "[BV1] - 笔记" becomes BV1_-_笔记 in the file name, while the title in the document keeps its
      // brackets. Both successful rows write this same path, so the second export replaces the
      // first.
      EXPECT_EQ(written, core::WORD_DIR() / "BV1_-_笔记.docx") << r.name;
      EXPECT_EQ(paragraphs(unzip(written).at("word/document.xml")).front().text, "[BV1] - 笔记") << r.name;
      continue;
    }
    try {
      export_docx(r.note);
      // Records the failure without throwing, so the handler below does not catch it.
      ADD_FAILURE() << r.name << ": no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), r.failure) << r.name;
    }
  }
  // The root argument wins over the configured folder.
  EXPECT_THROW(export_docx(kb() / "分类" / "[BV1] - 笔记.md", core::DATA_DIR()), std::runtime_error);
}

TEST_F(DocumentExportTest, OutputFolderFromTheConfiguration) {
  // Declared before the rows because they use its path, and it has to live until the last export
  // is done.
  test::TempDir absolute;
  struct Row {
    const char* name;
    Json section;
    fs::path expected_dir;
  };
  // output_dir comes first and folder_name is used when it is empty. A relative folder lies under
  // the artifacts folder, so "exports/word" ends up there, but "Word/" means the usual Word
  // folder, with or without the slash at the end.
  const Row rows[] = {
      {"nothing configured", Json::object(), core::WORD_DIR()},
      {"relative output_dir lies among the default folders", {{"output_dir", "exports/word"}},
       core::ARTIFACTS_DIR() / "exports" / "word"},
      {"the default output_dir is the Word folder", {{"output_dir", "Word/"}}, core::WORD_DIR()},
      {"~ is the home folder", {{"output_dir", "~/Docs"}}, fs::weakly_canonical(utils::expand_user("~")) / "Docs"},
      {"absolute output_dir", {{"output_dir", absolute.path().string()}}, absolute.path()},
      {"folder_name when output_dir is empty", {{"output_dir", ""}, {"folder_name", (absolute / "f").string()}},
       absolute / "f"},
  };
  for (const auto& r : rows) {
    set_doc_config(r.section);
    // Passing nullopt leaves the choice of folder to the configuration. The PDF export on the next
    // line has to follow the same rule, although the default is called the Word folder.
    EXPECT_EQ(export_docx_text("x", "t", std::nullopt), r.expected_dir / "t.docx") << r.name;
    EXPECT_EQ(export_pdf_text("x", "t", std::nullopt), r.expected_dir / "t.pdf") << r.name;
  }
}

// ---- PDF ------------------------------------------------------------------------------------------

std::string tool(const std::vector<std::string>& args) {
  // A tool that fails is recorded with its error text and the output is still returned. ASSERT
  // cannot be used here, because the function returns a value.
  const auto r = utils::run_process(args);
  EXPECT_TRUE(r.ok()) << args[0] << ": " << r.err;
  return r.out;
}

TEST_F(DocumentExportTest, PdfPagesPiecesAndChineseGlyphs) {
  test::TempDir out;
  std::string text;
  // The numbers make each line recognisable, so the tests below can tell which lines stand on
  // which page.
  for (int i = 0; i < 100; ++i) text += "行" + std::to_string(i) + "\n";
  const fs::path short_lines = export_pdf_text(text, "中文标题测试", out.path());
  EXPECT_EQ(short_lines, out / "中文标题测试.pdf");
  const std::string info = tool({"pdfinfo", short_lines.string()});
  const auto pages_at = info.find("Pages:");
  ASSERT_NE(pages_at, std::string::npos) << info;
  // "Pages:" has six characters, and stoi skips the spaces after it. One hundred pieces split as
  // 48 + 51 + 1, so the third page exists for a single line.
  EXPECT_EQ(std::stoi(info.substr(pages_at + 6)), 3) << info;
  // 48 pieces on the first page, 51 on the second, 1 on the third.
  EXPECT_NE(tool({"pdftotext", "-f", "3", "-l", "3", short_lines.string(), "-"}).find("行99"), std::string::npos);
  const std::string page2 = tool({"pdftotext", "-f", "2", "-l", "2", short_lines.string(), "-"});
  // The second page runs from 48 to 98, which is 51 lines. Both ends are checked, and 47 must be
  // missing, so a shift by one line in either direction fails.
  EXPECT_NE(page2.find("行48"), std::string::npos);
  EXPECT_NE(page2.find("行98"), std::string::npos);
  EXPECT_EQ(page2.find("行47"), std::string::npos);

  // A line of 120 characters is three pieces of 52, 52 and 16.
  std::string long_line;
  // Takes 120 different characters in a row from the start of the CJK block, so a lost, doubled or
  // misplaced one at a break would change the comparison.
  for (int i = 0; i < 120; ++i) long_line += utils::to_utf8(U'一' + static_cast<char32_t>(i));
  const fs::path pieces = export_pdf_text(long_line, "", out.path());
  EXPECT_EQ(pieces, out / "note.pdf");
  std::vector<std::string> lines;
  for (const auto& l : utils::split(tool({"pdftotext", pieces.string(), "-"}), "\n")) {
    // pdftotext ends a page with a form feed and puts empty lines between blocks; both are removed
    // so that only the heading and the pieces remain.
    if (!utils::strip(l).empty() && l != "\f") lines.push_back(std::string(utils::strip(l, "\f")));
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "note");
  EXPECT_EQ(lines[1], utils::cp_substr(long_line, 0, 52));
  EXPECT_EQ(lines[2], utils::cp_substr(long_line, 52, 52));
  // The last piece starts at 52 + 52 = 104 and holds the remaining 16 characters.
  EXPECT_EQ(lines[3], utils::cp_substr(long_line, 104));

  // The Chinese comes back as text, from an embedded subset of a CJK font.
  EXPECT_NE(tool({"pdftotext", "-l", "1", short_lines.string(), "-"}).find("中文标题测试"), std::string::npos);
  const std::string fonts = tool({"pdffonts", short_lines.string()});
  // A plus sign stands before the name of a font of which only a subset is embedded; pdffonts
  // shows the embedded and subset flags side by side as yes.
  EXPECT_NE(fonts.find("+NotoSansCJK"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find(" yes yes "), std::string::npos) << fonts;

  // And it is drawn: the title's band holds ink, the band below it up to the body does not.
  test::TempDir render;
  // At 72 dots per inch one pixel is one point, so the rectangles below can be given in page
  // units, counted from the top left.
  tool({"pdftoppm", "-gray", "-r", "72", "-f", "1", "-l", "1", short_lines.string(), (render / "p").string()});
  fs::path pgm;
  // The tool adds the page number to the name in its own way. One page was rendered, so the single
  // file in the folder is the one.
  for (const auto& e : fs::directory_iterator(render.path())) pgm = e.path();
  std::istringstream in(read_file(pgm));
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  in >> magic >> width >> height >> maxval;
  // Exactly one whitespace character separates the header from the pixels. Skipping more would
  // lose data, because a pixel byte may have the value of a space.
  in.get();
  std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(magic, "P5");
  // One byte per pixel; this also guards the indexing in ink().
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(width * height));
  // Counts dark pixels in a rectangle whose right and bottom edges are excluded. The cast matters:
  // with a signed char white would be -1 and count as ink.
  auto ink = [&](int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) n += static_cast<unsigned char>(pixels[y * width + x]) < 128;
    }
    return n;
  };
  EXPECT_GT(ink(42, 42 + 6 * 16, 48 - 15, 48 + 3), 100);  // six 16-point ideographs on the baseline at 48
  // The title is 6 * 16 = 96 points wide and ends at 138. Four points further on nothing may be
  // drawn, so glyphs that are too wide or doubled are noticed.
  EXPECT_EQ(ink(42 + 6 * 16 + 4, 400, 48 - 15, 48 + 3), 0);
  EXPECT_EQ(ink(0, width, 52, 68), 0);
}

// Without any font covering Chinese the PDF export is a missing writer, and nothing is written.
TEST_F(DocumentExportTest, NoChineseFontIsAMissingWriter) {
  test::TempDir out;
  // Takes a reference to the present font configuration, so that it survives while the empty one
  // is current and can be put back.
  FcConfig* previous = FcConfigReference(nullptr);
  FcConfig* empty = FcConfigCreate();
  ASSERT_TRUE(FcConfigSetCurrent(empty));
  // Gives up this test's own reference; fontconfig holds one of its own for the current
  // configuration.
  FcConfigDestroy(empty);
  EXPECT_THROW(export_pdf_text("中文", "t", out / "pdf"), DocumentWriterMissing);
  // The font configuration belongs to the whole process. EXPECT_THROW above does not end the test
  // on failure, so this line is reached and later exports have their fonts again.
  FcConfigSetCurrent(previous);
  FcConfigDestroy(previous);
  // Not even the folder was created, so the font is looked for before anything touches the disk.
  EXPECT_FALSE(fs::exists(out / "pdf"));
  // The same call works once the fonts are back: the failure came from the fonts alone and was not
  // remembered.
  EXPECT_TRUE(fs::is_regular_file(export_pdf_text("中文", "t", out / "pdf")));
}

}  // namespace
}  // namespace mirawen::services
