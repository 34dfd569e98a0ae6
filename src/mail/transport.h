// The Mail commands' own requests over a service client's transport: the
// bearer token and User-Agent headers, and reading an answer only as far as a
// bound allows.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "service/client.h"

namespace qel::mail {

// A request to the client's origin followed by `target` (path and query),
// with `Authorization: Bearer <token>` and the program's User-Agent.
http::Request mailRequest(const service::Client& client, std::string method, std::string_view target);

struct BoundedResponse {
  http::ResponseHead head;
  bool bodyRead = false;   // false when the head check declined the body
  std::string body;        // at most `limit` bytes
  bool overLimit = false;  // more than `limit` bytes arrived; reading stopped there
  bool readFailed = false; // the connection failed or timed out while reading
};

// Sends the request once. `readBody`, when given, sees the head first and
// decides whether the body is read at all. nullopt when no response arrived
// (connection failure, time-out or a refused redirect).
std::optional<BoundedResponse> boundedExchange(const service::Client& client, const http::Request& request,
                                               std::size_t limit,
                                               const std::function<bool(const http::ResponseHead&)>& readBody = {});

}  // namespace qel::mail
