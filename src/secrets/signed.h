// Signed external requests: each call of an external client is announced by
// the hash of its operation, answered with a short-lived challenge, and then
// sent with an Ed25519 signature over the challenge and that hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "json/json.h"
#include "secrets/external.h"
#include "service/client.h"

namespace qel::secrets {

inline constexpr const char* kExternalTag = "QEL-SECRETS-EXTERNAL-V1";
inline constexpr std::size_t kOperationLimit = 70000;
inline constexpr long long kChallengeWindowMs = 180000;

// The operation {body, clientName, method, path}, compact with keys sorted at
// every depth; body null when absent. Error: "Signed request is too large".
Result<std::string> encodeOperation(std::string_view clientName, std::string_view method, std::string_view path,
                                    const std::optional<json::Value>& body);

// The five-line message that is signed.
std::string challengeMessage(std::string_view origin, std::string_view challengeId, std::string_view nonce,
                             std::string_view operationHash);

// One signed call through the two exchanges, with `client`'s origin and
// transport but neither token nor identity of its own.
Result<json::Value> externalRequest(const service::Client& client, ExternalConfig& identity, std::string_view method,
                                    std::string_view path, const std::optional<json::Value>& body);

}  // namespace qel::secrets
