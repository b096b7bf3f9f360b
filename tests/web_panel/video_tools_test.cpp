// The panel's tools for one video: the manual analysis and its refusals, the illustrated study
// note made against the fakes and its cache, the slide routes and the platform probe. The queued
// requests have their own file (action_queue_test.cpp).

#include "core/user_data.hpp"
#include "services/video_to_ppt.hpp"
#include "web_panel/stand_in.hpp"
#include "web_panel/video_note_fixture.hpp"
#include "web_panel/video_tools.hpp"

#include <gtest/gtest.h>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using test::kNoteBvid;

// Posts requests to the panel's single-video routes and checks the immediate answer as well as
// what the background job leaves behind. A test typically prepares config, site videos or cache
// files, sends its request, and then polls the panel log or the status route until the job shows
// an outcome. The base fixture owns the fake site, the fake model and the folders, so jobs and
// assertions share that state. Where a job's effects are checked, the wait has to come first,
// because the POST answers before the job is done.
class VideoTools : public test::VideoNoteRoutes {
 protected:
  // Both analyses need the site login and a model (their refusals without them are in
  // action_queue_test.cpp).
  VideoTools() {
    test::save_complete_cookies(data);
    // The base constructor has already saved the key, the model address and the download folder;
    // loading the file again keeps them while the model name is added.
    Json cfg = core::load_config();
    cfg["api"]["model_brain"] = "brain-model";
    EXPECT_TRUE(core::save_config(cfg));
    // Saving changes the file; this brings the in-memory settings in line with it before a test
    // posts anything.
    core::refresh_config();
  }

  // The name is not checked here, so tests can also plant files whose names are no valid id.
  fs::path cache(const std::string& name) const { return data / VISUAL_NOTE_CACHE_DIR / (name + ".json"); }
  // A video the site knows, without subtitles or streams.
  void add_bare_video(const std::string& bvid, std::int64_t id, const std::string& title, int duration) {
    test::FakeSite::Video v;
    v.bvid = bvid;
    // Both numbers derive from id, so each bare video needs its own: 601 gives aid 1601 and cid
    // 601. The value 501 would repeat the numbers add_video uses.
    v.aid = 1000 + id;
    v.cid = id;
    v.title = title;
    v.duration = duration;
    site.add_video(v);
  }
};

