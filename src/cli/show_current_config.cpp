/*
 * Prints the current settings as titled bullet blocks between two rules. Each value is looked up
 * by name while the page is being built, so no state is kept and nothing is changed. The small
 * helpers turn setting names into display text, an on/off answer or a low-high pair, and block
 * prints the finished lines.
 */
#include "cli/show_current_config.hpp"

#include "cli/menu_session_settings.hpp"
#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"
#include "core/user_data.hpp"
#include "utils/display.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace mirawen::cli {
namespace {

std::string var(const char* name) { return shown(setting(name)); }
bool is_on(const char* name) { return utils::truthy(setting(name)); }
// Takes setting names, not values, with the low end first; the caller appends the unit after the
// joined text.
std::string pair(const char* low, const char* high) { return pair_text(setting(low), setting(high)); }

// The lines are complete strings before the call starts, so every setting of a block has been read
// before its title is printed.
void block(std::string_view title, std::initializer_list<std::string> lines) {
  print();
  print(title);
  for (const std::string& line : lines) print("  • " + line);
}

// The rule character takes several bytes in UTF-8, so it is appended as a string 60 times; the
// fill constructor of std::string repeats a single char only.
std::string config_rule() {
  std::string r;
  for (int i = 0; i < 60; ++i) r += "═";
  return r;
}

// Centred in 60 columns as Python's str.center places it.
std::string centred(std::string_view title) {
  // Must equal the repeat count in config_rule, or the title no longer sits in the middle of the
  // rules.
  const std::size_t width = 60;
  const std::size_t length = utils::cp_len(title);
  if (length >= width) return std::string(title);
  const std::size_t pad = width - length;
  // An odd blank goes to the left only when the width is odd as well. With width 60 it goes right:
  // a title of 5 characters leaves pad 55, so 27 blanks left and 28 right.
  const std::size_t left = pad / 2 + (pad & width & 1);
  return std::string(left, ' ') + std::string(title) + std::string(pad - left, ' ');
}

}  // namespace

