/*
 * Runs the uploader and the editor from start to finish against a fake site and a fake upload
 * store. Metadata is checked when it is built and again by verify, then pages are uploaded over a
 * chosen or probed line, the cover follows, and the submission comes last. A listener records
 * every event by name, and those lists, with the bodies the site received, are the main evidence.
 * The table of upload lines is shared beyond a single test, so it is reset after each one.
 */
#include "vidkit/video_uploader.hpp"

#include "utils/async.hpp"
#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/upload_fixture.hpp"

#include <boost/asio/detached.hpp>

namespace mirawen::vidkit::video_uploader {
namespace {

using namespace std::chrono_literals;
using test::FakeUploadStore;

// Routes are registered and requests looked up through the same constants, so a path cannot differ
// between the two.
constexpr const char* kSubmit = "/x/vu/web/add/v3";
constexpr const char* kCoverUp = "/x/vu/web/cover/up";
constexpr const char* kUploadArgs = "/x/vupre/web/archive/view";
constexpr const char* kEdit = "/x/vu/web/edit";
constexpr const char* kTagCheck = "/x/vupre/web/topic/tag/check";
constexpr const char* kTopics = "/x/vupre/web/topic/type";
constexpr const char* kBvid = "BV17x411w7KC";  // aid 170001

using Events = std::vector<std::pair<std::string, Json>>;

// The "__ALL__" listener gets one object with the event's name and its data, of which the first
// element is stored. The listener keeps a reference to the vector, so the vector must stay alive
// for as long as the source can still emit.
Events& record(AsyncEvent& source, Events& events) {
  source.add_event_listener("__ALL__", [&events](const Json& args, const Json&) {
    events.emplace_back(args[0]["name"].get<std::string>(), args[0]["data"][0]);
  });
  return events;
}

std::vector<std::string> names(const Events& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

class VideoUploaderTest : public test::UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    // 555 comes back as the cid of every uploaded page in the submitted body.
    test::install_preupload_route(site, test::preupload_answer(1000, 2, 555));
    site.json_route("POST", kCoverUp, {{"url", "https://i0.hdslb.com/new-cover.jpg"}});
    // The submission's query is `csrf` and `ts` as documented; the older `t` is refused.
    site.route("POST", kSubmit, [](const httplib::Request& req, httplib::Response& res) {
      if (!test::FakeSite::documented_form(req, res, {"csrf", "ts"}, {}, {"t"})) return;
      res.set_content(test::FakeSite::envelope(0, "0", {{"aid", 170001}, {"bvid", kBvid}}), "application/json");
    });
    cover_path = (dir / "cover.png").string();
    test::write_file(cover_path, test::square_png(16));
  }
  // Some tests replace the line table, one of them with nothing at all. Without the reset the next
  // test would upload over those lines.
  void TearDown() override { detail::reset_lines_for_tests(); }

  // A minimal set that passes the checks made on construction. Rows change single fields of it, so
  // a refusal can be put down to that field. The empty Picture is enough as long as nothing is
  // uploaded.
  static VideoMetaArgs args() {
    VideoMetaArgs a;
    a.tid = 17;
    a.title = "标题";
    a.desc = "简介";
    a.cover = Picture();
    a.tags = std::string("游戏");
    return a;
  }

  // Uses a real file as the cover, as needed by runs that go on to upload it.
  VideoMeta meta() {
    VideoMetaArgs a = args();
    a.cover = cover_path;
    return VideoMeta(a);
  }

