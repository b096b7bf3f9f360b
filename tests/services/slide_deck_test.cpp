/*
 * Drives generate_ppt_from_bvid from a video id to a finished slide page, with a fake video site
 * and a fake model service on the other end. The call fetches the video's details and subtitles,
 * builds a prompt, asks the model for slides, counts them, asks once more if the count is wrong,
 * then wraps the result in a full page, saves it and opens it. The tests script the answers of
 * both fakes, then check the returned JSON, the requests that were sent, the files on disk and the
 * printed progress. Opening a browser is replaced by a hook that records the address.
 */
#include "services/video_to_ppt.hpp"

#include "api/subtitles.hpp"
#include "core/user_data.hpp"
#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/site_get.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace mirawen::services::slide_deck_test {
namespace {

namespace fs = std::filesystem;
using test::FakeModel;
using test::FakeSite;
using test::run_coroutine;

constexpr const char* kBvid = "BV1Ab4y1C7dE";
constexpr const char* kTitle = "向量数据库 入门";
const std::string kSubtitles = "大家好 今天讲 向量数据库 入门 的索引";

// A fragment with `n` slides, optionally after some words of the model.
std::string deck(int n, const std::string& before = "") {
  // The words in `before` stay outside the container, so a test can tell whether the service cuts
  // them off. The rest depends on n alone, which lets tests rebuild the expected page by calling
  // deck again.
  std::string out = before + "<div class=\"ppt-container\">";
  for (int i = 0; i < n; ++i) {
    out += "<div class=\"slide\" data-index=\"" + std::to_string(i) + "\"><h2>第" + std::to_string(i + 1) + "页</h2></div>";
  }
  return out + "</div>";
}

FakeSite::Video video(std::string title = kTitle, int duration = 125) {
  FakeSite::Video v;
  v.bvid = kBvid;
  v.aid = 1501;
  v.cid = 501;
  v.title = std::move(title);
  v.owner = "讲师甲";
  v.desc = "索引的原理";
  v.duration = duration;
  // The figures sit at the edges of the short forms: 999 stays as it is, 9999 rounds up to 10.0千
  // and 10000 changes the unit.
  v.stat = R"({"view": 12345, "like": 999, "coin": 1500, "favorite": 10000, "danmaku": 0, "reply": 42, "share": 9999})";
  v.tracks = R"([{"lan": "zh-Hans", "subtitle_url": "/bfs/subtitle/zh.json"}])";
  // The key has to equal the last part of subtitle_url in the track above. The file holds one cue,
  // so the joined subtitles are exactly kSubtitles.
  v.subtitle_files = {{"zh.json", Json{{"body", {{{"from", 0}, {"to", 2}, {"content", kSubtitles}}}}}.dump()}};
  return v;
}

class SlideDeckTest : public testing::Test {
 protected:
  void SetUp() override {
    // Signing keys left by an earlier test would sign requests in SigningNeedsKeys too, where none
    // are expected.
    vidkit::detail::forget_site_wbi_keys_for_tests();
    // Every test uses the same video id, so a timeline file left from one could reach the next.
    // Removing a file that isn't there is no error.
    fs::remove(core::DATA_DIR() / "subtitle_timelines.json");
    site.set_direct_signature(true);  // a signed request must carry the direct client's signature
    detail::set_browser_opener_for_tests([this](const std::string& url) { opened.push_back(url); });
    api::detail::set_strict_check_for_tests(false);  // titles made up for file names match no subtitles
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture and must not outlive it.
    detail::set_browser_opener_for_tests({});
    api::detail::set_strict_check_for_tests(std::nullopt);
  }

