// One call to the AI gateway below "/api/ai/v1", sent once, with a 32 MiB
// answer bound; the answer is held compactly with every number's exact text.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "json/document.h"
#include "service/client.h"

namespace qel::ai {

inline constexpr const char* kAIPrefix = "/api/ai/v1";
inline constexpr std::size_t kAIResponseLimit = 33554432;  // 32 MiB

struct AIRequest {
  std::string method = "GET";
  std::string path = "/";             // below the prefix, beginning with "/"
  std::string contentType = {};       // "" for none
  std::string idempotencyKey = {};    // "" for none
  std::optional<std::string> body = {};
};

// Errors: "Invalid AI request", "AI connection failed; paid outcome may be
// uncertain. Preserve request ID; do not blindly repeat the run", "Invalid AI
// response; preserve request ID", "AI request failed (%d%s); check permissions
// or request state before retrying", "Invalid AI JSON response".
Result<json::Document> aiRequest(const service::Client& client, const AIRequest& request);

// The suffix ": <code>" for a service error body whose error.code is a safe
// code, else "".
std::string serviceErrorSuffix(std::string_view body);

}  // namespace qel::ai