TEST_F(VideoTools, AnalysisRefusesOtherPlatformsWithTheirLabel) {
  struct Row {
    const char* name;
    Json body;
    const char* message;
    const char* platform;
  };
  // The last two rows carry a valid BV id, which would pass as a Bilibili video by itself, so the
  // refusal can come only from the chosen platform. An unknown platform has no label and appears
  // under its raw id.
  const Row rows[] = {
      {"another platform's link", {{"url", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"}},
       "YouTube 已识别，但当前阶段暂不支持分析（仅 B站可用）", "youtube"},
      {"a chosen platform wins over the site id", {{"bvid", kNoteBvid}, {"platform", "douyin"}},
       "抖音 已识别，但当前阶段暂不支持分析（仅 B站可用）", "douyin"},
      {"an unknown chosen platform shows its id", {{"bvid", kNoteBvid}, {"platform", "vimeo"}},
       "vimeo 已识别，但当前阶段暂不支持分析（仅 B站可用）", "vimeo"},
  };
  for (const Row& row : rows) {
    int status = 0;
    Json answer = post("/api/action/analyze-video", row.body, &status);
    EXPECT_EQ(status, 400) << row.name;
    EXPECT_EQ(answer["ok"], false) << row.name;
    EXPECT_EQ(answer["message"], row.message) << row.name;
    EXPECT_EQ(answer["platform"], row.platform) << row.name;
    // Only the presence of these members is checked, since their values differ from row to row.
    EXPECT_TRUE(answer.contains("video_id") && answer.contains("url")) << row.name << ": the normalised fields";
  }
  int status = 0;
  // Two spaces count as no input, so the id is trimmed before it is judged.
  EXPECT_EQ(post("/api/action/analyze-video", {{"bvid", "  "}}, &status)["message"], "请输入视频链接 / BV号");
  EXPECT_EQ(status, 400);
}

TEST_F(VideoTools, AnalysisStartsInTheBackgroundAndLogsItsOutcome) {
  add_video();
  // A video the site does not know is refused before the analysis is said to start.
  int status = 0;
  // The well-formed id was never added to the fake site, so the refusal depends on asking the site
  // rather than on the id's shape.
  EXPECT_EQ(post("/api/action/analyze-video", {{"bvid", "BV1zz4y1C000"}}, &status)["message"],
            "B站上找不到视频 BV1zz4y1C000（BV号有误，或视频已删除、不可见），分析没有开始");
  EXPECT_EQ(status, 400);
  // The mode travels as a string; "3" selects the visual-only analysis named in the message.
  Json answer = post("/api/action/analyze-video",
                     {{"url", std::string("https://www.bilibili.com/video/") + kNoteBvid}, {"mode", "3"}, {"intent", "找出部署步骤"}});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["platform"], "bilibili");
  EXPECT_EQ(answer["message"], std::string("已触发 B站视频分析: ") + kNoteBvid + "（仅视觉）");
  // The log tells that an intent was given (有) without quoting its text.
  EXPECT_NE(log_line_with("触发 B站视频分析").find(std::string(kNoteBvid) + " (模式=仅视觉, 意图=有)"), std::string::npos);

  // A mode outside the known ones is not refused: "9" falls back to the smart flow.
  answer = post("/api/action/analyze-video", {{"bvid", kNoteBvid}, {"mode", "9"}});
  EXPECT_EQ(answer["message"], std::string("已触发 B站视频分析: ") + kNoteBvid + "（智能流程）");
  // Both jobs end before the fakes go away.
  EXPECT_TRUE(eventually([&] {
    int ended = 0;
    // The comparison adds 0 or 1 per line. Two accepted requests must give exactly two lines with
    // this tag; the earlier refused request must add none.
    for (const auto& line : panel->log().lines()) ended += line.find("[分析] ") != std::string::npos;
    return ended == 2;
  }));
}

TEST_F(VideoTools, VisualNoteIsMadeCachedUnderItsIdAndArchivedAsResearch) {
  add_video();
  int status = 0;
  Json answer = post("/api/action/visual-note", {{"url", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["message"], "仅支持 B站视频（已识别到 youtube 平台）");

  // The id is taken out of an address that also has a page parameter, and the answer below names
  // the bare id.
  answer = post("/api/action/visual-note", {{"url", std::string("https://www.bilibili.com/video/") + kNoteBvid + "?p=1"},
                                            {"custom_prompt", "重点讲索引"}});
  // Comparing the whole object also rules out extra members in the answer.
  EXPECT_EQ(answer, Json({{"ok", true},
                          {"bvid", kNoteBvid},
                          {"message", std::string("已触发图文学习笔记分析: ") + kNoteBvid},
                          {"status", "processing"}}));
  Json note;
  // An assertion that stops the test, because everything after it reads the finished note.
  ASSERT_TRUE(eventually([&] {
    note = get(std::string("/api/action/visual-note/status/") + kNoteBvid);
    return note.value("status", "") != "pending";
  }));
  ASSERT_EQ(note["ok"], true) << note;
  EXPECT_EQ(note["title"], "向量数据库 入门");
  EXPECT_EQ(note["up_name"], "讲师");
  EXPECT_EQ(note["message"], "图文笔记生成完成: 向量数据库 入门");
  // Anchors come from the two headings in the model's reply: letters become lower case, the spaces
  // turn into hyphens and Chinese stays, so 概览 Vector DB gives 概览-vector-db.
  EXPECT_EQ(note["toc"], Json::parse(R"([{"title": "概览 Vector DB", "anchor": "概览-vector-db"},
                                         {"title": "细节", "anchor": "细节"}])"));
  EXPECT_NE(note["markdown"].get<std::string>().find("data:image/jpeg;base64,"), std::string::npos)
      << "the screenshot marker became a frame of the video";
  // The status route hands out the cached document unchanged, so both must be equal member for
  // member.
  EXPECT_EQ(Json::parse(read_file(cache(kNoteBvid))), note);

  // Takes the first content part of the second message in the latest model request, which is where
  // the prompt text sits.
  std::string sent = model.model_requests().back().messages()[1]["content"][0]["text"];
  EXPECT_NE(sent.find("重点讲索引"), std::string::npos) << "the custom prompt reaches the model";
  EXPECT_NE(sent.find("向量数据库 的索引"), std::string::npos) << "with the subtitles";

  Json records = get("/api/research/records")["records"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["id"], note["research_record_id"]);
  EXPECT_EQ(records[0]["materials"]["original_subtitles"], "向量数据库 的索引");
  EXPECT_EQ(records[0]["source"]["url"], note["url"]);
  // Passes when the folder is missing or empty. The existence test must come first, since is_empty
  // throws for a path that does not exist.
  EXPECT_FALSE(fs::exists(dir / "downloads" / kNoteBvid) && !fs::is_empty(dir / "downloads" / kNoteBvid))
      << "the download is deleted afterwards";
}

// What the site's answer already tells refuses the note before the route says it started: nothing
// is downloaded, no model is asked, nothing is cached.
TEST_F(VideoTools, VisualNoteTheSiteRulesOutIsRefusedBeforeItStarts) {
  Json cfg = core::load_config();
  // The limit is chosen to give a label with minutes and seconds: 333 s is 5 min 33 s, and the
  // video's 1012 s is 16 min 52 s.
  cfg["video"]["max_duration_seconds"] = 333;
  ASSERT_TRUE(core::save_config(cfg));
  core::refresh_config();
  add_bare_video("BV1Long000aa", 601, "一个很长的讲座", 1012);
  struct Row {
    const char* bvid;
    const char* message;
  };
  const Row rows[] = {
      {"BV1Long000aa",
       "视频时长 16 分 52 秒，超过下载上限 5 分 33 秒（333 秒）；这项分析要下载视频，图文学习笔记没有开始。"
       "可在「配置编辑 › 视频设置」中调高「最大时长(秒)」"},
      {"BV1zz4y1C000", "B站上找不到视频 BV1zz4y1C000（BV号有误，或视频已删除、不可见），图文学习笔记没有开始"},
  };
  for (const Row& row : rows) {
    int status = 0;
    const Json answer = post("/api/action/visual-note", {{"bvid", row.bvid}}, &status);
    EXPECT_EQ(status, 400) << row.bvid;
    EXPECT_EQ(answer, Json({{"ok", false}, {"message", row.message}})) << row.bvid;
    // A refusal must leave no cache file, or the status route would have a result to show for a
    // job that never ran.
    EXPECT_FALSE(fs::exists(cache(row.bvid))) << row.bvid;
  }
  EXPECT_TRUE(site.requests_to("/x/player/wbi/playurl").empty());
  EXPECT_TRUE(model.model_requests().empty());
}

TEST_F(VideoTools, VisualNoteFailureIsCachedAsAnError) {
  // The site knows the video but gives no stream: the job fails and the status shows why.
  const std::string bvid = "BV1zz4y1C000";
  // Eight seconds is the length of the video whose note succeeds, so the duration check lets this
  // one through and the failure happens inside the job.
  add_bare_video(bvid, 701, "无法下载", 8);
  post("/api/action/visual-note", {{"bvid", bvid}});
  Json note;
  ASSERT_TRUE(eventually([&] {
    // The status leaves pending because the failed job stores its error; without that, this wait
    // would run into its one-minute limit.
    note = get("/api/action/visual-note/status/" + bvid);
    return note.value("status", "") != "pending";
  }));
  EXPECT_EQ(note["ok"], false);
  EXPECT_FALSE(note.value("error", "").empty()) << note;
  // A failed note adds no research record. The base fixture deletes the archive beforehand, so an
  // older record cannot show up here.
  EXPECT_TRUE(get("/api/research/records")["records"].empty());
}

TEST_F(VideoTools, StatusReadsOnlyTheCacheFileOfAPlainId) {
  const Json stored = {{"ok", true}, {"bvid", kNoteBvid}, {"markdown", "笔记"}};
  write_file(cache(kNoteBvid), stored.dump());
  // The file exists and holds a valid note, so a pending answer for this name shows that the id
  // check comes before the read.
  write_file(cache("notabvid"), stored.dump());
  // Unparsable JSON must read as pending rather than as a server error.
  write_file(cache("BV1zz4y1C999"), "{broken");
  write_file(data / "secret.json", stored.dump());
  const Json pending = {{"ok", false}, {"status", "pending"}, {"message", "分析进行中或尚未开始"}};
  EXPECT_EQ(get(std::string("/api/action/visual-note/status/") + kNoteBvid), stored);
  // The last two values are an id without a file and a stored id with one extra character. The
  // latter must not be cut to its first 12 characters, which would find the real note.
  for (const char* value : {"notabvid", "BV1zz4y1C999", "BV1zz4y1C111", "BV1Ab4y1C7dEx"}) {
    EXPECT_EQ(get(std::string("/api/action/visual-note/status/") + value), pending) << value;
  }
}

TEST_F(VideoTools, VisualNoteCacheIgnoresValuesThatAreNoId) {
  // Called directly, without a route in between, so the function's own id check is what is tested.
  // The first value would climb out of the cache folder; the second is one character short of an
  // id.
  _cache_visual_note_result(data, "../escape", {{"ok", true}});
  _cache_visual_note_result(data, "BV1Ab4y1C7d", {{"ok", true}});
  EXPECT_FALSE(fs::exists(data / "escape.json"));
  EXPECT_FALSE(fs::exists(cache("BV1Ab4y1C7d")));
}

TEST_F(VideoTools, SlideRequestsNeedAVideoAndCountTheirThemes) {
  int status = 0;
  // This route reports a missing id with status 200 and ok false, unlike the analysis route, which
  // answers 400.
  EXPECT_EQ(post("/api/ppt/generate", {{"themes", {"dark"}}}, &status), Json({{"ok", false}, {"message", "请提供BV号"}}));
  EXPECT_EQ(status, 200);
  // Themes may be a single string, which counts as one; leaving the member out also gives one
  // theme.
  EXPECT_EQ(post("/api/ppt/generate", {{"bvid", kNoteBvid}, {"themes", "dark"}})["message"], "正在生成 1 个主题的PPT...");
  EXPECT_EQ(post("/api/ppt/generate", {{"bvid", kNoteBvid}})["message"], "正在生成 1 个主题的PPT...");
  EXPECT_EQ(post("/api/ppt/generate", {{"bvid", kNoteBvid}, {"themes", {"dark", "light", "claude"}}})["message"],
            "正在生成 3 个主题的PPT...");
}

TEST_F(VideoTools, SlideJobWithoutModelSettingsStopsWithALogLine) {
  Json cfg = stored("config.json");
  cfg["api"]["unified_api_key"] = "";
  cfg["api"]["unified_base_url"] = "";
  store("config.json", cfg);
  post("/api/ppt/generate", {{"bvid", kNoteBvid}, {"themes", "dark"}});
  // The wait has to come before the check on requests: once this line appears, the job has reached
  // its settings check.
  log_line_with("[PPT] API未配置，无法生成");
  EXPECT_TRUE(site.requests().empty()) << "nothing is fetched";
}

TEST_F(VideoTools, SlidePageListShowsTheTwentyNewestPages) {
  const fs::path exports = core::HTML_EXPORTS_DIR();
  fs::remove_all(exports);
  // With the folder removed, the list is an empty array and not an error.
  EXPECT_EQ(get("/api/ppt/list"), Json({{"files", Json::array()}}));
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 22; ++i) {
    fs::path page = exports / ("deck" + std::to_string(i) + ".html");
    // Sizes differ by page, i + 1 bytes, so the size reported for deck21 must be 22.
    write_file(page, std::string(i + 1, 'x'));
    // Explicit times, because files written in quick succession could share one. deck0 is 60
    // minutes old and deck21 is 39, so a higher number means a newer page.
    fs::last_write_time(page, now - std::chrono::minutes(60 - i));
  }
  // These two files are newer than every deck, so they would lead the list if other extensions or
  // subfolders were included.
  write_file(exports / "notes.txt", "x");
  write_file(exports / "sub" / "inner.html", "x");
  Json files = get("/api/ppt/list")["files"];
  ASSERT_EQ(files.size(), 20u);
  EXPECT_EQ(files[0]["name"], "deck21.html");
  EXPECT_EQ(files[0]["size"], 22);
  EXPECT_EQ(files[0]["path"], (exports / "deck21.html").string());
  EXPECT_EQ(files[0]["time"].get<std::string>().size(), 19u);
  // Of 22 pages the newest 20 stay, deck21 down to deck2; deck1 and deck0 drop out.
  EXPECT_EQ(files[19]["name"], "deck2.html");

  Json themes = get("/api/ppt/themes")["themes"];
  // Compared with the service's own table, so a new theme needs no change here.
  ASSERT_EQ(themes.size(), services::THEMES.size());
  for (const Json& t : themes) {
    EXPECT_TRUE(t["preview_colors"]["primary"].get<std::string>().starts_with("#")) << t;
    EXPECT_TRUE(t["preview_colors"].contains("accent") && t["preview_colors"].contains("bg_start")) << t;
  }
}

TEST_F(VideoTools, PlatformProbeTellsWhatCanBeAnalysed) {
  struct Row {
    const char* name;
    Json body;
    int status;
    Json expected;  // members the answer has
  };
  // Probing tells recognition apart from support: the YouTube address gets status 200 with
  // supported_analysis false, although the analysis route refuses the same link with 400. That row
  // also shows the address winning over a BV id sent with it.
  const Row rows[] = {
      {"a site address", {{"url", "https://www.bilibili.com/video/BV1Ab4y1C7dE?p=1"}}, 200,
       {{"ok", true}, {"platform", "bilibili"}, {"video_id", kNoteBvid}, {"message", "B站视频将使用现有 BiliClient / 字幕强链路"}}},
      {"a BV id alone", {{"bvid", " BV1Ab4y1C7dE "}}, 200, {{"ok", true}, {"platform", "bilibili"}, {"video_id", kNoteBvid}}},
      {"the address before the id", {{"url", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"}, {"bvid", kNoteBvid}}, 200,
       {{"ok", true}, {"platform", "youtube"}, {"supported_analysis", false},
        {"message", "YouTube 已识别，但当前阶段暂不支持分析（仅 B站可用）"}}},
      {"nothing recognisable", {{"url", "随便写点什么"}}, 400, {{"ok", false}, {"message", "暂不支持该链接格式（目前仅完整支持 B站）"}}},
      {"no input", {{"url", "  "}}, 400, {{"ok", false}, {"message", "请输入视频链接 / BV号"}}},
  };
  for (const Row& row : rows) {
    int status = 0;
    const Json answer = post("/api/platform/probe", row.body, &status);
    EXPECT_EQ(status, row.status) << row.name << " " << answer;
    // A missing member reads as null and fails the comparison instead of throwing; members not
    // listed in the row are ignored.
    for (const auto& [key, value] : row.expected.items()) EXPECT_EQ(answer.value(key, Json()), value) << row.name << " " << key;
  }
}

}  // namespace
}  // namespace mirawen::web_panel
