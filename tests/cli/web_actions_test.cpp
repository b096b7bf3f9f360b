// What the panel's queued actions do, against the fake site and model: the bullet comment goes out
// as typed, a goal logs in and runs its plan, organising re-files the shallow notes, and a revisit
// takes an archived note at random; each outcome is what the queue then shows.

#include "cli/web_actions.hpp"

#include "brain/agent_skill_runner.hpp"
#include "brain/web_actions.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_search.hpp"
#include "support/fake_site_toolbox.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/child_role.hpp"
#include "support/read_only_dir.hpp"
#include "utils/lock.hpp"
#include "utils/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kBvid = "BV1Le4y1N7aQ";
constexpr const char* kTitle = "线性代数 矩阵乘法讲解";

std::string on_topic(std::size_t chars) {
  std::string text;
  while (utils::cp_len(text) < chars) text += "线性代数矩阵乘法讲解";
  return utils::cp_cut(text, chars);
}

class WebActionHandlersTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
    std::error_code ec;
    fs::remove_all(kb, ec);
    fs::create_directories(kb);
    fs::remove(core::USER_DATA_DIR() / "knowledge_metadata.json", ec);
    web = std::make_unique<ScopedEnv>("MIRAWEN_HOST_MAP", site.host_map() + "," + search.host_map());
    site.set_direct_signature(true);
  }
  void TearDown() override {
    web.reset();
    BrainTest::TearDown();
  }

  brain::WebActionOutcome act(const Json& entry) {
    const auto handlers = cli::web_action_handlers();
    return run(handlers.at(entry.at("type").get<std::string>())(entry));
  }
  void add_video() {
    FakeSite::Video v;
    v.bvid = kBvid;
    v.aid = 4801;
    v.cid = 6801;
    v.title = kTitle;
    v.owner = "数学老师";
    v.desc = "矩阵乘法";
    v.duration = 300;
    v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
    v.subtitle_files = {
        {"zh.json", Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", on_topic(400)}}})}}.dump()}};
    site.add_video(v);
  }

  fs::path kb;
  FakeSearch search;
  std::unique_ptr<ScopedEnv> web;
};

TEST_F(WebActionHandlersTest, TheBulletCommentGoesOutAsTypedAndAnUnknownVideoFails) {
  FakeVideoActionSite actions(site);
  add_video();
  const auto sent = act({{"type", "send_danmaku"}, {"bvid", kBvid}, {"text", "讲得真清楚"}});
  EXPECT_TRUE(sent.ok) << sent.message;
  EXPECT_EQ(sent.message, "弹幕发送成功: 讲得真清楚");
  const auto posts = site.requests_to(FakeVideoActionSite::kPostPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].param("msg"), "讲得真清楚");
  EXPECT_EQ(posts[0].param("oid"), "6801");

  const auto refused = act({{"type", "send_danmaku"}, {"bvid", "BV1Zz4y1Z9zZ"}, {"text", "你好"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.message, StartsWith("弹幕发送失败: "));
  EXPECT_EQ(site.requests_to(FakeVideoActionSite::kPostPath).size(), 1u);
}

// A queued bullet comment goes out through the work-item record: asked again after its answer was
// lost it is not posted a second time (the site shows no sign of a fresh one); refused, it goes out
// when asked again; known sent, it may be sent again on purpose.
TEST_F(WebActionHandlersTest, AQueuedBulletCommentWhoseAnswerWasLostIsNotPostedTwice) {
  FakeVideoActionSite actions(site);
  add_video();
  brain::WebActionQueue queue(core::DATA_DIR());
  const auto ask = [&](const std::string& text) {
    queue.append({{"type", "send_danmaku"}, {"bvid", kBvid}, {"text", text}});
    (void)run(brain::run_due_web_actions(queue, cli::web_action_handlers(), "面板", [](const std::string&) {}));
    return queue.entries().back();
  };
  const auto posts = [&] { return site.requests_to(FakeVideoActionSite::kPostPath).size(); };
  struct Step {
    const char* name;
    const char* text;
    std::optional<ScriptedAnswer> answer;  // what the post gets instead of the site
    const char* state;
    const char* shown;  // the start of the entry's message or error
    std::size_t posts;  // so far
  };
  const Step steps[] = {
      {"the answer lost", "讲得真清楚", FakeSite::cut_off(), "failed", "弹幕发送结果未知: 未收到 B 站的明确答复", 1},
      {"asked again", "讲得真清楚", std::nullopt, "failed", "弹幕发送结果未知: 此前的发送没有收到 B 站的明确答复", 1},
      {"refused", "学到了", FakeSite::site_code(36703, "弹幕发送过于频繁"), "failed", "弹幕发送失败: B站拒绝了请求", 2},
      {"refused, asked again", "学到了", std::nullopt, "done", "弹幕发送成功: 学到了", 3},
      {"sent, asked again", "学到了", std::nullopt, "done", "弹幕发送成功: 学到了", 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.answer) site.script(FakeVideoActionSite::kPostPath, *step.answer);
    const Json entry = ask(step.text);
    EXPECT_EQ(entry["state"], step.state) << entry;
    const std::string shown = entry.value(entry["state"] == "done" ? "message" : "error", "");
    EXPECT_THAT(shown, StartsWith(step.shown));
    EXPECT_EQ(shown.find("curl"), std::string::npos) << shown;
    EXPECT_EQ(posts(), step.posts);
  }
}

TEST_F(WebActionHandlersTest, AGoalLogsInAndCountsTheStepsOfItsPlan) {
  FakeToolboxSite toolbox(site);
  toolbox.set_search("video", Json::array({{{"title", "线性代数 第一讲"}, {"bvid", "BV1Goal00000"}}}));
  brain::set_agent_skill_runner_factory([](brain::AgentBrain& agent) {
    auto runner = std::make_shared<brain::AgentSkillRunner>(&agent);
    runner->analyze_video = [](std::string, std::string) -> awaitable<brain::AnalysisOutcome> {
      co_return brain::AnalysisOutcome{true, "B站分析完成"};
    };
    return runner;
  });
  const auto done = act({{"type", "agent_skill"}, {"goal", "了解线性代数"}});
  brain::set_agent_skill_runner_factory({});
  EXPECT_TRUE(done.ok) << done.message;
  EXPECT_EQ(done.message, "完成 3/3 个步骤");
}

TEST_F(WebActionHandlersTest, OrganisingRefilesShallowNotesAndReportsTheCounts) {
  const fs::path shallow = kb / ("[" + std::string(kBvid) + "] - " + kTitle + ".md");
  test::write_file(shallow, "# 线性代数\n" + on_topic(200));
  const auto done = act({{"type", "kb_organize"}});
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.message, "归类移动 1 个，清理重复 0 个，跳过 0 个");
  EXPECT_FALSE(fs::exists(shallow));
  EXPECT_TRUE(fs::is_directory(kb / "数学/线性代数"));
}

// The organiser runs without a dialogue and its real outcome is the action's: notes it moved
// without recording them are no success.
TEST_F(WebActionHandlersTest, OrganisingWhoseIndexCannotBeWrittenIsNoSuccess) {
  const fs::path shallow = kb / ("[" + std::string(kBvid) + "] - " + kTitle + ".md");
  test::write_file(shallow, "# 线性代数\n" + on_topic(200));
  brain::WebActionOutcome done;
  {
    ReadOnlyDir frozen(core::USER_DATA_DIR());  // the knowledge base's metadata file lies here
    done = act({{"type", "kb_organize"}});
  }
  EXPECT_FALSE(done.ok);
  // Two failures: the moved note's entry, and the closing save of the index.
  EXPECT_EQ(done.message, "2 处失败（知识库元数据保存失败）；归类移动 1 个，清理重复 0 个，跳过 0 个");
}

TEST_F(WebActionHandlersTest, ARevisitNeedsAnArchivedNoteAndReportsWhetherItWasRefiled) {
  const auto empty = act({{"type", "kb_revisit"}});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.message, "知识库中没有找到学习归档文件");

  const fs::path note = kb / "旧分类" / ("[" + std::string(kBvid) + "] - " + kTitle + ".md");
  test::write_file(note, "# 旧笔记\n" + on_topic(120));
  const auto unknown = act({{"type", "kb_revisit"}});
  EXPECT_FALSE(unknown.ok) << "the site does not know the video";
  EXPECT_THAT(unknown.message, StartsWith("获取视频信息失败: "));
  EXPECT_TRUE(fs::exists(note));

  add_video();
  const auto done = act({{"type", "kb_revisit"}});
  EXPECT_TRUE(done.ok) << done.message;
  EXPECT_EQ(done.message, std::string("已重温《") + kTitle + "》，归档已更新");
  EXPECT_FALSE(fs::exists(note));
}

