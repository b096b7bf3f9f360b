/*
 * Prepares everything an agent test runs against: clean files, a configuration aimed at the fake
 * model, a cookie file, mapped site hosts, stock replies and a manual clock. SetUp does this
 * before each case, and make_agent then builds agents on the shared clock, so a test that moves
 * the clock moves the agent's time as well. TearDown stops both fakes first and only then gives up
 * the host mapping.
 */
#include "support/brain_fixture.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/test_root.hpp"
#include "utils/clock.hpp"
#include "utils/storage.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

namespace mirawen::test {
namespace fs = std::filesystem;

ManualClock::ManualClock(brain::TimePoint start) : now_(start) {}

brain::TimePoint ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

awaitable<void> ManualClock::sleep(double seconds) {
  {
    // The inner scope releases the mutex before advance() takes it again; it is not recursive, so
    // holding it would deadlock. It also keeps the lock from being held across the co_await. After
    // sleep(30) the list ends in 30 and now() is 30 seconds later, before the real wait begins.
    std::lock_guard lock(mutex_);
    sleeps_.push_back(seconds);
  }
  advance(seconds);
  co_await utils::async_sleep(seconds);
}

void ManualClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  // A duration in fractional seconds does not convert implicitly to the clock's integer ticks; the
  // cast truncates whatever is finer than one tick.
  now_ += std::chrono::duration_cast<brain::TimePoint::duration>(std::chrono::duration<double>(seconds));
}

std::vector<double> ManualClock::sleeps() const {
  // Returns a copy made under the lock, so a test can walk the list while further waits are
  // recorded.
  std::lock_guard lock(mutex_);
  return sleeps_;
}

// The first id doubles as the stock reply of the candidate role, so reordering the list changes
// which video the agent is told to pick.
const std::vector<std::string>& pool_bvids() {
  static const std::vector<std::string> ids = {"BV1Pq4y1A7xZ", "BV1Kx411c7nM", "BV1Ze4y1B8aR"};
  return ids;
}

// Each marker must be text that really occurs in the prompt of its role, since the rules are
// routed by it: rewording a prompt in the agent means updating the marker here. Replies that hold
// JSON are stored as the exact text the model would send.
const std::vector<ModelRole>& stock_model_roles() {
  static const std::vector<ModelRole> roles = {
      {"decision", "一个在B站认真看视频、学习知识的AI",
       R"({"mode": "夸夸", "thought": "讲解清楚，例子具体", "score": 8.2, "remember_up": true, )"
       R"("coin_intention": false, "fav_intention": true, "learning_topic": "线性代数", )"
       R"("engagement_signal": {"asks_for_support": false, "keyword_campaign": false, )"
       R"("suggested_action": "none", "reason": "无"}, "replies": []})"},
      {"cover", "你是一位毒舌但专业的B站视频评委", "构图清楚不标题党 Score:7.5"},
      {"summary", "你是一位知识总结大师", "## 核心要点\n- 矩阵乘法是线性变换的复合\n\n## 细节\n- 行列式衡量面积缩放"},
      {"comment_summary", "你是评论区知识挖掘者", "SKIP"},
      {"knowledge_verify", "你是一位知识验证专家", R"({"verified": true, "issues": [], "confidence": 0.9})"},
      {"curiosity", "你是一个由好奇心驱动的学习助手",
       R"({"continue_search": false, "reason": "已理解", "new_query": "", "key_takeaways": ["要点"], )"
       R"("remaining_questions": [], "satisfaction": 0.9, "content_richness": 0.5})"},
      {"candidate", "从候选视频中选择最符合兴趣的一条", pool_bvids().front()},
      {"interest", "你是B站视频兴趣筛选器", R"({"interested": true, "matched": ["数学"], "reason": "讲线性代数"})"},
      // The subtitle judgements come without a system message: their user message carries the marker.
      {"subtitle_sufficiency", "字幕内容(前2000字)", R"({"sufficient": true, "reason": "字幕覆盖要点"})"},
      {"subtitle_match", "content_summary",
       R"({"match": true, "confidence": 0.9, "reason": "主题一致", "content_summary": "线性代数讲解"})"},
      {"classify", "知识库分类专家",
       R"({"selected_category": "数学/线性代数", "reason": "讲矩阵", "is_new": true, "confidence": 0.9})"},
      {"frame_count", "你是视频分析策略专家", R"({"should_extract": true, "frame_count": 20, "reason": "教程讲解"})"},
      {"frames", "你是视频内容分析助手，通过关键帧截图理解视频", "画面是板书和公式推导，知识密度高"},
      // Both grid notes: the timeline note and the illustrated note of a downloaded file.
      {"grid_note", "你是视频图文笔记助手", "## 第一章 矩阵乘法\n画面是板书推导"},
      {"comment_picture", "你是评论图片分析助手", "一张猫的表情包"},
      {"comment_reply", "正在回复别人的评论", "说得真好[doge]"},
      {"message_plan", "你是工具调度器，只返回严格JSON。", "{}"},
      {"message_reply", "【安全铁律 违反即失效】", "哈哈我也喜欢这个up主"},
      {"message_revision", "你负责修订一条已经生成的 B 站私信", "接着聊，这期确实不错"},
      {"message_picture", "你是私信图片描述助手", "一只橘猫趴在键盘上"},
      {"active_chat", "你是B站上的一个普通用户。看了对方主页后再开口", "你上期的剪辑节奏好舒服"},
  };
  return roles;
}

