#include "support/tls_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace qel::test {

namespace {

struct Credentials {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Credentials() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign a test certificate");
  }
  ~Credentials() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

}  // namespace

struct SelfSignedTlsServer::Impl {
  Credentials creds;
  httplib::SSLServer server{creds.cert, creds.key};
  std::thread thread;
  int port = 0;
  std::atomic<std::size_t> count{0};
};

SelfSignedTlsServer::SelfSignedTlsServer() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  if (!impl.server.is_valid()) throw std::runtime_error("TLS test server not valid");
  auto h = [&impl](const httplib::Request&, httplib::Response& res) {
    ++impl.count;
    res.set_content("ok", "text/plain");
  };
  impl.server.Get(".*", h);
  impl.server.Post(".*", h);
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw std::runtime_error("TLS test server cannot bind");
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SelfSignedTlsServer::~SelfSignedTlsServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string SelfSignedTlsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::size_t SelfSignedTlsServer::requests() const { return impl_->count; }

bool SelfSignedTlsServer::answersWithoutCertificateCheck() const {
  httplib::SSLClient client("127.0.0.1", impl_->port);
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(5);
  auto res = client.Get("/");
  return res && res->status == 200 && res->body == "ok";
}

}  // namespace qel::test