  // Leaves slide count, theme and saving at their defaults, which the first test sees as ten
  // slides, dark and saved. Tests that start their own FakeModel have to replace base_url.
  SlideDeckOptions options() {
    SlideDeckOptions o;
    o.bvid = kBvid;
    o.api_key = "sk-deck";
    o.base_url = model.api_base();
    o.model = "deck-model";
    o.cookies_obj = {{"SESSDATA", "s1"}};
    o.output_dir = out.path().string();
    return o;
  }
  SlideDeckResult run(SlideDeckOptions o) { return run_coroutine(generate_ppt_from_bvid(std::move(o))); }
  // Directory order is unspecified, so tests index into this list only after checking that it
  // holds one file.
  std::vector<fs::path> saved() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(out.path())) files.push_back(e.path());
    return files;
  }
  static test::ScriptedAnswer reply(const Json& whole, std::chrono::milliseconds delay = {}) {
    return {200, whole.dump(), "application/json", delay, {}};
  }

  // Declared first, so the scale is set before the fakes are built and stays until they are gone.
  // At this scale a heartbeat comes every 2 ms, which is what the 40 ms in run_and_linger are
  // measured against.
  test::ScopedEnv fast{"MIRAWEN_TIME_SCALE", "0.001"};
  FakeSite site;
  // Built from `site`, so it must be declared after it; members are destroyed in reverse, and the
  // mapping goes before the site does.
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
  FakeModel model;
  test::TempDir out;
  std::vector<std::string> opened;
};

TEST_F(SlideDeckTest, RightCountFirstTimeIsSavedWithoutARepair) {
  site.add_video(video());
  // Two choices: only their contents joined in order make the ten slides.
  const std::string whole = deck(10);
  // Index 5 starts the sixth slide, so each piece holds five slides and neither meets the count
  // alone. The empty choice between them must add nothing.
  const auto cut = whole.find("<div class=\"slide\" data-index=\"5\"");
  model.reply_body(Json{{"choices",
                         {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", whole.substr(0, cut)}}}},
                          {{"index", 1}, {"message", {{"role", "assistant"}, {"content", ""}}}},
                          {{"index", 2}, {"message", {{"role", "assistant"}, {"content", whole.substr(cut)}}}}}}});
  testing::internal::CaptureStdout();
  const SlideDeckResult r = run(options());
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();

  ASSERT_EQ(r["success"], true) << r.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // The keys are not in alphabetical order, so this also holds the result to the order in which
  // its fields were set.
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "html_path", "title", "subtitle_chars", "theme", "slide_count",
                                            "requested_slide_count", "error", "html_content"}));
  EXPECT_EQ(r["title"], kTitle);
  // Counted in code points; the byte length of this Chinese text would be larger.
  EXPECT_EQ(r["subtitle_chars"], utils::cp_len(kSubtitles));
  EXPECT_EQ(r["theme"], "dark");
  EXPECT_EQ(r["slide_count"], 10);
  EXPECT_EQ(r["requested_slide_count"], 10);
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_EQ(r["html_content"], build_full_html(whole, "dark", false));

  // One request, as the model service expects it.
  const auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 1u) << "no repair when the count is right";
  EXPECT_EQ(sent[0].authorization, "Bearer sk-deck");
  EXPECT_EQ(sent[0].content_type, "application/json; charset=utf-8");
  EXPECT_EQ(sent[0].model(), "deck-model");
  EXPECT_DOUBLE_EQ(sent[0].temperature(), 0.7);
  EXPECT_EQ(sent[0].max_tokens(), 16384);
  // The details as the prompt builder gets them: 12345 views become 1.2万, 1500 coins 1.5千 and 125
  // seconds 2分钟, and the site's "reply" figure is passed on as "comment".
  const Json info = {{"title", kTitle},
                     {"author", "讲师甲"},
                     {"bvid", kBvid},
                     {"url", std::string("https://www.bilibili.com/video/") + kBvid},
                     {"desc", "索引的原理"},
                     {"stats",
                      {{"view", "1.2万"}, {"like", "999"}, {"coin", "1.5千"}, {"favorite", "1.0万"}, {"danmaku", "0"},
                       {"comment", "42"}, {"share", "10.0千"}, {"duration", "2分钟"}}}};
  // Built with the service's own function, so the check is on the values passed in and not on the
  // wording of the prompt.
  const std::string prompt = build_slide_prompt(info, kSubtitles, "dark", "medium", "", false, 10);
  EXPECT_EQ(sent[0].messages(), Json::array({{{"role", "user"}, {"content", prompt}}}));

  // The video's page signed the direct client's way (the fake recomputes it) with the cookies.
  const auto views = site.requests_to("/x/web-interface/view");
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(views[0].param("w_rid").size(), 32u);
  EXPECT_FALSE(views[0].param("wts").empty());
  EXPECT_EQ(views[0].header("Referer"), std::string("https://www.bilibili.com/video/") + kBvid);
  EXPECT_EQ(views[0].header("Cookie"), "SESSDATA=s1");

  // Saved as "<title>_<unix seconds>.html" and opened.
  const auto files = saved();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(r["html_path"], files[0].string());
  // The file and the returned page must be the same text.
  EXPECT_EQ(test::read_file(files[0]), r["html_content"].get<std::string>());
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with(std::string(kTitle) + "_") && name.ends_with(".html")) << name;
  EXPECT_EQ(opened, std::vector<std::string>{"file://" + files[0].string()});

  // The size is printed in thousands of code points; the match ends at the decimal point, so the
  // digits after it are left open.
  EXPECT_NE(printed.find("\n[PPT] 正在调用AI生成幻灯片... (详情:中长, prompt " +
                         std::to_string(utils::cp_len(prompt) / 1000) + "."),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("K字符, 字幕" + std::to_string(utils::cp_len(kSubtitles)) + "字符, 最长等待5分钟)"),
            std::string::npos);
  EXPECT_NE(printed.find("[PPT] AI生成完成 ("), std::string::npos);
  EXPECT_NE(printed.find("[PPT] 已保存: " + files[0].string()), std::string::npos);
}

