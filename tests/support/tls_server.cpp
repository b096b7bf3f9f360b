/*
 * Serves HTTPS on a free loopback port from a thread of its own, with a key and certificate made
 * in memory for each server.
 */
#include "support/tls_server.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <stdexcept>

namespace mirawen::test {

TestCertificate make_test_certificate() {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("prime256v1"), EVP_PKEY_free);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, copied here, so the CN has to be added before.
  X509_set_issuer_name(cert.get(), name);
  // Signs every field set above, so it comes last.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {cert, key};
}

TlsServer::TlsServer() {
  const TestCertificate certificate = make_test_certificate();
  server_ = std::make_unique<httplib::SSLServer>(certificate.cert.get(), certificate.key.get());
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Thrown before the thread starts: the destructor does not run after a failed constructor, and
  // destroying a joinable thread would end the process.
  if (port_ <= 0) throw std::runtime_error("TLS server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsServer::~TlsServer() {
  // Makes listen_after_bind return; joining first would wait forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TlsServer::authority() const { return "127.0.0.1:" + std::to_string(port_); }

void TlsServer::get(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Get(pattern, std::move(handler));
}

}  // namespace mirawen::test
