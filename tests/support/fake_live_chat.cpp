/*
 * Runs a scripted WebSocket server over TLS on one background thread. An accept loop starts a
 * coroutine for each connection, which takes its script when the upgrade request arrives, then
 * records each message, sends the scripted answers and applies any scripted ending. The test's
 * thread shares the scripts and the recordings with that thread, so both sides reach them under
 * mu, and the getters return copies.
 */
#include "support/fake_live_chat.hpp"

#include "support/live_packet_builder.hpp"
#include "support/tls_server.hpp"
#include "utils/awaitable.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <mutex>
#include <thread>

namespace mirawen::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Completions hand back the error code as the first tuple element instead of throwing, so a failed
// step can end its coroutine with a plain co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Needs four bytes from at onwards. The cast to unsigned char keeps bytes of 0x80 and above from
// being sign-extended into the higher bits.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::string be32_bytes(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  return out;
}

}  // namespace

struct FakeLiveChat::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Script> scripts{Script{}};
  std::vector<TimePoint> handshakes;
  std::vector<Packet> received;

  // Answers of the script to one received packet.
  static std::vector<std::string> answers(const Script& s, const Packet& p) {
    std::vector<std::string> out;
    // Without a verify_code the pushes are withheld too; with one, even a nonzero code, they
    // follow the answer in order.
    if (p.operation == 7 && s.verify_code) {
      out.push_back(live_packet(1, 8, "{\"code\":" + std::to_string(*s.verify_code) + "}"));
      out.insert(out.end(), s.pushes.begin(), s.pushes.end());
    } else if (p.operation == 2 && s.view) {
      out.push_back(live_packet(1, 3, be32_bytes(*s.view)));
    }
    return out;
  }

  awaitable<void> serve(tcp::socket socket) {
    websocket::stream<ssl::stream<beast::tcp_stream>> ws(std::move(socket), tls);
    auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
    if (hec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read by hand, before the WebSocket layer takes over, so that it can
    // be recorded and, if the script says so, refused with a plain HTTP answer.
    auto [rec, rn] = co_await http::async_read(ws.next_layer(), buffer, request, use_tuple);
    if (rec || !websocket::is_upgrade(request)) co_return;
    int connection = 0;
    Script script;
    {
      std::lock_guard lock(mu);
      connection = static_cast<int>(handshakes.size());
      handshakes.push_back(std::chrono::steady_clock::now());
      // The size already counts this connection: with two scripts the first connection gets index
      // 0, and the fourth gets min(4, 2) - 1 = 1. The script is copied, so a later set_scripts
      // leaves open connections as they are.
      script = scripts[std::min(handshakes.size(), scripts.size()) - 1];
    }
    if (script.refuse_handshake) {
      http::response<http::string_body> refusal{http::status::forbidden, request.version()};
      refusal.body() = "refused";
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await http::async_write(ws.next_layer(), refusal, use_tuple);
      co_await ws.next_layer().async_shutdown(use_tuple);
      co_return;
    }
    auto [aec] = co_await ws.async_accept(request, use_tuple);
    if (aec) co_return;
    ws.binary(true);
    for (int count = 1;; ++count) {
      beast::flat_buffer in;
      auto [ec, n] = co_await ws.async_read(in, use_tuple);
      if (ec) co_return;
      Packet packet;
      packet.connection = connection;
      packet.message = beast::buffers_to_string(in.data());
      packet.at = std::chrono::steady_clock::now();
      // Shorter messages are still recorded, with version and operation left at -1; the check also
      // keeps the be32 reads in bounds.
      if (packet.message.size() >= 16) {
        // The version is the low half of the word at byte 4: bytes 00 10 00 02 read as 0x00100002,
        // and the mask leaves 2.
        packet.version = static_cast<int>(be32(packet.message, 4) & 0xffff);
        packet.operation = static_cast<int>(be32(packet.message, 8));
        packet.body = packet.message.substr(16);
      }
      {
        std::lock_guard lock(mu);
        // Recorded before any answer goes out, so a client that has seen the answer can rely on
        // finding its packet in received().
        received.push_back(packet);
      }
      for (const auto& answer : answers(script, packet)) {
        auto [wec, wn] = co_await ws.async_write(asio::buffer(answer), use_tuple);
        if (wec) co_return;
      }
      // The endings come after the answers, so the message that triggers one is still answered.
      // Counting starts at 1, which is why 0 means never. This one closes the bare socket, with
      // neither a WebSocket close frame nor a TLS shutdown.
      if (script.drop_after == count) {
        beast::get_lowest_layer(ws).socket().close();
        co_return;
      }
      if (script.break_after == count) {
        // A final frame with a reserved opcode: the client's read fails.
        static const char bad_frame[] = {'\x83', '\x00'};
        // Written to the TLS layer beneath ws, which would otherwise wrap the bytes in a valid
        // frame. The loop then reads on, leaving it to the client to end the connection.
        co_await asio::async_write(ws.next_layer(), asio::buffer(bad_frame, 2), use_tuple);
      }
      if (script.close_after == count) {
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
        co_return;
      }
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeLiveChat::FakeLiveChat() : impl_(std::make_shared<Impl>()) {
  const TestCertificate certificate = make_test_certificate();
  SSL_CTX_use_certificate(impl_->tls.native_handle(), certificate.cert.get());
  SSL_CTX_use_PrivateKey(impl_->tls.native_handle(), certificate.key.get());
  // Port 0 lets the system choose a free port, which base_url() reads back from the acceptor.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  // The socket is already listening, so clients can connect as soon as the constructor returns.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeLiveChat::~FakeLiveChat() {
  // Stopping abandons connections that are still waiting; the join is needed because destroying a
  // joinable thread terminates the program.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeLiveChat::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void FakeLiveChat::set_scripts(std::vector<Script> scripts) {
  std::lock_guard lock(impl_->mu);
  // An empty list is ignored, since serve() indexes the last script and needs at least one.
  if (!scripts.empty()) impl_->scripts = std::move(scripts);
}

std::vector<FakeLiveChat::TimePoint> FakeLiveChat::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::vector<FakeLiveChat::Packet> FakeLiveChat::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<FakeLiveChat::Packet> FakeLiveChat::received(int operation) const {
  std::vector<Packet> out;
  // Iterates over the copy received() returns, so the lock is no longer held and moving packets
  // out leaves the recording intact.
  for (auto& p : received()) {
    if (p.operation == operation) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace mirawen::test
