/*
 * Runs the numbered menu over the knowledge base: each round draws the current state, reads one
 * choice and finishes that action before drawing again. Statistics and learning log are read from
 * disk afresh on every call, so nothing is cached between rounds. The model's reorganisation and
 * the index rebuild are coroutines driven to their end by _run_async, and the views of the
 * knowledge store get the console as a pair of streams. Ordinary failures become a red line near
 * the action, while Interrupted climbs to the loop and InputClosed is let through it.
 */
#include "cli/menu_knowledge_base.hpp"

#include "cli/console_entry.hpp"
#include "cli/console_io.hpp"
#include "cli/console_streams.hpp"
#include "cli/menu_kit.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"
#include "knowledge/kb_browse.hpp"
#include "knowledge/kb_classifier.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <istream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace mirawen::cli {
namespace {

// Built on the first call and then shared. The width counts characters, not bytes, which is why
// the rule comes from the code-point padding.
const std::string& kb_rule() {
  static const std::string r = utils::cp_pad_right("", 48, U'═');
  return r;
}

// snprintf is bounded by the buffer, so an overlong number would be cut instead of written past
// the end. 1536 bytes divided by 1024 arrive here as 1.5 and print as "1.5".
std::string one_decimal(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

void draw_menu() {
  print_box({"知识库管理菜单"}, Colour::kCyan);
  print("当前状态:");
  print("• 知识库路径: " + core::FROZEN_KNOWLEDGE_BASE_DIR().string());
  print("• 分类数量: " + knowledge::count_knowledge_categories());
  print("");
  print("请选择操作:");
  for (const char* row : {"1. [STATS] 查看知识库统计", "2. 📂 浏览知识库结构", "3. 🔍 搜索知识内容",
                          "4. 🗑️  清理重复内容", "5. [UP] 查看学习记录", "6. 🤖 AI整理分类 (统一3层结构)",
                          "7. 🧠 重建向量索引 (语义搜索)", "0. ↩️  返回主菜单"}) {
    print(row);
  }
}

void reorganise() {
  print("🤖 正在调用AI重新规划知识库分类（统一3层）...", Colour::kCyan);
  print("[WARN] 这将重新组织所有文件的分类路径，可能需要1-2分钟", Colour::kYellow);
  // The question stands outside the try, so an Interrupted or InputClosed raised while waiting for
  // the answer is not reported as a failed reorganisation. Just "y" or "Y" goes on; "yes" and an
  // empty answer cancel.
  if (utils::ascii_lower(ask("确认执行? (y/n): ")) != "y") {
    print("已取消");
    return;
  }
  try {
    // It moves every note and removes the folders left empty: an agent filing meanwhile would lose
    // the folder it files into.
    run_as_agent("整理知识库", [] {
      // Streams and classifier are locals that the coroutine works with, so they have to live
      // until _run_async has brought back its result.
      ConsoleStreams streams;
      knowledge::KnowledgeBaseClassifier classifier;
      const auto [moved, total] = _run_async(classifier.reclassify_all_three_levels(streams.out));
      print("[OK] AI整理完成: 迁移" + std::to_string(moved) + "/" + std::to_string(total) + "个文件", Colour::kGreen);
    });
  } catch (const Interrupted&) {
    // Passed on ahead of the general handler, so that the menu loop prints its own line for an
    // interruption.
    throw;
  } catch (const std::exception& e) {
    print(std::string("[ERROR] AI整理失败: ") + utils::failure_words(e), Colour::kRed);
  }
}

void rebuild_vector_index() {
  print("🧠 正在重建知识库向量索引...", Colour::kCyan);
  try {
    const auto engine = corvane_bot::shared_kb_search();
    _run_async(engine->build_index(core::FROZEN_KNOWLEDGE_BASE_DIR()));
    // The figures are read after the build has ended. A missing key counts as 0, so the line can
    // still be printed.
    const Json stats = engine->stats();
    print("[OK] 索引构建完成: " + std::to_string(stats.value("vectorized", 0)) + "/" +
              std::to_string(stats.value("total_entries", 0)) + " 条已向量化",
          Colour::kGreen);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 构建向量索引失败: ") + utils::failure_words(e), Colour::kRed);
  }
}

// The learning log's lines, as many as it has line breaks (one more for a last line without one).
std::vector<std::string> learning_log_lines() {
  const fs::path& file = core::LEARNING_LOG_FILE();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("无法读取 " + file.string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  // getline ends the loop on a read error just as it does at the end of the file. Testing bad()
  // keeps a half-read log from being shown and counted as a whole one.
  if (in.bad()) throw std::runtime_error("无法读取 " + file.string());
  return lines;
}

// One view of the knowledge store over the console; its failure is one red line.
void store_view(const char* failure, void (*view)(std::istream&, std::ostream&)) {
  try {
    ConsoleStreams streams;
    view(streams.in, streams.out);
  } catch (const InputClosed&) {
    // The menu loop does not catch InputClosed, so rethrowing it here ends the menu; swallowed, it
    // would lead back to a prompt that has no input left.
    throw;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    print(std::string(failure) + utils::failure_words(e), Colour::kRed);
  }
}

}  // namespace

void show_kb_statistics() {
  const fs::path& root = core::FROZEN_KNOWLEDGE_BASE_DIR();
  if (!fs::is_directory(root)) {
    print("[WARN]  知识库目录不存在！", Colour::kYellow);
    return;
  }
  print(kb_rule(), Colour::kCyan);
  print("知识库统计信息", Colour::kCyan);
  print(kb_rule(), Colour::kCyan);

  // Byte order of the labels: leading blanks put deeper folders first, and "根目录" sorts last.
  std::map<std::string, int> per_folder;
  int files = 0;
  std::uintmax_t bytes = 0;
  // Counts one folder without descending; the walk below supplies the subfolders one by one.
  // Totals and the per-folder map are captured by reference and grow with each call.
  const auto count_folder = [&](const fs::path& dir) {
    int here = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string ext = entry.path().extension().string();
      // The extension is compared exactly, so ".MD" is not counted. A link to a regular file is,
      // because is_regular_file and file_size look at its target.
      if (!entry.is_regular_file() || (ext != ".txt" && ext != ".md")) continue;
      ++here;
      bytes += entry.file_size();
    }
    // A folder whose notes all lie in subfolders gets no row and does not add to the number of
    // categories.
    if (here == 0) return;
    files += here;
    const fs::path rel = dir.lexically_relative(root);
    std::string label = "根目录";
    if (dir != root) {
      // The depth is the number of path parts below the root: "a" has 1 and gets no indent, "a/b"
      // has 2 and gets two blanks. The relative path stays in the label, so folders of the same
      // name keep separate rows.
      const auto depth = static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
      label = std::string(2 * (depth - 1), ' ') + "[FILE] " + rel.string();
    }
    per_folder[label] += here;
  };
  // The recursive iterator yields what lies below the root but not the root itself, hence this
  // separate call.
  count_folder(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Linked folders are not walked into, as the walk does not follow links.
    if (it->is_symlink() || !it->is_directory()) continue;
    if (it->path().filename().string().starts_with(".")) {
      // Skipping the entry alone would still let the walk enter the dot folder and count its
      // children.
      it.disable_recursion_pending();
      continue;
    }
    count_folder(it->path());
  }

  print("[STATS] 总体统计:", Colour::kGreen);
  print("  • 知识库路径: " + root.string());
  print("  • 总文件数: " + std::to_string(files) + " 个");
  print("  • 总大小: " + one_decimal(static_cast<double>(bytes) / 1024.0) + " KB");
  print("  • 分类数量: " + std::to_string(per_folder.size()) + " 个");
  if (!per_folder.empty()) {
    print("");
    print("[FILE] 分类详情:", Colour::kGreen);
    for (const auto& [label, count] : per_folder) print("  • " + label + ": " + std::to_string(count) + " 个文件");
  }
  if (fs::exists(core::LEARNING_LOG_FILE())) {
    print("");
    print("[NOTE] 学习日志:", Colour::kGreen);
    // An unreadable log throws from here to the caller, after the totals have already been
    // printed.
    print("  • 学习记录: " + std::to_string(learning_log_lines().size()) + " 条");
  }
  print(kb_rule(), Colour::kCyan);
}

void show_learning_log() {
  const fs::path& file = core::LEARNING_LOG_FILE();
  if (!fs::exists(file)) {
    print("[WARN]  学习日志文件不存在！", Colour::kYellow);
    return;
  }
  print(kb_rule(), Colour::kCyan);
  print("学习记录日志", Colour::kCyan);
  print(kb_rule(), Colour::kCyan);
  try {
    const std::vector<std::string> lines = learning_log_lines();
    if (lines.empty()) print("暂无学习记录", Colour::kGrey);
    // With 53 lines the display starts at index 33 and shows 20. The size test comes first because
    // the unsigned subtraction would wrap around for a shorter log.
    const std::size_t first = lines.size() > 20 ? lines.size() - 20 : 0;
    for (std::size_t i = first; i < lines.size(); ++i) print("  • " + utils::fix_utf8(utils::strip(lines[i])));
    print("");
    print("[STATS] 总计: " + std::to_string(lines.size()) + " 条学习记录", Colour::kGreen);
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 读取学习日志失败: ") + utils::failure_words(e), Colour::kRed);
  }
  print(kb_rule(), Colour::kCyan);
}

void show_knowledge_base_menu() {
  for (;;) {
    draw_menu();
    const std::string choice = ask("请输入选项 (0-7): ");
    // The prompt lies outside this try: an Interrupted raised there leaves the menu, while one
    // that arrives from an action prints a line and the menu is drawn again.
    try {
      if (choice == "0") {
        return;
      } else if (choice == "1") {
        try {
          show_kb_statistics();
        } catch (const std::exception& e) {
          print(std::string("[ERROR] 统计知识库失败: ") + utils::failure_words(e), Colour::kRed);
        }
      } else if (choice == "2") {
        // This view needs no input; the lambda drops the input stream to fit the function pointer
        // that store_view takes.
        store_view("[ERROR] 浏览知识库失败: ",
                   [](std::istream&, std::ostream& out) { knowledge::browse_kb_structure(out); });
      } else if (choice == "3") {
        store_view("[ERROR] 搜索知识内容失败: ", knowledge::search_knowledge_content);
      } else if (choice == "4") {
        store_view("[ERROR] 清理重复内容失败: ", knowledge::cleanup_duplicates);
      } else if (choice == "5") {
        show_learning_log();
      } else if (choice == "6") {
        reorganise();
      } else if (choice == "7") {
        rebuild_vector_index();
      } else {
        print("[ERROR] 无效选项，请重新选择！", Colour::kRed);
      }
    } catch (const Interrupted&) {
      print("[WARN] 用户中断", Colour::kYellow);
    }
  }
}

}  // namespace mirawen::cli
