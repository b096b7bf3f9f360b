// One executable plays every role; the command-line flag chooses it.

#include "vidkit/clients/http_engine.hpp"

#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "用法: mirawen [--serve | --bot | --monitor | --standby]\n"
    "  (无参数)    桌面启动器\n"
    "  --serve     Web 控制面板 (127.0.0.1)\n"
    "  --bot       控制台入口\n"
    "  --monitor   监听模式\n"
    "  --standby   待机模式\n";

int not_built(std::string_view role) {
  std::fprintf(stderr, "[ERROR] %.*s 尚未实现 (this role is not built yet)\n", static_cast<int>(role.size()),
               role.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up is not thread-safe: it runs before any thread starts.
  curl_global_init(CURL_GLOBAL_ALL);
  struct HttpEngineShutdown {
    ~HttpEngineShutdown() { mirawen::vidkit::shutdown_http_engine(); }
  } http_engine_shutdown;
  std::string_view flag = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (flag == "--help" || flag == "-h") {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (flag.empty()) return not_built("桌面启动器 (desktop launcher)");
  if (flag == "--serve") return not_built("Web 控制面板 (--serve)");
  if (flag == "--bot") return not_built("控制台入口 (--bot)");
  if (flag == "--monitor") return not_built("监听模式 (--monitor)");
  if (flag == "--standby") return not_built("待机模式 (--standby)");
  std::fputs(kUsage.data(), stderr);
  return 2;
}
