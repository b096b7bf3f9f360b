// The agent's download of a video for speech recognition and frame vision, with the real ffmpeg.

#include "brain/agent_brain.hpp"

#include "utils/helpers.hpp"
#include "utils/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/grid_media.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace mirawen::brain::video_download_test {
namespace {

namespace fs = std::filesystem;
using test::BrainTest;
using test::FakeSite;

// The id is well formed, so it passes the check that turns away the malformed ids in
// FailuresLeaveNothingBehind. It also becomes the name of the finished file, BV1Dw4y1L7mQ.mp4.
constexpr const char* kBvid = "BV1Dw4y1L7mQ";

// Media bodies made once per process by the real ffmpeg.
struct Media {
  std::string dash_video, dash_audio, progressive;
};
// The lambda runs on the first call and its result stays for the rest of the process, so ffmpeg
// encodes once however many cases use the media. The bytes are read into strings before `dir` goes
// out of scope, because the files do not outlive the lambda.
const Media& media() {
  static const Media m = [] {
    test::TempDir dir;
    test::TestMedia spec;
    spec.seconds = 3;
    test::make_test_streams(dir / "v.mp4", dir / "a.m4a", spec);
    test::make_test_video(dir / "p.mp4", spec);
    return Media{test::read_file(dir / "v.mp4"), test::read_file(dir / "a.m4a"), test::read_file(dir / "p.mp4")};
  }();
  return m;
}

// Every download folder that still exists below the temporary folder.
std::vector<fs::path> leftovers(const fs::path& tmp) {
  // The error_code overloads keep a missing bilibili_asr folder from throwing: the iterator then
  // reports an error, the loop body does not run and the result is empty. That is why an empty
  // list is what the cases expect after a removal or a failed download.
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tmp / "bilibili_asr", ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

class VideoDownloadTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    // std::filesystem takes the temporary folder from TMPDIR on POSIX systems, so downloads land
    // below this case's own folder, where leftovers() looks. Without it, files of other processes
    // could be counted.
    tmp_env = std::make_unique<test::ScopedEnv>("TMPDIR", tmp.path().string());
    site.set_direct_signature(true);
  }
  void TearDown() override {
    // The variable is put back first, while `tmp` still exists; as a member, that folder goes only
    // when the fixture itself is destroyed.
    tmp_env.reset();
    BrainTest::TearDown();
  }

  // Gives both forms of the video, separate DASH streams and one progressive file, so a case
  // chooses the path through the agent by what it takes away. Change the returned value before
  // add_video, as the failure rows do.
  FakeSite::Video video(const std::string& bvid = kBvid) {
    FakeSite::Video v;
    v.bvid = bvid;
    v.aid = 5101;
    v.cid = 5102;
    v.title = "下载测试";
    v.duration = 3;
    v.dash_video = media().dash_video;
    v.dash_audio = media().dash_audio;
    v.progressive = media().progressive;
    return v;
  }

  std::optional<fs::path> download(AgentBrain& agent, const std::string& bvid = kBvid) {
    return run(agent._download_video_for_asr(bvid, "ASR下载"));
  }

  // One entry for each playurl request, in the order received. The length matters as much as the
  // values: a single "4048" shows that the agent did not go on to ask for the fallback stream.
  std::vector<std::string> played_fnvals() const {
    std::vector<std::string> out;
    for (const auto& r : site.requests_to("/x/player/wbi/playurl")) out.push_back(r.param("fnval"));
    return out;
  }

  test::TempDir tmp;
  std::unique_ptr<test::ScopedEnv> tmp_env;
};

