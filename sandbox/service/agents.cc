// Host agents: the installation link's ticket, the signed install challenge
// (the signature checked with OpenSSL, independently of qel's libsodium), the
// registered hosts, and the host reports they send.
#include <regex>

#include "fake/ed25519_verify.h"
#include "world.h"

namespace qel::sandbox {

namespace {

// Install hashes must be exactly 64 lowercase hex digits, the form that sha256Hex produces,
// because complete() compares the stored hash with sha256Hex output as plain text.
const std::regex kHash("^[a-f0-9]{64}$");
// A challenge can be answered for 120000 ms, two minutes, after it is issued. complete() rejects
// it with 410 once world.now() is past expiresAt.
constexpr long long kChallengeLifetimeMs = 120000;

// True only when the key is present and holds a JSON string. A number, object or null under the
// key counts as missing.
bool stringMember(const json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

// Issues an install challenge after checking the body's shape, the hash format, the key length and
// the ticket. The stored record keeps the installation hash and public key so complete() can bind
// its answer to them. The reply shows only id, nonce, origin and expiresAt.
std::optional<Reply> challenge(World& world, const Call& call) {
  const json body = call.body();
  if (!body.is_object() || !stringMember(body, "installationHash") || !stringMember(body, "publicKey") ||
      !stringMember(body, "ticket"))
    return errorReply(400, "invalid_request", "installationHash, publicKey and ticket are required");
  std::string key;
  // The public key must decode from URL-safe base64 to exactly 32 bytes, the length of a raw
  // Ed25519 public key.
  if (!std::regex_match(body["installationHash"].get<std::string>(), kHash) ||
      !fake::decodeBase64Url(body["publicKey"], &key) || key.size() != 32)
    return errorReply(400, "invalid_request", "Malformed installation hash or public key");
  const json& install = world.state["install"];
  // This is a JSON value comparison, so when no install ticket is stored, the null there never
  // equals the string that the body must carry.
  if (body["ticket"] != install["ticket"]) return errorReply(403, "invalid_ticket", "Unknown installation ticket");
  const long long now = world.now();
  json issued = {{"id", world.newId("ch_")},
                 {"nonce", randomToken()},
                 {"origin", world.origin},
                 {"expiresAt", now + kChallengeLifetimeMs},
                 {"installationHash", body["installationHash"]},
                 {"publicKey", body["publicKey"]}};
  // Challenges are only appended here. complete() finds them by id and marks them used instead of
  // removing them.
  world.state["challenges"].push_back(issued);
  world.note("install challenge " + issued["id"].get<std::string>() + " issued");
  return jsonReply(200, json{{"challenge",
                              {{"id", issued["id"]},
                               {"nonce", issued["nonce"]},
                               {"origin", issued["origin"]},
                               {"expiresAt", issued["expiresAt"]}}}});
}

// Answers a challenge with the installation document and a signature. The checks run from cheapest
// to costliest. The challenge is marked used only after the signature verifies, so a rejected
// attempt leaves it open until it expires.
std::optional<Reply> complete(World& world, const Call& call) {
  const json body = call.body();
  if (!body.is_object() || !stringMember(body, "challengeId") || !stringMember(body, "installation") ||
      !stringMember(body, "publicKey") || !stringMember(body, "signature"))
    return errorReply(400, "invalid_request", "challengeId, installation, publicKey and signature are required");
  json* issued = findBy(world.state["challenges"], "id", body["challengeId"]);
  if (!issued) return errorReply(404, "challenge_not_found", "Unknown challenge");
  if (issued->value("used", false)) return errorReply(409, "challenge_used", "The challenge was already answered");
  if (world.now() > (*issued)["expiresAt"].get<long long>()) return errorReply(410, "challenge_expired", "Expired");
  if ((*issued)["publicKey"] != body["publicKey"])
    return errorReply(403, "key_mismatch", "The public key differs from the challenge's");

  std::string document, publicKey, signature;
  // The document arrives base64url encoded. Its SHA-256 hex must equal the hash given when the
  // challenge was issued, and that hash is part of the signed message.
  if (!fake::decodeBase64Url(body["installation"], &document) || sha256Hex(document) != (*issued)["installationHash"])
    return errorReply(403, "installation_mismatch", "The installation document differs from its hash");
  // Parsing does not throw. Malformed JSON becomes a discarded value, which then fails the
  // is_object check.
  const json doc = json::parse(document, nullptr, false);
  // The document must name the same public key as the body and the current install ticket, and
  // must carry hostName, installationId and platform as strings.
  if (!doc.is_object() || !stringMember(doc, "hostName") || !stringMember(doc, "installationId") ||
      !stringMember(doc, "platform") || doc.value("publicKey", "") != body["publicKey"] ||
      doc.value("ticket", "") != world.state["install"]["ticket"])
    return errorReply(403, "installation_mismatch", "The installation document does not match the ticket");
  // The signed text is five lines joined by "\n" with no trailing newline: tag, origin, challenge
  // id, nonce and installation hash. The signer must build the same bytes.
  const std::string message = "QEL-AGENT-INSTALL-V1\n" + (*issued)["origin"].get<std::string>() + "\n" +
                              (*issued)["id"].get<std::string>() + "\n" + (*issued)["nonce"].get<std::string>() +
                              "\n" + (*issued)["installationHash"].get<std::string>();
  if (!fake::decodeBase64Url(body["publicKey"], &publicKey) || !fake::decodeBase64Url(body["signature"], &signature) ||
      !fake::opensslVerifyEd25519(publicKey, message, signature))
    return errorReply(403, "invalid_signature", "The challenge signature does not verify");
  (*issued)["used"] = true;

  // A retry of the same installation gets the same host back; the link
  // registers one installation only.
  json& hosts = world.state["hosts"];
  // Looking the host up by installationId lets a repeated completion for an already registered
  // installation get its existing hostId and token back, instead of the ticket_used error.
  json* host = findBy(hosts, "installationId", doc["installationId"]);
  if (!host) {
    // usedBy records the first installation this ticket registered. Any different installation
    // that answers a fresh challenge with the same ticket gets 409.
    if (world.state["install"].contains("usedBy"))
      return errorReply(409, "ticket_used", "This installation link already registered a host");
    // A new host gets a uuid4 hostId, a random token and a report count of 0, and report()
    // increments that count.
    hosts.push_back(json{{"hostId", uuid4()},
                         {"token", randomToken()},
                         {"hostName", doc["hostName"]},
                         {"platform", doc["platform"]},
                         {"installationId", doc["installationId"]},
                         {"publicKey", body["publicKey"]},
                         {"registeredAt", world.now()},
                         {"reports", 0}});
    world.state["install"]["usedBy"] = doc["installationId"];
    // The pointer refers to the element just appended. It is read only for the log line and the
    // reply, before hosts changes again.
    host = &hosts.back();
    world.note("host " + doc["hostName"].get<std::string>() + " registered as " + (*host)["hostId"].get<std::string>());
  }
  // The reply is identical for a new and a repeated registration: the origin as url, plus the
  // host's token and hostId.
  return jsonReply(200, json{{"configuration",
                              {{"url", world.origin},
                               {"token", (*host)["token"]},
                               {"hostId", (*host)["hostId"]},
                               {"identityKind", "registered-host"}}}});
}

// Accepts reports only from a caller identified as a host. Anonymous or unknown callers get 401,
// and any other caller kind gets 403. Each accepted report increments the host's count and
// replaces lastReport with the whole body.
std::optional<Reply> report(World& world, const Call& call) {
  if (call.caller.kind == Caller::Anonymous || call.caller.kind == Caller::Unknown)
    return errorReply(401, "unauthorized", "A host token is required");
  if (call.caller.kind != Caller::Host) return errorReply(403, "forbidden", "Only a registered host reports");
  const json body = call.body();
  if (!body.is_object() || !stringMember(body, "agentVersion") || !body.contains("snapshot") ||
      !body["snapshot"].is_object())
    return errorReply(400, "invalid_report", "agentVersion and snapshot are required");
  // The host record is located by the hostId carried on the caller.
  json* host = findBy(world.state["hosts"], "hostId", call.caller.hostId);
  const json& snapshot = body["snapshot"];
  (*host)["reports"] = (*host)["reports"].get<long long>() + 1;
  (*host)["lastReport"] = body;
  (*host)["lastReportAt"] = world.now();
  // Counts the entries of a snapshot array. A missing key or a non-array value counts as zero.
  const auto count = [&](const char* key) {
    return snapshot.contains(key) && snapshot[key].is_array() ? snapshot[key].size() : 0;
  };
  world.note("host " + (*host)["hostName"].get<std::string>() + " reported (agent " +
             body["agentVersion"].get<std::string>() + "): OpenClaw " +
             (snapshot.value("installed", false) ? "installed" : "absent") + ", " + std::to_string(count("agents")) +
             " agents, " + std::to_string(count("sessions")) + " sessions, " + std::to_string(count("listeners")) +
             " listeners");
  return jsonReply(200, json{{"ok", true}, {"receivedAt", world.now()}});
}

}  // namespace

// Routes the three POST endpoints. Any other method or path gets no reply from this function.
std::optional<Reply> serveAgents(World& world, const Call& call) {
  if (call.is("POST", {"api", "agents", "install", "challenge"})) return challenge(world, call);
  if (call.is("POST", {"api", "agents", "install", "complete"})) return complete(world, call);
  if (call.is("POST", {"api", "agents", "report"})) return report(world, call);
  return std::nullopt;
}

}  // namespace qel::sandbox
