// Key 7 of the custom-knowledge menu: a study topic becomes archived-video entries and one
// combined note, through the model and the site search.

#include "api/client.hpp"
#include "api/subtitles.hpp"
#include "brain/agent_brain.hpp"
#include "cli/console_io.hpp"
#include "cli/menu_custom_knowledge.hpp"
#include "cli/menu_custom_knowledge_detail.hpp"
#include "services/learning_common.hpp"
#include "utils/clock.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace mirawen::cli {
namespace fs = std::filesystem;

namespace {

// The reply is split at commas and each piece is searched as it stands, so this wording and that
// split have to change together.
constexpr const char* kKeywordSystem =
    "你是一个B站搜索助手。用户想学习某个主题，请生成1-3个适合在B站搜索的短关键词（每个不超过15字），用中文输出，逗号分隔。"
    "只输出关键词，不要多余文字。";
constexpr const char* kVideoSystem =
    "你是B站视频学习助手。请根据视频字幕内容，提取核心知识点和关键信息，用简洁的markdown格式输出总结。突出重点，去除口语化填充。";
constexpr const char* kCombineSystem =
    "你是知识整合助手。下面是从多个B站视频中提取的知识总结，请将它们整合成一篇连贯、结构清晰的学习笔记。按主题分类，去除重复内容，"
    "补充逻辑连接。用markdown格式输出。";

Json search_chat(const char* system, const std::string& user) {
  return Json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
}

std::string play_text(std::int64_t play) {
  // Below ten thousand the count is exact, 9999 for example; from there on it is shown in units of
  // ten thousand, so 12345 becomes "1.2w".
  if (play < 10000) return std::to_string(play);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fw", static_cast<double>(play) / 10000.0);
  return buf;
}

// The chosen results (indices) of the answer to the choice prompt: Enter gives the first `n`;
// otherwise the comma-separated parts made of digits, in the order typed, those in range kept.
// A part of digit characters that are no decimal digits (superscripts, say) makes the whole choice
// fall back to the first `n`, with a warning.
std::vector<std::size_t> chosen_indices(const std::string& answer, std::size_t n, std::size_t count) {
  std::vector<std::size_t> first_n;
  // Bounded by both numbers, so the default choice never points past the results.
  for (std::size_t i = 0; i < std::min(n, count); ++i) first_n.push_back(i);
  if (answer.empty()) return first_n;
  std::vector<std::size_t> out;
  for (const std::string& raw : utils::split(answer, ",")) {
    // UTF-32 gives one element per code point, which the ICU lookups need. Full-width digits
    // therefore work as well: "３" counts as 3.
    const std::u32string part = utils::to_u32(utils::strip(raw));
    if (part.empty()) continue;
    bool digits = true, convertible = true;
    for (char32_t c : part) {
      const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
      // A superscript two has this type: it passes as a digit but marks the part as not
      // convertible. A letter has neither type and clears the other flag.
      if (type == U_NT_DIGIT) convertible = false;
      if (type != U_NT_DECIMAL && type != U_NT_DIGIT) digits = false;
    }
    // This test comes first, so a part that mixes letters and superscripts is merely skipped and
    // does not trigger the fallback.
    if (!digits) continue;
    if (!convertible) {
      say("[WARN] 选择无效，自动选前" + std::to_string(n) + "个");
      // Numbers already collected are dropped too: "1,²" gives the first n, not just result 1.
      return first_n;
    }
    std::size_t value = 0;
    bool in_range = true;
    for (char32_t c : part) {
      value = value * 10 + static_cast<std::size_t>(u_charDigitValue(static_cast<UChar32>(c)));
      // The flag stays down once set. With 12 results "13" runs through 1 and 13 and is refused,
      // and a very long number is refused at the first digit that takes it past the count,
      // whatever the later arithmetic yields.
      if (value > count) in_range = false;
    }
    // Typed numbers start at 1, so 0 is dropped here and 1 becomes index 0.
    if (in_range && value >= 1) out.push_back(value - 1);
  }
  return out;
}

}  // namespace

