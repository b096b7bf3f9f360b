#include "vidkit/audio_uploader.hpp"

#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/entry_overrides.hpp"
#include "support/upload_fixture.hpp"
#include "utils/regex.hpp"

namespace mirawen::vidkit::audio_uploader {
namespace {

constexpr const char* kLrc = "/fake/audio/lrc";
constexpr const char* kImage = "/fake/audio/image";
constexpr const char* kSubmit = "/fake/audio/submit";

class AudioUploaderTest : public test::UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    entries.point("audio_uploader", "lrc", kLrc)
        .point("audio_uploader", "image", kImage)
        .point("audio_uploader", "submit_single_song", kSubmit);
    test::install_preupload_route(site, test::preupload_answer(64, 2, 777));
    site.json_route("GET", "/x/space/myinfo", {{"mid", 7}, {"name", "我自己"}});
    site.json_route("POST", kLrc, "https://i0.hdslb.com/song.lrc");
    site.json_route("POST", kImage, "https://i0.hdslb.com/cover.jpg");
    site.json_route("POST", kSubmit, {{"song_id", 777}});
  }

  static Picture square_cover() { return Picture::from_content(test::square_png(8), "png"); }

  static SongMeta song() {
    SongMeta meta;
    meta.title = "夏夜";
    meta.desc = "一首歌";
    meta.tags = std::string("流行,夏天");
    meta.cover_maker = {{"画师", 11}, {"助手", 0}};
    meta.instrument = {"吉他"};
    meta.singer = {{"歌手", 5}};
    return meta;
  }

  test::EntryOverrides entries;
  const Credential account{{.sessdata = "sess", .bili_jct = "jct", .dedeuserid = "7"}};
};

std::vector<std::string> names(const std::vector<std::pair<std::string, Json>>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

TEST_F(AudioUploaderTest, AnUploadDispatchesItsStepsAndSubmitsTheSongForm) {
  struct Row {
    const char* name;
    bool cover_and_lyrics;
    std::vector<std::string> events;
  };
  const Row rows[] = {
      {"cover and lyrics", true, {"PREUPLOAD", "PRE_COVER", "AFTER_COVER", "PRE_SUBMIT", "AFTER_SUBMIT"}},
      {"neither", false, {"PREUPLOAD", "PRE_COVER", "PRE_SUBMIT", "AFTER_SUBMIT"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    store.clear_requests();
    const std::string path = media("song.mp3", 150);
    SongMeta meta = song();
    if (row.cover_and_lyrics) {
      meta.cover = square_cover();
      meta.lrc = "[00:01]啦";
      meta.aid = 99;
    } else {
      meta.aid = 0;
    }
    AudioUploader uploader(path, meta, account);
    std::vector<std::pair<std::string, Json>> events;
    uploader.add_event_listener("__ALL__", [&events](const Json& args, const Json&) {
      events.emplace_back(args[0]["name"].get<std::string>(), args[0]["data"]);
    });
    const auto result = test::run_coroutine(uploader.start());
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["song_id"], 777);
    EXPECT_EQ(names(events), row.events);
    EXPECT_EQ(store.stored("song.mp3"), test::read_file(path));

    const auto pre = site.requests_to("/preupload");
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(pre[0].param("profile"), "uga/bup");
    EXPECT_EQ(pre[0].param("size"), "150");
    EXPECT_EQ(pre[0].param("build"), "2060400");
    EXPECT_EQ(pre[0].cookies.at("SESSDATA"), "sess");
    auto opened = store.requests();
    std::erase_if(opened, [](const auto& r) { return r.query.count("uploads") == 0; });
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].param("profile"), "uga/bup");
    EXPECT_EQ(opened[0].param("partsize"), "64");
    EXPECT_EQ(opened[0].header("x-upos-auth"), "auth-token");

    const auto submits = site.requests_to(kSubmit);
    ASSERT_EQ(submits.size(), 1u);
    const Json body = test::FakeSite::json_body(submits[0]);
    EXPECT_FALSE(body.contains("csrf"));
    EXPECT_EQ(body["song_id"], 777);
    EXPECT_EQ(body["mid"], 7);
    EXPECT_EQ(body["cover_url"], row.cover_and_lyrics ? "https://i0.hdslb.com/cover.jpg" : "");
    EXPECT_EQ(body["lyric_url"], row.cover_and_lyrics ? "https://i0.hdslb.com/song.lrc" : "");
    EXPECT_EQ(body["avid"], row.cover_and_lyrics ? Json(99) : Json(""));
    EXPECT_EQ(body["cid"], "");
    EXPECT_EQ(body["style_type_id"], 0);
    EXPECT_EQ(body["song_tags"], Json::parse(R"([{"tagName":"流行"},{"tagName":"夏天"}])"));
    const Json& groups = body["member_with_type"];
    ASSERT_EQ(groups.size(), 12u);
    EXPECT_EQ(groups[5]["m_type"], 6);
    EXPECT_EQ(groups[6]["m_type"], 7);
    EXPECT_EQ(groups[5]["members"], Json::parse(R"([{"name":"画师","mid":11},{"name":"助手","mid":0}])"));
    EXPECT_EQ(groups[6]["members"], groups[5]["members"]);
    EXPECT_EQ(groups[10]["members"], Json::parse(R"([{"name":"吉他"}])"));
    EXPECT_EQ(groups[11], Json::parse(R"({"m_type":127,"members":[{"name":"我自己","mid":7}]})"));
    EXPECT_TRUE(utils::Regex(R"(^\d+\.\d{3}$)").contains(body["create_time"].get<std::string>()));
    if (row.cover_and_lyrics) {
      const auto lrc = site.requests_to(kLrc);
      ASSERT_EQ(lrc.size(), 1u);
      EXPECT_EQ(lrc[0].param("song_id"), "777");
    }
  }
}