// Units and percent signs are written here around the values, so a setting whose unit changes
// needs its row changed too.
void show_current_config() {
  print(config_rule());
  print(centred("当前配置详情"));
  print(config_rule());

  // The key is masked before it is joined into its row, so the string handed to print holds the
  // masked form only.
  block("📡 API配置:", {"API密钥: " + utils::mask_secret(setting_text("UNIFIED_API_KEY")), "API地址: " + var("UNIFIED_BASE_URL"),
                       "思考模型: " + var("MODEL_BRAIN"), "视觉模型: " + var("MODEL_VISION")});

  // The second part of the private-message row follows its own switch, so it can say 自动发送 while
  // the first part says the feature is off.
  block("[TARGET] 互动参数:",
        {"投币阈值: " + var("COIN_THRESHOLD"), "收藏阈值: " + var("FAV_THRESHOLD"),
         "兴趣阈值: " + var("INTEREST_THRESHOLD") + "（低于此分不互动）",
         "学习归档最低分: " + var("LEARN_MIN_SCORE") + "（低于此分不归档）",
         "学习归档最低时长: " + var("LEARN_MIN_DURATION_SECONDS") + "秒", "每日最大投币: " + var("MAX_COINS_DAILY"),
         "回复触发概率: " + percent_text(setting("PROB_REPLY_TRIGGER")) + "%",
         "评论他人概率: " + percent_text(setting("PROB_COMMENT_OTHERS")) + "%",
         std::string("评论检查: ") + (is_on("COMMENT_CHECK_ENABLED") ? "[OK] 启用" : "⏸️ 关闭") + " | 间隔: " +
             var("COMMENT_CHECK_INTERVAL") + "秒",
         std::string("随机数限制: ") + (is_on("RANDOM_ENABLED") ? "🎲 开启" : "🔒 关闭") + " | 关闭时跳过随机检定，只看分数阈值",
         std::string("私信互动: ") + (is_on("PRIVATE_MESSAGE_ENABLED") ? "[OK] 启用" : "⏸️ 关闭") + " | " +
             (is_on("PRIVATE_MESSAGE_AUTO_REPLY") ? "自动发送" : "仅拟不发送") + " | 间隔: " +
             var("PRIVATE_MESSAGE_CHECK_INTERVAL") + "秒"});

  block("[FAST] 精力系统:", {"最大精力值: " + var("MAX_ENERGY"),
                           "每轮恢复: " + pair("ENERGY_RECOVERY_MIN", "ENERGY_RECOVERY_MAX") + "点",
                           "恢复轮数: " + pair("ROUNDS_MIN", "ROUNDS_MAX") + "轮",
                           "恢复间隔: " + pair("ROUND_INTERVAL_MIN", "ROUND_INTERVAL_MAX") + "秒",
                           "视频间隔: " + pair("VIDEO_INTERVAL_MIN", "VIDEO_INTERVAL_MAX") + "秒"});

  block("[TIME]  防限流冷却:", {"启动冷却: " + pair("COOLDOWN_STARTUP_MIN", "COOLDOWN_STARTUP_MAX") + "秒",
                             "评论后冷却: " + pair("COOLDOWN_POST_COMMENT_MIN", "COOLDOWN_POST_COMMENT_MAX") + "秒",
                             "私信后冷却: " + pair("COOLDOWN_POST_DM_MIN", "COOLDOWN_POST_DM_MAX") + "秒"});

  // An empty folder setting is shown as video_cache under the data directory, so the row names a
  // path either way.
  const std::string dir = setting_text("VIDEO_DOWNLOAD_DIR");
  // VIDEO_FRAME_COUNT and VISION_FRAME_COUNT are separate settings: the first fills the
  // fixed-count row, the second the fallback of the smart-frame row.
  block("[VIDEO] 视频理解:",
        {"理解模式: " + var("VIDEO_UNDERSTANDING_MODE"),
         "视频过滤: " + var("VIDEO_FILTER_MODE") + " (watch_all=全看 / cover_and_title=封面+标题判断)",
         "下载时长上限: " + var("VIDEO_MAX_DURATION_SECONDS") + "秒", "固定抽帧数量: " + var("VIDEO_FRAME_COUNT") + "张",
         "智能下载阈值: " + var("VIDEO_DOWNLOAD_INTEREST_THRESHOLD"),
         "下载路径: " + (dir.empty() ? (core::DATA_DIR() / "video_cache").string() : dir),
         std::string("封面分析: ") + (is_on("VISION_COVER_ENABLED") ? "[OK] 开启" : "⏸️ 关闭(刷视频更快)"),
         std::string("AI智能抽帧: ") + (is_on("SMART_FRAME_ENABLED") ? "[OK] 开启" : "⏸️ 关闭") + " | 范围: " +
             pair("SMART_FRAME_MIN", "SMART_FRAME_MAX") + "帧 | 兜底: " + var("VISION_FRAME_COUNT") + "帧"});

  block("[GOLD] 干货归档:",
        {std::string("干货归档: ") + (is_on("DRY_GOODS_ENABLED") ? "[OK] 已启用" : "未启用") + " | 最低评分: " +
             var("DRY_GOODS_MIN_SCORE"),
         "深度看视频: 初始" + var("CURIOSITY_DEEP_DIVE_DEFAULT_VIDEOS") + "个 | 中等" + var("CURIOSITY_DEEP_DIVE_MID_VIDEOS") +
             "个 | 丰富" + var("CURIOSITY_DEEP_DIVE_HIGH_VIDEOS") + "个",
         std::string("深度看触发: ") + (is_on("CURIOSITY_DEEP_DIVE_ENABLED") ? "[OK] 启用" : "⏸️ 关闭") + " | 最低: " +
             var("CURIOSITY_DEEP_DIVE_MIN_SCORE") + "分 | 概率: " + percent_text(setting("CURIOSITY_DEEP_DIVE_PROB")) + "%"});

  // The unit is passed into session_limit_text, which leaves the wording of number and unit to
  // that function. For the completion action only the exact text "monitor" shows as monitoring;
  // any other value, an empty one included, shows as stopping.
  block("[TIME]  会话限制:",
        {"最多处理视频: " + session_limit_text(setting("SESSION_MAX_VIDEOS"), "个"),
         "最多成功学习: " + session_limit_text(setting("SESSION_MAX_LEARNED_VIDEOS"), "个"),
         "最长运行时间: " + session_limit_text(setting("SESSION_MAX_DURATION_MINUTES"), "分钟"),
         std::string("达到限制后: ") + (setting_text("SESSION_COMPLETION_ACTION") == "monitor" ? "启动实时监听" : "停止机器人")});
  print(config_rule());
}

}  // namespace mirawen::cli
