#include "ai/request.h"

#include "http/http.h"
#include "json/decode.h"
#include "json/json.h"

namespace qel::ai {
namespace {

bool safeCode(std::string_view code) {
  if (code.empty() || code.size() > 100) return false;
  for (char c : code) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Header values must not carry line breaks (they would start new headers).
bool headerSafe(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace

std::string serviceErrorSuffix(std::string_view body) {
  auto parsed = json::parse(body);
  std::string code;
  const auto error = [&](const json::Value& v) { return json::decode::object(v, {json::decode::field("code", code)}, false); };
  if (!parsed || !json::decode::object(*parsed, {{"error", error}}, false) || !safeCode(code)) return "";
  return ": " + code;
}

Result<json::Document> aiRequest(const service::Client& client, const AIRequest& request) {
  if (request.path.empty() || request.path[0] != '/' || !headerSafe(request.path) || !headerSafe(request.contentType) ||
      !headerSafe(request.idempotencyKey) || !headerSafe(client.token())) {
    return fail("Invalid AI request");
  }
  http::Request wire = client.newRequest(request.method, std::string(kAIPrefix) + request.path, request.contentType);
  if (!request.idempotencyKey.empty()) wire.headers.emplace_back("Idempotency-Key", request.idempotencyKey);
  wire.body = request.body;

  auto response = client.transport().fetch(wire, kAIResponseLimit);
  if (!response) {
    // Once the answer has begun, the outcome is known to the service; what
    // failed is our reading of it.
    if (response.error().answered()) return fail("Invalid AI response; preserve request ID");
    return fail("AI connection failed; paid outcome may be uncertain. Preserve request ID; do not blindly repeat the run");
  }
  const long status = response->head.status;
  std::string& body = response->body;
  if (status < 200 || status > 299) {
    return failStatus("AI request failed (" + std::to_string(status) + serviceErrorSuffix(body) +
                          "); check permissions or request state before retrying",
                      static_cast<int>(status));
  }
  // The answer keeps its text: the document points into it rather than
  // copying it into a tree.
  auto document = json::Document::parse(std::move(body));
  if (!document) return fail("Invalid AI JSON response");
  return std::move(*document);
}

}  // namespace qel::ai
