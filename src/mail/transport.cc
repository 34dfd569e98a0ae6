#include "mail/transport.h"

namespace qel::mail {

http::Request mailRequest(const service::Client& client, std::string method, std::string_view target) {
  http::Request request;
  request.method = std::move(method);
  request.url = client.origin() + std::string(target);
  request.headers.emplace_back("Authorization", "Bearer " + client.token());
  request.headers.emplace_back("User-Agent", service::userAgent());
  return request;
}

std::optional<BoundedResponse> boundedExchange(const service::Client& client, const http::Request& request,
                                               std::size_t limit,
                                               const std::function<bool(const http::ResponseHead&)>& readBody) {
  BoundedResponse response;
  bool headSeen = false;
  http::Handler handler;
  handler.onHead = [&](const http::ResponseHead& head) {
    headSeen = true;
    response.head = head;
    response.bodyRead = !readBody || readBody(head);
    return response.bodyRead;
  };
  handler.onBody = [&](std::string_view chunk) {
    std::size_t room = limit - response.body.size();
    if (chunk.size() > room) {
      response.body.append(chunk.substr(0, room));
      response.overLimit = true;
      return false;
    }
    response.body.append(chunk);
    return true;
  };
  auto [outcome, failure] = client.transport().exchange(request, handler);
  if (outcome) {
    response.head = outcome->head;
    return response;
  }
  if (!headSeen || failure == http::Failure::Redirect) return std::nullopt;
  if (failure == http::Failure::Aborted && response.overLimit) return response;
  response.readFailed = true;
  return response;
}

}  // namespace qel::mail
