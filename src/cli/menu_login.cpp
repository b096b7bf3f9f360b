/*
 * Shows whether the saved login works and runs the chosen login action, then goes round again. The
 * state is worked out anew on every round, so the effect of a login or a clearing shows up in the
 * next display without any variable carrying it.
 */
#include "cli/menu_login.hpp"

#include "api/auth.hpp"
#include "cli/console_entry.hpp"
#include "cli/console_io.hpp"
#include "cli/menu_kit.hpp"
#include "core/user_data.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace mirawen::cli {
namespace {

std::string cookie_state() {
  // A usable login is tested first; the file's existence merely separates the two unusable cases.
  // With the error code, a path that cannot be examined counts as missing and throws nothing.
  if (api::is_bili_logged_in()) return "✓ 有效";
  std::error_code ec;
  return std::filesystem::exists(core::COOKIE_FILE(), ec) ? "⚠ 存在但无效" : "✗ 不存在";
}

void show() {
  print_box({"登录配置菜单"}, Colour::kCyan);
  print("当前状态:");
  print("  • Cookie文件: " + cookie_state());
  print("请选择操作:");
  print("  1. 🔑 重新登录（扫码）");
  print("  2. 🗑️  清除登录信息");
  print("  3. 📋 检查登录状态");
  print("  0. ↩️  返回主菜单");
}

// The login reports its own outcome; the next display shows the cookie file it left.
void login() {
  try {
    (void)_run_async(api::login_bilibili());  // the login prints its own outcome
  } catch (const Interrupted&) {
    throw;
  } catch (const InputClosed&) {
    // Closed input has to end the menu, so it may not become a login failure.
    throw;
  } catch (const nlohmann::json::parse_error& e) {
    // parse_error derives from std::exception, so it must be caught before it. The parser's
    // wording goes to the log and the console gets a plain network hint.
    utils::log(std::string("登录过程JSON解析错误（网络异常）: ") + utils::failure_words(e), "ERROR");
    print("[WARN]  登录失败：B站服务器返回异常，请检查网络后重试", Colour::kYellow);
  } catch (const std::exception& e) {
    utils::log(std::string("登录过程异常: ") + utils::failure_words(e), "ERROR");
    print(std::string("[WARN]  登录失败: ") + utils::failure_words(e), Colour::kYellow);
  }
}

}  // namespace

void show_login_menu() {
  while (true) {
    show();
    const std::string choice = ask("请输入选项 (0-3): ");
    if (choice == "0") return;
    if (choice == "1") {
      login();
    } else if (choice == "2") {
      api::clear_login_info();
    } else if (choice == "3") {
      api::check_login_status();
    } else {
      print("[ERROR] 无效选项，请重新选择！", Colour::kRed);
    }
  }
}

}  // namespace mirawen::cli