  std::string cover_path;
  // The bili_jct value "jct" is what the submit and edit bodies are expected to carry as csrf.
  const Credential account{{.sessdata = "sess", .bili_jct = "jct", .dedeuserid = "7"}};
};

// Going over a limit has two outcomes: title, desc and tags are refused, while a dynamic text of
// more than 233 characters is silently left out. Tags also tell absent from empty: no value is an
// error, an empty list is sent as an empty string.
TEST_F(VideoUploaderTest, MetaChecksAndBody) {
  using Check = std::function<void(VideoMetaArgs&)>;
  struct Row {
    const char* name;
    Check change;
    const char* error;  // empty: accepted
    std::function<void(const Json&)> body;
  };
  // Each character takes three bytes in UTF-8, so 80 of them are 240 bytes. A limit that counted
  // bytes would refuse the row that has to pass.
  auto chars = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "字";
    return s;
  };
  const Row rows[] = {
      {"80 characters of title", [&](auto& a) { a.title = chars(80); }, "",
       [&](const Json& b) { EXPECT_EQ(b["title"], chars(80)); }},
      {"81 characters of title", [&](auto& a) { a.title = chars(81); }, "title 不合法或者大于 80 字", {}},
      {"2001 characters of desc", [&](auto& a) { a.desc = chars(2001); }, "desc 不合法或者大于 2000 字", {}},
      {"no tags", [](auto& a) { a.tags.reset(); }, "tags 不能为空", {}},
      {"11 tags", [](auto& a) { a.tags = std::vector<std::string>(11, "t"); }, "tags 不合法或者多于 10 个", {}},
      {"tags text with two commas", [](auto& a) { a.tags = std::string("a,b,c"); }, "",
       [](const Json& b) { EXPECT_EQ(b["tag"], "a,b,c"); }},
      {"an empty tag list", [](auto& a) { a.tags = std::vector<std::string>{}; }, "",
       [](const Json& b) { EXPECT_EQ(b["tag"], ""); }},
      {"233 characters of dynamic", [&](auto& a) { a.dynamic = chars(233); }, "",
       [&](const Json& b) { EXPECT_EQ(b["dynamic"], chars(233)); }},
      {"234 characters of dynamic are dropped", [&](auto& a) { a.dynamic = chars(234); }, "",
       [](const Json& b) { EXPECT_FALSE(b.contains("dynamic")); }},
      {"no topic", [](auto& a) { a.mission_id = 3; }, "",
       [](const Json& b) {
         // A mission is sent only along with a topic. Without one both ids are missing from the
         // body, yet topic_detail is still there with a null id.
         EXPECT_FALSE(b.contains("mission_id"));
         EXPECT_FALSE(b.contains("topic_id"));
         EXPECT_EQ(b["topic_detail"], Json::parse(R"({"from_topic_id":null,"from_source":"arc.web.recommend"})"));
       }},
      {"a topic with its mission", [](auto& a) { a.topic = std::int64_t{8};
         a.mission_id = 3; }, "",
       [](const Json& b) {
         EXPECT_EQ(b["mission_id"], 3);
         EXPECT_EQ(b["topic_detail"]["from_topic_id"], 8);
       }},
      {"a reprint with switches", [](auto& a) {
         a.original = false;
         a.source = "转自某处";
         a.up_selection_reply = true;
       }, "",
       [](const Json& b) {
         EXPECT_EQ(b["copyright"], 2);
         EXPECT_EQ(b["source"], "转自某处");
         // recreate is always a number in the body: -1 here, where it was not set, and 1 in the
         // row that turns it on.
         EXPECT_EQ(b["recreate"], -1);
         EXPECT_EQ(b["up_selection_reply"], true);
         EXPECT_EQ(b["up_close_reply"], false);
         EXPECT_EQ(b["subtitle"], Json::parse(R"({"open":0,"lan":""})"));
         // Optional fields that were not set are left out, not sent as null or zero.
         EXPECT_FALSE(b.contains("porder"));
         EXPECT_FALSE(b.contains("dtime"));
       }},
      {"an original drops its source", [](auto& a) { a.source = "x";
         a.recreate = true; }, "",
       [](const Json& b) {
         EXPECT_EQ(b["copyright"], 1);
         // A source belongs to a reprint, so an original work loses the one it was given.
         EXPECT_FALSE(b.contains("source"));
         EXPECT_EQ(b["recreate"], 1);
       }},
      {"a date-time schedule", [](auto& a) {
         // 1700000000900 ms is 900 ms past a full second. The expected 1700000000 shows that the
         // time is cut to seconds; rounding would give 1700000001.
         a.delay_time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000900));
       }, "",
       [](const Json& b) { EXPECT_EQ(b["dtime"], 1700000000); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VideoMetaArgs a = args();
    row.change(a);
    if (*row.error) {
      try {
        // The constructor does the checking, so building the value is the whole test.
        VideoMeta{a};
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), row.error);
      }
      // Refused rows have an empty body function, and calling it would throw.
      continue;
    }
    row.body(VideoMeta(a).to_submit_body());
  }
}