TEST_F(AudioUploaderTest, ABadCoverFailsBeforeAnyCoverRequest) {
  Picture big = square_cover();
  big.content.assign(3145728, 'x');
  Picture wide = square_cover();
  wide.width = 601;
  const std::pair<Picture, std::string> rows[] = {{big, "3MB size limit"},
                                                   {wide, "width == height, 600 * 600 recommended"}};
  for (const auto& [cover, message] : rows) {
    SCOPED_TRACE(message);
    site.clear_requests();
    SongMeta meta = song();
    meta.cover = cover;
    AudioUploader uploader(media("song.mp3", 10), meta, account);
    std::vector<std::pair<std::string, Json>> events;
    uploader.add_event_listener("__ALL__", [&events](const Json& args, const Json&) {
      events.emplace_back(args[0]["name"].get<std::string>(), args[0]["data"]);
    });
    EXPECT_THROW(test::run_coroutine(uploader.start()), StatementException);
    EXPECT_EQ(site.count(kImage), 0u);
    EXPECT_EQ(site.count(kSubmit), 0u);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].first, "COVER_FAILED");
    EXPECT_EQ(events.back().first, "FAILED");
    EXPECT_NE(events.back().second[0]["err"].get<std::string>().find(message), std::string::npos);
  }
}

TEST_F(AudioUploaderTest, APreuploadRefusalFailsWithItsOwnEventFirst) {
  site.script("/preupload", test::FakeSite::http_500());
  AudioUploader uploader(media("song.mp3", 10), song(), account);
  std::vector<std::string> events;
  uploader.add_event_listener("__ALL__", [&events](const Json& args, const Json&) {
    events.push_back(args[0]["name"].get<std::string>());
  });
  EXPECT_THROW(test::run_coroutine(uploader.start()), NetworkException);
  EXPECT_EQ(events, (std::vector<std::string>{"PREUPLOAD", "PREUPLOAD_FAILED", "FAILED"}));
}

// The entries without a known address fail the upload before its first request, file or form.
class SongWithoutAddressesTest : public test::UploadTest {};

TEST_F(SongWithoutAddressesTest, StopsBeforeAnyRequest) {
  struct Row {
    const char* name;
    std::vector<const char*> pointed;  // the entries given an address
    bool lyrics_and_cover;
    const char* missing;
  };
  const Row rows[] = {
      {"no submission", {"lrc", "image"}, true, "submit_single_song"},
      {"no lyrics upload", {"submit_single_song", "image"}, true, "lrc"},
      {"no cover upload", {"submit_single_song", "lrc"}, true, "image"},
      {"as the package ships", {}, false, "submit_single_song"},
  };
  const Credential account{{.sessdata = "sess", .bili_jct = "jct", .dedeuserid = "7"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::EntryOverrides entries;
    for (const char* entry : row.pointed) entries.point("audio_uploader", entry, std::string("/fake/audio/") + entry);
    SongMeta meta;
    meta.title = "夏夜";
    if (row.lyrics_and_cover) {
      meta.lrc = "[00:01]啦";
      meta.cover = Picture::from_content(test::square_png(8), "png");
    }
    AudioUploader uploader(media("song.mp3", 150), meta, account);
    std::vector<std::string> events;
    uploader.add_event_listener("__ALL__", [&events](const Json& args, const Json&) {
      events.push_back(args[0]["name"].get<std::string>());
    });
    try {
      test::run_coroutine(uploader.start());
      ADD_FAILURE() << "the upload went through";
    } catch (const ApiException& e) {
      EXPECT_NE(std::string(e.what()).find(row.missing), std::string::npos) << e.what();
    }
    EXPECT_EQ(events, std::vector<std::string>{"FAILED"});
    EXPECT_TRUE(site.requests().empty());
    EXPECT_TRUE(store.requests().empty());
  }
}

TEST_F(AudioUploaderTest, AbortBeforeStartOnlyDispatchesAborted) {
  AudioUploader uploader(media("song.mp3", 10), song(), account);
  std::vector<std::pair<std::string, Json>> events;
  uploader.add_event_listener("__ALL__", [&events](const Json& args, const Json&) {
    events.emplace_back(args[0]["name"].get<std::string>(), args[0]["data"]);
  });
  test::run_coroutine(uploader.abort());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "ABORTED");
  EXPECT_EQ(events[0].second, Json::array({nullptr}));
  EXPECT_EQ(event_name(AudioUploaderEvents::COMPLETED), "COMPLETE");
}

}  // namespace
}  // namespace mirawen::vidkit::audio_uploader
