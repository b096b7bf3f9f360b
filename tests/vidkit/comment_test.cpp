/*
 * Exercises the comment calls against a fake comment section that keeps state, so tests can read
 * likes and posted comments back from the fake and the sent fields from the server's log. Reading
 * is covered by page number and by cursor; writing covers placement, likes, deletion, reports and
 * pictures, which have to be uploaded before the comment that refers to them. Where a call is
 * refused for its arguments, a look at the request log afterwards shows that nothing was sent.
 */
#include "vidkit/comment.hpp"

#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/fake_site_comment.hpp"

#include <optional>
#include <string>
#include <vector>

namespace mirawen::vidkit::comment_test {
namespace {

using namespace comment;
using test::FakeCommentSite;
using test::text_write_key;

constexpr std::int64_t kOid = FakeCommentSite::kOid;

// gtest builds a new fixture for each test, so likes and posted comments don't carry over between
// tests.
class CommentTest : public AreaTest {
 protected:
  FakeCommentSite site{server};
};

TEST_F(CommentTest, PageListIsSortedByLikesOrByTime) {
  // Comment 2 leads by likes and comment 3 by time, so the first reply tells which order was
  // applied; time is the default.
  const Json by_likes = run(get_comments(kOid, CommentResourceType::VIDEO, 1, OrderType::LIKE));
  EXPECT_EQ(by_likes.at("replies").at(0).at("rpid"), 2);
  auto req = sent("/x/v2/reply").at(0);
  EXPECT_EQ(req.param("pn"), "1");
  EXPECT_EQ(req.param("sort"), "1");
  EXPECT_EQ(req.param("oid"), std::to_string(kOid));
  EXPECT_EQ(req.param("type"), "1");

  EXPECT_EQ(run(get_comments(kOid, CommentResourceType::VIDEO)).at("replies").at(0).at("rpid"), 3);
  EXPECT_EQ(sent("/x/v2/reply").at(1).param("sort"), "0");
  // A later page of an exhausted section: `replies` null, the reply unchanged.
  EXPECT_TRUE(run(get_comments(kOid, CommentResourceType::VIDEO, 2)).at("replies").is_null());

  try {
    run(get_comments(kOid, CommentResourceType::VIDEO, 0));
    // Without this line a call that returns normally would let the test pass, as the checks sit in
    // the catch block.
    ADD_FAILURE() << "no error";
  } catch (const ArgsException& e) {
    EXPECT_EQ(e.msg(), "page_index 必须大于或等于 1");
  }
  EXPECT_EQ(server.count("/x/v2/reply"), 3u);
}

TEST_F(CommentTest, ClosedSectionArrivesAsCode12002InTheText) {
  site.closed = true;
  try {
    run(get_comments(kOid, CommentResourceType::VIDEO, 1, OrderType::LIKE));
    ADD_FAILURE() << "no error";
  } catch (const ResponseCodeException& e) {
    EXPECT_EQ(e.code(), 12002);
    EXPECT_NE(std::string(e.what()).find("12002"), std::string::npos) << e.what();
  }
}

TEST_F(CommentTest, CursorListWalksTheSectionWithCursorsHoldingQuotes) {
  // An empty cursor asks for the first batch and still travels as JSON with an empty offset.
  Json batch = run(get_comments_lazy(kOid, CommentResourceType::VIDEO, "", OrderType::LIKE));
  EXPECT_EQ(sent("/x/v2/reply/wbi/main").at(0).param("pagination_str"), R"({"offset":""})");
  EXPECT_EQ(sent("/x/v2/reply/wbi/main").at(0).param("mode"), "3");
  std::vector<int> rpids;
  // The walk ends on an empty next_offset; the limit of 5 keeps a cursor that never runs out from
  // looping forever.
  for (int guard = 0; guard < 5; ++guard) {
    for (const Json& reply : batch.at("replies")) rpids.push_back(reply.at("rpid"));
    const std::string next = batch.at("cursor").at("pagination_reply").at("next_offset");
    if (next.empty()) break;
    // A cursor without quotes would leave the escaping check below with nothing to prove.
    ASSERT_NE(next.find('"'), std::string::npos);  // the site's cursors are JSON text
    batch = run(get_comments_lazy(kOid, CommentResourceType::VIDEO, next, OrderType::LIKE));
  }
  EXPECT_EQ(rpids, (std::vector<int>{2, 1, 3}));
  // The cursor {"type":1,"data":{"next":2}} is itself JSON text, so as the value of offset each of
  // its quotes must be escaped once. Joining the strings unescaped would give invalid JSON.
  EXPECT_EQ(sent("/x/v2/reply/wbi/main").at(1).param("pagination_str"),
            R"({"offset":"{\"type\":1,\"data\":{\"next\":2}}"})");
  EXPECT_EQ(run(get_comments_lazy(kOid, CommentResourceType::VIDEO)).at("replies").at(0).at("rpid"), 3);
  EXPECT_EQ(sent("/x/v2/reply/wbi/main").back().param("mode"), "2");
}

TEST_F(CommentTest, ReplyPlacement) {
  struct Row {
    const char* name;
    std::optional<std::int64_t> root;
    std::optional<std::int64_t> parent;
    const char* sent_root;  // nullptr: not sent
    const char* sent_parent;
  };
  // A reply to a root alone sends the root as parent too: root 5 gives 5 and 5, while root 5 with
  // parent 9 keeps both.
  const Row rows[] = {
      {"on the video", std::nullopt, std::nullopt, nullptr, nullptr},
      {"root only", 5, std::nullopt, "5", "5"},
      {"root and parent", 5, 9, "5", "9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.clear_requests();
    const Json reply = run(send_comment(text_write_key(), "学到了", kOid, CommentResourceType::VIDEO, row.root,
                                        row.parent, logged_in()));
    EXPECT_EQ(reply.at("reply").at("content").at("message"), "学到了");
    const auto req = sent("/x/v2/reply/add").at(0);
    for (const auto& [name, value] : {std::pair{"root", row.sent_root}, std::pair{"parent", row.sent_parent}}) {
      // A field that must not be sent is checked by its count in the form, so an empty value would
      // fail as well.
      if (value) EXPECT_EQ(req.param(name), value) << name;
      else EXPECT_EQ(req.form.count(name), 0u) << name;
    }
    EXPECT_EQ(req.param("plat"), "1");
    EXPECT_EQ(req.param("type"), "1");
    EXPECT_EQ(req.param("gaia_source"), "main_web");
    // Parsed before comparing, so spacing and key order in the text don't matter.
    EXPECT_EQ(Json::parse(req.param("statistics")), (Json{{"appId", 100}, {"platform", 5}}));
    EXPECT_EQ(req.form.count("pictures"), 0u);
  }

  server.clear_requests();
  try {
    run(send_comment(text_write_key(), "学到了", kOid, CommentResourceType::VIDEO, std::nullopt, 9, logged_in()));
    ADD_FAILURE() << "no error";
  } catch (const ArgsException& e) {
    EXPECT_EQ(e.msg(), "root=None 时，parent 不得设置");
  }
  EXPECT_THROW(run(send_comment(text_write_key(), "学到了", kOid, CommentResourceType::VIDEO)),
               CredentialNoSessdataException);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CommentTest, LikeTakesItBackWithStatusFalse) {
  Comment comment(kOid, CommentResourceType::VIDEO, 2, logged_in());
  run(comment.like());
  // comments()[1] is comment 2, which starts with 40 likes; the fake's count moves to 41 and back.
  EXPECT_EQ(site.comments()[1].at("like"), 41);
  run(comment.like(false));
  EXPECT_EQ(site.comments()[1].at("like"), 40);
  const auto likes = sent("/x/v2/reply/action");
  EXPECT_EQ(likes.at(0).param("action"), "1");
  EXPECT_EQ(likes.at(1).param("action"), "0");
  EXPECT_EQ(likes.at(1).param("rpid"), "2");
  EXPECT_THROW(run(Comment(kOid, CommentResourceType::VIDEO, 2).like()), CredentialNoSessdataException);
  EXPECT_EQ(server.count("/x/v2/reply/action"), 2u);
}

TEST_F(CommentTest, DeleteSendsNoActionAndReportsCarryTheirContentOnlyForOther) {
  // Both paths answer with null data, as only the sent fields matter here.
  server.json_route("POST", "/x/v2/reply/del", nullptr);
  server.json_route("POST", "/x/v2/reply/report", nullptr);
  Comment comment(kOid, CommentResourceType::VIDEO, 3, logged_in());
  run(comment.delete_());
  EXPECT_EQ(sent("/x/v2/reply/del").at(0).form.count("action"), 0u);

  run(comment.report(ReportReason::OTHER, "刷屏广告"));
  run(comment.report(ReportReason::SPAM_AD));
  const auto reports = sent("/x/v2/reply/report");
  EXPECT_EQ(reports.at(0).param("reason"), "0");
  EXPECT_EQ(reports.at(0).param("content"), "刷屏广告");
  EXPECT_EQ(reports.at(1).param("reason"), "1");
  EXPECT_EQ(reports.at(1).form.count("content"), 0u);
  // OTHER requires a text and SPAM_AD refuses one; both errors come before a request, so the count
  // stays at 2.
  EXPECT_THROW(run(comment.report(ReportReason::SPAM_AD, "x")), ArgsException);
  EXPECT_THROW(run(comment.report(ReportReason::OTHER)), ArgsException);
  EXPECT_EQ(server.count("/x/v2/reply/report"), 2u);
}

// A 2x1 PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x01\x08\x02\x00"
    "\x00\x00\x7b\x40\xe8\xdd\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\x00\x04\xff\x01\x07\x00\x01\xff"
    "\xe2\x23\x9e\x59\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

TEST_F(CommentTest, PicturesAreUploadedFirstThenSentAsJson) {
  // The same bytes twice: each picture still gets its own upload.
  const std::vector<Picture> pictures = {Picture::from_content(kPng, "png"), Picture::from_content(kPng, "png")};
  run(send_comment(text_write_key(), "看图", kOid, CommentResourceType::VIDEO, std::nullopt, std::nullopt, logged_in(),
                   pictures));

  const auto requests = server.requests();
  std::vector<std::string> order;
  for (const auto& req : requests) {
    if (req.path == FakeCommentSite::kUploadPath || req.path == "/x/v2/reply/add") order.push_back(req.path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{FakeCommentSite::kUploadPath, FakeCommentSite::kUploadPath, "/x/v2/reply/add"}));
  for (const auto& upload : sent(FakeCommentSite::kUploadPath)) EXPECT_EQ(upload.files.at("file_up"), kPng);

  const Json sent_pictures = Json::parse(sent("/x/v2/reply/add").at(0).param("pictures"));
  ASSERT_EQ(sent_pictures.size(), 2u);
  const auto urls = site.uploads();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent_pictures[i].at("img_src"), urls.at(i));
    // The picture itself is 2x1, so widths 101 and 102 and height 50 can only come from the two
    // upload replies, matched in order.
    EXPECT_EQ(sent_pictures[i].at("img_width"), 101 + static_cast<int>(i));
    EXPECT_EQ(sent_pictures[i].at("img_height"), 50);
    // The size is the 70 bytes of the picture in units of 1024, about 0.068.
    EXPECT_DOUBLE_EQ(sent_pictures[i].at("img_size").get<double>(), 70 / 1024.0);
  }
  EXPECT_EQ(site.comments().back().at("content").at("pictures"), sent_pictures);
}

TEST_F(CommentTest, AFailedUploadEndsThePostBeforeTheCommentIsSent) {
  // Makes the upload fail with site code -4; the exception must leave send_comment before the
  // post, or a comment would appear without its picture.
  server.script(FakeCommentSite::kUploadPath, test::FakeSite::site_code(-4, "上传失败"));
  const std::vector<Picture> pictures = {Picture::from_content(kPng, "png")};
  EXPECT_THROW(run(send_comment(text_write_key(), "看图", kOid, CommentResourceType::VIDEO, 5, std::nullopt,
                                logged_in(), pictures)),
               ResponseCodeException);
  EXPECT_EQ(server.count("/x/v2/reply/add"), 0u);
}

}  // namespace
}  // namespace mirawen::vidkit::comment_test
