#pragma once
// A loopback HTTPS server with a throw-away self-signed certificate (for 127.0.0.1), which a
// client that checks certificates must refuse. Unlike the fakes it keeps connections open, as a
// real server does: shut the HTTP engine down before this server stops, or its stop waits out
// the parked connection's keep-alive.

#include <httplib.h>
#include <openssl/types.h>

#include <memory>
#include <string>
#include <thread>

namespace mirawen::test {

// A throw-away self-signed certificate for 127.0.0.1, valid for an hour, and its key.
struct TestCertificate {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};
TestCertificate make_test_certificate();

class TlsServer {
 public:
  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  std::string authority() const;  // "127.0.0.1:<port>"
  // Register before the first request.
  void get(const std::string& pattern, httplib::Server::Handler handler);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mirawen::test