void BrainTest::SetUp() {
  // The agent's own files and the Data folder start empty in every case.
  std::error_code ec;
  test::remove_test_tree(core::DATA_DIR());
  // Errors go into ec and are ignored, so a file that cannot be removed does not throw here.
  for (const auto& f : {core::MEMORY_FILE(), core::JOURNAL_FILE(), core::LEARNING_LOG_FILE()}) fs::remove(f, ec);
  fs::create_directories(core::DATA_DIR());

  // Written anew for each case, because the fake model's address is known only at run time.
  edit_config([&](Json& cfg) {
    cfg["api"]["unified_api_key"] = "sk-brain";
    cfg["api"]["unified_base_url"] = model.api_base();
    cfg["api"]["model_brain"] = kBrainModel;
    cfg["api"]["model_vision"] = kVisionModel;
    cfg["api"]["vision_api_key"] = "";
    cfg["api"]["vision_base_url"] = "";
  });
  utils::atomic_write_file(core::COOKIE_FILE(),
                           Json{{"SESSDATA", "sess%2C0123456789"},
                                {"bili_jct", "jct0123"},
                                {"DedeUserID", "7"},
                                {"buvid3", "ABCDEF01-2345-6789-ABCD-EF0123456789infoc"}}
                               .dump(2),
                           true);
  // Kept in a member so that the mapping lasts beyond SetUp, until TearDown resets it.
  hosts = site.map_hosts();
  for (const auto& role : stock_model_roles()) model.add_rule(role.name, role.marker, role.reply);
  // Starts at the real time and from then on moves only through sleep() and advance().
  clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
}

void BrainTest::TearDown() {
  // Routes that derived fixtures add on the fakes use members that go before the fakes do.
  site.stop();
  model.stop();
  hosts.reset();
}

std::unique_ptr<brain::AgentBrain> BrainTest::make_agent() {
  // Agents made in the same case share the one clock and start from the same seed.
  return std::make_unique<brain::AgentBrain>(brain::AgentSeams{clock, kSeed});
}

void BrainTest::edit_config(const std::function<void(Json&)>& change) {
  Json cfg = core::load_config();
  change(cfg);
  // On a failed save the assertion returns from this helper only, before the refresh; the caller
  // carries on with the failure recorded.
  ASSERT_TRUE(core::save_config(cfg));
  core::refresh_config();
}

void BrainTest::set_live(const std::string& section, const std::string& key, const Json& value) {
  Json& cfg = core::config();
  // Takes the exclusive side of the shared mutex, because other threads may be reading the same
  // document. A section or key that does not exist yet is created by the assignment.
  std::unique_lock lock(core::config_mutex());
  cfg[section][key] = value;
}

}  // namespace mirawen::test
