/*
 * Turns a video's subtitle into a Markdown note, either chapter by chapter with a model or as
 * plain excerpts without one. An estimate of the subtitle's length in minutes decides whether the
 * chaptered way applies. That way reads its settings, cuts the subtitle into slices, asks once for
 * an outline and then asks once for each slice, passing the finished outline along every time.
 * Lengths are counted and cut in code points, so a multi-byte character is not split. The
 * functions keep no state between calls.
 */
#include "brain/chapter_lock.hpp"

#include "persona/psycho_profile.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirawen::brain {
namespace {

constexpr double kCharsPerMinute = 420.0;
constexpr std::size_t kMinSliceChars = 1800;
constexpr std::size_t kMaxSlices = 20;
constexpr std::size_t kOutlineSubtitleChars = 8000;
constexpr std::size_t kDescriptionChars = 1000;

// A positive number of the section; `fallback` for 0, empty or anything else.
double positive_number(const Json& section, const char* key, double fallback) {
  // The section has to be an object already, which from() checks. Texts, zero and negative numbers
  // all give the fallback.
  auto it = section.find(key);
  if (it == section.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  return v > 0 ? v : fallback;
}

std::string join_lines(const std::vector<std::string>& lines) {
  return std::string(utils::strip(utils::join(lines, "\n")));
}

}  // namespace

ChapterLockSettings ChapterLockSettings::from(const Json& config) {
  ChapterLockSettings s;
  const Json* section = nullptr;
  if (config.is_object()) {
    auto it = config.find("chapter_lock");
    if (it != config.end() && it->is_object()) section = &*it;
  }
  if (!section) return s;
  if (auto it = section->find("enabled"); it != section->end()) s.enabled = utils::truthy(*it);
  s.min_duration_minutes = positive_number(*section, "min_duration_minutes", 15);
  // The cast drops the fraction, so a configured 0.5 passes positive_number and becomes 0 here;
  // the next line turns that back into 12.
  s.max_chapters = static_cast<long long>(positive_number(*section, "max_chapters_per_video", 12));
  if (s.max_chapters <= 0) s.max_chapters = 12;
  // A strategy that is empty or not a text leaves the default in place, so the outline prompt has
  // one to name.
  if (auto it = section->find("chapter_strategy"); it != section->end() && it->is_string() &&
                                                  !it->get_ref<const std::string&>().empty()) {
    s.strategy = it->get<std::string>();
  }
  return s;
}

std::size_t ChapterLockSettings::slice_limit() const {
  // A configured 50 gives at most 20 slices, while the outline prompt still names 50 chapters.
  return static_cast<std::size_t>(std::clamp<long long>(max_chapters, 1, kMaxSlices));
}

double estimated_minutes(std::string_view subtitle) {
  const std::size_t chars = utils::cp_len(utils::strip(subtitle));
  if (chars == 0) return 0.0;
  // 6300 characters make 15 minutes, exactly the default threshold, which should_use_chapter_lock
  // accepts because it compares with >=. 100 characters count as 1 minute, not 0.24.
  return std::max(1.0, static_cast<double>(chars) / kCharsPerMinute);
}

bool should_use_chapter_lock(std::string_view subtitle, const Json& config) {
  const ChapterLockSettings s = ChapterLockSettings::from(config);
  return s.enabled && estimated_minutes(subtitle) >= s.min_duration_minutes;
}

std::vector<std::string> chapter_slices(std::string_view subtitle, std::size_t limit) {
  const std::u32string text = utils::to_u32(utils::strip(subtitle));
  std::vector<std::string> slices;
  if (text.empty() || limit == 0) return slices;
  // Rounding up keeps the tail: 40000 characters at limit 12 give pieces of 3334, and 12 of those
  // cover 40008. A text of 6300 would need only 525 each, so the minimum of 1800 applies and four
  // pieces result, the last with 900.
  const std::size_t size = std::max(kMinSliceChars, (text.size() + limit - 1) / limit);
  for (std::size_t at = 0; at < text.size() && slices.size() < limit; at += size) {
    std::string piece(utils::strip(utils::to_utf8(std::u32string_view(text).substr(at, size))));
    if (!piece.empty()) slices.push_back(std::move(piece));
  }
  return slices;
}

awaitable<std::string> generate_chapter_locked_note(ChapterNoteRequest request) {
  // A null config becomes a null Json, for which from() returns the defaults.
  const ChapterLockSettings settings = ChapterLockSettings::from(request.config ? *request.config : Json());
  const std::vector<std::string> slices = chapter_slices(request.subtitle_text, settings.slice_limit());
  // An empty subtitle ends here, before a model request is spent on it.
  if (slices.empty()) co_return std::string();
  const std::string desc(utils::strip(request.video_desc));

  // Each request carries only the system prompt and one user message, with no history. That is why
  // the outline has to be repeated in every slice request.
  auto ask = [&](std::string user) -> awaitable<std::string> {
    Json kwargs{{"model", request.model},
                {"messages", Json::array({Json{{"role", "system"}, {"content", request.system_prompt}},
                                          Json{{"role", "user"}, {"content", std::move(user)}}})}};
    co_return persona::completion_text(co_await request.call(std::move(kwargs)));
  };

  std::string outline_request =
      "请先为下面这个视频的字幕生成“锁定章节大纲”，要求：\n"
      "1. 只输出 Markdown 格式的章节大纲；\n"
      "2. 每个章节包含：章节标题、预计时间范围、本章核心问题；\n"
      "3. 后续内容只会沿着这个大纲逐章追加，大纲不得反复重写；\n"
      "4. 章节数不超过 " + std::to_string(settings.max_chapters) + " 个；\n"
      "5. 分章策略：" + settings.strategy + "。\n\n"
      "视频标题：" + request.title + "\n"
      "UP主：" + request.up_name + "\n"
      "链接：" + request.video_url + "\n";
  if (!desc.empty()) outline_request += "简介：" + desc + "\n";
  // The outline is drawn from the first 8000 characters only, whereas the slices below cover the
  // whole subtitle.
  outline_request += "字幕节选：\n" + utils::cp_cut(utils::strip(request.subtitle_text), kOutlineSubtitleChars);
  const std::string outline(utils::strip(co_await ask(std::move(outline_request))));

  const std::string n = std::to_string(slices.size());
  std::vector<std::string> lines = {
      "## 🎯 长视频章节锁定笔记\n",
      "> 本笔记采用“章节锁定 + 内容追加”流程生成：先固定章节大纲，再逐章补充知识点，减少长视频信息遗漏。\n",
      "### 锁定章节大纲\n",
      outline,
      "\n---\n",
      "## 📌 逐章内容追加\n",
  };
  // One slice after another: each answer is appended under the outline fixed above.
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const std::string label = std::to_string(i + 1) + "/" + n;
    std::string slice_request =
        "【锁定大纲】\n" + outline + "\n\n【当前字幕片段 " + label + "】\n" + slices[i] +
        "\n\n请严格沿用上面的锁定大纲，不要改写大纲结构，只输出本片段的内容：\n"
        "1. 本片段属于哪个章节；\n"
        "2. 核心知识点；\n"
        "3. 关键论据、案例或数据；\n"
        "4. 可执行的启发；\n"
        "5. 字幕允许时给出时间线提示。\n"
        "只追加新内容，不要重写之前的内容。";
    const std::string answer(utils::strip(co_await ask(std::move(slice_request))));
    lines.push_back("\n### 追加片段 " + label + "\n\n" + answer + "\n");
  }
  co_return join_lines(lines);
}

