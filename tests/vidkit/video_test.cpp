/*
 * Drives the Video handle against a fake site and checks both what it refuses and what it sends.
 * Ids are settled first, from a BV id or an aid; page lookups, account actions, episode detection
 * and appeals then build on them. Refusals are compared as whole texts, which pins the order of
 * the checks when a call is wrong in more than one way. Accepted calls are judged by the recorded
 * form fields.
 */
#include "vidkit/video.hpp"

#include "vidkit/bangumi.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/aid_bvid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/area_checks.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/protobuf_writer.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::vidkit {
namespace {

using namespace video;
using test::Pb;
using test::refusal_of;

constexpr std::int64_t kAid = 170001;
constexpr std::int64_t kCid = 5001;

// Each test starts with one registered video of two pages, so page indexes 0 and 1 exist and 2 is
// the first one out of range.
class VideoTest : public AreaTest {
 protected:
  void SetUp() override {
    AreaTest::SetUp();
    test::FakeSite::Video video;
    video.bvid = aid2bvid(kAid);
    video.aid = kAid;
    video.cid = kCid;
    video.duration = 1000;
    video.pages = {{kCid, 720}, {kCid + 1, 300}};
    server.add_video(video);
  }

  // The handle is made from the aid alone, so a bvid seen in a request was derived from it. Pass
  // an empty Credential to test an anonymous caller.
  Video handle(Credential credential = logged_in()) { return Video(std::nullopt, kAid, std::move(credential)); }

