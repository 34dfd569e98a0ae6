/*
 * Keeps an external client's identity (origin, name, private key, contact token, client id and an
 * attempts table) as a JSON file read and written through the private-file helpers, and builds a
 * service client that signs each call with it. loadExternal holds the identity lock while it
 * either creates and saves a new identity from a contact link and name or takes the stored one.
 * externalAttempt and rememberExternal each take the lock again, reread the file, refuse if the
 * private key changed, and save atomically, so several processes work on one shared record. The
 * attempts table maps a hash of a request body to a stable idempotency key.
 */
#include "secrets/external.h"

#include <cstdlib>

#include "common/paths.h"
#include "common/unicode.h"
#include "crypto/crypto.h"
#include "crypto/uuid.h"
#include "http/url.h"
#include "json/decode.h"
#include "privatefs/availability.h"
#include "privatefs/privatefs.h"
#include "service/config.h"
#include "secrets/signed.h"

namespace qel::secrets {

namespace {

constexpr const char* kCannotLocate = "Cannot locate external identity";
constexpr const char* kCannotRead = "Cannot read external identity";
constexpr const char* kInvalidClientName = "Invalid external client name";

constexpr const char* kInvalidIdentity = "Invalid external identity";
constexpr const char* kProtectedRequired = "Protected external identity required";
constexpr const char* kContactPrefix = "/secrets/contact/";
// The token after the contact path must be exactly this many characters, each one accepted by
// tokenChar.
constexpr std::size_t kContactTokenLength = 43;
constexpr std::size_t kNameLimit = 128;

// Letters, digits, '_' and '-': the only characters allowed in a contact token.
bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The attempts table: null empties it, an object of strings replaces it (a
// null entry reads as ""), anything else fails.
bool decodeAttempts(const json::Value& v, std::map<std::string, std::string>& out) {
  if (v.isNull()) {
    out.clear();
    return true;
  }
  if (!v.isObject()) return false;
  // Built apart and moved in only at the end, so a bad entry leaves the caller's table as it was.
  std::map<std::string, std::string> table;
  for (const auto& [key, value] : v.asObject()) {
    std::string entry;
    if (!json::decode::string(value, entry)) return false;
    table[key] = std::move(entry);
  }
  out = std::move(table);
  return true;
}

// The key decodes to 64 bytes whose first 32 are a seed; it is accepted only when the pair derived
// from that seed has exactly these 64 bytes as its private key, so a changed second half fails.
bool validKey(const std::string& text) {
  auto key = crypto::base64urlDecode(text);
  if (!key || key->size() != 64) return false;
  auto pair = crypto::keyPairFromSeed(std::string_view(*key).substr(0, 32));
  return pair && pair->privateKey == *key;
}

// The owner's contact link: the token when the link has the contact path and
// nothing else but an origin, which the caller judges separately.
std::optional<std::pair<std::string, std::string>> parseContact(const std::string& link) {
  auto u = url::parse(link);
  // Rejects user info, any query (even a bare "?"), a fragment and an opaque form, leaving only
  // scheme, host and path to judge.
  if (!u || u->hasUser || !u->rawQuery.empty() || u->forceQuery || u->hasFragment || !u->opaque.empty()) {
    return std::nullopt;
  }
  std::string_view path = u->path;
  if (!path.starts_with(kContactPrefix)) return std::nullopt;
  std::string_view token = path.substr(std::string_view(kContactPrefix).size());
  if (token.size() != kContactTokenLength) return std::nullopt;
  for (char c : token)
    if (!tokenChar(c)) return std::nullopt;
  // The first element is just scheme and host, for normaliseOrigin to judge; the whole path was
  // taken up by the prefix and the fixed-length token.
  return std::make_pair(u->scheme + "://" + u->host, std::string(token));
}

// Up to 128 bytes with no C0 control byte or DEL; bytes from 0x80 pass, so UTF-8 names are
// allowed. An empty name passes here and is caught by the caller.
Status checkName(std::string_view name) {
  if (name.size() > kNameLimit) return fail(kInvalidClientName);
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return fail(kInvalidClientName);
  }
  return {};
}

// Gives the client a handler that signs every call with this identity.
ExternalClient attach(service::Client client, std::shared_ptr<ExternalConfig> identity) {
  // The handler keeps its own pointer to the identity, so the identity lives as long as the
  // client's handler does.
  client.setExternal([identity](const service::Client& self, std::string_view method, std::string_view path,
                                const std::optional<json::Value>& body) {
    return externalRequest(self, *identity, method, path, body);
  });
  return ExternalClient{std::move(client), std::move(identity)};
}

// Reads the identity again under the lock, for an update.
Result<ExternalConfig> reread(const std::string& path) {
  auto stored = decodeExternal(path);
  if (!stored) return std::unexpected(stored.error());
  // Under the lock the file must still exist; an absent identity cannot be updated.
  if (!*stored) return fail(kCannotRead);
  return std::move(**stored);
}

}  // namespace

// Exactly 36 characters from lowercase hex digits and '-'; an uppercase id fails.
bool validClientId(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Result<std::string> externalPath(const Environment& env) {
  auto path = paths::configFile(env, "QEL_EXTERNAL_CONFIG_FILE", "external.json");
  if (!path) return fail(kCannotLocate);
  return std::move(*path);
}

// Empty contact and clientId are left out, and decoding leaves missing ones empty, so a record
// survives a write and read unchanged.
Result<std::string> encodeExternal(const ExternalConfig& config) {
  json::Object attempts;
  for (const auto& [key, value] : config.attempts) attempts.emplace_back(key, value);
  json::Object record{{"url", config.url}, {"name", config.name}, {"privateKey", config.privateKey}};
  if (!config.contact.empty()) record.emplace_back("contact", config.contact);
  if (!config.clientId.empty()) record.emplace_back("clientId", config.clientId);
  record.emplace_back("attempts", std::move(attempts));
  return json::write(json::Value(std::move(record)));
}

Result<std::optional<ExternalConfig>> decodeExternal(const std::string& path) {
  bool missing = false;
  // A missing file means no identity yet (an empty optional); any other stat failure is reported
  // as a protection failure.
  auto status = privatefs::statNoFollow(path, &missing);
  if (!status) {
    if (missing) return std::optional<ExternalConfig>{};
    return fail(kProtectedRequired);
  }
  // The size is checked before reading, and the read is bounded by the same limit.
  if (status->size > kExternalFileLimit) return fail(kProtectedRequired);
  auto read = privatefs::readProtected(path, kExternalFileLimit);
  switch (read.state) {
    case privatefs::ReadState::Ok:
      break;
    case privatefs::ReadState::Missing:
      return std::optional<ExternalConfig>{};
    case privatefs::ReadState::Unsafe:
      // When access checks cannot be made at all, that error is reported instead of the protection
      // one.
      if (auto checks = privatefs::accessChecksAvailable(); !checks) return std::unexpected(checks.error());
      return fail(kProtectedRequired);
    case privatefs::ReadState::Unreadable:
      return fail(kCannotRead);
  }

  auto parsed = json::parse(read.content);
  ExternalConfig config;
  using json::decode::field;
  const auto attempts = [&](const json::Value& v) { return decodeAttempts(v, config.attempts); };
  if (!parsed || !json::decode::object(*parsed,
                                       {field("url", config.url), field("name", config.name),
                                        field("privateKey", config.privateKey), field("contact", config.contact),
                                        field("clientId", config.clientId), {"attempts", attempts}},
                                       false)) {
    return fail(kInvalidIdentity);
  }
  // Name is limited to 1 to 128 bytes, the same bound checkName enforces on creation.
  if (!validKey(config.privateKey) || config.name.empty() || config.name.size() > kNameLimit) {
    return fail(kInvalidIdentity);
  }
  // The path is not part of the stored JSON; it is taken from where the file was read so later
  // saves go back there.
  config.path = path;
  return std::optional<ExternalConfig>(std::move(config));
}

Status saveExternal(const ExternalConfig& config) {
  auto encoded = encodeExternal(config);
  // An oversized record is blamed on the attempts history because that table is the part that
  // grows.
  if (!encoded || encoded->size() > kExternalFileLimit) {
    return fail("External identity attempt history is full; use explicit --request-id");
  }
  return privatefs::atomicPrivate(config.path, *encoded);
}

Result<ExternalClient> loadExternal(const Environment& env, const std::string& contact, const std::string& name) {
  auto path = externalPath(env);
  if (!path) return std::unexpected(path.error());
  // The lock stays held through reading, creating and saving, so two processes cannot both create
  // an identity.
  auto lock = privatefs::identityLock(*path, service::kIdentityLockWords);
  if (!lock) return std::unexpected(lock.error());

  auto stored = decodeExternal(*path);
  if (!stored) return std::unexpected(stored.error());

  std::shared_ptr<ExternalConfig> identity;
  if (!*stored) {
    if (contact.empty()) {
      return fail("Use the owner's private contact link with --contact and --name for your first key request");
    }
    auto link = parseContact(contact);
    if (!link) return fail("Invalid owner contact link");
    auto origin = service::normaliseOrigin(link->first);
    if (!origin) return fail("Use HTTPS console origin without a path (HTTP only for loopback testing)");
    if (name.empty()) return fail("Use --name to identify this external client");
    if (auto checked = checkName(name); !checked) return std::unexpected(checked.error());
    auto pair = crypto::generateKeyPair();
    if (!pair) return fail("Cannot create external identity");
    // White space around the name goes, Unicode spaces included, so that a
    // name pasted with a no-break space does not show as another client.
    std::string trimmed(unicode::trimSpace(name));
    // checkName ran on the raw name; a name of only spaces passes it and fails here once trimmed.
    if (trimmed.empty()) return fail(kInvalidClientName);

    identity = std::make_shared<ExternalConfig>();
    identity->url = *origin;
    identity->name = std::move(trimmed);
    identity->privateKey = crypto::base64url(pair->privateKey);
    identity->contact = link->second;
    identity->path = *path;
    if (auto saved = saveExternal(*identity); !saved) return std::unexpected(saved.error());
  } else {
    // An existing identity is never replaced, so contact and name must be omitted.
    if (!contact.empty() || !name.empty()) {
      return fail("External identity already exists; omit --contact and --name (no identity replacement)");
    }
    identity = std::make_shared<ExternalConfig>(std::move(**stored));
  }
  // Released before building the network client: only the file work needed the lock.
  lock->release();

  auto client = service::newOriginClient(identity->url);
  if (!client) return std::unexpected(client.error());
  return attach(std::move(*client), std::move(identity));
}

// Drops any idempotencyKey member and sorts keys before hashing, so the same request with members
// in another order or with its own key gives the same SHA-256 hex; a body that is not an object is
// hashed as it is.
Result<std::string> attemptKey(const json::Value& body) {
  json::Value copy = body;
  if (copy.isObject()) {
    auto& members = copy.asObject();
    std::erase_if(members, [](const json::Member& m) { return m.first == "idempotencyKey"; });
  }
  json::WriteOptions options;
  options.sortKeys = true;
  auto encoded = json::write(copy, options);
  if (!encoded) return fail("Invalid request");
  return crypto::sha256Hex(*encoded);
}

Result<std::string> externalAttempt(ExternalConfig& identity, const json::Value& body) {
  auto key = attemptKey(body);
  if (!key) return std::unexpected(key.error());
  auto lock = privatefs::identityLock(identity.path, service::kIdentityLockWords);
  if (!lock) return std::unexpected(lock.error());
  auto stored = reread(identity.path);
  if (!stored) return std::unexpected(stored.error());
  if (stored->privateKey != identity.privateKey) return fail("External identity changed");

  std::string idempotencyKey;
  if (auto found = stored->attempts.find(*key); found != stored->attempts.end()) {
    idempotencyKey = found->second;
  } else {
    auto fresh = crypto::uuid();
    if (!fresh) return std::unexpected(fresh.error());
    // The limit applies only to new bodies; a body already in the table keeps reusing its key even
    // when the table is full.
    if (stored->attempts.size() >= kExternalAttemptLimit) {
      return fail("Use an explicit --request-id; durable request history is full");
    }
    stored->attempts[*key] = *fresh;
    // Saved before the key is returned, so a retry in another process finds and reuses the same
    // key.
    if (auto saved = saveExternal(*stored); !saved) return std::unexpected(saved.error());
    idempotencyKey = *fresh;
  }
  // The caller's copy takes the table as reread, including entries other processes added.
  identity.attempts = stored->attempts;
  return idempotencyKey;
}

Status rememberExternal(ExternalConfig& identity, std::string_view clientId) {
  if (!validClientId(clientId)) return fail("Invalid external client response");
  auto lock = privatefs::identityLock(identity.path, service::kIdentityLockWords);
  if (!lock) return std::unexpected(lock.error());
  auto stored = reread(identity.path);
  if (!stored) return std::unexpected(stored.error());
  // Binding is one-way: the first client id is stored; the same id again succeeds, a different one
  // fails.
  if (stored->privateKey != identity.privateKey || (!stored->clientId.empty() && stored->clientId != clientId)) {
    return fail("External identity binding changed");
  }
  stored->clientId = std::string(clientId);
  // Once bound, the contact token is dropped from the file and from the caller's copy.
  stored->contact.clear();
  if (auto saved = saveExternal(*stored); !saved) return std::unexpected(saved.error());
  identity.clientId = stored->clientId;
  identity.contact.clear();
  return {};
}

}  // namespace qel::secrets