TEST_F(SlideDeckTest, OneRepairAdoptedOrNothingSaved) {
  site.add_video(video());
  // The first draft has seven slides after an explanation; the repair has the ten asked for.
  model.reply_text(deck(7, "好的，下面是幻灯片：\n"));
  // The blank space around the repaired deck must not reach the page, which is compared with one
  // built from the bare deck.
  model.reply_text("  \n" + deck(10) + "\n");
  const SlideDeckResult adopted = run(options());
  ASSERT_EQ(adopted["success"], true) << adopted.dump();
  EXPECT_EQ(adopted["slide_count"], 10);
  EXPECT_EQ(adopted["html_content"], build_full_html(deck(10), "dark", false));
  const auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 2u);
  // The repair runs cooler than the first request's 0.7, with the same token limit.
  EXPECT_DOUBLE_EQ(sent[1].temperature(), 0.35);
  EXPECT_EQ(sent[1].max_tokens(), 16384);
  const std::string first_prompt = sent[0].last_user_text();
  // The repair request carries the whole first prompt and the draft. The draft appears without the
  // explanation the model put in front of it, so it is cut to the container before it is sent
  // back.
  EXPECT_EQ(sent[1].last_user_text(),
            "你刚才生成的幻灯片页数不符合要求。\n"
            "目标：严格输出 10 个完整的 <div class=\"slide ...\"> 页面，不能少也不能多。\n"
            "保留原有真实内容并补齐缺少的独立主题页；不要重复封面，不要写 CSS、JS、Markdown 或解释。\n"
            "只返回完整 <div class=\"ppt-container\">...</div>。\n"
            "\n"
            "原始任务：\n" + first_prompt + "\n"
            "\n"
            "待修复草稿：\n" + deck(7));
  EXPECT_EQ(saved().size(), 1u);

  // A repair that still misses the count ends the call with nothing saved or opened.
  model.clear_requests();
  // Forgets the page opened by the adopted deck, so that the check at the end speaks for the
  // refused one alone.
  opened.clear();
  model.reply_text(deck(7));
  model.reply_text(deck(9));
  const SlideDeckResult refused = run(options());
  EXPECT_EQ(refused["success"], false);
  // Names the count asked for and the count of the repair, nine, not the seven of the first draft.
  EXPECT_EQ(refused["error"], "生成页数不符合要求：要求 10 页，修复后仍为 9 页；未保存该不合格网页。");
  EXPECT_FALSE(refused.contains("html_content"));
  EXPECT_EQ(model.model_requests().size(), 2u) << "one repair only";
  // The one file is still the deck adopted above.
  EXPECT_EQ(saved().size(), 1u);
  EXPECT_TRUE(opened.empty());
}

