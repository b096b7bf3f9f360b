/*
 * Offers the learning tools in a loop and passes the chosen one to run_tool as a callable, which
 * gives them a common treatment of errors. The quiz and the deep dive are coroutines that
 * _run_async drives to their end before the menu is drawn again; the export is a plain call.
 */
#include "cli/menu_learning_tools.hpp"

#include "cli/console_entry.hpp"
#include "cli/console_io.hpp"
#include "cli/deep_dive_menu.hpp"
#include "cli/learning_menus.hpp"
#include "utils/net_failure.hpp"

#include <functional>
#include <string>

namespace mirawen::cli {
namespace {

// Runs one tool; its failure is one red line and the menu goes on.
void run_tool(const std::string& failure_prefix, const std::function<void()>& tool) {
  try {
    tool();
  } catch (const Interrupted&) {
    // This handler and the next precede the general one, so a stop is never printed as a tool's
    // failure and does end the loop.
    throw;
  } catch (const InputClosed&) {
    throw;
  } catch (const std::exception& e) {
    print(failure_prefix + utils::failure_words(e), Colour::kRed);
  }
}

}  // namespace

void show_learning_tools_menu() {
  const std::string rule(50, '=');
  while (true) {
    print(rule + "\n  🛠️ 学习工具\n" + rule, Colour::kCyan);
    print("  1. 📝 出题考试 — 从视频/知识库生成考题（一次性 / Agent多轮对话）");
    print("  2. 🔬 深入了解 — AI深度学习指定主题（一次性 / Agent / 多Agent / 深研计划）");
    print("  3. 📦 已学深入报告再导出 — HTML/Word/PDF/PPT/思维导图");
    print("  0. ↩️ 返回主菜单");
    const std::string choice = ask("请选择 (1-3/0): ");
    if (choice == "0") return;
    if (choice == "1") {
      run_tool("[ERROR] 出题异常: ", [] { _run_async(quiz_with_mode()); });
    } else if (choice == "2") {
      run_tool("[ERROR] 深入了解异常: ", [] { _run_async(deep_dive_with_mode()); });
    } else if (choice == "3") {
      run_tool("[ERROR] 深入报告导出异常: ", [] { export_deep_dive_menu_cli(); });
    } else {
      print("[INFO] 无效选项", Colour::kYellow);
    }
  }
}

}  // namespace mirawen::cli
