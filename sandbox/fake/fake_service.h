// A loopback HTTP server that stands in for the Qel service (or for any HTTP
// peer, such as the OpenClaw hook): answers as scripted or as a handler
// computes, and records every request. The tests script it per case; the
// sandbox program runs its whole service behind one handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qel::fake {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart form, as the server's parser split it.
struct FormFile {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query, escaped as on the wire
  std::string query;  // raw query text after "?", "" when none
  HeaderList headers;
  std::string body;              // empty for a multipart form: see `files`
  std::vector<FormFile> files;   // the parts of a multipart form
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

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServerOptions {
  int port = 0;           // 0: a free port
  bool record = true;     // keep every request for requests() and count()
};

class FakeService {
 public:
  // Listens on 127.0.0.1 only; throws std::runtime_error when the port
  // cannot be bound.
  FakeService();
  explicit FakeService(ServerOptions options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"

  // Scripts answers for METHOD and exact PATH (query not included). Replies
  // given for the same route are used in order; the last one repeats.
  void on(const std::string& method, const std::string& path, Reply reply);
  // Computes the answer from the request.
  void on(const std::string& method, const std::string& path, Handler handler);
  // Answers every request that no route matches. Without it, unscripted
  // routes answer 404 with an empty body.
  void otherwise(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t count(const std::string& method, const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::fake
