/*
 * Installs and loads the host agent's identity. installAgent parses the owner's installation link,
 * then, under an identity lock, either creates a key pair and an installation document frozen into
 * agent.json, or resumes the ones an interrupted run left behind. It then completes the
 * installation through a challenge signed with that key. The service's token and host id are saved
 * to agent.json, then copied to the protected machine configuration, and only then is the frozen
 * document dropped, so an interruption leaves a state the next run can continue or refuse.
 * readAgent loads agent.json and checks that its key halves belong together, and agentClient
 * builds a service client only when agent.json and the machine configuration agree.
 */
#include "agent/identity.h"

#include <chrono>
#include <optional>

#include "agent/host.h"
#include "agent/text_rules.h"
#include "common/paths.h"
#include "common/trace.h"
#include "common/unicode.h"
#include "crypto/crypto.h"
#include "crypto/uuid.h"
#include "http/url.h"
#include "json/decode.h"
#include "json/json.h"
#include "privatefs/availability.h"
#include "privatefs/privatefs.h"
#include "service/config.h"

namespace qel::agent {

namespace {

constexpr const char* kMissing = "Agent identity file does not exist";
constexpr const char* kCannotRead = "Cannot read agent identity";
constexpr const char* kCannotWrite = "Cannot write private file";
constexpr const char* kInvalid = "Invalid agent identity";
constexpr const char* kNotProtected = "Protected agent identity required";

constexpr const char* kBadLink = "Use the owner's private agent installation link";
constexpr const char* kBadChallenge = "Invalid install challenge";
constexpr const char* kBadInstalledIdentity = "Invalid installed host identity";
constexpr const char* kNotInstalled = "Registered agent identity is not installed";
// Three minutes in milliseconds: a challenge must expire no later than this after the local
// clock's current time.
constexpr long long kChallengeWindowMs = 180000;

struct Link {
  std::string origin;
  std::string ticket;
};

std::optional<Link> parseLink(std::string_view text) {
  auto parsed = url::parse(unicode::trimSpace(text));
  if (!parsed) return std::nullopt;
  if (parsed->hasUser || !parsed->rawQuery.empty() || parsed->forceQuery || !parsed->opaque.empty()) {
    return std::nullopt;
  }
  if (parsed->path != "/agents/install" || !parsed->hasFragment || !urlToken43(parsed->fragment)) {
    return std::nullopt;
  }
  return Link{parsed->scheme + "://" + parsed->host, parsed->fragment};
}

// Up to 128 bytes, not blank after trimming, and free of ASCII control characters. Bytes at or
// above 0x80 pass, so non-ASCII names are kept.
bool validHostName(std::string_view name) {
  if (name.size() > 128 || unicode::trimSpace(name).empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The object held by the member `key` of a service answer, whatever it holds
// (null when absent): the caller judges its type.
json::Value memberValue(const json::Value& response, std::string_view key) {
  // The decode result is discarded: when the member is absent or decoding fails, out stays null,
  // which each caller rejects by checking its type.
  json::Value out;
  (void)json::decode::object(response, {json::decode::field(key, out)}, false);
  return out;
}

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The document as a map of strings; nullopt when it is not one.
std::optional<json::Value> decodeDocument(const std::string& installation) {
  // The stored document is base64url-encoded JSON. Every member must be a string or null, and the
  // converted value is what callers search with find.
  auto bytes = crypto::base64urlDecode(installation);
  if (!bytes) return std::nullopt;
  auto doc = json::parse(*bytes);
  if (!doc || !doc->isObject()) return std::nullopt;
  for (const auto& [key, value] : doc->asObject()) {
    if (!value.isString() && !value.isNull()) return std::nullopt;
  }
  auto held = json::generic(*doc);
  if (!held) return std::nullopt;
  return std::move(*held);
}

// Every byte is compared even after a difference is found, so for equal lengths the time does not
// depend on where they differ. Different lengths return at once.
bool equalAllBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct Challenge {
  std::string id;
  std::string nonce;
};

// Sends the hash of the frozen document, the public key and the ticket. The challenge that comes
// back must name this identity's origin and expire within the window.
Result<Challenge> requestChallenge(const service::Client& client, const AgentIdentity& identity,
                                   const std::string& hash, const std::string& publicKey, const std::string& ticket) {
  json::Object body{{"installationHash", hash}, {"publicKey", publicKey}, {"ticket", ticket}};
  auto response = client.request("POST", "/api/agents/install/challenge", json::Value(std::move(body)));
  if (!response) return std::unexpected(response.error());
  // A member missing or of another type fails its rule, as an empty one does.
  const json::Value challenge = memberValue(*response, "challenge");
  Challenge c;
  std::string origin;
  long long at = 0;
  using json::decode::field;
  if (!challenge.isObject() ||
      !json::decode::object(challenge,
                            {field("id", c.id), field("nonce", c.nonce), field("origin", origin), field("expiresAt", at)},
                            false)) {
    return fail(kBadChallenge);
  }
  // The nonce must pass the same 43-character token rule as the link's ticket, and the origin must
  // equal the one saved from the link.
  if (!safeIdentifier(c.id) || !urlToken43(c.nonce) || origin != identity.url) return fail(kBadChallenge);
  const long long now = nowMs();
  // For example, with now = 1,000,000 ms, expiresAt must lie between 1,000,000 and 1,180,000. A
  // challenge that has already expired and one that lasts longer than the window both fail.
  if (at < now || at > now + kChallengeWindowMs) return fail(kBadChallenge);
  return c;
}

struct Configuration {
  std::string token;
  std::string hostId;
};

// The answer must repeat this origin and give a token passing urlToken43, a valid host id and the
// expected identity kind. A resumed identity that already holds a host id must get the same one
// back.
Result<Configuration> completeInstallation(const service::Client& client, const AgentIdentity& identity,
                                           const Challenge& challenge, const std::string& publicKey,
                                           const std::string& signature) {
  json::Object body{{"challengeId", challenge.id},
                    {"installation", identity.installation},
                    {"publicKey", publicKey},
                    {"signature", signature}};
  auto response = client.request("POST", "/api/agents/install/complete", json::Value(std::move(body)));
  if (!response) return std::unexpected(response.error());
  const json::Value configuration = memberValue(*response, "configuration");
  if (!configuration.isObject()) return fail("Invalid installation response");
  Configuration c;
  std::string url;
  std::string kind;
  using json::decode::field;
  if (!json::decode::object(configuration,
                            {field("url", url), field("token", c.token), field("hostId", c.hostId),
                             field("identityKind", kind)},
                            false) ||
      url != identity.url || !urlToken43(c.token) || !hostIdentifier(c.hostId) ||
      (!identity.hostId.empty() && c.hostId != identity.hostId) || kind != kIdentityKind) {
    return fail(kBadInstalledIdentity);
  }
  return c;
}

// Writes the origin, token, host id and identity kind atomically to the private machine
// configuration; agentClient later checks that file against agent.json.
Status writeMachineConfiguration(const Environment& env, const AgentIdentity& identity) {
  auto path = service::configPath(env);
  if (!path) return std::unexpected(path.error());
  json::Object config{{"hostId", identity.hostId},
                      {"identityKind", kIdentityKind},
                      {"token", identity.token},
                      {"url", identity.url}};
  auto text = json::write(json::Value(std::move(config)));
  if (!text) return fail(kCannotWrite);
  return privatefs::atomicPrivate(*path, *text);
}

}  // namespace

std::string installationHash(std::string_view document) { return crypto::sha256Hex(document); }

std::string installChallengeMessage(const std::string& url, const std::string& challengeId, const std::string& nonce,
                                    const std::string& hash) {
  // Newlines separate the tag, origin, challenge id, nonce and document hash in this fixed order,
  // so the signature covers all five.
  return std::string(kInstallTag) + "\n" + url + "\n" + challengeId + "\n" + nonce + "\n" + hash;
}

Result<std::string> agentPath(const Environment& env) {
  auto config = service::configPath(env);
  if (!config) return std::unexpected(config.error());
  // agent.json always sits in the directory of the machine configuration file.
  auto path = paths::join(paths::dir(*config), "agent.json");
  trace::configuration("agent.json", path, "beside machine.json");
  return path;
}

Result<AgentIdentity> readAgent(const std::string& path, bool* missing) {
  bool absent = false;
  // Cleared first so the caller's flag never keeps an old value. It becomes true only when the
  // file is absent, either at stat or at read.
  if (missing != nullptr) *missing = false;
  auto st = privatefs::statNoFollow(path, &absent);
  if (!st) {
    if (absent) {
      if (missing != nullptr) *missing = true;
      return fail(kMissing);
    }
    return fail(kCannotRead);
  }
  // An oversized file is refused before it is read and is reported as not protected.
  if (st->size > kAgentFileLimit) return fail(kNotProtected);
  auto read = privatefs::readProtected(path, kAgentFileLimit);
  switch (read.state) {
    case privatefs::ReadState::Ok: break;
    case privatefs::ReadState::Unsafe:
      // When access checks cannot run on this system, their own error is returned instead of the
      // not-protected one.
      if (auto checks = privatefs::accessChecksAvailable(); !checks) return std::unexpected(checks.error());
      return fail(kNotProtected);
    // The file can disappear between stat and read, so absence is reported here as well.
    case privatefs::ReadState::Missing:
      if (missing != nullptr) *missing = true;
      return fail(kMissing);
    case privatefs::ReadState::Unreadable: return fail(kCannotRead);
  }

  auto doc = json::parse(read.content);
  AgentIdentity identity;
  // The path comes from the argument, not from the file, so saveAgent writes back to the place it
  // was read from.
  identity.path = path;
  using json::decode::field;
  if (!doc || !json::decode::object(*doc,
                                    {field("url", identity.url), field("privateKey", identity.privateKey),
                                     field("installation", identity.installation), field("hostId", identity.hostId),
                                     field("token", identity.token)},
                                    false)) {
    return fail(kInvalid);
  }

  auto key = crypto::base64urlDecode(identity.privateKey);
  // The 64-byte key is a 32-byte seed followed by the public key. Rebuilding the pair from the
  // seed and comparing all 64 bytes rejects a file whose two halves do not belong together.
  if (!key || key->size() != 64) return fail("Invalid agent key");
  auto derived = crypto::keyPairFromSeed(std::string_view(*key).substr(0, 32));
  if (!derived || !equalAllBytes(derived->privateKey, *key)) return fail("Invalid agent key");
  return identity;
}

// An empty installation, host id or token is left out of the record, so clearing installation and
// saving again drops the frozen document from the file.
Status saveAgent(const AgentIdentity& identity) {
  json::Object record{{"url", identity.url}, {"privateKey", identity.privateKey}};
  if (!identity.installation.empty()) record.emplace_back("installation", identity.installation);
  if (!identity.hostId.empty()) record.emplace_back("hostId", identity.hostId);
  if (!identity.token.empty()) record.emplace_back("token", identity.token);
  auto text = json::write(json::Value(std::move(record)));
  if (!text) return fail(kCannotWrite);
  return privatefs::atomicPrivate(identity.path, *text);
}

namespace {

// A first installation: a new key pair and the installation document frozen
// into agent.json before the service is asked anything.
Result<AgentIdentity> newInstallation(const Link& link, const std::string& name, const service::Config& machine,
                                      const std::string& path) {
  // A machine configuration that already holds a token is kept, and no new key pair is made beside
  // it.
  if (!machine.token.empty()) return fail("Existing managed machine identity retained; external installation refused");
  std::string hostName = name.empty() ? systemHostName() : name;
  if (!validHostName(hostName)) return fail("Invalid host name");
  auto keys = crypto::generateKeyPair();
  if (!keys) return std::unexpected(keys.error());
  auto installationId = crypto::uuid();
  if (!installationId) return fail("Cannot create request identifier");
  // The document is written once and stored as its encoded bytes. The installation hash covers
  // exactly those bytes, which is why it is never rebuilt from its fields.
  json::Object document{{"hostName", hostName},
                        {"installationId", *installationId},
                        {"platform", platformName()},
                        {"publicKey", crypto::base64url(keys->publicKey)},
                        {"ticket", link.ticket}};
  auto documentText = json::write(json::Value(std::move(document)));
  if (!documentText) return fail("Invalid host name");
  AgentIdentity identity;
  identity.url = link.origin;
  identity.privateKey = crypto::base64url(keys->privateKey);
  identity.installation = crypto::base64url(*documentText);
  identity.path = path;
  // Saved before any request, so an interrupted run resumes with the same keys, installation id
  // and ticket.
  if (auto saved = saveAgent(identity); !saved) return std::unexpected(saved.error());
  return identity;
}

// An interrupted installation continues only with the same link and name and
// the frozen identity it began with.
Result<AgentIdentity> resumedInstallation(const Link& link, const std::string& name, const service::Config& machine,
                                          AgentIdentity identity) {
  if (identity.url != link.origin) return fail("Agent origin differs; existing identity retained");
  // A machine token is accepted only when this identity already carries that same token and
  // origin, that is, when an earlier run of this installation wrote it.
  if (!machine.token.empty() &&
      (identity.token.empty() || identity.token != machine.token || machine.url != identity.url)) {
    return fail("Existing machine identity differs; replacement refused");
  }
  // A host id with no frozen document means this installation already completed.
  if (!identity.hostId.empty() && identity.installation.empty()) {
    return fail("Host identity already installed; use qel agent status or service");
  }
  auto document = decodeDocument(identity.installation);
  const json::Value* ticket = document ? document->find("ticket") : nullptr;
  // The link's ticket must equal the frozen one, so a different link cannot reuse the frozen keys.
  if (ticket == nullptr || !ticket->isString() || ticket->asString() != link.ticket) {
    return fail("Retry with the same installation link; frozen identity retained");
  }
  const json::Value* frozenName = document->find("hostName");
  std::string frozen = (frozenName != nullptr && frozenName->isString()) ? frozenName->asString() : "";
  // An empty name keeps the frozen name. A different name is refused because the signed document
  // cannot change.
  if (!name.empty() && name != frozen) return fail("Frozen installation name differs");
  return identity;
}

// The signed challenge and the completion; the token is saved to agent.json,
// then to the machine configuration, and only then the frozen document goes.
Status completeInstall(const Environment& env, const service::Client& client, const Link& link, AgentIdentity& identity) {
  auto documentBytes = crypto::base64urlDecode(identity.installation);
  if (!documentBytes) return fail("Invalid frozen installation");
  const std::string hash = installationHash(*documentBytes);
  auto key = crypto::base64urlDecode(identity.privateKey);
  if (!key || key->size() != 64) return fail("Invalid agent key");
  // The second half of the stored key is the public key, the same one the frozen document carries.
  const std::string publicKey = crypto::base64url(std::string_view(*key).substr(32));

  auto challenge = requestChallenge(client, identity, hash, publicKey, link.ticket);
  if (!challenge) return std::unexpected(challenge.error());
  auto signature = crypto::sign(*key, installChallengeMessage(identity.url, challenge->id, challenge->nonce, hash));
  if (!signature) return fail("Invalid agent key");
  auto configuration = completeInstallation(client, identity, *challenge, publicKey, crypto::base64url(*signature));
  if (!configuration) return std::unexpected(configuration.error());

  identity.token = configuration->token;
  identity.hostId = configuration->hostId;
  // Saving to agent.json first keeps the token on disk even if the later steps fail. The machine
  // configuration comes next, and only after both have been written is the document cleared, which
  // lets resumedInstallation tell a completed installation from an interrupted one.
  if (auto saved = saveAgent(identity); !saved) return saved;
  if (auto written = writeMachineConfiguration(env, identity); !written) return std::unexpected(written.error());
  identity.installation.clear();
  return saveAgent(identity);
}

}  // namespace

Result<AgentIdentity> installAgent(const Environment& env, std::string_view linkText, const std::string& name) {
  auto link = parseLink(linkText);
  if (!link) return fail(kBadLink);
  auto client = service::newOriginClient(link->origin);
  if (!client) return std::unexpected(client.error());
  auto path = agentPath(env);
  if (!path) return std::unexpected(path.error());

  // Held until this function returns: two installations on one account must
  // not interleave their saves.
  auto lock = privatefs::identityLock(*path, service::kIdentityLockWords);
  if (!lock) return std::unexpected(lock.error());

  auto machine = service::readConfig(env);
  if (!machine) return std::unexpected(machine.error());
  bool missing = false;
  auto stored = readAgent(*path, &missing);
  // A missing file starts a new installation. Any other read failure stops here, so an unreadable
  // agent.json is never overwritten.
  if (!missing && !stored) return std::unexpected(stored.error());
  auto identity = missing ? newInstallation(*link, name, *machine, *path)
                          : resumedInstallation(*link, name, *machine, std::move(*stored));
  if (!identity) return identity;
  if (auto completed = completeInstall(env, *client, *link, *identity); !completed) return std::unexpected(completed.error());
  return identity;
}

Result<RegisteredAgent> agentClient(const Environment& env) {
  auto path = agentPath(env);
  if (!path) return std::unexpected(path.error());
  auto identity = readAgent(*path);
  // An unreadable identity, or one with no host id or token, counts as not installed.
  if (!identity || identity->hostId.empty() || identity->token.empty()) return fail(kNotInstalled);
  auto machine = service::readConfig(env);
  // The client uses the machine configuration's origin and token only after they match agent.json,
  // so both files must come from the same installation.
  if (!machine || machine->url != identity->url || machine->token != identity->token) {
    return fail("Installed agent identity differs from protected machine configuration");
  }
  auto client = service::newClient(machine->url, machine->token);
  if (!client) return std::unexpected(client.error());
  return RegisteredAgent{std::move(*identity), std::move(*client)};
}

}  // namespace qel::agent