  // Initialised from the inherited server, which exists by then because a base class is
  // constructed before the members of the derived class.
  test::FakeVideoActionSite actions{server};
};

TEST(VideoIdentityTest, BvidFormsAidsAndWhichIdWins) {
  const std::string bvid = aid2bvid(kAid);
  const std::string bad_bvid =
      "ApiException: bvid 提供错误，必须是以 BV 开头的纯字母和数字组成的 12 位字符串（大小写敏感）。";
  struct Row {
    // Construction is wrapped in a function so that refusal_of can run it and catch what the
    // constructor throws. An empty refusal means that it succeeded.
    std::function<void()> build;
    std::string refusal;
  } rows[] = {
      {[&] { Video v(bvid); }, ""},
      {[&] { Video("bv" + bvid.substr(2)); }, bad_bvid},
      {[&] { Video(bvid.substr(0, 11)); }, bad_bvid},
      {[&] { Video(bvid + "1"); }, bad_bvid},
      {[&] { Video(bvid.substr(0, 11) + "-"); }, bad_bvid},
      {[] { Video(std::nullopt, 0); }, "ApiException: aid 不能小于或等于 0。"},
      {[] { Video(std::nullopt, -5); }, "ApiException: aid 不能小于或等于 0。"},
      {[] { Video(); }, "ApiException: 请至少提供 bvid 和 aid 中的其中一个参数。"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(refusal_of(rows[i].build), rows[i].refusal) << i;

  const Video both(bvid, 99);  // the BV id wins and names the aid
  EXPECT_EQ(test::run_coroutine(both.get_aid()), kAid);
  Video v(std::nullopt, kAid);
  EXPECT_EQ(test::run_coroutine(v.get_bvid()), bvid);
  // Setting one id has to replace the other too, or the handle would name two videos at once.
  v.set_bvid(aid2bvid(2));
  EXPECT_EQ(test::run_coroutine(v.get_aid()), 2);
  EXPECT_THROW(v.set_aid(0), ArgsException);
  // The refused set_aid(0) leaves the earlier id in place.
  EXPECT_EQ(test::run_coroutine(v.get_aid()), 2);
}

TEST_F(VideoTest, PagesResolveFromOneInformationRequest) {
  Video v = handle();
  EXPECT_EQ(run(v.get_cid(0)), kCid);
  EXPECT_EQ(run(v.get_cid(1)), kCid + 1);
  // Two lookups cost one request, so the page list is kept after the first.
  EXPECT_EQ(server.count("/x/web-interface/view"), 1u);
  EXPECT_EQ(refusal_of([&] { run(v.get_cid(2)); }), "ApiException: 不存在该分 p。");
  EXPECT_EQ(refusal_of([&] { run(v.get_cid(-1)); }), "ApiException: 分 p 号必须大于或等于 0。");
  EXPECT_EQ(refusal_of([&] { run(v.get_tags(std::nullopt, std::nullopt)); }),
            "ApiException: page_index 和 cid 至少提供一个。");
  EXPECT_EQ(run(v.get_pages()).size(), 2u);
  EXPECT_EQ(sent("/x/player/pagelist").at(0).param("aid"), std::to_string(kAid));
}

// Where a call breaks two rules at once, the expected text tells which check comes first:
// anonymous pay_coin(3) reports the credential, logged-in pay_coin(3) the coin count.
TEST_F(VideoTest, AccountActionsCheckInTheirOrderAndSendTheirForms) {
  Video anonymous = handle(Credential());
  // The lists are checked before the credential; the credential before the coin count.
  const std::string no_change =
      "ApiException: 对收藏夹无修改。请至少提供 add_media_ids 和 del_media_ids 中的其中一个。";
  EXPECT_EQ(refusal_of([&] { run(anonymous.set_favorite()); }), no_change);
  EXPECT_EQ(refusal_of([&] { run(handle().set_favorite()); }), no_change);
  EXPECT_EQ(refusal_of([&] { run(anonymous.pay_coin(3)); }), "no sessdata");
  EXPECT_EQ(refusal_of([&] { run(handle().pay_coin(3)); }), "ApiException: 投币数量只能是 1 ~ 2 个。");
  EXPECT_EQ(refusal_of([&] { run(anonymous.like()); }), "no sessdata");
  // The refused calls must not have reached the site. This has to stay above the successful calls,
  // which use the same paths.
  for (const char* path : {"/x/v3/fav/resource/deal", "/x/web-interface/coin/add", "/x/web-interface/archive/like"}) {
    EXPECT_EQ(server.count(path), 0u) << path;
  }

  Video v = handle();
  run(v.like(false));
  EXPECT_EQ(run(v.pay_coin(2, true)).at("like"), true) << "the coin brought its like";
  run(v.set_favorite({11, 22}));
  auto like = sent("/x/web-interface/archive/like").at(0);
  EXPECT_EQ(like.param("aid"), std::to_string(kAid));
  // Taking a like back is sent as 2, not as 0.
  EXPECT_EQ(like.param("like"), "2");
  auto coin = sent("/x/web-interface/coin/add").at(0);
  EXPECT_EQ(coin.param("multiply"), "2");
  EXPECT_EQ(coin.param("select_like"), "1");
  EXPECT_EQ(coin.param("bvid"), aid2bvid(kAid));
  auto fav = sent("/x/v3/fav/resource/deal").at(0);
  EXPECT_EQ(fav.param("add_media_ids"), "11,22");
  // The unused list is sent as an empty field, not left out, so its presence is checked apart from
  // its value.
  EXPECT_TRUE(fav.form.contains("del_media_ids"));
  EXPECT_EQ(fav.param("del_media_ids"), "");
  EXPECT_EQ(fav.param("rid"), std::to_string(kAid));
  EXPECT_EQ(fav.param("type"), "2");
}

// An episode is recognised by the www host together with the bangumi/play path; the m host or a
// /video/ path does not count. Conversion needs an "ep" number as well, so the "ss12x" address is
// an episode that cannot be converted.
TEST_F(VideoTest, EpisodeDetectionReadsTheRedirect) {
  struct Row {
    std::string redirect;
    bool episode;
    std::optional<std::int64_t> epid;  // nullopt: the conversion fails
  } rows[] = {
      {"", false, std::nullopt},
      {"https://www.bilibili.com/bangumi/play/ep733316", true, 733316},
      {"https://www.bilibili.com/bangumi/play/ep12?from=x", true, 12},
      {"https://www.bilibili.com/bangumi/play/ss12x", true, std::nullopt},
      {"https://www.bilibili.com/bangumi/play", true, std::nullopt},
      {"https://m.bilibili.com/bangumi/play/ep1", false, std::nullopt},
      {"https://www.bilibili.com/video/play/ep1", false, std::nullopt},
  };
  std::int64_t aid = 1000;
  for (const auto& row : rows) {
    test::FakeSite::Video video;
    // The increment happens in this statement, so the aid assigned next matches the BV id. A new
    // aid per row, from 1001 on, keeps the redirects apart.
    video.bvid = aid2bvid(++aid);
    video.aid = aid;
    video.cid = 1;
    video.redirect_url = row.redirect;
    server.add_video(video);
    Video v(std::nullopt, aid);
    EXPECT_EQ(run(v.is_episode()), row.episode) << row.redirect;
    if (row.epid) {
      EXPECT_EQ(test::run_handle(v.turn_to_episode()).get_epid(), *row.epid);
    } else {
      EXPECT_THROW(test::run_handle(v.turn_to_episode()), ApiException) << row.redirect;
    }
  }
  // An Episode is usable like a Video here but refuses a change of its BV id.
  Episode ep(1);
  EXPECT_EQ(refusal_of([&] { ep.set_bvid(aid2bvid(kAid)); }), "ApiException: 此方法不可用于 Episode 类。");
}

TEST_F(VideoTest, AppealSendsTheReasonsFields) {
  Video v = handle();
  run(v.appeal(VideoAppealReasonType::OTHER(), "d"));
  run(v.appeal(VideoAppealReasonType::PLAGIARISM("BV1xx411c7mD"), "copy"));
  // A bare number works as a reason and is sent as the tid unchanged.
  run(v.appeal(10013, "n"));
  auto sent_forms = sent("/x/web-interface/appeal/v2/submit");
  ASSERT_EQ(sent_forms.size(), 3u);
  EXPECT_EQ(sent_forms[0].param("tid"), "1");
  EXPECT_EQ(sent_forms[0].param("desc"), "d");
  // Only the plagiarism reason brings this extra field, so it must not appear for other reasons.
  EXPECT_FALSE(sent_forms[0].form.contains("撞车对象"));
  EXPECT_EQ(sent_forms[1].param("tid"), "8");
  EXPECT_EQ(sent_forms[1].param("撞车对象"), "BV1xx411c7mD");
  EXPECT_EQ(sent_forms[2].param("tid"), "10013");
}

}  // namespace
}  // namespace mirawen::vidkit
