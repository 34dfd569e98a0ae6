// A loopback HTTPS peer with a freshly made self-signed certificate, which no
// trust store knows: a client that checks certificates must refuse it.
#pragma once

#include <memory>
#include <string>

namespace qel::test {

class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer();  // answers 200 "ok" to every GET and POST
  ~SelfSignedTlsServer();
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

  std::string origin() const;  // "https://127.0.0.1:<port>"
  std::size_t requests() const;  // requests that got through the handshake
  // One GET by a client that skips the certificate check: shows the server works.
  bool answersWithoutCertificateCheck() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::test
