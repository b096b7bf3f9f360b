// The multi-topic deep dive: dives at once, entries in topic order, failures kept apart, the
// comparison and the combined report file.

#include "services/multi_dive.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "services/_services_ai.hpp"
#include "services/deep_dive.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

#include <thread>

namespace fs = std::filesystem;

namespace mirawen::services {
namespace {

using test::FakeModel;
using test::FakeSite;
using test::run_coroutine;

// The topics fall into two groups: searches for 甲 and 丙 find one video, those for 乙 and 丁 find
// none. A test picks its mix of success and failure by choosing topics.
class MultiDiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_cooldown_for_tests();
    test::remove_test_tree(core::HTML_EXPORTS_DIR());
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = model.api_base();
    cfg["api"]["model_brain"] = "brain-model";
    ASSERT_TRUE(core::save_config(cfg));
    // Each topic's keyword is the topic itself with a "词" added.
    for (const char* topic : {"甲", "乙", "丙", "丁"})
      model.add_rule(std::string("kw-") + topic, std::string("主题：\"") + topic + "\"", std::string(topic) + "词");
    // This rule and the next go by a phrase in the prompt, so they depend on the wording of the
    // service's prompts.
    model.add_rule("report", "知识整理和教学专家", "报告");
    model.add_rule("compare", "请生成一份综合对比总结", "对比结论");
    site.route("GET", "/x/web-interface/search/type", [](const httplib::Request& req, httplib::Response& res) {
      const std::string keyword = req.get_param_value("keyword");
      // The first topic's search answers late, so its dive ends after the others.
      if (keyword == "甲词") std::this_thread::sleep_for(std::chrono::milliseconds(150));
      // A failing topic is an empty result in a successful envelope, not an HTTP error. Any
      // keyword other than 乙词 and 丁词 gets a video, so a topic searched under its own name succeeds
      // as well.
      Json result = Json::array();
      if (keyword != "乙词" && keyword != "丁词")
        result.push_back({{"bvid", "BV1" + std::string(keyword == "甲词" ? "aaaaaaaaa" : "ccccccccc")},
                          {"title", keyword + " 视频"}, {"author", "UP"}, {"description", "描述"}});
      res.set_content(FakeSite::envelope(0, "0", {{"result", result}}), "application/json");
    });
  }
  // Runs the whole dive to its end before returning, so the tests can look at the model's requests
  // and the saved file straight away.
  Json multi(std::vector<std::string> topics, bool parallel = true) {
    MultiDiveOptions o;
    o.mode = "bilibili";
    o.video_count = 1;
    o.parallel = parallel;
    o.verbose = false;
    return run_coroutine(run_multi_agent_deep_dive(std::move(topics), o));
  }

  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.001"};
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt}, proxy{"HTTPS_PROXY", std::nullopt};
  FakeModel model;
  FakeSite site;
  // Has to follow the site, since members are initialised in order and this one asks the site for
  // its host map.
  test::ScopedEnv hosts{"MIRAWEN_HOST_MAP", site.host_map()};
};

TEST_F(MultiDiveTest, OneFailingTopicLeavesTheOtherAndNoComparison) {
  Json r = multi({"甲", "乙"});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["total"], 2);
  EXPECT_EQ(r["success_count"], 1);
  // Fatal, because the entries are indexed below.
  ASSERT_EQ(r["results"].size(), 2u);
  EXPECT_EQ(r["results"][0]["topic"], "甲");  // in topic order though it finished last
  EXPECT_EQ(r["results"][0]["result"]["success"], true);
  EXPECT_EQ(r["results"][1]["topic"], "乙");
  EXPECT_EQ(r["results"][1]["result"]["error"], "未能获取任何视频内容。建议使用搜索模式重试。");
  // A single successful topic leaves nothing to compare.
  EXPECT_EQ(r["combined_report"], "");
  const std::string text = test::read_file(r["saved_path"].get<std::string>());
  // The empty comparison still has its place between the two rules, hence the run of blank lines.
  // The topic list names 乙 too, although its dive failed.
  EXPECT_NE(text.find("**主题数量**: 2\n**成功数**: 1\n**模式**: B站视频\n\n## 主题列表\n- 甲\n- 乙\n\n---\n\n\n\n---\n\n"
                      "## 各主题详细报告\n## 甲\n\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n\n\n---\n*本报告由多Agent协调生成，仅供参考学习*\n")) << text;
}

TEST_F(MultiDiveTest, AllFailingStillWritesTheFile) {
  // Passes false to cover the mode in which the dives do not run at once.
  Json r = multi({"乙", "丁"}, false);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["success_count"], 0);
  const fs::path saved = r["saved_path"].get<std::string>();
  EXPECT_TRUE(saved.filename().string().starts_with("deepdive_multi_乙_丁_")) << saved;
  EXPECT_NE(test::read_file(saved).find("**成功数**: 0\n"), std::string::npos);
}

TEST_F(MultiDiveTest, TheComparisonAndItsFailure) {
  Json r = multi({"甲", "丙"});
  EXPECT_EQ(r["combined_report"], "对比结论");
  // The comparison needs the finished reports, so its request is the last one the model saw.
  const std::string prompt = model.model_requests().back().last_user_text();
  EXPECT_TRUE(prompt.starts_with("以下是对 2 个主题的学习报告摘要：\n\n## 甲\n\n")) << prompt;

  // A failed comparison keeps all sections uncut, though they pass the 8000 characters sent.
  model.clear_rules();
  // Longer than the 2000 characters a section takes from a report, so the sections built below
  // show the cut.
  model.add_rule("report", "知识整理和教学专家", std::string(2100, 'r'));
  model.set_default_reply("");  // no keywords (each topic searches itself), no comparison
  r = multi({"甲词", "丙", "丙", "丙", "丙"});
  ASSERT_EQ(r["success_count"], 5);
  std::vector<std::string> sections;
  // The section of 甲词 has 7 + 2000 + 1 = 2008 characters and each of 丙 has 2007. With four joining
  // breaks that makes 10040, well past 8000.
  for (const char* topic : {"甲词", "丙", "丙", "丙", "丙"})
    sections.push_back("## " + std::string(topic) + "\n\n" + std::string(2000, 'r') + "\n");
  const std::string all = utils::join(sections, "\n");
  // Under the detailed reports the file repeats just the first three of the five sections.
  const std::string first_three = sections[0] + "\n" + sections[1] + "\n" + sections[2];
  EXPECT_GT(utils::cp_len(all), 8000u);
  // Compared inside EXPECT_TRUE so that a failure prints a size and not two texts of ten thousand
  // characters.
  EXPECT_TRUE(r["combined_report"] == all) << r["combined_report"].get<std::string>().size();
  const std::string text = test::read_file(r["saved_path"].get<std::string>());
  EXPECT_NE(text.find("\n\n---\n\n" + all + "\n\n---\n\n## 各主题详细报告\n" + first_three + "\n\n---\n"), std::string::npos);
}

}  // namespace
}  // namespace mirawen::services
