/*
 * Exercises the danmaku calls of a video: reading segments, history and special comments, then
 * sending, liking, editing and recalling. Replies are protobuf messages built by hand field by
 * field, so the tests control exactly which bytes the parser sees. A call needs a cid, taken from
 * the argument or looked up through the video's view by page index, and then sends its own
 * request. The tests check the parsed comments, the parameters sent, and that a refused call stops
 * before the network.
 */
#include "vidkit/video.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/aid_bvid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/area_checks.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/protobuf_writer.hpp"

#include <optional>
#include <string>
#include <vector>

namespace mirawen::vidkit {
namespace {

using namespace video;
using test::FakeVideoActionSite;
using test::Pb;
using test::refusal_of;
using test::text_write_key;

constexpr std::int64_t kAid = 170001;
constexpr std::int64_t kCid = 5001;  // a page of 720 s
constexpr std::int64_t kShortCid = 5002;  // a page of 300 s

// The inner message holds the text in field 7, and the outer one wraps it as field 1. Field 1
// repeats, so joining two results gives one segment with two comments.
std::string comment(const std::string& text) { return Pb().bytes(1, Pb().bytes(7, text).str()).str(); }

// Registers a video with two pages of different length, so tests can tell which page a duration or
// cid was taken from.
class VideoDanmakuTest : public AreaTest {
 protected:
  void SetUp() override {
    // Must run first: the base class prepares the fixture before the video is added.
    AreaTest::SetUp();
    test::FakeSite::Video video;
    video.bvid = aid2bvid(kAid);
    video.aid = kAid;
    video.cid = kCid;
    video.duration = 1020;
    video.pages = {{kCid, 720}, {kShortCid, 300}};
    server.add_video(video);
  }

  // Builds the video from its aid alone. It knows no cid yet, so calls given only a page have to
  // look one up.
  Video handle(Credential credential = logged_in()) { return Video(std::nullopt, kAid, std::move(credential)); }

  // The indexes in the order they were requested, so a comparison also checks the sequence.
  std::vector<std::string> segment_indexes() const {
    std::vector<std::string> out;
    for (const auto& r : sent(FakeVideoActionSite::kSegmentPath)) out.push_back(r.param("segment_index"));
    return out;
  }

  FakeVideoActionSite actions{server};
};

TEST_F(VideoDanmakuTest, SegmentsFollowThePageDurationOrTheGivenRange) {
  // Only segments 1 and 3 are filled, so a segment without comments must not end the reading.
  actions.set_segment(1, comment("一"));
  // Field 4 is not a comment and has to be skipped without losing the two comments behind it.
  actions.set_segment(3, Pb().bytes(4, "x").str() + comment("三") + comment("三b"));
  Video v = handle(Credential());
  std::vector<std::string> texts;
  for (const auto& d : run(v.get_danmakus())) texts.push_back(d.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"一", "三", "三b"}));
  // Every segment of the 720 s page is asked for once, in rising order, whether or not it holds
  // comments.
  EXPECT_EQ(segment_indexes(), (std::vector<std::string>{"1", "2", "3", "4"}));
  auto first = sent(FakeVideoActionSite::kSegmentPath).at(0);
  EXPECT_EQ(first.param("oid"), std::to_string(kCid));
  EXPECT_EQ(first.param("pid"), std::to_string(kAid));
  EXPECT_EQ(first.param("type"), "1");

  server.clear_requests();
  // A given cid selects the page, so the 300 s page's duration decides: two segments instead of
  // four.
  run(v.get_danmakus(0, std::nullopt, kShortCid));
  EXPECT_EQ(segment_indexes(), (std::vector<std::string>{"1", "2"}));
  server.clear_requests();
  // The range counts from 0 and includes its end, while the request counts from 1: range 1 to 1
  // asks for segment 2.
  run(v.get_danmakus(0, std::nullopt, std::nullopt, 1, 1));
  EXPECT_EQ(segment_indexes(), (std::vector<std::string>{"2"}));
}