std::string build_local_subtitle_note(std::string_view subtitle_text, std::string_view video_desc,
                                      std::size_t excerpt_chars) {
  // Runs of whitespace, line breaks included, shrink to one space, so the excerpt length is spent
  // on text.
  const std::u32string text = utils::to_u32(utils::join(utils::split_ws(subtitle_text), " "));
  if (text.empty()) return "";
  const std::size_t size = std::max<std::size_t>(300, excerpt_chars);

  std::vector<std::pair<std::string, std::u32string>> excerpts;
  if (text.size() <= size) {
    excerpts.emplace_back("完整字幕", text);
  } else {
    // Three excerpts share the allowance. For 10000 characters and a size of 1800 each has 600:
    // they start at 0, at 5000 - 300 = 4700 and at 10000 - 600 = 9400.
    const std::size_t part = std::max<std::size_t>(100, size / 3);
    const std::size_t half = text.size() / 2, half_part = part / 2;
    const std::size_t middle = half > half_part ? half - half_part : 0;
    const std::size_t tail = text.size() > part ? text.size() - part : 0;
    excerpts.emplace_back("开头摘录", text.substr(0, part));
    excerpts.emplace_back("中段摘录", text.substr(middle, part));
    excerpts.emplace_back("结尾摘录", text.substr(tail, part));
  }

  std::vector<std::string> lines = {
      "> [!WARNING] 本条为 AI 服务不可用时生成的本地降级归档，以下内容是原始字幕摘录，不是 AI 总结或事实核验结果。"};
  const std::string desc(utils::strip(video_desc));
  if (!desc.empty()) {
    lines.insert(lines.end(), {"", "### 视频简介（原始材料）", "", utils::cp_cut(desc, kDescriptionChars)});
  }
  lines.insert(lines.end(), {"", "### 原始字幕摘录"});
  for (const auto& [label, excerpt] : excerpts) {
    lines.insert(lines.end(), {"", "#### " + label, "", utils::to_utf8(excerpt)});
  }
  lines.insert(lines.end(), {"", "### 后续处理", "", "AI 服务恢复后，可在知识库重温功能中重新总结和分类本条记录。"});
  return join_lines(lines);
}

}  // namespace mirawen::brain