// Covers the checks that need the site or the clock. A schedule has to lie between two hours and
// fifteen days ahead, each tag is put to the site, and the zone must be known.
TEST_F(VideoUploaderTest, VerifyChecksTagsZoneAndSchedule) {
  // Answers per tag, from the t parameter, and rejects just one word. The row with three tags can
  // then show that the error names the bad one and not its neighbours.
  site.route("GET", kTagCheck, [](const httplib::Request& req, httplib::Response& res) {
    const bool bad = req.get_param_value("t") == "坏";
    res.set_content(test::FakeSite::envelope(bad ? 21012 : 0, bad ? "标签违规" : "0", nullptr), "application/json");
  });
  site.json_route("GET", kTopics, {{"topics", Json::array()}});
  // In seconds, the unit of delay_time. The rows keep at least an hour away from either limit, so
  // the time the test takes cannot tip a result.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  struct Row {
    const char* name;
    std::function<void(VideoMetaArgs&)> change;
    const char* error;
  };
  const Row rows[] = {
      {"three hours ahead", [&](auto& a) { a.delay_time = now + 3 * 3600; }, ""},
      {"one hour ahead", [&](auto& a) { a.delay_time = now + 3600; }, "delay_time 不能小于两小时"},
      {"sixteen days ahead", [&](auto& a) { a.delay_time = now + 16 * 86400; }, "delay_time 不能大于十五天"},
      {"one illegal tag", [](auto& a) { a.tags = std::vector<std::string>{"好", "坏", "好2"}; }, "以下 tags 不合法: 坏"},
      {"an unknown zone", [](auto& a) { a.tid = 99999; }, "tid 99999 不合法"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VideoMetaArgs a = args();
    a.cover = cover_path;
    row.change(a);
    // Built outside the try block on purpose: construction has to accept all of these, and only
    // verify may refuse them.
    VideoMeta m(a);
    if (!*row.error) {
      EXPECT_TRUE(test::run_coroutine(m.verify(account)));
      continue;
    }
    try {
      test::run_coroutine(m.verify(account));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.error);
    }
  }
}

