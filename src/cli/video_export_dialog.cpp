/*
 * Asks on the console which extra formats a video's content should be exported to, passes the
 * completed request to the export service and prints one line per result. Fixed tables supply both
 * the menus and the ids that go into the request. The style and detail questions come up only when
 * the PPT format was chosen. A standard exception anywhere in the dialogue ends it with a notice,
 * so the caller can carry on.
 */
#include "cli/video_export_dialog.hpp"

#include "cli/console_io.hpp"
#include "utils/net_failure.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>
#include <utility>

namespace mirawen::cli {

namespace {

// The key is what the user types, the label is what the menu shows, and the id is what goes into
// the request.
struct ExportRow {
  std::string_view key, label, id;
};

// Keys here are searched for inside the answer, so each must be a single character that no other
// row uses; a key "10" would also select row "1".
constexpr std::array<ExportRow, 4> kExportFormats = {{
    {"1", "📄 Word 文档 (.docx)", "docx"},
    {"2", "📑 PDF 文档 (.pdf)", "pdf"},
    {"3", "🎞️ PPT 演示 (.html)", "ppt"},
    {"4", "🧠 思维导图 (.html)", "mindmap"},
}};

constexpr std::array<ExportRow, 6> kThemes = {{
    {"1", "dark — 深色科技风 (默认)", "dark"},
    {"2", "claude — Claude暖橙风格 (Fraunces+Inter)", "claude"},
    {"3", "claude_slides — Claude幻灯片 (纯白+暖橙+翻页)", "claude_slides"},
    {"4", "claude_slides_v2 — Claude动画幻灯片v2 (11种动画)", "claude_slides_v2"},
    {"5", "purple — 紫色主题", "purple"},
    {"6", "cyan — 青色主题", "cyan"},
}};

constexpr std::array<ExportRow, 3> kExportDetails = {{
    {"1", "简单 — 核心要点，3-5个观点，快速浏览", "simple"},
    {"2", "中长 — 适中展开 (默认)", "medium"},
    {"3", "详细 — 完整深入，包含例子和细节", "detailed"},
}};

template <std::size_t N>
void print_export_rows(const std::array<ExportRow, N>& rows) {
  for (const auto& row : rows) print("  " + std::string(row.key) + ". " + std::string(row.label), Colour::kYellow);
}

// The row whose key is the whole answer.
template <std::size_t N>
const ExportRow* row_for(const std::array<ExportRow, N>& rows, std::string_view answer) {
  // Compares the whole answer, so "12" selects nothing here. The pointer leads into a table with
  // static storage and stays valid; null means the caller's default applies.
  for (const auto& row : rows) {
    if (row.key == answer) return &row;
  }
  return nullptr;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Changes ASCII letters only and leaves the bytes of other UTF-8 characters as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

awaitable<void> run_dialogue(services::VideoExportRequest video) {
  print("📦 是否同时把该视频内容导出为其他格式？(基于同一份视频内容)", Colour::kCyan);
  print_export_rows(kExportFormats);
  print("(可多选，如 1234 / 1 / 直接回车跳过)", Colour::kCyan);
  const std::string answer = co_await ask_on_pool("> ", Colour::kGreen);
  // Formats already in the request are dropped. The new ones follow the table's order without
  // duplicates: "331" gives docx, then ppt.
  video.formats.clear();
  for (const auto& row : kExportFormats) {
    if (answer.find(row.key) != std::string::npos) video.formats.emplace_back(row.id);
  }
  if (video.formats.empty()) co_return;

  // This character is the key of the ppt row in kExportFormats and must change along with it.
  if (answer.find('3') != std::string::npos) {
    print("🎨 PPT 视觉风格:");
    print_export_rows(kThemes);
    const ExportRow* theme = row_for(kThemes, co_await ask_on_pool("  PPT风格 (1-6, 回车=dark): "));
    // An empty or unknown answer falls back to the default and does not ask again.
    video.ppt_theme = theme ? std::string(theme->id) : "dark";
    print("  [OK] PPT风格: " + video.ppt_theme, Colour::kGreen);
    print("📊 PPT 内容详略:");
    print_export_rows(kExportDetails);
    const ExportRow* detail = row_for(kExportDetails, co_await ask_on_pool("  详略级别 (1-3, 回车=中长): "));
    video.ppt_detail = detail ? std::string(detail->id) : "medium";
    print("  [OK] 详略级别: " + (detail ? std::string(detail->id) : std::string("中长")), Colour::kGreen);
  }

  const services::ExportResults results = co_await services::export_video_content(std::move(video));
  for (const auto& [format, outcome] : results.items()) {
    // Each format is reported by itself, so one failed export does not hide the others.
    if (outcome.contains("path")) {
      print("  ✅ " + ascii_upper(format) + " 已导出: " + outcome["path"].get<std::string>(), Colour::kGreen);
    } else {
      print("  ⚠ " + ascii_upper(format) + " 导出失败: " + outcome.value("error", std::string()), Colour::kRed);
    }
  }
}

}  // namespace

awaitable<void> export_video_content_interactive(services::VideoExportRequest video) {
  try {
    co_await run_dialogue(std::move(video));
  } catch (const std::exception& e) {
    print(std::string("  ⚠ 附加导出已跳过: ") + utils::failure_words(e), Colour::kYellow);
  }
}

}  // namespace mirawen::cli
