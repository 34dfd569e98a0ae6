#include "service/client.h"

#include "common/version.h"
#include "http/url.h"

namespace qel::service {

namespace {

constexpr const char* kOriginError = "Use HTTPS console origin without a path (HTTP only for loopback testing)";

}  // namespace

std::string userAgent() { return std::string(kUserAgentPrefix) + kVersion; }

std::optional<std::string> normaliseOrigin(std::string_view origin) {
  auto u = url::parse(origin);
  if (!u || u->host.empty() || u->hasUser || !u->rawQuery.empty() || u->forceQuery || u->hasFragment ||
      !u->opaque.empty() || !(u->path.empty() || u->path == "/"))
    return std::nullopt;
  const std::string& scheme = u->scheme;
  std::string host = u->hostname();
  // The origin is kept as text and parsed again for every request, so it must
  // name the same host when read back. A host holding "%" (written "%25", as
  // in an IPv6 zone) would not: "%25ee" reads back as "%ee", a different byte.
  if (u->host.find('%') != std::string::npos) return std::nullopt;
  bool loopback = host == "127.0.0.1" || host == "localhost" || (host == "::1" && u->host.starts_with("["));
  if (scheme != "https" && !(scheme == "http" && loopback)) return std::nullopt;
  return scheme + "://" + u->host;
}

Result<Client> newOriginClient(std::string_view origin) {
  auto normalised = normaliseOrigin(origin);
  if (!normalised) return fail(kOriginError);
  Client client;
  client.config_.url = *normalised;
  return client;
}

Result<Client> newClient(std::string_view origin, std::string_view token) {
  if (token.empty()) return fail("Server identity is not installed. Run this CLI inside your Qel server");
  auto client = newOriginClient(origin);
  if (!client) return client;
  client->config_.token = std::string(token);
  return client;
}

http::Request Client::newRequest(std::string method, std::string_view target, std::string_view contentType) const {
  http::Request request;
  request.method = std::move(method);
  request.url = config_.url + std::string(target);
  if (!contentType.empty()) request.headers.emplace_back("Content-Type", std::string(contentType));
  if (!config_.token.empty()) request.headers.emplace_back("Authorization", "Bearer " + config_.token);
  request.headers.emplace_back("User-Agent", userAgent());
  return request;
}

Result<json::Value> Client::request(std::string_view method, std::string_view path,
                                    const std::optional<json::Value>& body) const {
  if (external_) return external_(*this, method, path, body);

  if (method.empty() || !path.starts_with("/")) return fail("Invalid request");
  http::Request req = newRequest(std::string(method), path, "application/json");
  if (!url::parse(req.url)) return fail("Invalid request");
  if (body) {
    auto encoded = json::write(*body);
    if (!encoded) return fail("Invalid request");
    req.body = std::move(*encoded);
  }

  // The body of a failed or empty answer is never read.
  auto readBody = [](const http::ResponseHead& head) {
    return head.status >= 200 && head.status <= 299 && head.status != 204;
  };
  auto response = transport_.fetch(req, kResponseLimit, readBody);
  if (!response) {
    // Once the head of an answer has arrived, a failure is one of reading
    // its body (cut off, timed out, too long), not of the connection.
    if (response.error().answered()) return fail("Invalid Qel response");
    return fail("Qel connection failed; check connection and console origin");
  }
  long status = response->head.status;
  if (status < 200 || status > 299)
    return failStatus(format("Qel request failed (%d); check connection and permissions", status), static_cast<int>(status));
  if (status == 204) return json::Value(json::Object{});
  if (response->body.empty()) return json::Value(json::Object{});
  auto value = json::parse(response->body);
  if (!value) return fail("Invalid Qel response");
  if (value->isNull()) return json::Value(json::Object{});
  if (!value->isObject()) return fail("Invalid Qel response");
  // The answer is held with double-precision numbers; one beyond that range
  // makes it no answer we can hold.
  auto held = json::generic(*value);
  if (!held) return fail("Invalid Qel response");
  return std::move(*held);
}

}  // namespace qel::service
