/*
 * Builds play-url replies in memory, hands them to the detector and compares the stream lists and
 * best picks that come back, then checks the query that fetches such a reply. The builders give
 * each entry a short label as its url, and the results are flattened back to those labels, so an
 * expected list such as "v8k", "a192" shows both selection and order. The detector tests need no
 * server; only the fixture at the end sends requests, to a fake site that records them.
 */
#include "vidkit/video_streams.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/aid_bvid.hpp"
#include "vidkit/video.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/area_checks.hpp"

#include <string>
#include <vector>

namespace mirawen::vidkit::video_streams_test {
namespace {

using namespace video;
using Q = VideoQuality;
using A = AudioQuality;
using C = VideoCodecs;

// Both spellings of the address are filled, with different values. A result of "v8k" therefore
// shows that baseUrl was taken; reading base_url first would give "backup-v8k".
Json video_entry(int id, const std::string& codecs, const std::string& url) {
  return {{"id", id}, {"codecs", codecs}, {"baseUrl", url}, {"base_url", "backup-" + url}};
}

// Audio entries carry the base_url spelling alone, so every audio label that reaches a result went
// through the second key.
Json audio_entry(int id, const std::string& url) { return {{"id", id}, {"codecs", "mp4a.40.2"}, {"base_url", url}}; }

// A separate-stream reply with every section.
Json full_reply() {
  // Two entries share id 80 with different codecs, and the last one has a codec string that
  // matches no mark, so codec filters have cases to tell apart. The sections also nest
  // differently: flac holds one audio object, dolby holds an array of them.
  return {{"dash",
           {{"video", {video_entry(127, "hev1.1.6.L150.90", "v8k"), video_entry(126, "hev1.2.4.L153.90", "vdolby"),
                       video_entry(125, "hev1.2.4.L153.90", "vhdr"), video_entry(120, "avc1.640034", "v4k"),
                       video_entry(80, "avc1.640032", "v1080avc"), video_entry(80, "av01.0.08M.08.0.110.01.01.01.0", "v1080av1"),
                       video_entry(64, "hev1.1.6.L120.90", "v720hev"), video_entry(16, "mystery", "v360")}},
            {"audio", {audio_entry(30280, "a192"), audio_entry(30232, "a132"), audio_entry(30216, "a64")}},
            {"flac", {{"display", true}, {"audio", audio_entry(30251, "ahires")}}},
            {"dolby", {{"type", 1}, {"audio", {audio_entry(30255, "adolby")}}}}}}};
}

// The urls of a stream list, in order.
std::vector<std::string> urls(const std::vector<StreamDownloadURL>& streams) {
  std::vector<std::string> out;
  // The visitor is generic because the variant's alternatives are different types that each have a
  // url. Its auto return type yields a copy, so the list does not depend on the streams staying
  // alive.
  for (const auto& s : streams) out.push_back(std::visit([](const auto& r) { return r.url; }, s));
  return out;
}

// Gives the best video and the best audio, in that order. Use it with separate-stream replies
// only: those return two slots, either of which may be empty, while a single-stream reply returns
// one entry and at(1) would throw.
std::pair<std::string, std::string> best(const Json& reply, const DetectOptions& o = {}) {
  const auto b = VideoDownloadURLDataDetecter(reply).detect_best_streams(o);
  EXPECT_EQ(b.size(), 2u);
  auto url = [](const std::optional<StreamDownloadURL>& s) {
    // Both branches have to be std::string, and "(none)" cannot be confused with a label used by
    // the replies.
    return s ? std::visit([](const auto& r) { return r.url; }, *s) : std::string("(none)");
  };
  return {url(b.at(0)), url(b.at(1))};
}

// The options are set as tight as they go, yet each reply still yields its stream. Only the first
// durl entry counts, so "seg2" never appears. "xflv" contains "flv" but is expected as MP4, which
// rules out a plain substring search on the format.
TEST(VideoStreamsTest, SingleStreamRepliesIgnoreEveryBound) {
  DetectOptions strict;
  strict.video_max_quality = Q::_360P;
  strict.codecs = {};
  strict.no_hdr = strict.no_hires = true;
  struct Row {
    std::string format;
    StreamDownloadURL expected;
  } rows[] = {{"flv480", FLVStreamDownloadURL{"seg1"}}, {"flv", FLVStreamDownloadURL{"seg1"}},
              {"mp4", MP4StreamDownloadURL{"seg1"}}, {"xflv", MP4StreamDownloadURL{"seg1"}}};
  for (const auto& row : rows) {
    const Json reply = {{"format", row.format}, {"durl", {{{"url", "seg1"}}, {{"url", "seg2"}}}}};
    const VideoDownloadURLDataDetecter d(reply);
    EXPECT_TRUE(d.check_flv_mp4_stream());
    EXPECT_FALSE(d.check_video_and_audio_stream());
    EXPECT_EQ(d.detect(strict), std::vector<StreamDownloadURL>{row.expected}) << row.format;
    const auto b = d.detect_best_streams(strict);
    // Stops the test on a wrong size, because the next check indexes the first entry.
    ASSERT_EQ(b.size(), 1u) << row.format;
    EXPECT_EQ(b[0], row.expected) << row.format;
  }
}

TEST(VideoStreamsTest, CodecMarksAndTheAddressOfEachEntry) {
  struct Row {
    std::string codecs;
    std::optional<C> expected;
  } rows[] = {{"avc1.640032", C::AVC},
              {"hev1.1.6.L120.90", C::HEV},
              {"hvc1.1.6.L120.90", std::nullopt},
              {"av01.0.08M.08", C::AV1},
              {"avc1.av01", C::AV1},  // the last of HEV, AVC, AV1 that occurs
              {"mp4a.40.2", std::nullopt}};
  for (const auto& row : rows) {
    // baseUrl is present but empty, and the expected address is "b": an empty value has to fall
    // through to base_url just as a missing one does.
    const Json reply = {{"dash", {{"video", {{{"id", 80}, {"codecs", row.codecs}, {"baseUrl", ""}, {"base_url", "b"}}}}}}};
    DetectOptions only_hev;
    only_hev.codecs = {C::HEV};
    const auto all = VideoDownloadURLDataDetecter(reply).detect_all();
    ASSERT_EQ(all.size(), 1u) << row.codecs;
    EXPECT_EQ(all[0], StreamDownloadURL(VideoStreamDownloadURL{"b", Q::_1080P, row.expected})) << row.codecs;
    // A stream without a recognised codec passes whatever the codec list says.
    const bool kept = !row.expected || *row.expected == C::HEV;
    // With HEV alone allowed, the avc1 row leaves nothing, while "hvc1" and "mp4a.40.2" stay
    // because neither was recognised as a codec.
    EXPECT_EQ(VideoDownloadURLDataDetecter(reply).detect(only_hev).size(), kept ? 1u : 0u) << row.codecs;
  }
}

// Each row starts from default options and tightens a few of them. Results keep the order of the
// reply, with plain audio after the videos, then Hi-Res, then Dolby audio.
TEST(VideoStreamsTest, BoundsKeepHdrDolbyAndTheExtraAudioSections) {
  const Json reply = full_reply();
  const VideoDownloadURLDataDetecter d(reply);
  EXPECT_TRUE(d.check_video_and_audio_stream());
  EXPECT_EQ(urls(d.detect_all()), (std::vector<std::string>{"v8k", "vdolby", "vhdr", "v4k", "v1080avc", "v1080av1",
                                                            "v720hev", "v360", "a192", "a132", "a64", "ahires",
                                                            "adolby"}));
  // Lets a row state only what differs from the defaults, so a changed default shows up in every
  // row that relies on it.
  auto with = [](auto change) {
    DetectOptions o;
    change(o);
    return o;
  };
  // The quality bounds skip HDR and Dolby video: at most 1080P drops ids 127 and 120 but keeps 126
  // and 125. The codec list does not skip them: with AVC alone both go, since their codec is hev1,
  // while "v360" stays as its codec is unknown.
  struct Row {
    const char* name;
    DetectOptions options;
    std::vector<std::string> expected;
  } rows[] = {
      {"video at most 1080P", with([](DetectOptions& o) { o.video_max_quality = Q::_1080P; }),
       {"vdolby", "vhdr", "v1080avc", "v1080av1", "v720hev", "v360", "a192", "a132", "a64", "ahires", "adolby"}},
      {"video at least 4K", with([](DetectOptions& o) { o.video_min_quality = Q::_4K; }),
       {"v8k", "vdolby", "vhdr", "v4k", "a192", "a132", "a64", "ahires", "adolby"}},
      {"only 720P accepted", with([](DetectOptions& o) { o.video_accepted_qualities = {Q::_720P}; }),
       {"vdolby", "vhdr", "v720hev", "a192", "a132", "a64", "ahires", "adolby"}},
      {"audio at most 132K", with([](DetectOptions& o) { o.audio_max_quality = A::_132K; }),
       {"v8k", "vdolby", "vhdr", "v4k", "v1080avc", "v1080av1", "v720hev", "v360", "a132", "a64", "ahires",
        "adolby"}},
      {"audio at least 132K, 64K not accepted",
       with([](DetectOptions& o) {
         // The two audio limits add up. The minimum removes "a64", the accepted list then removes
         // "a132", and "a192" is left beside the Hi-Res and Dolby tracks, which neither limit
         // touches.
         o.audio_min_quality = A::_132K;
         o.audio_accepted_qualities = {A::_192K};
       }),
       {"v8k", "vdolby", "vhdr", "v4k", "v1080avc", "v1080av1", "v720hev", "v360", "a192", "ahires", "adolby"}},
      {"no HDR, no Dolby, no Hi-Res", with([](DetectOptions& o) {
         // These switches are the way to remove the special streams. 8K has no part in them, so
         // "v8k" stays.
         o.no_hdr = o.no_dolby_video = o.no_dolby_audio = o.no_hires = true;
       }),
       {"v8k", "v4k", "v1080avc", "v1080av1", "v720hev", "v360", "a192", "a132", "a64"}},
      {"AVC only", with([](DetectOptions& o) { o.codecs = {C::AVC}; }),
       {"v4k", "v1080avc", "v360", "a192", "a132", "a64", "ahires", "adolby"}},
  };
  // One detector serves all rows, so options remembered from an earlier call would spoil a later
  // row.
  for (const auto& row : rows) EXPECT_EQ(urls(d.detect(row.options)), row.expected) << row.name;
}

TEST(VideoStreamsTest, BestStreamsFollowThePreference) {
  // There is no audio section here, which is why these rows expect "(none)" in the audio slot.
  auto videos = [](std::vector<Json> entries) { return Json{{"dash", {{"video", entries}}}}; };
  const Json three = videos({video_entry(80, "avc1.640032", "1080avc"), video_entry(80, "av01.0.08M.08", "1080av1"),
                             video_entry(64, "av01.0.08M.08", "720av1")});
  DetectOptions avc_first;
  // The codec list is an order of preference as well as a filter. With AVC in front the 1080P pick
  // moves from "1080av1" to "1080avc".
  avc_first.codecs = {C::AVC, C::AV1, C::HEV};
  DetectOptions no_hdr;
  no_hdr.no_hdr = true;
  DetectOptions no_dolby;
  no_dolby.no_dolby_video = no_dolby.no_dolby_audio = true;
  // Copied from no_dolby so that Dolby stays off. Otherwise "adolby" would win and the row would
  // say nothing about Hi-Res.
  DetectOptions no_hires = no_dolby;
  no_hires.no_hires = true;
  // Dolby video wins over HDR, HDR over plain quality, and quality over codec. Ties differ: of two
  // HDR entries the first is kept, of two plain entries with equal quality and codec the later. An
  // unknown codec does not displace a known one of the same quality, even when it comes later.
  struct Row {
    const char* name;
    Json reply;
    DetectOptions options;
    std::pair<std::string, std::string> expected;
  } rows[] = {
      {"AV1 preferred", three, {}, {"1080av1", "(none)"}},
      {"AVC preferred", three, avc_first, {"1080avc", "(none)"}},
      {"HDR over 8K", videos({video_entry(127, "hev1", "8k"), video_entry(125, "hev1", "hdr")}), {}, {"hdr", "(none)"}},
      {"8K without HDR", videos({video_entry(127, "hev1", "8k"), video_entry(125, "hev1", "hdr")}), no_hdr,
       {"8k", "(none)"}},
      {"first of two HDR", videos({video_entry(125, "hev1", "hdr1"), video_entry(125, "avc1", "hdr2")}), {},
       {"hdr1", "(none)"}},
      {"same quality and codec: the later",
       videos({video_entry(80, "avc1.1", "first"), video_entry(80, "avc1.2", "second")}), {}, {"second", "(none)"}},
      {"unknown codec after a known one",
       videos({video_entry(80, "avc1", "known"), video_entry(80, "mystery", "unknown")}), {}, {"known", "(none)"}},
      {"unknown codec alone is still picked", videos({video_entry(80, "mystery", "unknown")}), {},
       {"unknown", "(none)"}},
      {"everything", full_reply(), {}, {"vdolby", "adolby"}},
      {"no Dolby", full_reply(), no_dolby, {"vhdr", "ahires"}},
      {"no Dolby, no Hi-Res", full_reply(), no_hires, {"vhdr", "a192"}},
  };
  for (const auto& row : rows) EXPECT_EQ(best(row.reply, row.options), row.expected) << row.name;
}

TEST(VideoStreamsTest, WrappedRepliesAndUnknownIds) {
  const Json wrapped = {{"video_info", full_reply()}};
  const Json plain = full_reply();
  EXPECT_EQ(VideoDownloadURLDataDetecter(wrapped).detect_all(), VideoDownloadURLDataDetecter(plain).detect_all());
  EXPECT_EQ(best(wrapped), best(full_reply()));
  // An empty video_info is not unwrapped. If it were, the durl list beside it would be lost and
  // the reply would look like no stream at all.
  const Json empty_wrapper = {{"video_info", Json::object()}, {"durl", {{{"url", "u"}}}}};
  EXPECT_TRUE(VideoDownloadURLDataDetecter(empty_wrapper).check_flv_mp4_stream());

  // Returns the message so that the checks can look for the offending id in it. An exception of
  // another type passes through and fails the test.
  auto failure = [](const Json& reply) {
    try {
      VideoDownloadURLDataDetecter(reply).detect_best_streams();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("(no failure)");
  };
  EXPECT_NE(failure({{"dash", {{"video", {video_entry(81, "avc1", "x")}}}}}).find("81"), std::string::npos);
  // The empty video list is needed to get as far as the audio ids, since a dash section without
  // the video key fails by itself, as checked below.
  EXPECT_NE(failure({{"dash", {{"video", Json::array()}, {"audio", {audio_entry(30000, "x")}}}}}).find("30000"),
            std::string::npos);
  EXPECT_NE(failure({{"dash", {{"video", Json::array()}, {"flac", {{"audio", audio_entry(1, "x")}}}}}}).find("1"),
            std::string::npos);
  const Json no_video = {{"dash", Json::object()}};
  EXPECT_ANY_THROW(VideoDownloadURLDataDetecter(no_video).detect());
  // A missing codecs key is an error, unlike an unrecognised codec string, which merely leaves the
  // codec unset.
  const Json no_codecs = {{"dash", {{"video", {{{"id", 80}, {"base_url", "x"}}}}}}};
  EXPECT_ANY_THROW(VideoDownloadURLDataDetecter(no_codecs).detect());
}

constexpr std::int64_t kAid = 170001;
constexpr std::int64_t kCid = 5001;

// Registers one video with two pages, whose cids are 5001 and 5002, so that a page index can be
// told from a cid in the request sent.
class VideoDownloadUrlTest : public AreaTest {
 protected:
  void SetUp() override {
    AreaTest::SetUp();
    test::FakeSite::Video video;
    video.bvid = aid2bvid(kAid);
    video.aid = kAid;
    video.cid = kCid;
    video.dash_video = "v";
    video.pages = {{kCid, 100}, {kCid + 1, 100}};
    server.add_video(video);
  }
};

TEST_F(VideoDownloadUrlTest, SignedQueryForThePage) {
  Video v(std::nullopt, kAid, logged_in());
  const Json reply = run(v.get_download_url(1));
  EXPECT_EQ(reply["dash"]["video"][0]["id"], 80);
  // The third argument asks for the html5 variant, which adds platform and high_quality to an
  // otherwise equal query.
  run(v.get_download_url(std::nullopt, 777, true));
  const auto sent = server.requests_to("/x/player/wbi/playurl");
  ASSERT_EQ(sent.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"qn", "127"},           {"fnval", "4048"},          {"fnver", "0"},
      {"fourk", "1"},          {"gaia_source", "pre-load"}, {"isGaiaAvoided", "true"},
      {"avid", std::to_string(kAid)}, {"bvid", aid2bvid(kAid)}, {"from_client", "BROWSER"},
      {"web_location", "1315873"}};
  for (const auto& [k, value] : expected) {
    EXPECT_EQ(sent[0].param(k), value) << k;
    EXPECT_EQ(sent[1].param(k), value) << k;
  }
  // Page indexes count from zero, so index 1 is the second page: 5001 + 1 = 5002.
  EXPECT_EQ(sent[0].param("cid"), std::to_string(kCid + 1));
  EXPECT_EQ(sent[1].param("cid"), "777");  // the cid wins: no page list was read for it
  EXPECT_FALSE(sent[0].param("w_rid").empty());
  EXPECT_EQ(sent[0].query.count("platform"), 0u);
  EXPECT_EQ(sent[1].param("platform"), "html5");
  EXPECT_EQ(sent[1].param("high_quality"), "1");
  // The single information request is the one that turned page index 1 into its cid.
  EXPECT_EQ(server.count("/x/web-interface/view"), 1u);

  EXPECT_EQ(test::refusal_of([&] { run(v.get_download_url()); }), "ApiException: page_index 和 cid 至少提供一个。");
}

}  // namespace
}  // namespace mirawen::vidkit::video_streams_test
