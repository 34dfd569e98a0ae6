// The service client: authenticated JSON calls to the console origin, one
// request and one JSON object back, every failure worded as one fixed sentence.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/http.h"
#include "json/json.h"
#include "service/config.h"

namespace qel::service {

inline constexpr const char* kUserAgentPrefix = "QEL-CLI/";
inline constexpr std::size_t kResponseLimit = 1048576;

// "QEL-CLI/" followed by the version string.
std::string userAgent();

class Client;

// A client may carry an external identity instead of a token; then every
// request goes through this signed exchange (installed by the secrets code).
using ExternalRequest =
    std::function<Result<json::Value>(const Client&, std::string_view method, std::string_view path,
                                      const std::optional<json::Value>& body)>;

class Client {
 public:
  // The normalised origin (scheme in lower case, "://", host with port).
  const std::string& origin() const { return config_.url; }
  const std::string& token() const { return config_.token; }
  const http::Client& transport() const { return transport_; }
  http::Client& transport() { return transport_; }
  bool external() const { return static_cast<bool>(external_); }
  void setExternal(ExternalRequest handler) {
    external_ = std::move(handler);
    config_.token.clear();
  }

  // A request to the origin followed by `target` (path and query) with the
  // headers this program's calls carry, in this order: Content-Type when
  // given, Authorization "Bearer <token>" when a token is set, User-Agent.
  http::Request newRequest(std::string method, std::string_view target, std::string_view contentType = {}) const;

  // One JSON call: headers Content-Type, Authorization (when a token is set)
  // and User-Agent; 2xx required; 204, an empty body and null give {}; at most
  // 1 MiB of body; exactly one JSON object. The object comes back as a map
  // decoder holds it (see json::generic).
  Result<json::Value> request(std::string_view method, std::string_view path,
                              const std::optional<json::Value>& body = std::nullopt) const;

 private:
  friend Result<Client> newClient(std::string_view origin, std::string_view token);
  friend Result<Client> newOriginClient(std::string_view origin);
  Config config_;
  http::Client transport_;
  ExternalRequest external_;
};

// Errors: "Server identity is not installed. Run this CLI inside your Qel
// server", "Use HTTPS console origin without a path (HTTP only for loopback
// testing)".
Result<Client> newClient(std::string_view origin, std::string_view token);

// The origin rules of newClient without the token requirement (for callers
// that authenticate otherwise, such as the external identity's first contact).
Result<Client> newOriginClient(std::string_view origin);

// The normalised origin, or nullopt when it breaks the origin rules.
std::optional<std::string> normaliseOrigin(std::string_view origin);

}  // namespace qel::service
