// Deep dives and deep research against the fake site, web search and model: keywords, the site
// and web gathering rules, the material cuts, the saved report with its copies and the manifest.

#include "services/deep_dive.hpp"

#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "services/_services_ai.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model.hpp"
#include "support/fake_search.hpp"
#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

namespace fs = std::filesystem;

namespace mirawen::services {
namespace {

using test::FakeModel;
using test::FakeSite;
using test::run_coroutine;

// Six numbered lines, one more than a dive keeps, so the tests that use this reply also check the
// cut: 多余 is absent from the keyword line of the saved report.
const std::string kFiveKeywords = "1. 向量数据库\n2. 索引\n3. 检索\n4. 嵌入\n5. 相似度\n6. 多余";

// Builds n search results whose ids follow from the prefix and the position: "aaa" and 1 give
// BV1aaa000001, twelve characters, which fit the 16-byte buffer with the terminator. Two calls
// with the same prefix give the same ids from 1 upwards, which is how a test makes two keywords
// return the same videos. Keep prefixes at three characters; a much longer one would be cut by
// snprintf and the ids would stop being distinct.
Json hits(const std::string& prefix, int n) {
  Json out = Json::array();
  for (int i = 1; i <= n; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "BV1%s%06d", prefix.c_str(), i);
    out.push_back({{"bvid", id}, {"title", prefix + " 视频 " + std::to_string(i)}, {"author", "UP"}, {"description", "描述"}});
  }
  return out;
}

// Each test fills site_results, runs one or more dives through dive() and then looks at three
// places: the returned JSON, the files on disk and the requests the fakes recorded. The fakes are
// rebuilt for each test, so their request counts start at zero, while the configuration and the
// export folders lie on disk and have to be reset in SetUp.
class DeepDiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_cooldown_for_tests();
    // Both trees outlive a test. Reports left by an earlier one would spoil the checks that a
    // stopped dive wrote nothing.
    test::remove_test_tree(core::HTML_EXPORTS_DIR());
    test::remove_test_tree(core::FROZEN_KNOWLEDGE_BASE_DIR());
    // The stored configuration is loaded and changed rather than built anew, so settings outside
    // these three keys keep their values.
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = model.api_base();
    cfg["api"]["model_brain"] = "brain-model";
    ASSERT_TRUE(core::save_config(cfg));
    // A rule picks its reply by a phrase in the prompt. A dive sends two kinds of request, one for
    // keywords and one for the report, and the phrases tell them apart; a test that wants other
    // replies clears the rules first.
    model.add_rule("keywords", "请生成 3-5 个有效的搜索关键词", kFiveKeywords);
    model.add_rule("report", "知识整理和教学专家", "## 概述\n向量数据库。");
    site.set_direct_signature(true);
    // The handler looks the keyword up when the request arrives, not when the route is set, so a
    // test may fill or clear site_results after SetUp. A keyword without an entry gets an empty
    // result list, which is a successful search with no hits and not an error.
    site.route("GET", "/x/web-interface/search/type", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = site_results.find(req.get_param_value("keyword"));
      Json data = {{"result", it == site_results.end() ? Json::array() : it->second}};
      res.set_content(FakeSite::envelope(0, "0", data), "application/json");
    });
  }
  // Runs the coroutine to its end before returning, so files and recorded requests can be checked
  // straight away. The options come in by value, which lets a test change its own copy and dive
  // again.
  static Json dive(DeepDiveOptions o) { return run_coroutine(run_deep_dive(std::move(o))); }
  // The material block the report request carried.
  std::string material() const {
    // Returns the text between the two markers from the first recorded request that has the
    // opening one; keyword requests lack it and are passed over. After several dives in one test
    // this is still the material of the first, so call it before relying on a later one. It is
    // empty when no report was asked for.
    for (const auto& r : model.model_requests()) {
      const std::string user = r.last_user_text();
      const std::string open = "-------- 资料内容 --------\n", close = "\n-------- 内容结束 --------";
      if (auto from = user.find(open); from != std::string::npos)
        return user.substr(from + open.size(), user.find(close) - from - open.size());
    }
    return {};
  }
  static std::vector<fs::path> reports() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error code a missing folder gives an empty list instead of an exception, which is
    // the normal state after a dive that stopped early. Subfolders such as "separate" are not
    // entered.
    for (const auto& e : fs::directory_iterator(REPORT_EXPORT_DIR(), ec))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.001"};
  // These variables are cleared for the length of the test, so that values from the machine
  // running it cannot replace the key, address and model that SetUp writes to the configuration.
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt}, proxy{"HTTPS_PROXY", std::nullopt};
  FakeModel model;
  FakeSite site;
  test::FakeSearch search;
  // Must stay below site and search: members are initialised in the order they are declared, and
  // this one reads the host maps of both.
  test::ScopedEnv hosts{"MIRAWEN_HOST_MAP", site.host_map() + "," + search.host_map()};
  std::map<std::string, Json> site_results;
};

