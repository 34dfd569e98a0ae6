/*
 * Makes one signed call for an external identity in two exchanges over a plain client. First it
 * posts the operation's hash with the public key and either the client ID or the contact token. It
 * then checks the returned challenge, signs challengeMessage with the identity's private key, and
 * posts the operation, signature and public key to execute. Client IDs returned by either exchange
 * go to rememberExternal. encodeOperation fixes the exact bytes that are both hashed and sent, so
 * the hash and the operation always agree.
 */
#include "secrets/signed.h"

#include <chrono>

#include "crypto/crypto.h"

namespace qel::secrets {

namespace {

constexpr const char* kInvalidChallenge = "Invalid external challenge";

// Wall-clock milliseconds since the epoch, the same unit as the challenge's expiresAt.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool nonceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Exactly 43 characters, each a letter, a digit, '_' or '-'.
bool validNonce(std::string_view nonce) {
  if (nonce.size() != 43) return false;
  for (char c : nonce)
    if (!nonceChar(c)) return false;
  return true;
}

// The pointer refers into object, so it is valid only while object lives; it is null when the
// member is absent or not a string.
const std::string* stringMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->isString() ? &v->asString() : nullptr;
}

// A plain client for the same origin and transport: no token, no identity.
service::Client plainClient(const service::Client& client) {
  // Clearing the handler also clears the token. Without this, plain.request would enter the
  // external handler again instead of going to the transport.
  service::Client plain = client;
  plain.setExternal({});
  return plain;
}

}  // namespace

Result<std::string> encodeOperation(std::string_view clientName, std::string_view method, std::string_view path,
                                    const std::optional<json::Value>& body) {
  json::Value operation(json::Object{{"body", body ? *body : json::Value(nullptr)},
                                     {"clientName", std::string(clientName)},
                                     {"method", std::string(method)},
                                     {"path", std::string(path)}});
  json::WriteOptions options;
  options.sortKeys = true;
  auto encoded = json::write(operation, options);
  // A write failure and an encoding longer than kOperationLimit bytes give the same error.
  if (!encoded || encoded->size() > kOperationLimit) return fail("Signed request is too large");
  return encoded;
}

std::string challengeMessage(std::string_view origin, std::string_view challengeId, std::string_view nonce,
                             std::string_view operationHash) {
  // The tag comes first, then each value on its own line, with no final line feed:
  // "TAG\norigin\nchallengeId\nnonce\nhash".
  std::string message(kExternalTag);
  for (std::string_view line : {origin, challengeId, nonce, operationHash}) {
    message.push_back('\n');
    message.append(line);
  }
  return message;
}

Result<json::Value> externalRequest(const service::Client& client, ExternalConfig& identity, std::string_view method,
                                    std::string_view path, const std::optional<json::Value>& body) {
  auto operation = encodeOperation(identity.name, method, path, body);
  if (!operation) return std::unexpected(operation.error());
  std::string operationHash = crypto::sha256Hex(*operation);
  auto privateKey = crypto::base64urlDecode(identity.privateKey);
  if (!privateKey || privateKey->size() != 64) return fail("Invalid external identity");
  // The decoded key holds the seed followed by the public key, so the public key is its last 32
  // bytes.
  std::string publicKey = crypto::base64url(std::string_view(*privateKey).substr(32));

  service::Client plain = plainClient(client);

  // Members of objects built here stand in the order of their names.
  json::Object challengeBody;
  // Once a client ID is known it replaces the contact token in the challenge.
  if (!identity.clientId.empty()) {
    challengeBody.emplace_back("clientId", identity.clientId);
  } else {
    challengeBody.emplace_back("contact", identity.contact);
  }
  challengeBody.emplace_back("operationHash", operationHash);
  challengeBody.emplace_back("publicKey", publicKey);
  auto answer = plain.request("POST", "/api/secrets/external/challenge", json::Value(std::move(challengeBody)));
  if (!answer) return std::unexpected(answer.error());

  const json::Value* challenge = answer->find("challenge");
  if (challenge == nullptr || !challenge->isObject()) return fail(kInvalidChallenge);
  const std::string* origin = stringMember(*challenge, "origin");
  const std::string* challengeId = stringMember(*challenge, "challengeId");
  const std::string* nonce = stringMember(*challenge, "nonce");
  const json::Value* expiresAt = challenge->find("expiresAt");
  // The origin must equal the identity's url exactly, and challengeId must have the client-ID
  // shape.
  if (origin == nullptr || *origin != identity.url || challengeId == nullptr || !validClientId(*challengeId) ||
      nonce == nullptr || !validNonce(*nonce) || expiresAt == nullptr || !expiresAt->isNumber()) {
    return fail(kInvalidChallenge);
  }
  // Each bound reads the clock on its own.
  double expires = expiresAt->asNumber().value;
  // Accepted expiries run from now to now plus kChallengeWindowMs. For a now of 1,000,000 that is
  // 1,000,000 to 1,180,000.
  if (expires < static_cast<double>(nowMs())) return fail(kInvalidChallenge);
  if (expires > static_cast<double>(nowMs() + kChallengeWindowMs)) return fail(kInvalidChallenge);

  // A client ID from the challenge is remembered before signing, so the binding is kept even if
  // execute fails.
  if (const std::string* clientId = stringMember(*challenge, "clientId"); clientId != nullptr && !clientId->empty()) {
    if (auto remembered = rememberExternal(identity, *clientId); !remembered) {
      return std::unexpected(remembered.error());
    }
  }

  auto signature = crypto::sign(*privateKey, challengeMessage(*origin, *challengeId, *nonce, operationHash));
  if (!signature) return fail("Invalid external identity");

  json::Value executeBody(json::Object{{"challengeId", *challengeId},
                                       {"operation", crypto::base64url(*operation)},
                                       {"publicKey", publicKey},
                                       {"signature", crypto::base64url(*signature)}});
  auto result = plain.request("POST", "/api/secrets/external/execute", executeBody);
  if (!result) {
    // Only a 403 on creating a secret is reworded to point the owner at the permission; every
    // other failure passes through unchanged.
    if (method == "POST" && path == "/api/secrets" && result.error().kind == ErrorKind::httpStatus &&
        result.error().code == 403) {
      return fail("Owner must enable Create secrets for this client in " + identity.url +
                  "/secrets; use qel secrets request for owner entry");
    }
    return std::unexpected(result.error());
  }

  std::string clientId;
  if (const json::Value* record = result->find("client"); record != nullptr && record->isObject()) {
    if (const std::string* id = stringMember(*record, "id")) clientId = *id;
  }
  // clientId stays empty when the result has no client.id, and it is passed to rememberExternal
  // either way.
  if (auto remembered = rememberExternal(identity, clientId); !remembered) return std::unexpected(remembered.error());
  return result;
}

}  // namespace qel::secrets
