// A loopback fake of the Qel service (or of any HTTP peer, such as the
// OpenClaw hook): answers as scripted and records every request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw query text after "?", "" when none
  HeaderList headers;
  std::string body;
  std::string header(const std::string& name) const;  // first match, ASCII case ignored; "" when absent
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  HeaderList headers;                     // extra response headers
  std::chrono::milliseconds delay{0};     // wait before answering
  bool chunked = false;                   // body sent in chunks, without a Content-Length
  bool cutOff = false;                    // a longer body declared than sent, then the connection dropped
};

class FakeService {
 public:
  FakeService();  // listens on 127.0.0.1 at a free port
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"

  // Scripts answers for METHOD and exact PATH (query not included). Replies
  // given for the same route are used in order; the last one repeats.
  void on(const std::string& method, const std::string& path, Reply reply);
  // Computes the answer from the request.
  void on(const std::string& method, const std::string& path,
          std::function<Reply(const RecordedRequest&)> handler);
  // Unscripted routes answer 404 with an empty body.

  std::vector<RecordedRequest> requests() const;
  std::size_t count(const std::string& method, const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::test