TEST_F(VideoUploaderTest, TwoPagesUploadInOrderOnTheChosenLine) {
  // The store answers on the bda2 host, which is not the store here: only the rewritten qn host is.
  test::ScopedEnv qn_only("MIRAWEN_HOST_MAP", site.host_map({FakeUploadStore::kStoreHost}) + "," +
                                                  FakeUploadStore::kQnHost + "=" + store.base_url());
  // The sizes differ so that the second preupload request can be recognised by its 900 bytes.
  const std::string one = media("first.mp4", 700);
  const std::string two = media("second.mp4", 900);
  // The second page has no description, which has to reach the body as an empty string.
  VideoUploader uploader({{one, "第一P", "说明"}, {two, "第二P"}}, meta(), account, Lines::QN);
  Events events;
  record(uploader, events);
  const auto result = test::run_coroutine(uploader.start());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["bvid"], kBvid);

  // The events of one page, in order. The list is expected twice in a row, so the second page may
  // not start before the first is finished, and the cover comes after both.
  const std::vector<std::string> page = {"PREUPLOAD", "PRE_PAGE", "PRE_CHUNK", "AFTER_CHUNK", "PRE_PAGE_SUBMIT",
                                         "AFTER_PAGE_SUBMIT", "AFTER_PAGE"};
  std::vector<std::string> expected = page;
  expected.insert(expected.end(), page.begin(), page.end());
  for (const char* e : {"PRE_COVER", "AFTER_COVER", "PRE_SUBMIT", "AFTER_SUBMIT", "COMPLETE"}) expected.push_back(e);
  EXPECT_EQ(names(events), expected);
  EXPECT_EQ(store.stored("first.mp4"), test::read_file(one));
  EXPECT_EQ(store.stored("second.mp4"), test::read_file(two));
  // Naming a line skips the probing altogether.
  EXPECT_TRUE(store.probes().empty());

  const auto pre = site.requests_to("/preupload");
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0].param("profile"), "ugcfx/bup");
  EXPECT_EQ(pre[0].param("upcdn"), "qn");
  EXPECT_EQ(pre[0].param("version"), "2.14.0");
  EXPECT_EQ(pre[1].param("size"), "900");

  const auto submits = site.requests_to(kSubmit);
  ASSERT_EQ(submits.size(), 1u);
  const Json body = test::FakeSite::json_body(submits[0]);
  EXPECT_EQ(body["csrf"], "jct");
  EXPECT_EQ(body["cover"], "https://i0.hdslb.com/new-cover.jpg");
  // filename is the stored name without its extension: "first.mp4" becomes "first". The order of
  // the entries decides the order of the pages.
  EXPECT_EQ(body["videos"], Json::parse(R"([{"title":"第一P","desc":"说明","filename":"first","cid":555},
                                            {"title":"第二P","desc":"","filename":"second","cid":555}])"));
  EXPECT_EQ(submits[0].param("csrf"), "jct");
  // In seconds the current time is about 1.7e9, so a value above 1e12 can only be milliseconds.
  const double t = std::stod(submits[0].param("ts"));
  EXPECT_GT(t, 1e12) << "milliseconds";
  // Third from the end, because a run finishes with PRE_SUBMIT, AFTER_SUBMIT, COMPLETE. Its
  // payload is the body before the csrf value is added, so listeners do not get to see that value.
  const Json& pre_submit = events[events.size() - 3].second;
  EXPECT_FALSE(pre_submit.contains("csrf"));
  EXPECT_EQ(pre_submit["videos"], body["videos"]);
  const auto covers = site.requests_to(kCoverUp);
  ASSERT_EQ(covers.size(), 1u);
  // "iVBOR" is how the PNG signature begins in base64, so the file's own bytes were sent under the
  // right media type.
  EXPECT_TRUE(covers[0].param("cover").starts_with("data:image/png;base64,iVBOR"));
}

TEST_F(VideoUploaderTest, WithoutALineTheFastestProbeWins) {
  // Each line's "upcdn" names a store host that the host map knows.
  auto line = [](const std::string& code, const std::string& upcdn) {
    // The last part of the probe address is the line's code, the key by which the store delays and
    // lists probes.
    return Json{{"os", "upos"}, {"upcdn", upcdn}, {"probe_version", 20221109},
                {"probe_url", std::string("//") + FakeUploadStore::kProbeHost + "/probe/" + code}};
  };
  // The probe deadline of 30 s shortened to 3 s: a probe still running then counts as failed. The
  // margins are wide, so that a busy machine still reaches every line in time and cannot make the
  // slow line look the faster.
  test::ScopedEnv probe_limit("MIRAWEN_TIME_LIMIT_SCALE", "0.1");
  // "fast" alone uses qn, so the upcdn of the later preupload request identifies the winner.
  // "slow" and "down" share bda2.
  detail::override_lines_for_tests({{"slow", line("slow", "bda2")}, {"fast", line("fast", "qn")}, {"down", line("down", "bda2")}});
  store.set_probe_delay("slow", 1s);
  store.set_probe_delay("fast", 5ms);
  store.set_probe_delay("down", 10min);  // never answers: the store ends it when the test does
  // A ready map of submit fields with its own cover.
  VideoUploader uploader({{media("a.mp4", 10), "P1"}}, Json{{"title", "现成"}, {"tid", 17}}, account, cover_path);
  EXPECT_TRUE(test::run_coroutine(uploader.start()));
  ASSERT_EQ(site.count(kSubmit), 1u);
  const Json body = test::FakeSite::json_body(site.requests_to(kSubmit)[0]);
  EXPECT_EQ(body["title"], "现成");
  EXPECT_EQ(body["cover"], "https://i0.hdslb.com/new-cover.jpg");
  // Sorted because the arrival order of the probes is not fixed. The list shows that every line
  // was tried, not just the first to answer.
  auto probes = store.probes();
  std::sort(probes.begin(), probes.end());
  EXPECT_EQ(probes, (std::vector<std::string>{"down", "fast", "slow"}));
  // One file gives one preupload request, so the probes do not count among them.
  ASSERT_EQ(site.requests_to("/preupload").size(), 1u);
  EXPECT_EQ(site.requests_to("/preupload")[0].param("upcdn"), "qn");

  // Every probe failing leaves no line: the run fails at the preupload step.
  detail::override_lines_for_tests({{"down", line("down", "bda2")}});
  VideoUploader stranded({{media("b.mp4", 10), "P1"}}, meta(), account);
  Events events;
  record(stranded, events);
  EXPECT_THROW(test::run_coroutine(stranded.start()), ApiException);
  // The step reports its own failure first, then the run reports FAILED.
  EXPECT_EQ(names(events), (std::vector<std::string>{"PREUPLOAD", "PREUPLOAD_FAILED", "FAILED"}));

  // A missing lines file fails the uploader alone.
  detail::override_lines_for_tests(nullptr);
  // A named line still has to be looked up in the table. The lookup fails before the preupload
  // step, so FAILED is the only event.
  VideoUploader lineless({{media("c.mp4", 10), "P1"}}, meta(), account, Lines::QN);
  Events failed;
  record(lineless, failed);
  EXPECT_THROW(test::run_coroutine(lineless.start()), std::runtime_error);
  EXPECT_EQ(names(failed), (std::vector<std::string>{"FAILED"}));
}

