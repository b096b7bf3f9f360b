// Writes the mind-map pages that the browser tests open, made by the real page function:
//   mindmap_page_fixtures <output folder>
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
  // (The renderer shows the items of a heading only when no deeper heading follows them.)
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
  return 0;
}