TEST_F(VideoDownloadTest, MergesTheStreamsIntoOneFileAndSharesTheKeys) {
  site.add_video(video());
  auto agent = make_agent();
  agent->cookies = std::make_unique<Json>(Json{{"SESSDATA", "sess-secret"}, {"DedeUserID", 7}});
  auto file = download(*agent);
  ASSERT_TRUE(file) << output;
  EXPECT_EQ(file->filename(), std::string(kBvid) + ".mp4");
  // The layout is bilibili_asr, then a folder for this one download, then the file. That is why
  // the folder's parent is compared and not the file's own parent.
  EXPECT_EQ(file->parent_path().parent_path(), tmp.path() / "bilibili_asr");
  const test::StreamCount streams = test::count_streams(*file);
  EXPECT_EQ(streams.video, 1);
  EXPECT_EQ(streams.audio, 1);
  // Only the merged file is left of the download; the stream files are gone.
  EXPECT_EQ(leftovers(tmp.path()), (std::vector<fs::path>{file->parent_path(), *file}));
  EXPECT_EQ(played_fnvals(), std::vector<std::string>{"4048"});
  for (const auto& r : site.requests_to("/x/player/wbi/playurl")) {
    EXPECT_EQ(r.param("qn"), "127");
    EXPECT_FALSE(r.param("w_rid").empty());
  }
  // The download fetches the signing keys itself and leaves them on agent->bili, stamped with the
  // manual clock's time, so the equality holds to the second.
  ASSERT_TRUE(agent->bili._wbi_keys);
  EXPECT_EQ(agent->bili._wbi_keys->img_key, FakeSite::kWbiImgKey);
  EXPECT_EQ(agent->bili._wbi_keys->sub_key, FakeSite::kWbiSubKey);
  EXPECT_DOUBLE_EQ(agent->bili._wbi_keys_ts, clock->epoch_seconds());
  EXPECT_NE(output.find("[ASR下载(DASH)] 耗时 "), std::string::npos);
  // The cookies go to the site's API host, never to a media host outside the site's domains.
  EXPECT_EQ(site.requests_to("/x/web-interface/view").at(0).cookies.at("SESSDATA"), "sess-secret");
  std::size_t media_requests = 0;
  for (const auto& r : site.requests()) {
    if (!r.path.starts_with("/media/")) continue;
    ++media_requests;
    EXPECT_TRUE(r.cookies.empty()) << r.path;
  }
  // One request for the video stream and one for the audio. The count also guards the loop above,
  // which would pass without checking a cookie if no media had been requested.
  EXPECT_EQ(media_requests, 2u);

  remove_downloaded_video(*file);
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

TEST_F(VideoDownloadTest, CopiesBothStreamsWhenTheAudioMergeFails) {
  site.add_video(video());
  // An ffmpeg that refuses the audio re-encoding and otherwise is the real one.
  const fs::path bin = tmp / "bin", refused = tmp / "aac-refused";
  // The script comes first in PATH, so it must hand over to the real ffmpeg by full path or it
  // would call itself. find_program therefore has to run here, before PATH changes. The pattern
  // looks for "-c:a aac" anywhere in the joined arguments.
  test::write_file(bin / "ffmpeg", "#!/bin/sh\ncase \"$*\" in *\"-c:a aac\"*) touch '" + refused.string() +
                                       "'; exit 1;; esac\nexec '" + utils::find_program("ffmpeg").string() +
                                       "' \"$@\"\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  // Program lookups are remembered for the process, so without this the agent would go on using
  // the ffmpeg found before PATH was changed.
  utils::detail::forget_found_programs_for_tests();
  auto agent = make_agent();
  auto file = download(*agent);
  // Stands before the ASSERT, which would leave the case on failure and let the wrapper's path be
  // remembered in later cases.
  utils::detail::forget_found_programs_for_tests();
  ASSERT_TRUE(file) << output;
  // The marker file proves that the re-encoding was tried and refused. Without this check the case
  // would also pass if the agent had copied the streams from the start.
  EXPECT_TRUE(fs::exists(refused));
  EXPECT_EQ(test::count_streams(*file).audio, 1);
  EXPECT_EQ(played_fnvals(), std::vector<std::string>{"4048"});
  EXPECT_EQ(leftovers(tmp.path()).size(), 2u);  // the folder and the merged file
  remove_downloaded_video(*file);
}

TEST_F(VideoDownloadTest, WithoutFfmpegTheSingleStreamIsFetched) {
  site.add_video(video());
  const test::WithoutFfmpeg no_ffmpeg(tmp / "empty-bin");
  auto agent = make_agent();
  auto file = download(*agent);
  ASSERT_TRUE(file) << output;
  EXPECT_EQ(file->extension(), ".mp4");
  // Byte equality, not just a playable file: with no ffmpeg the progressive body is stored as it
  // came.
  EXPECT_EQ(test::read_file(*file), media().progressive);
  EXPECT_EQ(played_fnvals(), std::vector<std::string>{"0"});
  EXPECT_EQ(site.requests_to("/x/player/wbi/playurl").at(0).param("qn"), "80");
  EXPECT_NE(output.find("[ASR下载(FLV)] 耗时 "), std::string::npos);
  remove_downloaded_video(*file);
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

TEST_F(VideoDownloadTest, WithoutKeysEveryRequestGoesUnsigned) {
  site.add_video(video());
  site.set_logged_in(false);  // the navigation reply's code is not 0
  auto agent = make_agent();
  const test::WithoutFfmpeg no_ffmpeg(tmp / "empty-bin");
  auto file = download(*agent);
  ASSERT_TRUE(file) << output;
  for (const std::string path : {"/x/web-interface/view", "/x/player/wbi/playurl"}) {
    ASSERT_FALSE(site.requests_to(path).empty()) << path;
    for (const auto& r : site.requests_to(path)) {
      EXPECT_EQ(r.param("w_rid"), "") << path;
      EXPECT_EQ(r.param("wts"), "") << path;
    }
  }
  EXPECT_FALSE(agent->bili._wbi_keys);
  remove_downloaded_video(*file);
}

TEST_F(VideoDownloadTest, FailuresLeaveNothingBehind) {
  struct Row {
    const char* name;
    std::string bvid;
    // An empty function means that the video is not added to the site at all, which is how the
    // malformed and the unknown id are set up.
    std::function<void(FakeSite::Video&)> change;
    bool asks_for_streams;
  };
  const std::vector<Row> rows = {
      {"id that is no plain BV id", "BV1Dw4y1L7mQ/../x", nullptr, false},
      {"unknown video", "BV1Zz9y9Z9zZ", nullptr, false},
      {"no stream at all", "BV1Aa4y1A7aA", [](FakeSite::Video& v) { v.dash_code = -404, v.progressive.clear(); }, true},
      {"stream cut short", "BV1Bb4y1B7bB", [](FakeSite::Video& v) { v.dash_code = -404, v.cut_media_short = true; },
       true},
      {"broken streams, broken fallback", "BV1Cc4y1C7cC",
       [](FakeSite::Video& v) {
         v.dash_video = v.dash_audio = "not a video";
         v.progressive.clear();
       },
       true},
  };
  for (const auto& row : rows) {
    if (row.change) {
      FakeSite::Video v = video(row.bvid);
      row.change(v);
      site.add_video(v);
    }
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    auto agent = make_agent();
    EXPECT_FALSE(download(*agent, row.bvid));
    // Compares two booleans: whether a playurl request was seen and whether the row expects one.
    // The first two rows must stop earlier, the other three must get as far as asking for streams.
    EXPECT_EQ(!site.requests_to("/x/player/wbi/playurl").empty(), row.asks_for_streams);
    EXPECT_TRUE(leftovers(tmp.path()).empty());
  }
  // The malformed id never reaches the site.
  site.clear_requests();
  auto agent = make_agent();
  EXPECT_FALSE(download(*agent, "../../etc"));
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(VideoDownloadTest, TwoDownloadsOfOneVideoAtOnceGetFoldersOfTheirOwn) {
  site.add_video(video());
  auto first = make_agent();
  auto second = make_agent();
  using namespace boost::asio::experimental::awaitable_operators;
  // The awaitable && runs both downloads at the same time and gives both results together, so
  // their folders exist side by side. Awaiting them one after the other would not test a clash
  // over the shared video id.
  auto [a, b] = run(first->_download_video_for_asr(kBvid, "ASR下载") &&
                    second->_download_video_for_asr(kBvid, "视觉抽帧下载"));
  ASSERT_TRUE(a && b) << output;
  EXPECT_NE(a->parent_path(), b->parent_path());
  EXPECT_EQ(test::count_streams(*a).audio, 1);
  EXPECT_EQ(test::count_streams(*b).audio, 1);
  remove_downloaded_video(*a);
  // Counting the streams of `b` after `a` was removed shows that the removal took the first
  // download's folder and left the second one readable.
  EXPECT_EQ(test::count_streams(*b).video, 1);
  remove_downloaded_video(*b);
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

}  // namespace
}  // namespace mirawen::brain::video_download_test
