// A loopback peer that answers every connection with fixed bytes, for tests of
// peers that lie or misbehave: a wrong Content-Length, garbage instead of HTTP,
// a connection dropped without an answer, an answer that never ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qel::test {

struct RawReply {
  std::string bytes;                   // written as they are once the request has been read
  std::chrono::milliseconds delay{0};  // wait before writing
  bool hold = false;                   // keep the connection open afterwards (until the server ends)
};

// Each connection is served in turn: the request head (and a body of the
// declared Content-Length) is read, then the reply is written and the
// connection closed (or held). Empty bytes without hold drop the connection
// without an answer.
class RawServer {
 public:
  explicit RawServer(RawReply reply);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"

  std::size_t connections() const;
  std::vector<std::string> received() const;  // raw request bytes, one entry per connection

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::test
