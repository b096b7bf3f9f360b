/*
 * Checks how a long subtitle becomes a note. Past an estimated length the text is locked to an
 * outline: one model request makes the outline, then one request per slice adds content, strictly
 * in turn, and the answers are joined. A recording model numbers its answers, so each part of the
 * note can be traced to its request. The last test covers the local note, which needs no model and
 * only quotes excerpts of the subtitle.
 */
#include "brain/chapter_lock.hpp"

#include "utils/clock.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_coroutine.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::brain {
namespace {

using test::run_coroutine;

// `chars` distinct CJK characters, so an excerpt shows where it was taken from.
std::string distinct_text(std::size_t chars) {
  std::u32string text;
  // The code points stay between U+4E00 and U+9C1F, each three bytes in UTF-8. Past 20,000
  // characters the sequence starts again, so a position is unique only within that span.
  for (std::size_t i = 0; i < chars; ++i) text.push_back(static_cast<char32_t>(0x4E00 + i % 20000));
  return utils::to_utf8(text);
}

std::string repeated(std::size_t chars) { return std::string(chars, 'a'); }

Json with_lock(const Json& section) { return Json{{"chapter_lock", section}}; }

// A model that answers the outline request with "大纲" and slice i with "片段<i>", recording every
// request and the most requests it ever had in flight at once.
struct RecordingModel {
  std::vector<Json> requests;
  // Raised when a request starts and lowered after its pause, so two overlapping requests would
  // push max_in_flight to 2.
  int in_flight = 0;
  int max_in_flight = 0;
  // The default of -1 matches no index, so the model answers each request unless a test sets this.
  int fail_at = -1;  // the request (from 0) that throws

