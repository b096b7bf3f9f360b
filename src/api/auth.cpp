#include "api/auth.hpp"

#include "core/user_data.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/qr_code.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/login_v2.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace mirawen::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kCyan = "\033[36m";
constexpr const char* kReset = "\033[0m";

constexpr const char* kQrImageName = "bilibili_login_qr.png";
constexpr int kMaxPollErrors = 10;
constexpr double kPollInterval = 2.0;
constexpr double kPollRetryInterval = 3.0;

void print(const std::string& line) { std::cout << line << std::endl; }
void print_colored(const std::string& line, const char* colour) { std::cout << colour << line << kReset << std::endl; }
// A progress text that the next one overwrites.
void print_in_place(const std::string& text) { std::cout << "\r" << text << std::flush; }

std::string rule(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("无法打开文件: " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A cookie value as text: texts and numbers; anything else counts as empty.
std::string cookie_text(const Json& cookies, const char* key) {
  const auto it = cookies.find(key);
  if (it == cookies.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

// "Mon Dec 14 13:54:56 2026", in local time.
std::string classic_time(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &local);
  return buffer;
}

// An empty body (or one that is not JSON): the site or the network refused without saying why.
bool is_empty_reply(const std::exception& e) {
  return dynamic_cast<const nlohmann::json::parse_error*>(&e) || dynamic_cast<const vidkit::ResponseException*>(&e);
}

// Saves the login code where the user can open it; a failure is only reported.
std::optional<fs::path> save_qr_image(const std::string& link) {
  const fs::path folder = core::QR_CODES_DIR();
  try {
    fs::create_directories(folder);
    const fs::path path = folder / kQrImageName;
    utils::atomic_write_file(path, utils::qr_png(link, utils::QrLevel::H, 12, 4), true);
    utils::log("二维码已保存: " + path.string(), "LOGIN");
    return path;
  } catch (const std::exception& e) {
    utils::log("保存二维码到 " + folder.string() + " 失败: " + utils::failure_words(e), "WARN");
    return std::nullopt;
  }
}

void remove_qr_images() {
  try {
    const fs::path folder = core::QR_CODES_DIR();
    if (!fs::exists(folder)) return;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_directory()) continue;
      fs::remove(entry.path());
      utils::log("已删除过期二维码: " + entry.path().string(), "LOGIN");
    }
  } catch (const std::exception& e) {
    utils::log(std::string("删除二维码图片失败: ") + utils::failure_words(e), "WARN");
  }
}

[[nodiscard]] bool save_cookies(const vidkit::Credential& credential) {
  utils::log("正在提取并保存 Cookie...", "LOGIN");
  BiliCookieMap cookies = {
      {"SESSDATA", credential.sessdata.value_or("")},
      {"bili_jct", credential.bili_jct.value_or("")},
      {"DedeUserID", credential.dedeuserid.value_or("")},
      // The direct client fills the device cookie on its first load.
      {"buvid3", credential.buvid3 ? Json(*credential.buvid3) : Json(nullptr)},
      {"ac_time_value", credential.ac_time_value.value_or("")},
  };
  try {
    fs::create_directories(core::DATA_DIR());
    utils::atomic_write_file(core::COOKIE_FILE(), utils::dump_json(cookies, 4), true);
  } catch (const std::exception& e) {
    utils::log(std::string("保存失败: ") + utils::failure_words(e), "ERROR");
    return false;
  }
  utils::log("成功！Cookie 已保存至: " + core::COOKIE_FILE().string(), "SUCCESS");
  return true;
}

enum class PollFailure { none, empty, other, refused };

}  // namespace

