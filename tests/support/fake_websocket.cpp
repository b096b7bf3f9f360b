/*
 * Serves WebSocket clients with coroutines that share one io_context, run by a single thread the
 * constructor starts. The accept loop gives an arriving connection its own coroutine, which takes
 * a copy of the behaviour, records and answers the handshake, then loops over reading a message,
 * recording it, answering it and applying the scripted break, drop or close. Tests call in from
 * other threads, so the behaviour and the records are guarded by one mutex.
 */
#include "support/fake_websocket.hpp"

#include "utils/awaitable.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>
#include <thread>

namespace mirawen::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as the first tuple element instead of being thrown, so a client that goes away
// simply ends its own coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

struct FakeWebSocketServer::Impl : std::enable_shared_from_this<Impl> {
  // Declared before the acceptor, which is built on it and so has to be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  Behaviour behaviour;
  std::vector<Handshake> handshakes;
  std::vector<std::string> received;
  int close_frames = 0;

  awaitable<void> serve(tcp::socket socket) {
    Behaviour b;
    {
      // The copy fixes the script for this connection, and the lock is released before the first
      // co_await, so no suspended coroutine holds it.
      std::lock_guard lock(mu);
      b = behaviour;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read by hand so that its target and headers can be recorded;
    // async_accept below then takes the parsed request instead of reading one from the socket.
    auto [rec, rn] = co_await http::async_read(socket, buffer, request, use_tuple);
    if (rec || !websocket::is_upgrade(request)) co_return;
    Handshake shake;
    shake.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      shake.headers[name] = std::string(field.value());
    }
    {
      // Recorded before the handshake is answered, so a client that has connected already finds
      // its entry in handshakes().
      std::lock_guard lock(mu);
      handshakes.push_back(std::move(shake));
    }
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    auto [aec] = co_await ws.async_accept(request, use_tuple);
    if (aec) co_return;
    ws.binary(true);
    for (const auto& message : b.greeting) {
      auto [wec, wn] = co_await ws.async_write(asio::buffer(message), use_tuple);
      if (wec) co_return;
    }
    for (int count = 1;; ++count) {
      beast::flat_buffer in;
      auto [ec, n] = co_await ws.async_read(in, use_tuple);
      if (ec) {
        // This error means the client's close frame arrived. A cut connection ends the read with
        // another error and is not counted.
        if (ec == websocket::error::closed) {
          std::lock_guard lock(mu);
          ++close_frames;
        }
        co_return;
      }
      std::string message = beast::buffers_to_string(in.data());
      {
        std::lock_guard lock(mu);
        received.push_back(message);
      }
      if (b.echo) {
        // The message type stays set on the stream, so the echo copies the client's and the
        // answers below switch back to binary.
        ws.text(ws.got_text());
        auto [wec, wn] = co_await ws.async_write(asio::buffer(message), use_tuple);
        if (wec) co_return;
      }
      if (b.respond) {
        ws.binary(true);
        // The callback runs with the mutex free, so it may itself call received() or
        // set_behaviour().
        for (const auto& answer : b.respond(message)) {
          auto [wec, wn] = co_await ws.async_write(asio::buffer(answer), use_tuple);
          if (wec) co_return;
        }
      }
      // The count starts at 1, so a setting of 0 matches no message. With break_after 2, the
      // second message is answered first, then the bad frame goes out and reading continues.
      if (b.break_after == count) {
        // A final frame with a reserved opcode.
        static const char bad_frame[] = {'\x83', '\x00'};
        // Written to the layer below, because the WebSocket stream itself would frame these bytes
        // as a valid message.
        auto [bec, bn] = co_await asio::async_write(ws.next_layer(), asio::buffer(bad_frame, 2), use_tuple);
        if (bec) co_return;
      }
      if (b.drop_after == count) {
        beast::get_lowest_layer(ws).socket().close();
        co_return;
      }
      if (b.close_after == count) {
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

FakeWebSocketServer::FakeWebSocketServer() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system pick a free port; port() reads the chosen one back from the acceptor.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeWebSocketServer::~FakeWebSocketServer() {
  // The pending accept keeps run() going, so join() would hang without this stop.
  impl_->io.stop();
  impl_->thread.join();
}

int FakeWebSocketServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeWebSocketServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string FakeWebSocketServer::url(const std::string& target) const {
  return "ws://127.0.0.1:" + std::to_string(port()) + target;
}

void FakeWebSocketServer::set_behaviour(Behaviour behaviour) {
  std::lock_guard lock(impl_->mu);
  impl_->behaviour = std::move(behaviour);
}

std::vector<FakeWebSocketServer::Handshake> FakeWebSocketServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::vector<std::string> FakeWebSocketServer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

int FakeWebSocketServer::close_frames_received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_frames;
}

}  // namespace mirawen::test