  ChapterModelCall call() {
    // Captures the model by address, so the model has to outlive the coroutine that uses the call.
    return [this](Json kwargs) -> awaitable<Json> {
      const int index = static_cast<int>(requests.size());
      requests.push_back(kwargs);
      max_in_flight = std::max(max_in_flight, ++in_flight);
      // The pause hands control back while the request counts as in flight. Without it, requests
      // started side by side would still seem to run in turn.
      co_await utils::async_sleep(0.002);
      --in_flight;
      // The failing request has already been stored by now, so it counts in the number of
      // requests.
      if (index == fail_at) throw std::runtime_error("模型不可用");
      // Request 0 is the outline, so slice i is request i. The blanks around the outline answer
      // show whether the note trims it.
      const std::string text = index == 0 ? "  大纲  " : "片段" + std::to_string(index);
      co_return Json{{"choices", Json::array({Json{{"message", Json{{"content", text}}}}})}};
    };
  }
  // The system prompt is message 0 and the user's text message 1. Asking for a request that was
  // not made throws instead of reading out of range.
  std::string user_text(std::size_t i) const { return requests.at(i)["messages"][1]["content"].get<std::string>(); }
};

// The configuration is passed as a pointer and not copied here, so the caller's object must live
// until the note has been generated. Null means defaults.
ChapterNoteRequest request_for(RecordingModel& model, std::string subtitle, const Json* config = nullptr) {
  return ChapterNoteRequest{model.call(), "brain-model", "总结提示", "标题", "UP", "https://v/BV1", std::move(subtitle),
                            "", config};
}

TEST(ChapterLockTest, LockStartsAtFifteenEstimatedMinutes) {
  struct Row {
    const char* name;
    std::string text;
    Json config;
    bool locked;
  };
  // The estimate is 420 characters a minute, so the default 15 minutes begin at 420 * 15 = 6300
  // and a minimum of 1 at 420. A minimum of 0 falls back on 15, and a configuration that is no map
  // counts as empty.
  const Row rows[] = {
      {"6299 characters", repeated(6299), nullptr, false},
      {"6300 characters", repeated(6300), nullptr, true},
      {"blanks around do not count", "   " + repeated(6299) + "\n\n  ", nullptr, false},
      {"switched off", repeated(9000), with_lock({{"enabled", false}}), false},
      {"configuration not a map", repeated(6300), Json("x"), true},
      {"minimum 0 means 15", repeated(6299), with_lock({{"min_duration_minutes", 0}}), false},
      {"minimum 1", repeated(420), with_lock({{"min_duration_minutes", 1}}), true},
      {"empty text", "", with_lock({{"min_duration_minutes", 0.5}}), false},
  };
  for (const auto& r : rows) EXPECT_EQ(should_use_chapter_lock(r.text, r.config), r.locked) << r.name;
}

TEST(ChapterLockTest, SlicesFollowTheSizeRuleAndOneRequestEachInTurn) {
  struct Row {
    const char* name;
    std::size_t chars;
    Json config;
    std::vector<std::size_t> sizes;
    std::string outline_limit;
  };
  // A slice holds the text length divided by the slice limit, rounded up, but no fewer than 1800
  // characters. 10000 / 12 would be 834, so 1800 applies: five full slices and 1000 left. 30001 /
  // 12 gives 2501, and eleven of those leave 2490. With the limit 50 only the slicing is clamped,
  // to 20; the outline prompt still says 50.
  const Row rows[] = {
      {"10000 with defaults", 10000, nullptr, {1800, 1800, 1800, 1800, 1800, 1000}, "不超过 12 个"},
      {"30000 with defaults", 30000, nullptr, std::vector<std::size_t>(12, 2500), "不超过 12 个"},
      // Rounded up, so the twelve slices hold the whole text.
      {"30001 with defaults", 30001, nullptr, {2501, 2501, 2501, 2501, 2501, 2501, 2501, 2501, 2501, 2501, 2501, 2490},
       "不超过 12 个"},
      {"limit 50 is clamped to 20", 40000, with_lock({{"max_chapters_per_video", 50}}),
       std::vector<std::size_t>(20, 2000), "不超过 50 个"},
      {"limit 0 means 12", 30000, with_lock({{"max_chapters_per_video", 0}}), std::vector<std::size_t>(12, 2500),
       "不超过 12 个"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = distinct_text(r.chars);
    RecordingModel model;
    const std::string note = run_coroutine(generate_chapter_locked_note(request_for(model, text, &r.config)));
    const std::size_t n = r.sizes.size();
    // One request for the outline and one for each slice, with no repeats or extra calls.
    ASSERT_EQ(model.requests.size(), 1 + n);
    EXPECT_EQ(model.max_in_flight, 1);
    EXPECT_NE(model.user_text(0).find(r.outline_limit), std::string::npos);
    // Start of the expected slice, counted in characters and not bytes. Adding up the sizes shows
    // that slices follow each other without gap or overlap.
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string label = std::to_string(i + 1) + "/" + std::to_string(n);
      const std::string user = model.user_text(i + 1);
      EXPECT_NE(user.find("【锁定大纲】\n大纲"), std::string::npos);
      const std::string slice = utils::cp_substr(text, at, r.sizes[i]);
      // The slice is matched together with its label and the line break after it, so a slice that
      // is too long or belongs to another label does not pass.
      EXPECT_NE(user.find("【当前字幕片段 " + label + "】\n" + slice + "\n"), std::string::npos) << label;
      EXPECT_NE(note.find("### 追加片段 " + label + "\n\n片段" + std::to_string(i + 1)), std::string::npos);
      at += r.sizes[i];
    }
  }
}

TEST(ChapterLockTest, NoteKeepsTheOutlineAndAppendsEachSlice) {
  RecordingModel model;
  const Json config = with_lock({{"chapter_strategy", "按主题"}});
  // The blanks around the text are trimmed before slicing. The 2000 characters left make two
  // slices, of 1800 and 200.
  auto request = request_for(model, "  " + distinct_text(2000) + "  ", &config);
  request.video_desc = "简介文字";
  const std::string note = run_coroutine(generate_chapter_locked_note(request));
  // Compares the whole note, so any change to the headings, the blank lines or the order of the
  // parts has to be made here too. The outline appears without the blanks the model put around it.
  EXPECT_EQ(note,
            "## 🎯 长视频章节锁定笔记\n\n"
            "> 本笔记采用“章节锁定 + 内容追加”流程生成：先固定章节大纲，再逐章补充知识点，减少长视频信息遗漏。\n\n"
            "### 锁定章节大纲\n\n大纲\n\n---\n\n## 📌 逐章内容追加\n\n"
            "\n### 追加片段 1/2\n\n片段1\n\n"
            "\n### 追加片段 2/2\n\n片段2");
  const Json& first = model.requests.at(0);
  EXPECT_EQ(first["model"], "brain-model");
  EXPECT_EQ(first["messages"][0], (Json{{"role", "system"}, {"content", "总结提示"}}));
  // No time limit of its own is put into the request.
  EXPECT_FALSE(first.contains("request_timeout"));
  const std::string outline = model.user_text(0);
  for (const char* part : {"分章策略：按主题", "视频标题：标题", "UP主：UP", "链接：https://v/BV1", "简介：简介文字"}) {
    EXPECT_NE(outline.find(part), std::string::npos) << part;
  }
}

TEST(ChapterLockTest, FailedRequestEndsTheNoteAndEmptyTextAsksNothing) {
  RecordingModel failing;
  // Request 0 is the outline and request 1 the first slice, so the second slice fails. The text
  // would need six slices, but the count stays at three: nothing is tried again and no partial
  // note is returned.
  failing.fail_at = 2;
  EXPECT_THROW(run_coroutine(generate_chapter_locked_note(request_for(failing, distinct_text(10000)))),
               std::runtime_error);
  EXPECT_EQ(failing.requests.size(), 3u);

  RecordingModel idle;
  // Text of blanks only is empty after trimming, so not even the outline is requested.
  EXPECT_EQ(run_coroutine(generate_chapter_locked_note(request_for(idle, "  \n "))), "");
  EXPECT_TRUE(idle.requests.empty());
}

// The excerpts of a local note, label to text.
std::vector<std::pair<std::string, std::string>> excerpts_of(const std::string& note) {
  std::vector<std::pair<std::string, std::string>> out;
  // Finds each fourth-level heading at a line start, and goes on one character after the last
  // match, so the search always moves forward.
  for (std::size_t at = note.find("\n#### "); at != std::string::npos; at = note.find("\n#### ", at + 1)) {
    const std::size_t label_end = note.find('\n', at + 1);
    const std::size_t text_start = label_end + 2;  // an empty line follows the label
    const std::size_t text_end = note.find('\n', text_start);
    // The 6 is the length of the searched text: a line break, four hash signs and a blank. The
    // excerpt ends at the next line break, so this relies on excerpts being a single line.
    out.emplace_back(note.substr(at + 6, label_end - at - 6), note.substr(text_start, text_end - text_start));
  }
  return out;
}

TEST(LocalSubtitleNoteTest, ExcerptsAndSections) {
  // One character more than fits whole, which forces the split. The excerpts start at 0, 600 and
  // 1201, the last being placed from the end, so character 1200 is in none of them.
  const std::string text = distinct_text(1801);
  const auto three = excerpts_of(build_local_subtitle_note(text));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], std::pair(std::string("开头摘录"), utils::cp_substr(text, 0, 600)));
  EXPECT_EQ(three[1], std::pair(std::string("中段摘录"), utils::cp_substr(text, 600, 600)));
  EXPECT_EQ(three[2], std::pair(std::string("结尾摘录"), utils::cp_substr(text, 1201, 600)));

  // Exactly three excerpts of 600, the longest text that is still quoted whole.
  const std::string whole = distinct_text(1800);
  EXPECT_EQ(excerpts_of(build_local_subtitle_note(whole)),
            (std::vector<std::pair<std::string, std::string>>{{"完整字幕", whole}}));

  // White space collapses; a small excerpt size is raised to 300 characters.
  EXPECT_EQ(excerpts_of(build_local_subtitle_note(" 第一句\n\n第二句\t 第三句 ", "", 10)),
            (std::vector<std::pair<std::string, std::string>>{{"完整字幕", "第一句 第二句 第三句"}}));
  // The size of 10 is raised to 300, and 301 characters are just too many, so the text is split
  // into thirds of 100 characters. Each character takes three bytes, hence 300 bytes.
  EXPECT_EQ(excerpts_of(build_local_subtitle_note(distinct_text(301), "", 10))[0].second.size(), 100u * 3);

  // Without a description its section is left out altogether, heading included.
  const std::string plain = build_local_subtitle_note("字幕");
  EXPECT_EQ(plain,
            "> [!WARNING] 本条为 AI 服务不可用时生成的本地降级归档，以下内容是原始字幕摘录，不是 AI 总结或事实核验结果。\n\n"
            "### 原始字幕摘录\n\n#### 完整字幕\n\n字幕\n\n### 后续处理\n\n"
            "AI 服务恢复后，可在知识库重温功能中重新总结和分类本条记录。");
  // The description is trimmed first and then cut, so 1000 of its 1200 characters remain.
  const std::string described = build_local_subtitle_note("字幕", "  " + distinct_text(1200) + " ");
  EXPECT_NE(described.find("\n\n### 视频简介（原始材料）\n\n" + distinct_text(1000) + "\n\n### 原始字幕摘录"),
            std::string::npos);
  EXPECT_EQ(build_local_subtitle_note(" \n\t "), "");
}

}  // namespace
}  // namespace mirawen::brain