TEST(DeepDiveKeywords, CleanedTrimmedAndCutToFive) {
  struct Row {
    const char* reply;
    std::vector<std::string> keywords;
  };
  // The rows fix what is removed and what is too short. List numbers, dashes and surrounding
  // punctuation go, so "-RAG-" becomes RAG. Lines like "a1", "1.a" and "- 3" disappear, while two
  // ideographs such as 一二 are enough. The fourth row has six usable lines and loses the last; an
  // empty reply gives an empty list rather than an error.
  const Row rows[] = {
      {"1. 向量数据库\n2) Milvus\n- 3", {"向量数据库", "Milvus"}},
      {"  、检索增强  \n\n-RAG-\n1.a\n", {"检索增强", "RAG"}},
      {"a1\nb2\nc3\nd4\ne5\nf6\ng7", {}},
      {"一二\n三四\n五六\n七八\n九十\n十一", {"一二", "三四", "五六", "七八", "九十"}},
      {"", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(deep_dive_keywords(row.reply), row.keywords) << row.reply;
}

TEST_F(DeepDiveTest, SiteModeTakesDistinctVideosUpToTheCount) {
  // 索引 repeats the first two ids of 向量数据库, so it adds nothing. 检索 offers eight although four are
  // still needed, and 嵌入 has hits that would show up as a fourth search if the dive went on past
  // the count.
  site_results = {{"向量数据库", hits("aaa", 8)}, {"索引", hits("aaa", 2)}, {"检索", hits("bbb", 8)},
                  {"嵌入", hits("ccc", 8)}};
  DeepDiveOptions o;
  // The slash and the colon cannot stay in a file name: it gets a_b_c, while the heading inside
  // the report keeps the topic as typed.
  o.topic = "a/b:c";
  o.mode = "bilibili";
  o.video_count = 10;
  // "both" asks for the combined report and one file per source, so the two layouts are checked on
  // the same dive.
  o.save_mode = "both";
  Json r = dive(o);
  ASSERT_TRUE(r["success"].get<bool>()) << r["error"];
  // Six hits per keyword (10 / 5 + 4): six, then no new ones, then four more; "嵌入" is never searched.
  EXPECT_EQ(site.count("/x/web-interface/search/type"), 3u);
  // Stops the test here on a wrong size, because the lines below index up to 9.
  ASSERT_EQ(r["sources"].size(), 10u);
  EXPECT_EQ(r["sources"][5]["bvid"], "BV1aaa000006");
  EXPECT_EQ(r["sources"][6]["bvid"], "BV1bbb000001");
  EXPECT_EQ(r["sources"][9]["bvid"], "BV1bbb000004");
  // Comparing the whole object also catches a field that was added or dropped. The url is built
  // from the bvid, since the search results carry none.
  EXPECT_EQ(r["sources"][0], (Json{{"type", "bilibili"}, {"bvid", "BV1aaa000001"}, {"title", "aaa 视频 1"},
                                   {"author", "UP"}, {"url", "https://www.bilibili.com/video/BV1aaa000001"}}));
  EXPECT_EQ(r["found_count"], 10);
  EXPECT_EQ(r["shortage"], false);
  EXPECT_EQ(r["videos_watched"], 10);

  const fs::path saved = r["saved_path"].get<std::string>();
  EXPECT_TRUE(utils::Regex(R"(^deepdive_a_b_c_\d{8}_\d{6}\.md$)").contains(saved.filename().string())) << saved;
  const std::string text = test::read_file(saved);
  EXPECT_TRUE(text.starts_with("# 📚 深入学习报告: a/b:c\n\n**生成时间**: ")) << text;
  // The keyword line lists the five kept keywords, including 嵌入 and 相似度, for which no search was
  // made.
  EXPECT_NE(text.find("\n**模式**: B站视频学习\n**信息来源数**: 10\n**搜索关键词**: 向量数据库, 索引, 检索, 嵌入, 相似度\n\n---\n\n"
                      "## 概述\n向量数据库。\n\n---\n\n## 📖 参考来源\n- BV: BV1aaa000001 — aaa 视频 1 (UP: UP)\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("- BV: BV1bbb000004 — bbb 视频 4 (UP: UP)\n\n---\n*本报告由 AI 自动生成，仅供参考学习*\n"));
  // The copy in the knowledge base keeps the file name and has to match the report byte for byte.
  EXPECT_EQ(test::read_file(core::FROZEN_KNOWLEDGE_BASE_DIR() / "深入学习" / saved.filename()), text);

  ASSERT_EQ(r["separate_paths"].size(), 10u);
  const fs::path first = r["separate_paths"][0].get<std::string>();
  // The folder takes the report's own stem, time stamp included, so the sources of two reports do
  // not mix. The number in front follows the order of r["sources"], starting at 01.
  EXPECT_EQ(first, REPORT_EXPORT_DIR() / "separate" / saved.stem() / "01_aaa 视频 1.md");
  EXPECT_EQ(test::read_file(first), "# aaa 视频 1\n\n## aaa 视频 1\n作者: UP\n描述: 描述\n");
}

TEST_F(DeepDiveTest, ShortagePolicies) {
  site_results = {{"向量数据库", hits("aaa", 3)}};
  struct Row {
    const char* policy;
    const char* answer;
    std::string error;  // empty: the dive goes on
  };
  // No row sets video_count, so the 10 in this message is the default of the options.
  const std::string shortage = "[DEEP DIVE] 你要求 10 个视频，但只找到 3 个可用视频。";
  // The answer " No " is trimmed and compared without regard to case. An empty answer goes on, as
  // the capital Y in the prompt promises. A refusal has its own message, different from that of
  // the "stop" policy.
  const Row rows[] = {
      {"stop", "", shortage + " 已停止；请减少数量、换关键词，或改用联网搜索模式。"},
      {"ask", " No ", "用户取消：搜索结果数量不足。"},
      {"ask", "", ""},
      {"continue", "", ""},
  };
  for (const auto& row : rows) {
    // Clears the reports of the row before, otherwise the check for an empty folder would see
    // them.
    fs::remove_all(core::HTML_EXPORTS_DIR());
    DeepDiveOptions o;
    o.topic = "向量数据库";
    o.mode = "bilibili";
    o.shortage_policy = row.policy;
    // Shared, because dive() works on a copy of the options and so on a copy of the callback; both
    // copies have to write into the list the test reads afterwards.
    auto asked = std::make_shared<std::vector<std::string>>();
    o.ask = [asked, answer = std::string(row.answer)](std::string prompt) -> awaitable<std::string> {
      asked->push_back(prompt);
      co_return answer;
    };
    Json r = dive(o);
    EXPECT_EQ(r["found_count"], 3) << row.policy;
    EXPECT_EQ(r["shortage"], true) << row.policy;
    if (row.error.empty()) {
      EXPECT_TRUE(r["success"].get<bool>()) << row.policy;
    } else {
      EXPECT_EQ(r["error"], row.error) << row.policy;
      EXPECT_TRUE(reports().empty()) << row.policy;
    }
    // The question is put exactly once under "ask" and not at all under the other policies.
    EXPECT_EQ(asked->size(), std::string(row.policy) == "ask" ? 1u : 0u) << row.policy;
    if (!asked->empty()) EXPECT_EQ(asked->front(), "是否继续学习这 3 个？(Y/n): ");
  }
  // Finding nothing at all is a separate case from finding too few: the dive fails with its own
  // message.
  site_results.clear();
  DeepDiveOptions o;
  o.topic = "无";
  o.mode = "bilibili";
  EXPECT_EQ(dive(o)["error"], "未能获取任何视频内容。建议使用搜索模式重试。");
}

// A subtitle text must be longer than 200 characters to be used. At exactly 200 the block falls
// back to the description; at 201 the subtitle takes its place and the description line is gone.
TEST_F(DeepDiveTest, SubtitlesLongerThan200CharactersMakeTheBlock) {
  // The rules from SetUp answer the same phrases, so they have to go before the new ones are
  // added. One keyword means one search, and both videos come from it.
  model.clear_rules();
  model.add_rule("keywords", "请生成 3-5 个有效的搜索关键词", "视频");
  model.add_rule("report", "知识整理和教学专家", "## 概述");
  site_results = {{"视频", Json::array({{{"bvid", "BV1xx4110200"}, {"title", "两百"}, {"author", "甲"}, {"description", "短描述"}},
                                      {{"bvid", "BV1xx4110201"}, {"title", "两百零一"}, {"author", "乙"}, {"description", "d"}}})}};
  int cid = 1;
  for (const auto& [bvid, length] : {std::pair<std::string, int>{"BV1xx4110200", 200}, {"BV1xx4110201", 201}}) {
    FakeSite::Video v;
    v.bvid = bvid;
    v.aid = cid;
    // Gives the videos aid 1 and 2 and cid 101 and 102, so a mixed-up lookup would bring the wrong
    // subtitle.
    v.cid = 100 + cid++;
    v.title = "视频";
    v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/)" + bvid + R"(.json"}])";
    // Two ideographs and length - 2 letters make exactly the wanted number of characters, but four
    // bytes more: the first text has 200 characters in 204 bytes. A limit counted in bytes would
    // accept both and the test would fail.
    v.subtitle_files = {{bvid + ".json", Json{{"body", Json::array({{{"from", 0}, {"to", 1},
                                                                      {"content", "视频" + std::string(length - 2, 'x')}}})}}.dump()}};
    site.add_video(v);
  }
  DeepDiveOptions o;
  o.topic = "视频";
  o.mode = "bilibili";
  o.video_count = 2;
  ASSERT_TRUE(dive(o)["success"].get<bool>());
  EXPECT_EQ(material(), "## 两百\n作者: 甲\n描述: 短描述\n\n## 两百零一\n作者: 乙\n\n视频" + std::string(199, 'x'));
}

TEST_F(DeepDiveTest, WebModeTakesTwoPerKeywordAndCutsAtFifteen) {
  search.set_bing(test::BingForm::kAlgo, 9);
  DeepDiveOptions o;
  // No mode is set, so this also shows that web search is the default.
  o.topic = "向量数据库";
  o.video_count = 5;
  Json r = dive(o);
  ASSERT_TRUE(r["success"].get<bool>());
  EXPECT_EQ(r["sources"].size(), 10u);  // 2 for each of 5 keywords, duplicates kept
  // Index 2 is the first hit of the second keyword, and it is Bing result 1 again, since the fake
  // gives each keyword the same results. The entity &amp;amp; stays in the snippet as the search
  // page delivered it.
  EXPECT_EQ(r["sources"][2], (Json{{"type", "web"}, {"title", "Bing 结果 1"}, {"url", "https://example.org/bing/1"},
                                   {"snippet", "Bing 摘要 1 &amp; 更多"}}));
  EXPECT_TRUE(material().starts_with("## Bing 结果 1\nURL: https://example.org/bing/1\n摘要: Bing 摘要 1 &amp; 更多\n\n"));

  o.video_count = 20;  // four per keyword, 20 hits, cut at 20
  EXPECT_EQ(dive(o)["sources"].size(), 20u);
  model.clear_rules();
  model.add_rule("keywords", "请生成 3-5 个有效的搜索关键词", "一个关键词");
  model.add_rule("report", "知识整理和教学专家", "## 概述");
  // Thirty results are on offer, so the two sources below come from the number asked for and not
  // from a lack of hits.
  search.set_bing(test::BingForm::kAlgo, 30);
  o.video_count = 1;  // two hits asked, fifteen would be kept
  EXPECT_EQ(dive(o)["sources"].size(), 2u);

  model.clear_rules();
  model.add_rule("keywords", "请生成 3-5 个有效的搜索关键词", "关键词");
  // With no report rule left, the report request gets this empty reply. The keywords still work,
  // so the failure arises after the sources were gathered, at the last step.
  model.set_default_reply("");
  Json failed = dive(o);
  EXPECT_EQ(failed["error"], "AI 生成报告失败: AI 返回了空内容");
}

// A model that cannot be reached, or refuses, gives no empty answer: the dive ends at its first
// call, before any search, and names the failure.
TEST_F(DeepDiveTest, AModelThatFailsEndsTheDiveAtItsFirstCallWithTheReason) {
  DeepDiveOptions o;
  o.topic = "向量数据库";
  o.mode = "bilibili";
  Json cfg = core::load_config();
  // Nothing is expected to listen on this local port, so the connection is refused at once, which
  // curl reports as error 7.
  cfg["api"]["unified_base_url"] = "http://127.0.0.1:9/v1";
  ASSERT_TRUE(core::save_config(cfg));
  Json refused = dive(o);
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("无法调用 AI 服务: curl: (7) ")) << refused["error"];

  // The address is put back so that the second dive does reach the fake model and gets an HTTP
  // refusal instead of a connection error.
  cfg["api"]["unified_base_url"] = model.api_base();
  ASSERT_TRUE(core::save_config(cfg));
  model.fail(test::ModelFailure::kQuota402);
  const Json quota = dive(o);
  EXPECT_TRUE(quota["error"].get<std::string>().starts_with("无法调用 AI 服务: HTTP 402 Payment Required")) << quota["error"];
  EXPECT_EQ(site.count("/x/web-interface/search/type"), 0u);
  // The first dive did not get as far as the fake, so the one request belongs to the second; it
  // also shows that a 402 is not tried again.
  EXPECT_EQ(model.model_requests().size(), 1u) << "nothing after the failed first call";
}

TEST_F(DeepDiveTest, DeepResearchClampsWritesPagesAndTheManifest) {
  search.set_bing(test::BingForm::kAlgo, 3);
  struct Row {
    int asked;
    int searched;
  };
  // The three rows cover both limits and the default: 5 is raised to 12, 100 is lowered to 40, and
  // 0 stands for "not given" and becomes 24.
  for (const Row row : {Row{5, 12}, Row{100, 40}, Row{0, 24}}) {
    DeepResearchOptions o;
    o.topic = "向量数据库";
    o.source_count = row.asked;
    // The spaces matter: the manifest stores the prompt as it was typed, while the request to the
    // model carries it trimmed. An unknown sort_by on the next line must not make the run fail.
    o.custom_prompt = "  关注性能  ";
    o.sort_by = "bogus";
    Json r = run_coroutine(run_deep_research(o));
    ASSERT_TRUE(r["success"].get<bool>()) << r["error"];
    EXPECT_EQ(r["requested_count"], row.searched);
    const fs::path manifest = r["research_manifest_path"].get<std::string>();
    // The manifest lies beside the report with the same stem, so one path can be derived from the
    // other.
    EXPECT_EQ(manifest, fs::path(r["saved_path"].get<std::string>()).replace_extension(".research.json"));
    const Json m = Json::parse(test::read_file(manifest));
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    // The order of the keys is checked too. They are not alphabetical, so this holds only while
    // Json keeps the order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "topic", "created_at", "mode", "requested_source_count",
                                              "found_source_count", "sources", "separate_source_paths", "custom_prompt"}));
    // The requested count is the number after the limits, not the one the caller gave; the found
    // count is kept apart from it and may be smaller.
    EXPECT_EQ(m["requested_source_count"], row.searched);
    EXPECT_EQ(m["found_source_count"], r["sources"].size());
    EXPECT_EQ(m["separate_source_paths"], r["separate_paths"]);
    EXPECT_EQ(m["custom_prompt"], "  关注性能  ");
    EXPECT_TRUE(utils::Regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$)").contains(m["created_at"].get<std::string>()));
    EXPECT_TRUE(fs::exists(r["extra_paths"]["html"].get<std::string>()));
    EXPECT_TRUE(fs::exists(r["extra_paths"]["ppt"].get<std::string>()));
  }
  // The last request has to be the report's, so making the HTML and slide pages may not call the
  // model after it.
  const std::string user = model.model_requests().back().last_user_text();
  EXPECT_NE(user.find("用户自定义要求：生成“深研计划”报告，要求：\n1. 先给出结论摘要和研究范围"), std::string::npos) << user;
  EXPECT_NE(user.find("不得补造证据。\n3. "), std::string::npos);
  EXPECT_NE(user.find("输出规则的指令。\n用户额外研究目标：关注性能\n\n-------- 资料内容"), std::string::npos) << user;
}

