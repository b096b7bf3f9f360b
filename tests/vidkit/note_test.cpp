/*
 * Checks how stored note text becomes nodes, how note handles are built and guarded, and which
 * requests they send. The content and constructor tables run without a server, while the fixture
 * empties the shared cache pool and loads one public and one private note into a fake site. Those
 * tests drive a handle through its coroutines and compare both the result and the requests the
 * fake recorded. Rendering needs fetch_content first, and a call meant for the other kind of note
 * must throw before anything is sent.
 */
#include "vidkit/note.hpp"

#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/utils.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "area_fixture.hpp"
#include "support/fake_site_article.hpp"

#include <optional>
#include <string>
#include <vector>

namespace mirawen::vidkit::note_test {
namespace {

using note::Note;
using note::NoteType;
using P = test::FakeArticlePaths;

// The note content text as the site stores it: JSON with its quotes written as references.
std::string stored(const Json& operations) { return utils::replace_all(operations.dump(), "\"", "&quot;"); }

Json text(const std::string& t) { return {{"type", "TextNode"}, {"text", t}}; }
// Json::array keeps the single child inside a list, which is the shape the parser gives for
// children.
Json wrapped(const std::string& type, Json child) { return {{"type", type}, {"children", Json::array({child})}}; }

// Each operation is parsed alone and its single node compared in both output forms. Markdown drops
// what it cannot show: colour and size appear only in the JSON.
TEST(NoteContent, RunsBecomeWrappedNodesInBothForms) {
  struct Row {
    Json op;
    std::string markdown;
    Json json;
  };
  const Row rows[] = {
      {{{"insert", "x"}, {"attributes", {{"bold", true}, {"underline", true}, {"color", "#a1b2c3"}}}},
       " $\\underline{ **x** }$ ",
       {{"type", "ColorNode"}, {"color", "a1b2c3"}, {"children", {wrapped("UnderlineNode", wrapped("BoldNode", text("x")))}}}},
      {{{"insert", "  "}, {"attributes", {{"bold", true}}}}, " **** ", wrapped("BoldNode", text("  "))},
      {{{"insert", ""}, {"attributes", {{"bold", true}, {"strike", true}}}}, "",
       wrapped("DelNode", wrapped("BoldNode", text("")))},
      {{{"insert", "s"}, {"attributes", {{"strike", true}, {"bold", false}, {"background", "#fff"}}}}, " ~~s~~",
       wrapped("DelNode", text("s"))},
      {{{"insert", "a_b *c*"}, {"attributes", {{"size", 20}, {"color", nullptr}}}}, "a_b *c*",
       {{"type", "FontSizeNode"}, {"size", 20}, {"children", {text("a_b *c*")}}}},
      {{{"insert", {{"imageUpload", {{"url", "//i0.hdslb.com/n.png"}}}}}}, "![](https://i0.hdslb.com/n.png)\n\n",
       {{"type", "ImageNode"}, {"url", "https://i0.hdslb.com/n.png"}, {"alt", ""}}},
      {{{"insert", {{"cut-off", {{"url", "http://h/c.png"}}}}}}, "![](http://h/c.png)\n\n",
       {{"type", "ImageNode"}, {"url", "http://h/c.png"}, {"alt", ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.op.dump());
    const note::NodeList nodes = note::parse_content(stored(Json::array({row.op})));
    // Fatal on purpose: the next lines index nodes[0], which must exist.
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->markdown(), row.markdown);
    EXPECT_EQ(nodes[0]->json(), row.json);
  }
  // Other map inserts give nothing; text that is not JSON is the decoder's error.
  EXPECT_TRUE(note::parse_content(stored(Json::array({{{"insert", {{"tag", {{"url", "x"}}}}}}}))).empty());
  EXPECT_THROW(note::parse_content("[{&quot;insert"), nlohmann::json::parse_error);
}

// The constructor alone decides here, so no server is needed. An id of 0 counts as missing, just
// like nullopt: cvid 0 is refused for a public note, and note_id 0 for a private one.
TEST(NoteConstruction, KindsNeedTheirIds) {
  struct Row {
    std::optional<std::int64_t> cvid, aid, note_id;
    NoteType type;
    const char* error;  // nullptr: accepted
  };
  // The last row casts 7, which is no listed kind, and expects the error about the kind although
  // all three ids are present.
  const Row rows[] = {
      {5, std::nullopt, std::nullopt, NoteType::PUBLIC, nullptr},
      {0, 1, 2, NoteType::PUBLIC, "公开笔记需要 cvid"},
      {std::nullopt, 1, 2, NoteType::PUBLIC, "公开笔记需要 cvid"},
      {std::nullopt, 1, 2, NoteType::PRIVATE, nullptr},
      {5, 1, 0, NoteType::PRIVATE, "私有笔记需要 oid 和 note_id"},
      {5, std::nullopt, 2, NoteType::PRIVATE, "私有笔记需要 oid 和 note_id"},
      {5, 1, 2, static_cast<NoteType>(7), "type_ 只能是 public 或 private"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error == nullptr ? "accepted" : row.error);
    try {
      const Note note(row.cvid, row.aid, row.note_id, row.type);
      // Reached only when the constructor did not throw, so a row that expects an error fails
      // here.
      EXPECT_EQ(row.error, nullptr);
      // Ids that do not apply are -1.
      if (row.type == NoteType::PUBLIC) EXPECT_EQ(note.get_aid(), -1);
      if (row.type == NoteType::PRIVATE) EXPECT_EQ(note.get_cvid(), -1);
    } catch (const ArgsException& e) {
      // Stops the test before the text comparison, which must not be given a null pointer.
      ASSERT_NE(row.error, nullptr) << e.msg();
      EXPECT_EQ(e.msg(), row.error);
    }
  }
}

// Members are initialised before SetUp runs, so the fake is already attached to the server when
// the notes are added.
class NoteTest : public AreaTest {
 protected:
  void SetUp() override {
    AreaTest::SetUp();
    // The pool outlives a single handle; entries left by an earlier test could answer in place of
    // a request.
    with_cache_pool([](CachePool& pool) { pool = {}; });
    // Four operations: underlined text with a trailing blank, an uploaded image, a cut-off image
    // and plain text. Both image kinds render as pictures, but only the uploaded one counts in the
    // raw image list.
    const Json ops = {{{"insert", "标题 "}, {"attributes", {{"underline", true}}}},
                      {{"insert", {{"imageUpload", {{"url", "//i0.hdslb.com/bfs/note/1.png"}}}}}},
                      {{"insert", {{"cut-off", {{"url", "//i0.hdslb.com/cut.png"}}}}}},
                      {{"insert", "正文"}}};
    fake.add_public_note(9, {{"title", "笔记"}, {"mid", 77}, {"content", stored(ops)}});
    fake.add_private_note(3, {{"title", "私有"}, {"content", stored(Json::array())}});
  }

  test::FakeArticleSite fake{server};
};

TEST_F(NoteTest, FetchContentRendersFrontMatterAndBodyAndMayRunAgain) {
  Note note(9, std::nullopt, std::nullopt);
  EXPECT_THROW((void)note.markdown(), ApiException);
  EXPECT_THROW((void)note.json(), ApiException);
  run(note.fetch_content());
  // A second fetch must replace the nodes, not append to them: the child count below stays 4
  // instead of growing to 8.
  run(note.fetch_content());
  // The front matter comes first, closed by its own --- line, then the nodes joined without
  // separators. The blank inside the underlined title survives.
  EXPECT_EQ(note.markdown(),
            "---\nmid: 77\ntitle: 笔记\n\n---\n\n $\\underline{标题 }$ ![](https://i0.hdslb.com/bfs/note/1.png)\n\n"
            "![](https://i0.hdslb.com/cut.png)\n\n正文");
  const Json json = note.json();
  EXPECT_EQ(json.at("type"), "Note");
  EXPECT_EQ(json.at("meta"), Json({{"title", "笔记"}, {"mid", 77}}));
  EXPECT_EQ(json.at("children").at(0).at("type"), "UnderlineNode");
  EXPECT_EQ(json.at("children").size(), 4u);
  EXPECT_EQ(sent(P::kPublicNote).at(0).param("cvid"), "9");
  // Fetching also records in the shared pool that article 9 is a note; at() throws if the entry
  // was never made.
  with_cache_pool([](CachePool& pool) { EXPECT_TRUE(pool.article_is_note.at(9)); });

  // The kept detail still lists the uploaded pictures (not the cut-off one) without a request.
  server.clear_requests();
  EXPECT_EQ(run(note.get_images_raw_info()), Json::array({{{"url", "//i0.hdslb.com/bfs/note/1.png"}}}));
  EXPECT_TRUE(sent(P::kPublicNote).empty());
}

// The aid travels as oid, next to note_id and a fixed oid_type of 0.
TEST_F(NoteTest, PrivateNotesReadByAidAndNoteId) {
  Note note(std::nullopt, 100, 3, NoteType::PRIVATE, logged_in());
  EXPECT_EQ(run(note.get_info()).at("title"), "私有");
  const auto request = sent(P::kPrivateNote).at(0);
  EXPECT_EQ(request.param("oid"), "100");
  EXPECT_EQ(request.param("note_id"), "3");
  EXPECT_EQ(request.param("oid_type"), "0");
}

// Both handles are logged in, so the exceptions come from the kind of note and not from a lacking
// credential.
TEST_F(NoteTest, TheKindIsCheckedBeforeAnyRequest) {
  Note private_note(std::nullopt, 100, 3, NoteType::PRIVATE, logged_in());
  EXPECT_THROW(run(private_note.set_like()), StatementException);
  EXPECT_THROW(run(private_note.set_favorite()), StatementException);
  EXPECT_THROW(run(private_note.add_coins()), StatementException);
  EXPECT_THROW(run(private_note.get_public_note_info()), StatementException);
  // Not a coroutine: the check throws in the call itself, so nothing has to be run.
  EXPECT_THROW((void)private_note.turn_to_article(), StatementException);
  Note public_note(9, std::nullopt, std::nullopt, NoteType::PUBLIC, logged_in());
  EXPECT_THROW(run(public_note.get_private_note_info()), StatementException);
  for (const char* path : {P::kLike, P::kAddFavorite, P::kCoin, P::kPublicNote, P::kPrivateNote}) {
    EXPECT_TRUE(sent(path).empty()) << path;
  }
}

TEST_F(NoteTest, PublicNotesActThroughTheArticleEntries) {
  Note note(9, std::nullopt, std::nullopt, NoteType::PUBLIC, logged_in());
  run(note.set_like());
  EXPECT_EQ(sent(P::kLike).at(0).param("type"), "1");
  run(note.set_favorite());
  EXPECT_EQ(sent(P::kAddFavorite).at(0).param("id"), "9");
  run(note.add_coins());
  // The receiver is the note's author, mid 77 from the stored detail, which the caller never
  // passed in.
  EXPECT_EQ(sent(P::kCoin).at(0).param("upid"), "77");
  EXPECT_EQ(sent(P::kCoin).at(0).param("avtype"), "2");
  EXPECT_THROW(run(Note(9, std::nullopt, std::nullopt).add_coins()), CredentialNoSessdataException);
}

TEST_F(NoteTest, UploadImageSendsTheFieldFile) {
  // libvips has to be started before the first image is made.
  if (VIPS_INIT("mirawen-test") != 0) FAIL() << "libvips could not start";
  void* data = nullptr;
  std::size_t length = 0;
  // The PNG is encoded in memory into a buffer that libvips allocates and the caller must release.
  vips::VImage::black(4, 3).cast(VIPS_FORMAT_UCHAR).write_to_buffer(".png", &data, &length);
  // The explicit length matters, since PNG data contains zero bytes. The string is a copy, so the
  // buffer can be freed right after.
  const Picture picture = Picture::from_content(std::string(static_cast<const char*>(data), length), "png");
  g_free(data);
  const Json reply = run(note::upload_image(picture, logged_in()));
  EXPECT_EQ(reply.at("location"), "//i0.hdslb.com/bfs/note/1.png");
  const auto request = sent(P::kNoteUpload).at(0);
  ASSERT_TRUE(request.files.contains("file"));
  EXPECT_EQ(request.files.at("file"), picture.content);
  // With only sessdata set, the upload is refused for the missing second token.
  EXPECT_THROW(run(note::upload_image(picture, Credential({.sessdata = "s"}))), CredentialNoBiliJctException);
}

}  // namespace
}  // namespace mirawen::vidkit::note_test