TEST_F(VideoUploaderTest, TheEditorSubmitsTheLoadedSettingsWithOrWithoutANewCover) {
  test::FakeSite::Video video;
  video.bvid = kBvid;
  video.aid = 170001;
  // The cids come from the video's page list, the titles and filenames from the loaded settings.
  // They are joined by position: 9001 goes to P1 and 9002 to P2.
  video.pages = {{9001, 60}, {9002, 30}};
  site.add_video(video);
  site.json_route("GET", kUploadArgs,
                  Json::parse(R"({"archive":{"cover":"https://i0.hdslb.com/old.jpg","tid":17},
                                  "videos":[{"title":"P1","desc":"一","filename":"f1"},
                                            {"title":"P2","desc":"二","filename":"f2"}]})"));
  site.json_route("POST", kEdit, {{"aid", 170001}});
  // An empty cover string means keep the old one: the loaded address is submitted again and both
  // cover events are missing.
  struct Row {
    const char* name;
    Cover cover;
    std::vector<std::string> events;
    const char* cover_url;
  };
  const Row rows[] = {
      {"keeping the cover", std::string(),
       {"PRELOAD", "AFTER_PRELOAD", "PRE_SUBMIT", "AFTER_SUBMIT", "COMPLETE"}, "https://i0.hdslb.com/old.jpg"},
      {"a new cover", cover_path,
       {"PRELOAD", "AFTER_PRELOAD", "PRE_COVER", "AFTER_COVER", "PRE_SUBMIT", "AFTER_SUBMIT", "COMPLETE"},
       "https://i0.hdslb.com/new-cover.jpg"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both rows share one site, so the requests of the first have to go before the second counts
    // its own.
    site.clear_requests();
    VideoEditor editor(kBvid, {{"title", "新标题"}}, row.cover, account);
    Events events;
    record(editor, events);
    const auto result = test::run_coroutine(editor.start());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, Json({{"bvid", kBvid}}));
    EXPECT_EQ(names(events), row.events);
    const auto sent = site.requests_to(kEdit);
    ASSERT_EQ(sent.size(), 1u);
    // The body is the loaded archive with the given fields laid over it: the title is the new one,
    // while tid 17 was never passed to the editor and comes from the site.
    const Json body = test::FakeSite::json_body(sent[0]);
    EXPECT_EQ(body["aid"], 170001);
    EXPECT_EQ(body["title"], "新标题");
    EXPECT_EQ(body["cover"], row.cover_url);
    EXPECT_EQ(body["tid"], 17);
    EXPECT_EQ(body["csrf"], "jct");
    EXPECT_EQ(body["videos"], Json::parse(R"([{"title":"P1","desc":"一","filename":"f1","cid":9001},
                                              {"title":"P2","desc":"二","filename":"f2","cid":9002}])"));
    // This form has t in seconds, whereas the upload's submission has ts in milliseconds. The
    // bounds leave out both smaller units and nonsense values.
    const double t = std::stod(sent[0].param("t"));
    EXPECT_GT(t, 1e9);
    EXPECT_LT(t, 1e11) << "seconds";
    EXPECT_EQ(sent[0].header("referer"), "https://member.bilibili.com/platform/home");
  }
}

