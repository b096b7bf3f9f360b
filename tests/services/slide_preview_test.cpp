#include "services/video_to_ppt.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::services {
namespace {

// A plain socket listening on 127.0.0.1:<port> (0: any free port), closed with the object. It binds
// as the preview server does (SO_REUSEADDR), so a port that only lingers after another program's
// connection counts as free for both.
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Answer {
  int status = 0;
  std::string body, content_type, csp;
};

Answer fetch(const std::string& address, const std::string& path = "/") {
  httplib::Client client(address);
  auto res = client.Get(path.c_str());
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type"), res->get_header_value("Content-Security-Policy")};
}

// The first port of the range from `from` on that nobody holds now.
int first_free_port_from(int from) {
  for (int port = from; port < 18900; ++port) {
    if (Listener(port).ok()) return port;
  }
  return 0;
}

// The default port range in one case: this is the only case of the program that takes ports from
// the range. Other programs may hold some of them meanwhile, so the expected ports are probed.
TEST(SlidePreview, PortsOfTheRangeAndTheOnePage) {
  std::vector<std::unique_ptr<Listener>> busy;
  for (int port : {18800, 18801}) {
    busy.push_back(std::make_unique<Listener>(port));
    if (!busy.back()->ok()) GTEST_SKIP() << "port " << port << " is taken on this machine";
  }
  const int first_port = first_free_port_from(18802);
  ASSERT_NE(first_port, 0);
  const std::string first = start_preview_server("<p>第一页</p>");
  EXPECT_EQ(first, "http://127.0.0.1:" + std::to_string(first_port));
  EXPECT_EQ(fetch(first).body, "<p>第一页</p>") << "the server listens before the address is returned";

  const int second_port = first_free_port_from(18802);
  ASSERT_GT(second_port, first_port);
  const std::string second = start_preview_server("<p>第二页</p>");
  EXPECT_EQ(second, "http://127.0.0.1:" + std::to_string(second_port));
  for (const auto& address : {first, second}) {
    SCOPED_TRACE(address);
    const Answer a = fetch(address);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<p>第二页</p>");
    EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(a.csp, "sandbox allow-scripts allow-popups");
    EXPECT_EQ(fetch(address, "/favicon.ico").body, "<p>第二页</p>") << "any path answers the page";
  }

  stop_preview_server();
  for (const auto& address : {first, second}) {
    const Answer a = fetch(address, "/missing/icon.png");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
  }

  // Every free port of the range taken: a clear failure instead of an address that leads nowhere.
  for (int port = 18800; port < 18900; ++port) busy.push_back(std::make_unique<Listener>(port));
  try {
    start_preview_server("<p>x</p>");
    FAIL() << "a preview started with every port taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("18800-18899"), std::string::npos) << e.what();
  }
}

TEST(SlidePreview, AGivenPortIsBoundOrRefused) {
  int free_port = 0;
  {
    Listener probe(0);
    ASSERT_TRUE(probe.ok());
    free_port = probe.port();
  }
  const std::string address = start_preview_server("<h1>页</h1>", free_port);
  EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(free_port));
  EXPECT_EQ(fetch(address, "/any/where?x=1").body, "<h1>页</h1>");

  Listener taken(0);
  ASSERT_TRUE(taken.ok());
  EXPECT_THROW(start_preview_server("<h1>页</h1>", taken.port()), std::runtime_error);
}

TEST(SlideRequestHelpers, TheBodyKeepsUtf8AndCountsBytes) {
  const auto [body, headers] = _utf8_json_request(Json{{"model", "m"}, {"content", "中文"}});
  EXPECT_EQ(body, R"({"model":"m","content":"中文"})");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json; charset=utf-8"}));
  // 26 ASCII bytes and three bytes for each of the two characters.
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"Content-Length", "32"}));
  EXPECT_EQ(body.size(), 32u);
}

}  // namespace
}  // namespace mirawen::services