// Another process of this program holding the bot lock (the role "cli-hold-lock" of this test
// program), with `flags` on its command line as a role's flag stands there.
struct OtherHolder {
  pid_t pid;
  explicit OtherHolder(const std::vector<std::string>& flags) : pid(spawn_child_role("cli-hold-lock", "", flags)) {
    // Until the child has written its id: its start, not a time, is awaited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid > 0 && utils::bot_lock_status().pid != pid && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~OtherHolder() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// A goal, organising and a revisit act as the agent: run where no agent runs, each holds the
// agent's lock for its run and is refused, naming the holder, while a restore, a monitor or an
// agent holds it.
TEST_F(WebActionHandlersTest, WorkThatActsAsTheAgentHoldsItsLockAndIsRefusedBesideAnotherHolder) {
  const fs::path shallow = kb / ("[" + std::string(kBvid) + "] - " + kTitle + ".md");
  test::write_file(shallow, "# 线性代数\n" + on_topic(200));
  const Json entries[] = {{{"type", "agent_skill"}, {"goal", "了解线性代数"}}, {{"type", "kb_organize"}}, {{"type", "kb_revisit"}}};
  auto refused_beside = [&](const std::string& refusal) {
    const std::size_t requests = site.requests().size();
    for (const Json& entry : entries) {
      SCOPED_TRACE(entry.dump());
      const auto done = act(entry);
      EXPECT_FALSE(done.ok);
      EXPECT_EQ(done.message, refusal);
    }
    EXPECT_TRUE(fs::exists(shallow)) << "nothing was organised";
    EXPECT_EQ(site.requests().size(), requests) << "nothing reached the site";
  };
  {
    SCOPED_TRACE("a restore of this panel");
    ASSERT_TRUE(utils::try_acquire_bot_lock(utils::LockHolder::kRestore));
    refused_beside("网页面板正在恢复备份（PID: " + std::to_string(::getpid()) + "），请在它完成后再执行该任务");
    utils::_release_bot_lock();
  }
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    const char* refusal;  // "#" stands for its id
  };
  const Row rows[] = {
      {"another panel's own work", {"--serve"}, "网页面板正在恢复备份、恢复出厂设置或执行排队任务（PID: #），请在它完成后再执行该任务"},
      {"a monitor", {"--monitor"}, "检测到实时监听正在运行（PID: #），请先停止它再执行该任务"},
      {"an agent", {"--bot"}, "检测到另一个机器人实例正在运行（PID: #），请先停止它再执行该任务"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OtherHolder other(row.flags);
    ASSERT_EQ(utils::bot_lock_status().pid, other.pid) << "the other process did not take the lock";
    refused_beside(utils::replace_all(row.refusal, "#", std::to_string(other.pid)));
  }

  // With the lock free, the work holds it while it runs and gives it back.
  std::optional<utils::BotLockOwner> during;
  brain::set_agent_skill_runner_factory([&](brain::AgentBrain& agent) {
    auto runner = std::make_shared<brain::AgentSkillRunner>(&agent);
    runner->analyze_video = [&](std::string, std::string) -> awaitable<brain::AnalysisOutcome> {
      during = utils::bot_lock_owner();
      co_return brain::AnalysisOutcome{true, "B站分析完成"};
    };
    return runner;
  });
  FakeToolboxSite toolbox(site);
  toolbox.set_search("video", Json::array({{{"title", "线性代数 第一讲"}, {"bvid", "BV1Goal00000"}}}));
  const auto done = act(entries[0]);
  brain::set_agent_skill_runner_factory({});
  EXPECT_TRUE(done.ok) << done.message;
  ASSERT_TRUE(during);
  EXPECT_EQ(during->pid, ::getpid());
  EXPECT_EQ(during->holder, utils::LockHolder::kAgentWork);
  EXPECT_FALSE(utils::bot_lock_held());
  EXPECT_FALSE(utils::bot_lock_status().locked) << "the lock was given back";
}

}  // namespace
}  // namespace mirawen::test