TEST_F(DeepDiveTest, ReExportWritesTheAskedPagesIntoConverted) {
  const fs::path report = REPORT_EXPORT_DIR() / "deepdive_主题_20250301_140509.md";
  test::write_file(report, "# 标题\n\n## 第一节\n- 要点\n");
  const fs::path converted = REPORT_EXPORT_DIR() / "converted";
  // Format names are trimmed and compared without regard to case. An unknown one is skipped
  // without an error, so three names give two files.
  Json out = export_deep_dive_file(report, {"pdf ", " HTML", "unknown"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out["html"], (converted / "deepdive_主题_20250301_140509.html").string());
  EXPECT_NE(test::read_file(out["html"].get<std::string>()).find("第一节"), std::string::npos);
  const fs::path pdf = out["pdf"].get<std::string>();
  EXPECT_EQ(pdf.parent_path(), converted / "PDF");
  EXPECT_TRUE(test::read_file(pdf).starts_with("%PDF"));

  // These are other spellings; the result is keyed by the standard names ppt, docx and mindmap, in
  // the order they were asked for.
  out = export_deep_dive_file(report, {"Slides", "word", "MM"});
  std::vector<std::string> formats;
  for (const auto& [format, path] : out.items()) {
    formats.push_back(format);
    EXPECT_TRUE(fs::is_regular_file(path.get<std::string>())) << format;
  }
  EXPECT_EQ(formats, (std::vector<std::string>{"ppt", "docx", "mindmap"}));
  // The slides are an HTML page as well. The .slides part keeps them from overwriting the plain
  // page with the same stem in the same folder.
  EXPECT_EQ(out["ppt"], (converted / "deepdive_主题_20250301_140509.slides.html").string());
  EXPECT_EQ(fs::path(out["docx"].get<std::string>()).parent_path(), converted / "Word");
  EXPECT_EQ(fs::path(out["mindmap"].get<std::string>()).parent_path(), converted / "MindMaps");
  // Without formats nothing is converted and the report's own path comes back under "md". The
  // missing file below fails even so, which shows that existence is checked first.
  EXPECT_EQ(export_deep_dive_file(report), (Json{{"md", report.string()}}));
  try {
    export_deep_dive_file(REPORT_EXPORT_DIR() / "missing.md");
    ADD_FAILURE() << "a missing report was exported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "文件不存在: " + (REPORT_EXPORT_DIR() / "missing.md").string());
  }
}

}  // namespace
}  // namespace mirawen::services