TEST_F(SlideDeckTest, FailuresComeBackAsErrorsWithNothingSaved) {
  struct Row {
    const char* name;
    // Changes the fakes or the options of its row just before the call.
    std::function<void(FakeSite&, FakeModel&, SlideDeckOptions&)> arrange;
    // Compared as a prefix, since what follows may hold details that vary.
    std::string error_start;
  };
  const std::vector<Row> rows = {
      {"view code not 0",
       [](FakeSite& s, FakeModel&, SlideDeckOptions&) {
         s.script("/x/web-interface/view", FakeSite::site_code(-404, "啥都木有"));
       },
       "获取视频信息失败: 啥都木有"},
      {"no subtitles",
       [](FakeSite& s, FakeModel&, SlideDeckOptions&) {
         auto v = video();
         v.tracks.clear();
         v.subtitle_files.clear();
         s.add_video(v);
       },
       "字幕获取失败: ["},
      {"model 500", [](FakeSite&, FakeModel& m, SlideDeckOptions&) { m.fail(test::ModelFailure::kServerError500); },
       "API错误 500: "},
      {"empty reply", [](FakeSite&, FakeModel& m, SlideDeckOptions&) { m.reply_empty(); }, "AI未返回内容"},
      {"reply not JSON", [](FakeSite&, FakeModel& m, SlideDeckOptions&) { m.fail(test::ModelFailure::kNotJson); },
       "AI响应格式异常: "},
      {"content not text",
       [](FakeSite&, FakeModel& m, SlideDeckOptions&) {
         m.reply_body(Json{{"choices", {{{"message", {{"content", {1, 2}}}}}}}});
       },
       "AI响应格式异常: "},
      {"service unreachable",
       [](FakeSite&, FakeModel&, SlideDeckOptions& o) { o.base_url = FakeModel::closed_port_url(); },
       "AI接口连接失败: "},
      {"repair 500",
       [](FakeSite&, FakeModel& m, SlideDeckOptions&) {
         // Three slides are too few for the default ten, so this answer brings on the repair
         // request, which then meets the failure scripted next.
         m.reply_text(deck(3));
         m.fail(test::ModelFailure::kServerError500);
       },
       "页数修复请求失败：API 500"},
      {"repair not JSON",
       [](FakeSite&, FakeModel& m, SlideDeckOptions&) {
         m.reply_text(deck(3));
         m.fail(test::ModelFailure::kNotJson);
       },
       "页数修复失败："},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a site and a model of its own, so no scripted answer or stored request carries
    // over to the next one.
    FakeSite s;
    s.set_direct_signature(true);
    auto mapped = s.map_hosts();
    FakeModel m;
    SlideDeckOptions o = options();
    // Set before the row's own changes, so that the unreachable service can put a closed port in
    // its place.
    o.base_url = m.api_base();
    row.arrange(s, m, o);
    s.add_video(video());  // a video added first by the row wins
    const SlideDeckResult r = run(o);
    EXPECT_EQ(r["success"], false);
    // Checked first because reading a null as a string would throw.
    ASSERT_TRUE(r["error"].is_string()) << r.dump();
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(row.error_start)) << r["error"];
    EXPECT_FALSE(r.contains("html_content"));
    EXPECT_TRUE(saved().empty());
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(SlideDeckTest, CountsThemesAndFigures) {
  struct Row {
    const char* name;
    std::optional<int> count;
    std::string theme;
    int requested;
    std::string used_theme;
    int duration;
    std::string duration_text;
  };
  // A missing count and 0 both mean ten, 3 is raised to 4, 25 is lowered to 20, and 12 passes
  // through. For themes, an empty name, "auto" in any case and with blanks around it, and
  // claude_slides_v2 all end as claude_slides; an unknown name is kept.
  const std::vector<Row> rows = {
      {"absent", std::nullopt, "dark", 10, "dark", 59, "未知"},
      {"zero", 0, "", 10, "claude_slides", 60, "1分钟"},
      {"three", 3, " AUTO ", 4, "claude_slides", 0, "未知"},
      {"twenty-five", 25, "claude_slides_v2", 20, "claude_slides", 3599, "59分钟"},
      {"unknown theme", 12, "nosuch", 12, "nosuch", 125, "2分钟"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSite s;
    s.set_direct_signature(true);
    auto mapped = s.map_hosts();
    s.add_video(video(kTitle, row.duration));
    FakeModel m;
    // The model answers with the count after adjustment, so a call that still went by the raw
    // count would ask for a repair and break the check for a single request.
    m.reply_text(deck(row.requested));
    SlideDeckOptions o = options();
    o.base_url = m.api_base();
    o.slide_count = row.count;
    o.theme = row.theme;
    o.auto_save = false;
    const SlideDeckResult r = run(o);
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["requested_slide_count"], row.requested);
    EXPECT_EQ(r["theme"], row.used_theme);
    const std::string prompt = m.model_requests().at(0).last_user_text();
    const bool light = row.used_theme == "claude_slides";
    // The claude_slides prompt states the count in other words than the prompt used for the
    // remaining themes.
    EXPECT_NE(prompt.find(light ? "生成 " + std::to_string(row.requested) + " 个完整slide"
                                : "**你必须生成" + std::to_string(row.requested) + "个slide**"),
              std::string::npos);
    // The duration line is looked for in the second kind of prompt: 59 seconds, under a minute,
    // reads 未知, and 125 seconds is cut down to 2分钟.
    if (!light) EXPECT_NE(prompt.find("| 时长: " + row.duration_text + "\n"), std::string::npos);
    EXPECT_EQ(m.model_requests().size(), 1u);
  }

  struct Figure {
    std::int64_t n;
    const char* text;
  };
  // One decimal, with the unit chosen before rounding: 9999 is below 10000, so it becomes 9.999
  // thousand and prints as 10.0千, not 1.0万.
  for (const auto& f : std::vector<Figure>{{0, "0"}, {999, "999"}, {1000, "1.0千"}, {1500, "1.5千"},
                                           {9999, "10.0千"}, {10000, "1.0万"}, {12345, "1.2万"}}) {
    EXPECT_EQ(fmt_num(f.n), f.text) << f.n;
  }
}

TEST_F(SlideDeckTest, SigningNeedsKeys) {
  // Without keys the request still goes out, just without wts and w_rid, and the deck is made all
  // the same.
  site.set_logged_in(false);  // a visitor's navigation reply gives no keys
  site.add_video(video());
  model.reply_text(deck(10));
  SlideDeckOptions o = options();
  o.cookies_obj.clear();
  ASSERT_EQ(run(o)["success"], true);
  const auto views = site.requests_to("/x/web-interface/view");
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(views[0].param("bvid"), kBvid);
  EXPECT_TRUE(views[0].param("wts").empty());
  EXPECT_TRUE(views[0].param("w_rid").empty());
  EXPECT_TRUE(views[0].header("Cookie").empty());
}

TEST_F(SlideDeckTest, FileNamesAndSavingOff) {
  struct Row {
    std::string title;
    std::string stem;  // before "_<unix seconds>.html"
  };
  // Each of the nine characters that file names can't hold on common systems becomes an
  // underscore, 45 letters are cut to 40, and an empty title leaves a name that begins with the
  // underscore before the time.
  const std::vector<Row> rows = {
      {"a/b:c*d?e\"f<g>h|i\\j", "a_b_c_d_e_f_g_h_i_j"},
      {"", ""},
      {std::string(45, 'x'), std::string(40, 'x')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    FakeSite s;
    s.set_direct_signature(true);
    auto mapped = s.map_hosts();
    s.add_video(video(row.title));
    FakeModel m;
    m.reply_text(deck(10), 2);
    test::TempDir folder;
    SlideDeckOptions o = options();
    o.base_url = m.api_base();
    // Neither level exists yet, so the call has to create both.
    o.output_dir = (folder.path() / "new" / "folder").string();
    // Two decks of one title within a second both stay.
    const SlideDeckResult first = run(o);
    const SlideDeckResult second = run(o);
    ASSERT_EQ(first["success"], true) << first.dump();
    ASSERT_EQ(second["success"], true) << second.dump();
    EXPECT_NE(first["html_path"], second["html_path"]);
    const fs::path path = first["html_path"].get<std::string>();
    EXPECT_TRUE(fs::exists(path) && fs::exists(second["html_path"].get<std::string>()));
    EXPECT_EQ(path.parent_path(), folder.path() / "new" / "folder");
    const std::string name = path.filename().string();
    ASSERT_TRUE(name.starts_with(row.stem + "_")) << name;
    // Takes out the part between the underscore and the extension. These add 1 and 5 characters,
    // hence the 6: for the 40-letter stem and ten digits the name has 56, and 56 - 40 - 6 = 10.
    const std::string seconds = name.substr(row.stem.size() + 1, name.size() - row.stem.size() - 6);
    EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_TRUE(name.ends_with(".html")) << name;
  }

  // Saving off: the page comes back, nothing is written and no browser opens.
  opened.clear();
  site.add_video(video());
  model.reply_text(deck(10));
  SlideDeckOptions o = options();
  o.auto_save = false;
  const SlideDeckResult r = run(o);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["html_path"], "");
  EXPECT_FALSE(r["html_content"].get<std::string>().empty());
  // The rows above wrote to folders of their own, so the fixture's folder must be empty here.
  EXPECT_TRUE(saved().empty());
  EXPECT_TRUE(opened.empty());
}

// Runs a deck on a loop of its own and keeps the loop running a while after the call returned:
// a heartbeat left behind would go on printing.
struct Outcome {
  // Text printed until the call finished, and text printed while the loop went on afterwards.
  std::string during, after;
  std::exception_ptr error;
};
Outcome run_and_linger(SlideDeckOptions o) {
  boost::asio::io_context io;
  testing::internal::CaptureStdout();
  // The future receives the result or the exception. Handlers are run one at a time until it is
  // ready, so work still pending at that moment stays in the loop and shows itself in the second
  // capture.
  auto done = boost::asio::co_spawn(io, generate_ppt_from_bvid(std::move(o)), boost::asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  std::fflush(stdout);
  Outcome out;
  out.during = testing::internal::GetCapturedStdout();
  // get() throws again whatever left the coroutine. Keeping it here lets the lingering part run
  // after a failure as well.
  try {
    done.get();
  } catch (...) {
    out.error = std::current_exception();
  }
  testing::internal::CaptureStdout();
  io.run_for(std::chrono::milliseconds(40));  // twenty heartbeat intervals at this time scale
  std::fflush(stdout);
  out.after = testing::internal::GetCapturedStdout();
  return out;
}

TEST_F(SlideDeckTest, DotsRunWhileTheModelWorksAndStopOnEveryWayOut) {
  site.add_video(video());
  // An answer held back for 150 ms leaves room for many 2 ms heartbeats.
  model.script(FakeModel::kChat, reply(test::chat_reply({{"role", "assistant"}, {"content", deck(10)}}),
                                        std::chrono::milliseconds(150)));
  SlideDeckOptions o = options();
  o.auto_save = false;
  const Outcome ok = run_and_linger(o);
  EXPECT_FALSE(ok.error);
  const auto asked = ok.during.find("最长等待5分钟)\n");
  const auto answered = ok.during.find("\n[PPT] AI生成完成");
  ASSERT_NE(asked, std::string::npos);
  ASSERT_NE(answered, std::string::npos);
  // Takes what stands between the end of the "asking" line and the line break before the
  // "finished" line; anything but dots in there fails the test.
  const std::string dots = ok.during.substr(asked + std::string("最长等待5分钟)\n").size(),
                                            answered - asked - std::string("最长等待5分钟)\n").size());
  EXPECT_FALSE(dots.empty());
  EXPECT_EQ(dots.find_first_not_of('.'), std::string::npos) << dots;
  EXPECT_EQ(ok.after, "");

  // A reply of an unexpected shape throws out of the call; the dots stop all the same.
  model.script(FakeModel::kChat, reply(Json::array({1}), std::chrono::milliseconds(60)));
  // The body is valid JSON but an array where an object is expected. Unlike the failures in the
  // table above it comes out as an exception, so the heartbeat has to stop on that path too.
  const Outcome thrown = run_and_linger(o);
  EXPECT_TRUE(thrown.error);
  EXPECT_NE(thrown.during.find("."), std::string::npos);
  EXPECT_EQ(thrown.after, "");
}

}  // namespace
}  // namespace mirawen::services::slide_deck_test