// One agent serves both the site search and the vector updates of the whole run. Each video is
// finished, from note and row to index, before the next begins, so a later failure leaves earlier
// entries in place. The metadata is checked again before each note is written, because model calls
// and pauses lie between the checks.
awaitable<void> _ai_search_bilibili_and_add(CustomKnowledgeSeams seams) {
  knowledge::CustomKnowledgeStore store;
  // Checked before the agent is built: its classifier would move an unreadable file aside
  // unnoticed, and this run would then start a fresh one.
  store.init();
  print_box({"🤖 AI搜索B站并整理入库"});
  const std::string topic = ask("输入你想学习的主题/关键词: ");
  if (topic.empty()) {
    say("[WARN] 主题不能为空");
    co_return;
  }

  // ---- keywords
  say("[INFO] AI正在生成B站搜索关键词...");
  const std::string reply = co_await knowledge::_ai_chat(search_chat(kKeywordSystem, "我想在B站学习: " + topic), "", 15.0);
  std::vector<std::string> keywords;
  for (const auto& part : utils::split(reply, ",")) {
    if (const auto kw = utils::strip(part); !kw.empty()) keywords.emplace_back(kw);
  }
  // Without keywords the topic itself is searched, so a failed model call does not end the run.
  if (keywords.empty()) {
    say("[WARN] AI生成关键词失败，直接使用原输入: " + std::string(kEmptyReply));
    keywords = {topic};
  } else {
    say("[OK] 搜索关键词: " + utils::join(keywords, " | "));
  }

  // ---- search
  auto agent = detail::make_action_agent(seams);
  std::vector<api::VideoSearchItem> results;
  std::set<std::string> seen;
  for (const auto& keyword : keywords) {
    say("[INFO] 正在B站搜索: " + keyword + "...");
    try {
      for (auto& item : co_await agent->bili.search_bilibili(keyword, 8)) {
        // Only a well-formed BV id may name a note file.
        if (!item.bvid || !knowledge::is_video_note_id(*item.bvid) || !seen.insert(*item.bvid).second) continue;
        results.push_back(std::move(item));
      }
    } catch (const std::exception& e) {
      // A failed keyword costs only its own results; the remaining ones are still searched.
      say("[WARN] 搜索 '" + keyword + "' 失败: " + utils::failure_words(e));
    }
    co_await utils::async_sleep(0.5);
  }
  if (results.empty()) {
    say("[ERROR] 未搜索到相关视频");
    co_return;
  }

  const std::string line = rule(80, "─");
  print("\n找到 " + std::to_string(results.size()) + " 个相关视频:");
  print(line);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    char number[16];
    // Padding to two places keeps the titles of results 9 and 10 aligned.
    std::snprintf(number, sizeof number, "%2zu", i + 1);
    print(std::string(number) + ". " + utils::cp_cut(r.title, 45));
    print("    @" + r.author + "  |  ▶ " + play_text(r.play) + "  |  ⏱ " + (r.duration.empty() ? "??" : r.duration));
  }
  print(line);

  // ---- choice
  const std::size_t count = results.size();
  std::size_t n = 5;
  // An answer that is no number leaves the default of 5. A number is forced into range: with 12
  // results, -3 becomes 1 and 99 becomes 12. The upper bound is at least 1 because an empty result
  // list has already returned.
  if (const auto typed = parse_int(ask("要分析几个视频？(回车默认5个，最多" + std::to_string(count) + "个): "))) {
    n = static_cast<std::size_t>(std::clamp<long long>(*typed, 1, static_cast<long long>(count)));
  }
  // Needed for the default, which was not clamped: with 3 results it drops from 5 to 3.
  n = std::min(n, count);
  const std::vector<std::size_t> chosen = chosen_indices(
      ask("请选择视频编号（用逗号分隔，如 1,3,5，回车自动选前" + std::to_string(n) + "个）: "), n, count);
  say("[OK] 将分析 " + std::to_string(chosen.size()) + " 个视频:");
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    print("  " + std::to_string(i + 1) + ". " + utils::cp_cut(results[chosen[i]].title, 50));
  }

  // ---- one note per video
  const Json cookie_file = services::_load_bili_cookies();
  // An empty cookie file is passed on as "no cookies" rather than as an empty JSON value.
  const std::optional<Json> cookies = cookie_file.empty() ? std::nullopt : std::optional<Json>(cookie_file);
  std::vector<std::string> blocks;
  int archived = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const auto& video = results[chosen[i]];
    const std::string bvid = *video.bvid;
    print("\n[" + std::to_string(i + 1) + "/" + std::to_string(chosen.size()) + "] 正在分析: " +
          utils::cp_cut(video.title, 40) + "...");
    const api::SubtitleFetchResult subtitles = co_await api::fetch_bilibili_subtitles(bvid, cookies, video.title);
    // Text under 30 code points after trimming is treated like missing subtitles, so the model is
    // not asked about a few stray words.
    if (!subtitles.success || utils::cp_len(utils::strip(subtitles.text)) < 30) {
      say("[WARN] 视频 '" + utils::cp_cut(video.title, 30) + "' 无有效字幕，跳过");
    } else {
      try {
        say("[INFO] AI正在总结内容...");
        // The model sees at most 3000 code points of the subtitles; the note below receives them
        // in full.
        const std::string summary = co_await knowledge::_ai_chat(
            search_chat(kVideoSystem, "标题: " + video.title + "\nUP主: " + video.author + "\n\n字幕内容:\n" +
                                   utils::cp_cut(subtitles.text, 3000)),
            "", 30.0);
        // Throwing sends an empty reply down the same path as other failures: one error line, no
        // note, and on to the next video.
        if (summary.empty()) throw std::runtime_error(std::string(kEmptyReply));
        // The metadata is checked before the note is written, so an unreadable one changes nothing.
        store.init();
        const fs::path path = store.folder() / knowledge::custom_note_name(bvid, video.title);
        utils::atomic_write_file(
            path, knowledge::render_archived_video_note(
                      {video.title, video.author, bvid, knowledge::note_time_text(), topic, summary,
                       subtitles.description.empty() ? video.description : subtitles.description, subtitles.text}));
        store.add_row(bvid, video.title, true);
        // A failed index update does not throw, so the video still counts as archived and still
        // enters the combined note.
        co_await update_vector_index(*agent, path, false);
        // Blocks are numbered by place in the choice, so when the second of three videos is
        // skipped, blocks 1 and 3 remain.
        blocks.push_back(knowledge::combined_block(static_cast<int>(i + 1), video.title, video.author,
                                                   knowledge::video_page_url(bvid), summary));
        ++archived;
        say("[OK] 已归档: " + utils::cp_cut(video.title, 40));
      } catch (const knowledge::MetadataUnreadable&) {
        // Passed on instead of being treated as one failed video: unreadable metadata would affect
        // the following ones as well, so the run stops and the menu reports it.
        throw;
      } catch (const std::exception& e) {
        say(std::string("[ERROR] AI总结失败: ") + utils::failure_words(e));
      }
    }
    // The pause falls between videos, also after a skipped one, but not after the last.
    if (i + 1 < chosen.size()) co_await utils::async_sleep(1.0);
  }

  // An empty choice ends here too, for instance when only numbers out of range were typed.
  if (archived == 0) {
    say("[WARN] 没有成功分析的视频");
    co_return;
  }

  // ---- the combined note
  say("[INFO] AI正在生成综合总结...");
  const std::string joined = utils::join(blocks, "\n");
  std::string combined = co_await knowledge::_ai_chat(
      search_chat(kCombineSystem, "学习主题: " + topic + "\n\n各视频总结:\n" + utils::cp_cut(joined, 4000)), "", 30.0);
  // When the model gives nothing, the start of the joined summaries takes its place. The note
  // holds the complete joined text in either case.
  if (combined.empty()) combined = utils::cp_cut(joined, 2000);
  const std::string id = knowledge::combined_entry_id(topic);
  const std::string title = "综合: " + topic;
  store.init();
  const fs::path combined_path = store.folder() / knowledge::custom_note_name(id, title);
  utils::atomic_write_file(combined_path,
                           knowledge::render_combined_note({topic, archived, knowledge::note_time_text(), id, combined, joined}));
  store.add_row(id, title, true);
  co_await update_vector_index(*agent, combined_path, false);
  // The second number is how many videos were chosen, so 3/5 means that two were skipped or
  // failed.
  print_box({"🎉 AI搜索入库完成！", "✓ 成功归档: " + std::to_string(archived) + "/" + std::to_string(chosen.size()) + " 个视频",
             "✓ 综合笔记已生成"});
}

}  // namespace mirawen::cli
