/*
 * Follows one topic through up to four rounds of video search and returns how many videos were
 * tried and what was found. Each round searches, has the agent understand and file the videos,
 * then asks the model whether to go on, under which query, and how rich the material is. Summaries
 * gather over all rounds and feed that judgement, while richness can raise the video limit through
 * two tiers. After the last round the findings go to the learning log and, if the live
 * configuration allows, to the diary. The small helpers read loosely typed JSON from search
 * results and model answers.
 */
#include "brain/brain_curiosity.hpp"

#include "api/subtitles.hpp"
#include "api/throttle.hpp"
#include "brain/agent_brain.hpp"
#include "brain/agent_skill_runner.hpp"
#include "core/globals.hpp"
#include "persona/persona_manager.hpp"
#include "persona/user_memory.hpp"
#include "services/bili_toolbox.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>
#include <shared_mutex>

namespace mirawen::brain {
namespace {

using S = core::Setting;

std::string curiosity_percent(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f%%", value * 100.0);
  return buf;
}

// A number given as text is not converted: "0.7" reads as 0, the same as a missing member, and so
// raises no limit.
double number_member(const Json& map, const char* key) {
  auto it = map.find(key);
  return it != map.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Values that are no strings come back as their JSON text, so the number 5 gives "5"; missing and
// null both give an empty string.
std::string curiosity_text_member(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Reads the in-memory configuration under its lock rather than the frozen settings, so a switch
// changed at run time takes effect. A missing section or member counts as off.
bool live_diary_enabled() {
  const Json& cfg = core::config();
  std::shared_lock lock(core::config_mutex());
  auto sec = cfg.find("diary");
  if (sec == cfg.end() || !sec->is_object()) return false;
  auto it = sec->find("enabled");
  return it != sec->end() && utils::truthy(*it);
}

std::string curiosity_reply_text(const Json& completion) {
  // at() throws when a level is missing, which the dive's handler turns into the end of its
  // rounds. Content that is present but no string, such as null, gives an empty text and thus the
  // fallback judgement.
  const Json& content = completion.at("choices").at(0).at("message").at("content");
  return content.is_string() ? content.get<std::string>() : std::string();
}

}  // namespace

// Takes the first JSON object out of an answer that may have prose around it. With no opening
// brace at all the fallback is returned, whose `continue_search` is false, so an answer without a
// judgement stops the dive.
Json BrainCuriosityMixin::_read_dive_judgement(std::string_view answer) {
  const Json fallback{{"continue_search", false}, {"reason", "AI返回解析失败"}};
  const std::string_view text = utils::strip(answer);
  const auto open = text.find('{');
  if (open == std::string_view::npos) return fallback;
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    // Cuts at the brace that closes the first one: in {"a":{"b":1}} the depth runs 1, 2, 1, 0, and
    // prose after the final brace is left out.
    if (text[i] == '}' && --depth == 0) return Json::parse(text.substr(open, i - open + 1));
  }
  // The count above also sees braces inside strings. For {"reason":"{"} it ends at 1 and never
  // reaches 0, so the span up to the last closing brace is tried instead, and a failed parse gives
  // the fallback.
  const auto close = text.rfind('}');
  if (close == std::string_view::npos || close < open) return fallback;
  try {
    Json parsed = Json::parse(text.substr(open, close - open + 1));
    return parsed.is_object() ? parsed : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// The second and third arguments are not used. When the dive is switched off the result is 0 with
// no findings.
awaitable<std::pair<int, std::vector<std::string>>> BrainCuriosityMixin::curiosity_deep_dive(std::string topic,
                                                                                             std::string,
                                                                                             std::string) {
  const auto& settings = core::frozen_settings();
  if (!settings.get<S::CURIOSITY_DEEP_DIVE_ENABLED>()) co_return std::pair{0, std::vector<std::string>{}};
  const std::int64_t highest = settings.get<S::CURIOSITY_DEEP_DIVE_HIGH_VIDEOS>();
  std::int64_t limit = settings.get<S::CURIOSITY_DEEP_DIVE_DEFAULT_VIDEOS>();
  int tier = 0;
  // Counts videos tried, not understood: it rises before a video is opened, so failures use up the
  // limit too and bound the work.
  int watched = 0;
  std::set<std::string> searched;
  std::string query = topic;
  std::vector<std::string> summaries;
  std::vector<std::string> findings;
  utils::log("🧭 好奇心驱动深度搜索启动！主题: '" + topic + "' (初始上限" + std::to_string(limit) + "个，按需提升至" +
                 std::to_string(highest) + "个)",
             "LEARN");

  for (int step = 1; step <= 4; ++step) {
    if (watched >= limit) break;
    // A query already used is not searched again; the round goes straight to the judgement, which
    // then sees the same summaries.
    if (!searched.contains(query)) {
      searched.insert(query);
      utils::log("🔍 B站搜索第" + std::to_string(step) + "轮: '" + query + "' (上限:" + std::to_string(limit) + "个)");
      if (!agent_runner) {
        utils::log("Agent运行器未初始化，无法搜索", "WARN");
        break;
      }
      Json results;
      try {
        // Asks for no more than the limit still allows, and at most 8: with a limit of 12, the
        // first round wants 8 and, after 8 videos, the next wants 4.
        const int wanted = static_cast<int>(std::min<std::int64_t>(8, limit - watched));
        results = co_await agent_runner->_search_videos(query, wanted);
      } catch (const std::exception& e) {
        // A cancellation leaves the whole dive at once, without filing findings; other search
        // errors only end the rounds.
        if (utils::is_cancellation(e)) throw;
        utils::log("搜索异常: " + utils::failure_words(e), "WARN");
        break;
      }
      if (results.is_object() && results.contains("error")) {
        utils::log("搜索失败: " + curiosity_text_member(results, "error"), "WARN");
        break;
      }
      if (!results.is_array() || results.empty()) {
        utils::log("搜索无结果，换个关键词试试...");
        // Alternates the suffix, always starting from the bare topic. With no hits at all, "天文" is
        // followed by "天文 科普" and "天文 介绍"; the fourth round gets "天文 科普" again, skips the search
        // and ends for want of summaries. Each retry uses up one of the four rounds.
        query = topic + (query.find("科普") != std::string::npos ? " 介绍" : " 科普");
        continue;
      }
      for (const Json& result : results) {
        if (watched >= limit) break;
        if (!result.is_object()) continue;
        const std::string bvid = curiosity_text_member(result, "bvid");
        if (bvid.empty()) continue;
        const std::string title = curiosity_text_member(result, "title");
        ++watched;
        utils::log("📺 [" + std::to_string(watched) + "/" + std::to_string(limit) + "] 深度看: 《" +
                   utils::cp_cut(title, 40) + "》");
        try {
          co_await api::_bili_throttle("深度搜索-看视频");
          const auto [understood, text] = co_await agent().understand_video_for_decision(bvid);
          if (!understood) {
            utils::log("深度看视频失败: " + text, "WARN");
          } else {
            const std::size_t length = utils::cp_len(text);
            // Two thresholds, counted in code points: a text of 40 is filed as a note but is too
            // thin for the judgement, one of 51 serves both, and one of 30 or less serves neither.
            // The cut at 1500 bounds the prompt.
            if (length > 50) summaries.push_back("【" + title + "】: " + utils::cp_cut(text, 1500));
            if (length > 30) {
              std::string uploader = curiosity_text_member(result, "author");
              if (uploader.empty()) uploader = curiosity_text_member(result, "uname");
              try {
                // A note that was not filed is logged by learn_from_video; the dive goes on.
                (void)co_await agent().learn_from_video(bvid, title, uploader, services::video_page_url(bvid), text,
                                                        topic, _last_video_desc, std::nullopt);
              } catch (const std::exception& e) {
                if (!utils::is_cancellation(e)) {
                  utils::log("深度搜索学习归档失败: " + utils::failure_words(e), "WARN");
                }
              }
            }
          }
        } catch (const std::exception& e) {
          if (!utils::is_cancellation(e)) utils::log("深度看视频失败: " + utils::failure_words(e), "WARN");
        }
        co_await clock->sleep(dice.uniform(0.3, 0.8));
      }
    }

    // The judgement: only after a batch with material and at least two videos.
    if (summaries.empty() || watched < 2) break;
    try {
      // Only the newest five summaries are sent, which keeps the prompt from growing with each
      // round; the minimum covers lists that are shorter.
      std::vector<std::string> recent(summaries.end() - std::min<std::ptrdiff_t>(5, std::ssize(summaries)),
                                      summaries.end());
      const std::string message = "学习主题: " + topic + "\n已看" + std::to_string(watched) +
                                  "个相关视频\n视频内容摘要:\n" + utils::join(recent, "\n---\n") + "\n\n" +
                                  std::to_string(watched) + "/" + std::to_string(limit) + "个视频（上限" +
                                  std::to_string(watched) + "/" + std::to_string(highest) +
                                  "）。请判断是继续搜索还是已足够，并评估内容丰度。";
      const Json completion = co_await agent()._call_ai_with_retry(
          Json{{"model", settings.get_text(S::MODEL_BRAIN)},
               {"messages", Json::array({Json{{"role", "system"}, {"content", api::SYSTEM_PROMPT_CURIOSITY_DIVE}},
                                         Json{{"role", "user"}, {"content", message}}})},
               {"request_timeout", 90}});
      const Json judgement = _read_dive_judgement(curiosity_reply_text(completion));

      // Each judgement replaces the findings of the one before. They are cleared only once a new
      // judgement has been read, so when a later call fails the earlier findings are still filed
      // and returned.
      findings.clear();
      if (auto it = judgement.find("key_takeaways"); it != judgement.end() && it->is_array()) {
        for (const Json& f : *it) findings.push_back(f.is_string() ? f.get<std::string>() : f.dump());
      }
      const double richness = number_member(judgement, "content_richness");
      // The tier only climbs. Richness 0.4 sets tier 1 and the middle limit, a later 0.8 sets tier
      // 2 and the highest, and 0.4 after that changes nothing. A first value of 0.6 or more skips
      // the middle tier.
      if (richness >= 0.6 && tier < 2) {
        tier = 2;
        limit = highest;
        utils::log("📈 内容丰度 " + curiosity_percent(richness) + " -> 上限提升至" + std::to_string(limit) + "个 (干货满满！)");
      } else if (richness >= 0.3 && tier < 1) {
        tier = 1;
        limit = settings.get<S::CURIOSITY_DEEP_DIVE_MID_VIDEOS>();
        utils::log("📈 内容丰度 " + curiosity_percent(richness) + " -> 上限提升至" + std::to_string(limit) + "个");
      }
      const double satisfaction = number_member(judgement, "satisfaction");
      const std::string next = curiosity_text_member(judgement, "new_query");
      // Going on takes both a truthy `continue_search` and a new query. A raised limit alone
      // starts no further round.
      if (utils::truthy(judgement.value("continue_search", Json(false))) && !next.empty()) {
        query = next;
        utils::log("🧭 继续深度搜索，新关键词: '" + query + "' (满意度: " + curiosity_percent(satisfaction) +
                   ", 丰度:" + curiosity_percent(richness) + ")");
        continue;
      }
      static constexpr const char* kTierNames[] = {"浅层", "中等", "丰富"};
      // The tier serves as index into the three names, so it must stay within 0..2.
      utils::log("[OK] 深度搜索完成！满意度: " + curiosity_percent(satisfaction) + " | 丰度:" + curiosity_percent(richness) + "(" +
                     kTierNames[tier] + ") | 共看" + std::to_string(watched) + "个 | 原因: " +
                     curiosity_text_member(judgement, "reason"),
                 "SUCCESS");
    } catch (const std::exception& e) {
      if (!utils::is_cancellation(e)) utils::log("深度搜索决策失败: " + utils::failure_words(e), "WARN");
    }
    // A finished judgement and a failed one both end here; another round starts only through one
    // of the continue statements above.
    break;
  }

  // Findings come only from a judgement, so a dive that ended before one, for example after a
  // single video, writes neither log nor diary.
  if (!findings.empty()) {
    std::vector<std::string> lines;
    for (const auto& f : findings) lines.push_back("- " + f);
    const std::string summary = utils::join(lines, "\n");
    utils::log("[NOTE] 深度搜索关键发现:\n" + summary, "LEARN");
    try {
      // A line the log could not take is logged; the dive's findings stand without it.
      (void)agent().write_learning_log("深度搜索/" + topic, topic, {});
      if (live_diary_enabled()) {
        // Without a mood manager the entry carries a fixed mood.
        const Json mood = mood_mgr ? Json(mood_mgr->get_current()) : Json("好奇");
        diary_mgr->add_entry("好奇心深度搜索: " + topic,
                             "搜索主题「" + topic + "」观看了" + std::to_string(watched) + "个视频。\n关键发现:\n" +
                                 summary,
                             persona::DiaryOptions{.tags = {"好奇心", "深度搜索", topic}, .source = "curiosity_dive", .entry_type = std::nullopt},
                             mood);
      }
    } catch (const std::exception& e) {
      // Filing is secondary: a failure here is logged, and the count and findings are still
      // returned to the caller.
      utils::log("记录深度搜索结果失败: " + utils::failure_words(e), "WARN");
    }
  }
  co_return std::pair{watched, findings};
}

}  // namespace mirawen::brain
