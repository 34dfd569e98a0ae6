// The one HTTP transport every caller uses, a thin wrapper over libcurl.
//
// Guarantees: the whole exchange (connect, send, read) is bounded by the
// client's time limit; redirects are never followed but reported as an error;
// every request goes out on a fresh connection, so a state-changing request is
// sent at most once (no reuse-retry, no redirect, no automatic resend); the
// body is read only as far as the caller asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;                  // sent in this order; no others are added. A
                                    // name or value holding CR, LF or NUL fails
                                    // the request as Failure::Transport before
                                    // anything is sent.
  std::optional<std::string> body;  // sent with Content-Length when set; without
                                    // one, methods other than GET and HEAD send
                                    // "Content-Length: 0"
};

struct ResponseHead {
  long status = 0;
  Headers headers;                        // names as received
  std::optional<std::uint64_t> contentLength;  // declared length, if any
  // Value of the first header named `name` (ASCII case ignored), or "".
  std::string header(std::string_view name) const;
};

enum class Failure {
  Transport,       // no answer: could not connect or send, or the head was cut
                   // off (time-outs included)
  Redirect,        // a 301/302/303/307/308 answer with a Location header
  Aborted,         // a handler asked to stop
  BodyUnreadable,  // the head arrived, then reading the body failed (cut off,
                   // timed out)
  OverLimit,       // the head arrived and the body runs past the caller's bound
};

// Why a bounded exchange gave no response.
struct FetchFailure {
  Failure kind = Failure::Transport;
  long status = 0;  // the answer's status, when its head had arrived; else 0
  // The peer answered, but its body could not be had: the outcome of the
  // request is known to the peer, what failed is our reading of it.
  bool answered() const { return kind == Failure::BodyUnreadable || kind == Failure::OverLimit; }
};

struct Options {
  std::chrono::milliseconds timeout{30000};  // whole exchange
  bool noProxy = false;                      // ignore proxy settings in the environment
};

// Callbacks for a streamed exchange. onHead runs once, before any body byte;
// returning false ends the exchange without reading the body (the result is
// then the head, not a failure). onBody receives body bytes as they arrive;
// returning false aborts with Failure::Aborted.
struct Handler {
  std::function<bool(const ResponseHead&)> onHead;
  std::function<bool(std::string_view)> onBody;
};

struct Outcome {
  ResponseHead head;
  bool bodyRead = false;  // false when onHead stopped the exchange
};

struct Response {
  ResponseHead head;
  std::string body;       // the whole body, at most the caller's bound
  bool bodyRead = false;  // false when the caller declined the body for this head
};

// The shared library the transport loads on its first exchange, and the
// Debian package that ships it.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";
inline constexpr const char* kCurlPackage = "libcurl4";

// True once an exchange was attempted and libcurl could not be loaded: every
// exchange of this process then fails with Failure::Transport, and the cause
// is a broken installation rather than the network.
bool libraryMissing();

class Client {
 public:
  explicit Client(Options options = {});
  const Options& options() const { return options_; }
  void setTimeout(std::chrono::milliseconds t) { options_.timeout = t; }

  // Streams one exchange through the handler.
  std::pair<std::optional<Outcome>, Failure> exchange(const Request& request, const Handler& handler) const;

  // The one bounded exchange: sends the request once and reads the whole body
  // of the answer, at most `limit` bytes. When `readBody` is given and answers
  // false for the head, the body is not read (bodyRead false, body empty).
  std::expected<Response, FetchFailure> fetch(const Request& request, std::size_t limit,
                                              const std::function<bool(const ResponseHead&)>& readBody = {}) const;

 private:
  Options options_;
};

}  // namespace qel::http
