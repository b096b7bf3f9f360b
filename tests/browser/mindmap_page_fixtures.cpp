// Writes the mind-map pages that the browser tests open, made by the real page function:
//   mindmap_page_fixtures <output folder>
#include "brain/knowledge_note.hpp"
#include "services/doc_export.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mindmap_page_fixtures <output folder>\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  // Eight nodes survive the trimming: the paragraph, the numbered item and the level-4 heading go.
  const std::string note =
      "# 根节点\n"
      "## 第一章 </script><b>粗</b>\n"
      "- 要点一\n"
      "- 要点二\n"
      "## 第二章\n"
      "### 小节\n"
      "- 细节\n"
      "  ![图片](data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==)\n"
      "#### 太深的标题\n"
      "一段被丢弃的正文\n"
      "1. 编号列表也被丢弃\n";
  std::ofstream(dir / "mindmap.html") << mirawen::services::markdown_to_mindmap_html(note, "导图 </script> 标题");
  std::ofstream(dir / "mindmap_dark.html") << mirawen::services::markdown_to_mindmap_html(note, "暗色", "dark");

  // A knowledge note as the agent files it: the information items sit under the top heading and
  // the summary's points under its heading, and deeper headings follow both.
  mirawen::brain::KnowledgeNote kn;
  kn.title = "线性代数入门";
  kn.up = "数学老师";
  kn.url = "https://www.bilibili.com/video/BV1xx411c7mD";
  kn.archived_at = "2025-03-01 14:05:09";
  kn.category = "数学/线性代数";
  kn.bvid = "BV1xx411c7mD";
  kn.heading = mirawen::brain::kModelSummaryHeading;
  kn.body = "- 要点一\n- 要点二\n\n### 细节\n- 细节一\n\n一段被丢弃的正文\n\n### 例题\n- 例题一";
  std::ofstream(dir / "knowledge_note.html")
      << mirawen::services::markdown_to_mindmap_html(mirawen::brain::render_knowledge_note(kn), kn.title);
  // Sibling headings two levels apart, with items under the deeper one.
  std::ofstream(dir / "skipped_levels.html")
      << mirawen::services::markdown_to_mindmap_html("# 根\n### 深\n- 甲\n## 浅\n- 乙\n", "层级");
  return 0;
}