TEST_F(VideoDanmakuTest, ClosedCommentsAndHistory) {
  // Protobuf field 2 with the varint value 1, which must raise the closed error. It sits in the
  // second segment, so looking at the first alone would miss it.
  actions.set_segment(2, std::string("\x10\x01", 2));
  Video v = handle();
  EXPECT_THROW(run(v.get_danmakus()), DanmakuClosedException);

  // With a date: SESSDATA before the page is resolved, then one history request.
  EXPECT_EQ(refusal_of([&] { run(handle(Credential()).get_danmakus(0, DmDate{2024, 5, 7})); }), "no sessdata");
  // The one look-up belongs to the first call; the refused call added none.
  EXPECT_EQ(server.count("/x/web-interface/view"), 1u);
  actions.set_history(comment("旧"));
  // The range 0 to 3 has no effect when a date is given: one request goes out, without a segment
  // index.
  const auto old = run(v.get_danmakus(0, DmDate{2024, 5, 7}, std::nullopt, 0, 3));
  ASSERT_EQ(old.size(), 1u);
  auto history = sent(FakeVideoActionSite::kHistoryPath);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].param("date"), "2024-05-07");
  EXPECT_FALSE(history[0].query.contains("segment_index"));

  // A date without a day is enough, as only year and month are sent, the month padded to two
  // digits.
  EXPECT_EQ(run(v.get_history_danmaku_index(DmDate{2024, 5}, 0)), Json::array({"2024-05-17"}));
  EXPECT_EQ(sent("/x/v2/dm/history/index").at(0).param("month"), "2024-05");
}