// Failing and aborting end differently. A failure throws and emits FAILED last; an abort emits
// ABORTED and returns without a result or an exception.
TEST_F(VideoUploaderTest, FailuresAndAborts) {
  // abort before start
  VideoEditor idle(kBvid, Json::object(), std::string(), account);
  Events idle_events;
  record(idle, idle_events);
  test::run_coroutine(idle.abort());
  ASSERT_EQ(names(idle_events), (std::vector<std::string>{"ABORTED"}));
  EXPECT_TRUE(idle_events[0].second.is_null());

  // a failed load: its own event, then FAILED
  site.script(kUploadArgs, test::FakeSite::http_500());
  VideoEditor editor(kBvid, Json::object(), std::string(), account);
  Events events;
  record(editor, events);
  EXPECT_THROW(test::run_coroutine(editor.start()), NetworkException);
  EXPECT_EQ(names(events), (std::vector<std::string>{"PRELOAD", "PRELOAD_FAILED", "FAILED"}));

  // abort while a chunk is in flight: the run ends with nothing, ABORTED and no FAILED
  store.delay_chunk(0, 300ms);
  VideoUploader uploader({{media("slow.mp4", 10), "P1"}}, meta(), account, Lines::BDA2);
  Events running;
  record(uploader, running);
  // A coroutine because the executor is known only once it is running. The lambda has a name and
  // so outlives the run; the coroutine reaches its captures through that object, and a temporary
  // would leave them dangling.
  auto run = [&uploader]() -> awaitable<std::optional<Json>> {
    auto ex = co_await boost::asio::this_coro::executor;
    uploader.add_event_listener("PRE_CHUNK", [&uploader, ex](const Json&, const Json&) {
      // A listener is an ordinary function and cannot await, so the abort is spawned detached on
      // the executor that also runs the upload.
      boost::asio::co_spawn(ex, uploader.abort(), boost::asio::detached);
    });
    co_return co_await uploader.start();
  };
  EXPECT_FALSE(test::run_coroutine(run()));
  const auto seen = names(running);
  // Counts single names instead of comparing the whole list, since only the way the run ends
  // matters here.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "ABORTED"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "FAILED"), 0);
  EXPECT_EQ(site.count(kSubmit), 0u);
}

// Only the part after "upcdn" is replaced: "bda2" and "ws" both become "qn" while the rest of the
// host stays. A host without that part, or on another domain, comes back unchanged.
TEST(VideoUploaderHelpers, EndpointRewriteAndFilename) {
  const Json qn = {{"upcdn", "qn"}};
  EXPECT_EQ(rewrite_endpoint("//upos-cs-upcdnbda2.bilivideo.com", qn), "//upos-cs-upcdnqn.bilivideo.com");
  EXPECT_EQ(rewrite_endpoint("//upos-sz-upcdnws.bilivideo.com", qn), "//upos-sz-upcdnqn.bilivideo.com");
  EXPECT_EQ(rewrite_endpoint("//upos-sz-mirrorali.bilivideo.com", qn), "//upos-sz-mirrorali.bilivideo.com");
  EXPECT_EQ(rewrite_endpoint("//upos-cs-upcdnbda2.example.com", qn), "//upos-cs-upcdnbda2.example.com");
  // The leading slash and the extension are removed where present; a bare key is returned as it
  // is.
  EXPECT_EQ(filename_from_key("/n230101abc.mp4"), "n230101abc");
  EXPECT_EQ(filename_from_key("n2301"), "n2301");
}

}  // namespace
}  // namespace mirawen::vidkit::video_uploader
