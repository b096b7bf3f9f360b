/*
 * Guards the wording of the prompts against edits that would break the code relying on it:
 * placeholders, JSON field names, headings and fixed lines must stay in the text exactly. The
 * tests read the prompt constants and call no model. has() is a plain substring search, so case,
 * spaces and punctuation count.
 */
#include "api/subtitles.hpp"

#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirawen::api {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST(BrainPrompts, HoldTheFormsTheirReadersParse) {
  struct Row {
    const char* name;
    std::string_view prompt;
    // Views are enough, as they point into string literals that live as long as the program.
    std::vector<std::string_view> parts;
  };
  const Row rows[] = {
      {"vision", SYSTEM_PROMPT_VISION, {"输出格式：简短评价(15字内) Score:X.X"}},
      {"brain",
       SYSTEM_PROMPT_BRAIN,
       {"{bot_name}", "{memory_ups}", "\"mode\"", "夸夸", "吐槽", "\"thought\"", "\"score\"", "\"remember_up\"",
        "\"coin_intention\"", "\"fav_intention\"", "\"learning_topic\"", "\"engagement_signal\"", "\"asks_for_support\"",
        "\"keyword_campaign\"", "\"suggested_action\": \"none\"", "\"reason\"", "\"replies\"", "\"target_id\"",
        "\"content\"", "8.0", "[支持][支持][支持]", "AI绘画", "心理学", "美食制作"}},
      {"summary",
       SYSTEM_PROMPT_SUMMARY,
       {"【视频信息】\n- 标题: [视频标题]\n- UP主: [UP主名称]\n- 链接: [视频链接]\n- 归档时间: [当前时间]\n- 分类: [知识分类]"}},
      {"comment mining", SYSTEM_PROMPT_COMMENT_SUMMARY, {"SKIP", "## 💬 评论区补充", "- [关键纠正/补充点1]（@用户昵称）", "300"}},
      {"knowledge check",
       SYSTEM_PROMPT_KNOWLEDGE_VERIFY,
       {"2026", "\"overall_reliable\"", "\"overall_score\"", "\"issues\"", "\"claim\"", "\"verdict\"", "正确/存疑/错误/过时",
        "\"explanation\"", "\"suggested_fix\"", "\"supplements\"", "\"recommend_rewrite\"", "\"rewrite_reason\"",
        "\"corrected_content\"", "null"}},
      {"curiosity dive",
       SYSTEM_PROMPT_CURIOSITY_DIVE,
       {"\"continue_search\"", "\"reason\"", "\"new_query\"", "\"key_takeaways\"", "\"remaining_questions\"",
        "\"satisfaction\"", "\"content_richness\"", "0.0-0.3", "2-3", "0.3-0.6", "3-5", "0.6-1.0", "5-10"}},
  };
  for (const auto& row : rows) {
    // Not fatal, so one run lists every missing part of every prompt.
    for (std::string_view part : row.parts) EXPECT_TRUE(has(row.prompt, part)) << row.name << " lacks " << part;
  }
}

TEST(BrainPrompts, ExactLinesOtherPartsReplaceOrRelyOn) {
  // The console swaps this line by its text, so it must stand alone on its line.
  const std::string line = "【性格模式】掷硬币决定：- **夸夸模式**：真诚赞美。 - **吐槽模式**：犀利毒舌。";
  // The added line breaks let the line match even as the first or last of the prompt, while
  // further text on the same line breaks the match.
  EXPECT_TRUE(has("\n" + std::string(SYSTEM_PROMPT_BRAIN) + "\n", "\n" + line + "\n"));
  // Nothing may follow this sentence; even a line break at the end of the prompt would fail.
  EXPECT_TRUE(std::string(SYSTEM_PROMPT_SUMMARY).ends_with("请直接开始总结，不要说任何无关的话。"));
}

TEST(BrainPrompts, EmoticonTableByMood) {
  const std::vector<std::pair<std::string_view, std::string_view>> moods = {
      {"夸赞/喜欢", "[给心心] [星星眼] [打call] [喜欢] [鼓掌] [点赞] [妙啊] [哦呼] [惊喜]"},
      {"幽默/吃瓜", "[doge] [吃瓜] [笑哭] [滑稽] [藏狐] [调皮] [偷笑] [脱单doge] [歪嘴]"},
      {"惊讶/震撼", "[惊讶] [灵魂出窍] [酸了] [捂脸]"},
      {"吐槽/嫌弃", "[无语] [嫌弃] [抠鼻] [辣眼睛] [撇嘴] [阴险]"},
      {"鼓励/支持", "[支持] [加油] [抱拳] [爱心]"},
      {"软萌/可爱", "[嘟嘟] [害羞] [脸红] [呆]"},
  };
  for (const auto& [mood, emoticons] : moods) {
    // Each group's emoticons stand on the group's own line.
    bool found = false;
    // Mood and emoticons found on two different lines do not count. The emoticons must also stand
    // in the listed order with single spaces between them.
    for (const auto& l : utils::split(SYSTEM_PROMPT_BRAIN, "\n")) found = found || (has(l, mood) && has(l, emoticons));
    EXPECT_TRUE(found) << mood;
  }
}

}  // namespace
}  // namespace mirawen::api