TEST_F(VideoDanmakuTest, SpecialCommentsComeFromTheViewsAddresses) {
  // Held until the test ends, so that the second host also leads to the fake server.
  auto hosts_with_cdn = server.map_hosts({"dm.example.net"});
  // Field 1 inside the comment is its id and field 7 its content.
  const std::string file = Pb().message(1, Pb().varint(1, 9).bytes(7, "[1]")).str();
  server.bytes_route("/special/a.bin", file);
  server.bytes_route("/special/b.bin", Pb().message(1, Pb().bytes(7, "[2]")).str());
  // Field 6 repeats, one address per file. The files are fetched and their comments returned in
  // this order.
  actions.set_view(Pb()
                       .bytes(6, "https://i0.hdslb.com/special/a.bin")
                       .bytes(6, "http://dm.example.net/special/b.bin")
                       .varint(8, 3)
                       .str());
  Video v = handle();
  const auto dms = run(v.get_special_dms());
  ASSERT_EQ(dms.size(), 2u);
  EXPECT_EQ(dms[0].content, "[1]");
  EXPECT_EQ(dms[0].id_, 9);
  EXPECT_EQ(dms[1].content, "[2]");
  // The account's cookies go to the site's own hosts only.
  EXPECT_EQ(sent("/special/a.bin").at(0).cookies.count("SESSDATA"), 1u);
  EXPECT_TRUE(sent("/special/b.bin").at(0).cookies.empty());
  EXPECT_EQ(sent(FakeVideoActionSite::kViewPath).at(0).param("oid"), std::to_string(kCid));

  actions.set_view(Pb().varint(8, 0).str());
  server.clear_requests();
  // No address means nothing to download, and the given cid saves the page look-up, so the view is
  // the single request.
  EXPECT_TRUE(run(v.get_special_dms(std::nullopt, kCid)).empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(VideoDanmakuTest, SendingLikingEditingAndRecalling) {
  Video v = handle();
  // The time is cut to whole milliseconds: 12.3456 s becomes 12345, where rounding would give
  // 12346.
  run(v.send_danmaku(text_write_key(), Danmaku{.text = "好耶", .dm_time = 12.3456}, std::nullopt, kCid));
  run(v.send_danmaku(text_write_key(), Danmaku{.text = "字幕", .color = "ff0000", .mode = DmMode::TOP, .is_sub = true},
                     0));
  auto posts = sent(FakeVideoActionSite::kPostPath);
  ASSERT_EQ(posts.size(), 2u);
  // Apart from text, time and ids, these are the defaults; the colour is 0xffffff in decimal.
  const std::pair<const char*, std::string> first[] = {
      {"type", "1"},     {"oid", std::to_string(kCid)}, {"msg", "好耶"}, {"aid", std::to_string(kAid)},
      {"progress", "12345"}, {"color", "16777215"},     {"fontsize", "25"}, {"pool", "0"},
      {"mode", "1"},     {"plat", "1"},                 {"bvid", aid2bvid(kAid)}};
  for (const auto& [name, value] : first) EXPECT_EQ(posts[0].param(name), value) << name;
  // Hex text is sent as a decimal number: ff0000 is 255 * 65536 = 16711680.
  EXPECT_EQ(posts[1].param("color"), "16711680");
  // `is_sub` selects pool 1 in place of the default 0.
  EXPECT_EQ(posts[1].param("pool"), "1");
  EXPECT_EQ(posts[1].param("mode"), "5");

  run(v.like_danmaku("998877", false, std::nullopt, kCid));
  auto like = sent("/x/v2/dm/thumbup/add").at(0);
  EXPECT_EQ(like.param("dmid"), "998877");
  // Passing false withdraws the like, sent as `op` 2.
  EXPECT_EQ(like.param("op"), "2");
  EXPECT_EQ(like.param("platform"), "web_player");
  run(v.operate_danmaku({3, 4}, DanmakuOperatorType::PROTECT, std::nullopt, kCid));
  auto edit = sent("/x/v2/dm/edit/state").at(0);
  // Several ids travel in one parameter, joined by commas.
  EXPECT_EQ(edit.param("dmids"), "3,4");
  EXPECT_EQ(edit.param("state"), "2");
  run(v.recall_danmaku(77, std::nullopt, kCid));
  EXPECT_EQ(sent("/x/dm/recall").at(0).param("dmid"), "77");
  run(v.has_liked_danmakus({5, 7}, std::nullopt, kCid));
  EXPECT_EQ(sent("/x/v2/dm/thumbup/stats").at(0).param("ids"), "5,7");
}

// Fixes the order of the checks. Missing arguments come before the credential: the anonymous
// sender without a danmaku hears about the danmaku, and about SESSDATA only once there is one. A
// missing dmid is likewise reported before the missing page.
TEST_F(VideoDanmakuTest, RefusalsComeBeforeAnyRequest) {
  Video anonymous = handle(Credential());
  Video v = handle();
  // `call` runs the request and `refusal` is the text expected from `refusal_of`.
  struct Row {
    std::function<void()> call;
    std::string refusal;
  } rows[] = {
      {[&] { run(anonymous.recall_danmaku()); }, "ApiException: page_index 和 cid 至少提供一个。"},
      {[&] { run(anonymous.send_danmaku(text_write_key(), std::nullopt, 0)); }, "ApiException: 请提供 danmaku 参数"},
      {[&] { run(anonymous.send_danmaku(text_write_key(), Danmaku{.text = "x"}, 0)); }, "no sessdata"},
      {[&] { run(v.send_danmaku(text_write_key(), Danmaku{.text = "x", .color = "special"}, std::nullopt, kCid)); },
       "ApiException: 弹幕颜色不是十六进制：special"},
      {[&] { run(v.like_danmaku(std::nullopt)); }, "ApiException: 请提供 dmid 参数"},
      {[&] { run(v.operate_danmaku({}, DanmakuOperatorType::UNPROTECT, 0)); }, "ApiException: 请提供 dmid 参数"},
      {[&] { run(v.operate_danmaku({1}, std::nullopt, 0)); }, "ApiException: 请提供 type_ 参数"},
      {[&] { run(v.has_liked_danmakus({}, 0)); }, "ApiException: 请提供 ids 参数并至少有一个元素"},
      {[&] { run(v.get_history_danmaku_index(std::nullopt, 0)); }, "ApiException: 请提供 date 参数"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(refusal_of(rows[i].call), rows[i].refusal) << i;
  EXPECT_EQ(server.count(FakeVideoActionSite::kPostPath), 0u);
  // Several rows give page index 0, which would need a look-up, so the refusal has to come before
  // the page is resolved.
  EXPECT_EQ(server.count("/x/web-interface/view"), 0u);
}

}  // namespace
}  // namespace mirawen::vidkit