std::optional<BiliCookieMap> load_cookie_file() {
  const fs::path path = core::COOKIE_FILE();
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception& e) {
    // Unreadable is not damaged (a permission, say): the file stays where it is.
    utils::log(std::string("读取Cookie失败: ") + utils::failure_words(e), "ERROR");
    return std::nullopt;
  }
  std::string damage;
  try {
    BiliCookieMap cookies = utils::parse_json(text);
    if (cookies.is_object()) return cookies;
    damage = "不是 JSON 对象";
  } catch (const std::exception& e) {
    damage = e.what();  // the set-aside record keeps the text; its readers put it in words
  }
  // It logs the move, or why the file could not be moved.
  (void)utils::quarantine_corrupt_file(path, "Cookie 文件损坏，需要重新登录: " + damage);
  return std::nullopt;
}

bool is_bili_logged_in() {
  try {
    const Json cookies = utils::parse_json(read_file(core::COOKIE_FILE()));
    if (!cookies.is_object()) return false;
    return !utils::strip(cookie_text(cookies, "SESSDATA")).empty() &&
           !utils::strip(cookie_text(cookies, "DedeUserID")).empty();
  } catch (const std::exception&) {
    return false;
  }
}

void check_login_status() {
  const fs::path path = core::COOKIE_FILE();
  if (!fs::exists(path)) {
    print_colored("[ERROR] Cookie文件不存在！", kRed);
    return;
  }
  std::ostringstream report;
  try {
    const std::string text = read_file(path);
    const Json cookies = utils::parse_json(text);
    if (!cookies.is_object()) throw std::runtime_error("Cookie 文件内容不是 JSON 对象");
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), path.string());

    const std::string line = rule("═", 48);
    report << kCyan << line << "\n" << "                登录状态检查\n" << line << kReset << "\n\n";
    report << kYellow << "📋 Cookie信息:" << kReset << "\n";
    for (const auto& [key, value] : cookies.items()) {
      const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
      // Masked: the file holds the account's live session.
      if (key == "SESSDATA" || key == "bili_jct") report << "  • " << key << ": " << utils::mask_secret(shown) << "\n";
      if (key == "DedeUserID") report << "  • " << key << ": " << shown << "\n";
    }
    report << "\n" << kYellow << "[FILE] 文件信息:" << kReset << "\n";
    report << "  • 文件路径: " << path.string() << "\n";
    report << "  • 文件大小: " << info.st_size << " 字节\n";
    report << "  • 修改时间: " << classic_time(info.st_mtime) << "\n";
    report << "\n" << kCyan << line << kReset;
  } catch (const std::exception& e) {
    print_colored(std::string("[ERROR] 读取Cookie文件失败: ") + utils::failure_words(e), kRed);
    return;
  }
  print(report.str());
}

void clear_login_info() {
  const fs::path path = core::COOKIE_FILE();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    print_colored("[WARN]  没有找到登录信息！", kYellow);
    return;
  }
  if (!fs::remove(path, ec) || ec) {
    print_colored("[ERROR] 清除失败: " + (ec ? utils::failure_words(ec) : std::string("文件无法删除")), kRed);
    return;
  }
  print_colored("[OK] 登录信息已清除！", kGreen);
}

