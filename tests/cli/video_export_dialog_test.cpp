// The console's one-step export after a video was analysed.

#include "cli/video_export_dialog.hpp"

#include "core/user_data.hpp"
#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;

// The space in the title is deliberate: it becomes an underscore in the exported file name,
// 矩阵_入门.docx.
services::VideoExportRequest video() {
  services::VideoExportRequest v;
  v.title = "矩阵 入门";
  v.uploader = "老师";
  v.url = "https://www.bilibili.com/video/BV1xx411c7mD";
  v.content = "矩阵乘法";
  v.bvid = "BV1xx411c7mD";
  return v;
}

std::vector<std::string> run_dialogue(ScriptedConsole& console) {
  run_coroutine(cli::export_video_content_interactive(video()));
  return console.lines();
}

// Gives the position of the first line with this beginning, or -1. The result is signed so that
// tests can compare it with 0.
std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& start) {
  const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  return it == lines.end() ? -1 : it - lines.begin();
}

TEST(VideoExportDialog, AnswerPicksFormatsThatExportInFixedOrder) {
  // Typed as 4 then 1, yet Word comes out before the mind map: the digits choose the formats, not
  // their order.
  ScriptedConsole console({"41"});
  const auto lines = run_dialogue(console);
  EXPECT_EQ(console.reads(), 1);  // nothing asked about slides
  EXPECT_EQ(lines.front(), "📦 是否同时把该视频内容导出为其他格式？(基于同一份视频内容)");
  EXPECT_EQ(lines[1], "  1. 📄 Word 文档 (.docx)");
  EXPECT_EQ(lines[5], "(可多选，如 1234 / 1 / 直接回车跳过)");
  const auto docx = index_of(lines, "  ✅ DOCX 已导出: " + (core::WORD_DIR() / "矩阵_入门.docx").string());
  const auto mindmap = index_of(lines, "  ✅ MINDMAP 已导出: " + core::MINDMAPS_DIR().string() + "/[BV1xx411c7mD] - ");
  // Both positions are checked before they are compared, because a missing DOCX line would give -1
  // and pass as the earlier one.
  ASSERT_GE(docx, 0) << console.output();
  ASSERT_GE(mindmap, 0) << console.output();
  EXPECT_LT(docx, mindmap);
  EXPECT_EQ(index_of(lines, "  ✅ PDF"), -1);
  EXPECT_EQ(console.output().find("PPT风格"), std::string::npos);
}

TEST(VideoExportDialog, EmptyOrKeylessAnswerEndsIt) {
  for (const std::string answer : {"", "跳过"}) {
    ScriptedConsole console({answer});
    const auto lines = run_dialogue(console);
    // Heading, four formats, hint and prompt make seven lines. An answer without a format digit,
    // such as 跳过, counts the same as an empty one.
    EXPECT_EQ(lines.size(), 7u) << console.output();  // the rows and the answered prompt
    EXPECT_EQ(console.output().find("已导出"), std::string::npos) << answer;
  }
}

TEST(VideoExportDialog, SlideOptionsAndTheirDefaults) {
  FakeSite site;  // the deck's site requests stay here; the video is unknown, so the deck fails
  auto hosts = site.map_hosts();
  struct Row {
    std::string theme, detail;
    std::string theme_line, detail_line;
  };
  // An empty theme falls back to dark and an empty detail level to 中长. The two questions are
  // independent, so one may be answered and the other left blank.
  const Row rows[] = {
      {"9", "3", "  [OK] PPT风格: dark", "  [OK] 详略级别: detailed"},
      {"6", "", "  [OK] PPT风格: cyan", "  [OK] 详略级别: 中长"},
      {"", "1", "  [OK] PPT风格: dark", "  [OK] 详略级别: simple"},
  };
  for (const auto& r : rows) {
    ScriptedConsole console({"3", r.theme, r.detail});
    const auto lines = run_dialogue(console);
    EXPECT_EQ(console.reads(), 3);
    EXPECT_GE(index_of(lines, r.theme_line), 0) << console.output();
    EXPECT_GE(index_of(lines, r.detail_line), 0) << console.output();
    // A deck that cannot be made is reported as a line, and the dialogue still returns normally.
    EXPECT_GE(index_of(lines, "  ⚠ PPT 导出失败: "), 0) << console.output();
  }
}

TEST(VideoExportDialog, AnEndedInputSkipsTheExport) {
  // The slides are chosen but the style question finds no more input. The dialogue catches this
  // itself and reports it as a skipped export.
  ScriptedConsole console({"3"});
  const auto lines = run_dialogue(console);
  // Matched at the end of the line, since the unanswered prompt may stand before the warning.
  EXPECT_TRUE(lines.back().ends_with("  ⚠ 附加导出已跳过: EOF")) << console.output();
  EXPECT_EQ(console.output().find("已导出"), std::string::npos);
}

}  // namespace
}  // namespace mirawen::test
