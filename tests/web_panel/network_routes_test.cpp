// The proxy routes: saved through the configuration module (the enciphered keyword list stays
// readable), and tested through a loopback proxy fake, with the environment's proxy as fallback.

#include "support/temp_dir.hpp"
#include "web_panel/route_fixture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>

namespace mirawen::web_panel {
namespace {

using NetworkRoutes = test::RouteTest;

// A forward proxy that answers every request itself and records the address asked for.
class ProxyFake {
 public:
  // The port is bound before the thread starts, so url() already names the real port when the
  // constructor returns.
  ProxyFake() {
    // The handler runs on the server's own threads while the test reads the list, hence the lock.
    server_.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      targets_.push_back(req.target);
      // An unusual success code, so that a 203 in the panel's answer can only have come from this
      // fake.
      res.status = 203;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind() return; joining first would wait forever, and destroying a
  // thread still joinable would terminate the program.
  ~ProxyFake() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so the caller can inspect it while further requests
  // arrive.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

TEST_F(NetworkRoutes, SavingTheProxyKeepsTheKeywordListReadable) {
  // Stored first, so that the proxy save has a keyword list it could damage.
  save("/api/behavior/safety/save", {{"keywords", {"关键词一", "keyword"}}});
  EXPECT_EQ(save("/api/network/proxy", {{"enabled", true}, {"url", " http://127.0.0.1:3128 "}})["message"], "代理配置已保存");
  Json shown = get("/api/network/proxy");
  EXPECT_EQ(shown["enabled"], true);
  EXPECT_EQ(shown["url"], "http://127.0.0.1:3128");
  EXPECT_EQ(get("/api/behavior/safety")["keywords"], Json({"关键词一", "keyword"}));

  // Switching the proxy off keeps its address, and the whole stored object is compared.
  save("/api/network/proxy", {{"enabled", false}, {"url", "http://127.0.0.1:3128"}});
  EXPECT_EQ(file("config.json")["network"]["proxy"], Json({{"enabled", false}, {"url", "http://127.0.0.1:3128"}}));
}

TEST_F(NetworkRoutes, TheProxyTestGoesThroughTheGivenProxyOrTheEnvironmentsOne) {
  // The test page's host leads nowhere: only a request through the proxy can be answered.
  test::ScopedEnv map("MIRAWEN_HOST_MAP", "www.baidu.com=http://127.0.0.1:9");
  // Both spellings are unset, or a proxy configured on the machine running the test would serve as
  // the fallback and break the first check.
  test::ScopedEnv no_https("HTTPS_PROXY", std::nullopt);
  test::ScopedEnv no_http("HTTP_PROXY", std::nullopt);
  test::ScopedEnv no_https_lower("https_proxy", std::nullopt);
  test::ScopedEnv no_http_lower("http_proxy", std::nullopt);
  ProxyFake proxy;

  Json none = send("POST", "/api/network/proxy/test");
  EXPECT_EQ(none, Json({{"ok", false}, {"message", "未配置代理地址"}}));

  Json given = send("POST", "/api/network/proxy/test", {{"url", proxy.url()}});
  EXPECT_EQ(given["ok"], true) << given.dump();
  EXPECT_EQ(given["status_code"], 203);
  EXPECT_TRUE(given["message"].get<std::string>().starts_with("代理连通 (百度返回 203, 耗时 ")) << given.dump();
  ASSERT_EQ(proxy.targets().size(), 1u);
  // The target is the full mapped address, as a client sends it to a forward proxy.
  EXPECT_EQ(proxy.targets()[0], "http://127.0.0.1:9/");

  // Set only now: the count going from 1 to 2 shows that the request without a url used the
  // environment's proxy.
  test::ScopedEnv env_proxy("HTTPS_PROXY", proxy.url());
  EXPECT_EQ(send("POST", "/api/network/proxy/test")["ok"], true);
  EXPECT_EQ(proxy.targets().size(), 2u);

  // HTTPS_PROXY still names the working fake, so this failure shows that a given address is not
  // replaced by the fallback.
  Json refused = send("POST", "/api/network/proxy/test", {{"url", "http://127.0.0.1:9"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["message"], "代理不通: 无法连接到服务器，对方可能没有运行或端口不对。请检查代理地址，以及代理程序是否在运行。")
      << refused.dump();
  // The log must carry the readable reason without the raw "curl:" error text.
  std::string logged;
  for (const auto& line : panel->log().lines()) logged += line + "\n";
  EXPECT_NE(logged.find("代理测试失败: 无法连接到服务器"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("curl:"), std::string::npos) << logged;
}

}  // namespace
}  // namespace mirawen::web_panel
