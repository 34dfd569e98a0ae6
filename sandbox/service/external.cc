// External clients: a machine without a managed identity signs each secrets
// call. It announces the call by the hash of its operation and gets a
// short-lived challenge, then sends the operation with an Ed25519 signature
// over the challenge and that hash (checked with OpenSSL, independently of
// qel's libsodium). The call then runs as that client.
//
// The owner's contact link introduces a new key; the first verified call
// registers the client, and from then on it names itself by its client ID.
#include <regex>

#include "fake/ed25519_verify.h"
#include "world.h"

namespace qel::sandbox {

namespace {

// Operation hashes must be 64 lowercase hex digits, matching the sha256Hex output that execute()
// compares against.
const std::regex kHash("^[a-f0-9]{64}$");
// Challenges can be answered for two minutes after they are issued.
constexpr long long kChallengeLifetimeMs = 120000;
// The upper bound, in bytes, on clientName in a signed operation.
constexpr std::size_t kNameLimit = 128;
// The first line of every signed message.
constexpr const char* kTag = "QEL-SECRETS-EXTERNAL-V1";

bool stringMember(const json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

// True only for a string that decodes from URL-safe base64 to exactly 32 bytes.
bool publicKey(const json& text) {
  std::string key;
  return text.is_string() && fake::decodeBase64Url(text.get<std::string>(), &key) && key.size() == 32;
}

// Spent and expired challenges are of no further use once they have expired.
void dropExpired(json& challenges, long long now) {
  // Keeps only objects whose expiresAt is at or after now. A used challenge stays until it
  // expires, so a repeat within its lifetime gets challenge_used rather than challenge_not_found.
  // An entry without expiresAt counts as 0 and is dropped.
  json kept = json::array();
  for (auto& c : challenges)
    if (c.is_object() && c.value("expiresAt", 0LL) >= now) kept.push_back(std::move(c));
  challenges = std::move(kept);
}

// A registered client names itself by clientId and must present its registered key. Without
// clientId, the contact link must match the current one, and a client already registered with the
// same key is attached.
std::optional<Reply> challenge(World& world, const Call& call) {
  const json body = call.body();
  if (!body.is_object() || !publicKey(body.value("publicKey", json())) || !stringMember(body, "operationHash") ||
      !std::regex_match(body["operationHash"].get<std::string>(), kHash))
    return errorReply(400, "invalid_request", "publicKey and operationHash are required");
  json& clients = world.state["externalClients"];
  const json* client = nullptr;
  // A missing or non-string clientId counts as none, which sends the call down the contact-link
  // path.
  const std::string clientId = body.value("clientId", json()).is_string() ? body["clientId"].get<std::string>() : "";
  if (!clientId.empty()) {
    client = findBy(clients, "id", clientId);
    if (client == nullptr || (*client)["publicKey"] != body["publicKey"])
      return errorReply(403, "unknown_client", "No external client with this ID and key");
  } else {
    if (!stringMember(body, "contact") || body["contact"] != world.state["contact"])
      return errorReply(403, "invalid_contact", "Unknown or revoked contact link");
    // A key that was introduced before and already has a client gets its ID back.
    client = findBy(clients, "publicKey", body["publicKey"]);
  }

  const long long now = world.now();
  json& challenges = world.state["externalChallenges"];
  // Pruned on each new challenge, so the list holds only challenges that are still live.
  dropExpired(challenges, now);
  json issued = {{"challengeId", uuid4()},
                 {"nonce", randomToken()},
                 {"origin", world.origin},
                 {"expiresAt", now + kChallengeLifetimeMs}};
  // The clientId stored in the challenge later decides whether execute() runs as that client or
  // registers a new one.
  if (client != nullptr) issued["clientId"] = (*client)["id"];
  // The stored copy adds the key and announced hash. The reply leaves them out.
  json stored = issued;
  stored["publicKey"] = body["publicKey"];
  stored["operationHash"] = body["operationHash"];
  challenges.push_back(std::move(stored));
  world.changed = true;  // not worth a log line: every signed call makes one
  return jsonReply(200, json{{"challenge", issued}});
}

// The operation that the client signed: exactly body, clientName, method and path.
bool validOperation(const json& op) {
  // Exactly four members. body may be any JSON, including null, and clientName must be 1 to 128
  // bytes.
  if (!op.is_object() || op.size() != 4 || !op.contains("body") || !stringMember(op, "clientName") ||
      !stringMember(op, "method") || !stringMember(op, "path"))
    return false;
  const std::string name = op["clientName"];
  return !name.empty() && name.size() <= kNameLimit;
}

// The challenge is marked used once the signature verifies and before the operation is parsed. A
// signed but malformed or disallowed operation therefore still uses up its challenge.
std::optional<Reply> execute(World& world, const Call& call) {
  const json body = call.body();
  if (!body.is_object() || !stringMember(body, "challengeId") || !stringMember(body, "operation") ||
      !stringMember(body, "publicKey") || !stringMember(body, "signature"))
    return errorReply(400, "invalid_request", "challengeId, operation, publicKey and signature are required");
  json* issued = findBy(world.state["externalChallenges"], "challengeId", body["challengeId"]);
  if (!issued) return errorReply(404, "challenge_not_found", "Unknown challenge");
  if (issued->value("used", false)) return errorReply(409, "challenge_used", "The challenge was already answered");
  if (world.now() > (*issued)["expiresAt"].get<long long>()) return errorReply(410, "challenge_expired", "Expired");
  if ((*issued)["publicKey"] != body["publicKey"])
    return errorReply(403, "key_mismatch", "The public key differs from the challenge's");

  std::string operation, key, signature;
  if (!fake::decodeBase64Url(body["operation"], &operation))
    return errorReply(400, "invalid_operation", "The operation is not URL-safe base64");
  // The decoded operation bytes must hash to the value announced with the challenge, and that hash
  // is in the signed message.
  if (sha256Hex(operation) != (*issued)["operationHash"])
    return errorReply(403, "operation_mismatch", "The operation differs from the one announced");
  const std::string message = std::string(kTag) + "\n" + (*issued)["origin"].get<std::string>() + "\n" +
                              (*issued)["challengeId"].get<std::string>() + "\n" +
                              (*issued)["nonce"].get<std::string>() + "\n" +
                              (*issued)["operationHash"].get<std::string>();
  if (!fake::decodeBase64Url(body["publicKey"], &key) || !fake::decodeBase64Url(body["signature"], &signature) ||
      !fake::opensslVerifyEd25519(key, message, signature))
    return errorReply(403, "invalid_signature", "The challenge signature does not verify");
  (*issued)["used"] = true;
  world.changed = true;

  const json op = json::parse(operation, nullptr, false);
  if (!validOperation(op)) return errorReply(400, "invalid_operation", "Malformed operation");
  const std::string path = op["path"];
  // The path must start with /api/secrets, must not start with the external endpoints themselves,
  // so a signed call cannot re-enter this handler, and must carry no query string.
  if (!path.starts_with("/api/secrets") || path.starts_with("/api/secrets/external") ||
      path.find('?') != std::string::npos)
    return errorReply(403, "operation_not_allowed", "External clients may only call the secrets API");

  json& clients = world.state["externalClients"];
  // A challenge that named a client whose record has since disappeared is refused rather than
  // registering a new client.
  json* client = issued->contains("clientId") ? findBy(clients, "id", (*issued)["clientId"]) : nullptr;
  if (issued->contains("clientId") && client == nullptr)
    return errorReply(403, "unknown_client", "The client no longer exists");
  // A registered client must sign with the name it was registered under.
  if (client != nullptr && (*client)["name"] != op["clientName"])
    return errorReply(403, "name_mismatch", "The client name differs from the registered one");
  // A new client starts with createSecrets false and an empty grant list. What it may do is
  // decided by the secrets handler.
  if (client == nullptr) {
    // The first verified call through the contact link registers the client.
    clients.push_back(json{{"id", uuid4()},
                           {"name", op["clientName"]},
                           {"publicKey", body["publicKey"]},
                           {"createdAt", world.now()},
                           {"createSecrets", false},
                           {"granted", json::array()}});
    client = &clients.back();
    world.note("external client " + op["clientName"].get<std::string>() + " registered as " +
               (*client)["id"].get<std::string>() + " through the contact link");
  }
  (*client)["lastSeenAt"] = world.now();
  const std::string clientId = (*client)["id"];
  const std::string clientName = (*client)["name"];

  fake::RecordedRequest inner;
  inner.method = op["method"];
  inner.path = path;
  // A null operation body leaves the inner request body empty. Any other value is re-serialized.
  if (!op["body"].is_null()) inner.body = op["body"].dump();
  // The inner call runs as an External caller carrying the client's id.
  const Call signedCall{inner, splitPath(inner.path), {}, Caller{Caller::External, "", clientId}};
  std::optional<Reply> reply = serveSecrets(world, signedCall);
  // An inner path that the secrets handler does not serve becomes 404.
  if (!reply) reply = errorReply(404, "not_found", "The sandbox does not serve " + inner.method + " " + inner.path);
  // Non-2xx replies pass through unchanged. A success gets the client's id and name added, and a
  // non-object success body is replaced by an empty object first.
  if (reply->status < 200 || reply->status > 299) return reply;
  json result = json::parse(reply->body, nullptr, false);
  if (!result.is_object()) result = json::object();
  result["client"] = json{{"id", clientId}, {"name", clientName}};
  return jsonReply(reply->status, result);
}

}  // namespace

// Claims the /api/secrets/external prefix. Any other method or subpath under it gets 404 here
// rather than no reply.
std::optional<Reply> serveExternal(World& world, const Call& call) {
  if (call.segments.size() < 3 || call.segments[0] != "api" || call.segments[1] != "secrets" ||
      call.segments[2] != "external")
    return std::nullopt;
  if (call.is("POST", {"api", "secrets", "external", "challenge"})) return challenge(world, call);
  if (call.is("POST", {"api", "secrets", "external", "execute"})) return execute(world, call);
  return errorReply(404, "not_found", "The sandbox does not serve " + call.request.method + " " + call.request.path);
}

}  // namespace qel::sandbox