awaitable<utils::Outcome> login_bilibili() {
  utils::log("正在初始化登录...", "LOGIN");
  utils::log("正在请求二维码数据...", "LOGIN");
  vidkit::QrCodeLogin login;
  PollFailure failure = PollFailure::none;
  std::string error;
  try {
    co_await login.generate_qrcode();
  } catch (const std::exception& e) {
    failure = is_empty_reply(e) ? PollFailure::empty : PollFailure::other;
    error = utils::failure_words(e);
  }
  if (failure != PollFailure::none) {
    co_await utils::throw_if_caller_cancelled();
    if (failure == PollFailure::empty) {
      utils::log("B站API返回空响应（网络问题或API限制）: " + error, "ERROR");
      print_colored("[WARN]  无法获取登录二维码：B站服务器返回异常", kYellow);
      print_colored("   可能原因：网络不通、IP被限制、或API接口变更", kYellow);
      print_colored("   建议：检查网络连接后重试，或用手机热点", kYellow);
    } else {
      utils::log("获取二维码失败: " + error, "ERROR");
      print_colored("[WARN]  无法获取登录二维码: " + error, kYellow);
    }
    co_return utils::Outcome::failed();
  }

  utils::log("获取到登录链接", "LOGIN");
  const std::string line = rule("=", 50);
  print("");
  print(line);
  print("           📱 B站登录二维码");
  print(line);

  const auto image = save_qr_image(login.qr_link);
  // The image holds a live login token: it goes with the attempt, however that ends.
  struct RemoveImage {
    std::optional<fs::path> path;
    ~RemoveImage() {
      std::error_code ec;
      if (path && fs::remove(*path, ec)) utils::log("已删除二维码: " + path->string(), "LOGIN");
    }
  } remove_image{image};
  if (image) print("📁 二维码已保存至: " + image->string());
  print("");
  print("📱 终端二维码预览：");
  print("");
  std::cout << utils::qr_terminal(login.qr_link, utils::QrLevel::L, 1, true);
  print("");
  print("");
  print(line);
  print("📱 扫描二维码后，请在手机上确认登录");
  print(line);
  print("");

  int errors = 0;
  bool confirm_seen = false;
  double wait = kPollInterval;
  while (true) {
    co_await utils::async_sleep(wait);
    wait = kPollInterval;
    vidkit::QrCodeLoginEvents event{};
    failure = PollFailure::none;
    try {
      event = co_await login.check_state();
    } catch (const vidkit::LoginError& e) {
      // The site answered the scan as done without the login's cookies: polling the used code again
      // cannot help, and the cookie file must stay as it is.
      failure = PollFailure::refused;
      error = utils::failure_words(e);
    } catch (const std::exception& e) {
      failure = is_empty_reply(e) ? PollFailure::empty : PollFailure::other;
      error = utils::failure_words(e);
    }
    if (failure == PollFailure::refused) {
      utils::log("登录失败：" + error, "ERROR");
      co_return utils::Outcome::failed();
    }
    if (failure != PollFailure::none) {
      co_await utils::throw_if_caller_cancelled();
      ++errors;
      const std::string count = "(" + std::to_string(errors) + "/" + std::to_string(kMaxPollErrors) + ")";
      if (failure == PollFailure::empty) {
        utils::log("状态查询返回空响应 " + count + ": " + error, "WARN");
      } else {
        utils::log("状态查询出错 " + count + ": " + error, "ERROR");
      }
      if (errors >= kMaxPollErrors) {
        utils::log(failure == PollFailure::empty ? "连续网络错误过多，请检查网络后重试" : "连续网络错误过多，登录中止",
                   "ERROR");
        co_return utils::Outcome::failed();
      }
      wait = kPollRetryInterval;
      continue;
    }
    errors = 0;
    if (event == vidkit::QrCodeLoginEvents::DONE) {
      utils::log("扫码成功！登录完成！", "SUCCESS");
      break;
    }
    if (event == vidkit::QrCodeLoginEvents::SCAN) {
      print_in_place("⏳ 等待扫码...");
    } else if (event == vidkit::QrCodeLoginEvents::CONF) {
      if (!confirm_seen) utils::log("[OK] 二维码已扫描，请在手机上确认登录...", "LOGIN");
      confirm_seen = true;
      print_in_place("📱 请在手机上点击确认...");
    } else {
      utils::log("二维码已过期，请重新运行", "ERROR");
      co_return utils::Outcome::failed("二维码已过期");
    }
  }

  if (!login.has_done()) {
    utils::log("登录失败：未获取到凭据", "ERROR");
    co_return utils::Outcome::failed("未获取到凭据");
  }
  remove_qr_images();
  if (!save_cookies(login.get_credential())) co_return utils::Outcome::failed("Cookie 保存失败");
  co_return utils::Outcome::done();
}

}  // namespace mirawen::api
