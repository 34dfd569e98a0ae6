// The external client identity: an Ed25519 key of the client's own, kept in a
// protected "external.json", introduced once by the owner's contact link and
// bound to the client ID the service assigns. It also remembers one
// idempotency key per distinct secret request, so a repeated request never
// creates a second one. Every read-modify-write happens under the identity lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/environment.h"
#include "common/error.h"
#include "json/json.h"
#include "service/client.h"

namespace qel::secrets {

inline constexpr std::size_t kExternalFileLimit = 65536;
inline constexpr std::size_t kExternalAttemptLimit = 200;

struct ExternalConfig {
  std::string url;         // service origin from the contact link
  std::string name;        // shown to the owner
  std::string privateKey;  // 64 bytes (seed, public key) in URL-safe base64 without padding
  std::string contact;     // contact token until a client ID is known; omitted when empty
  std::string clientId;    // assigned by the service; omitted when empty
  std::map<std::string, std::string> attempts;  // attempt key to idempotency key
  std::string path;        // not stored
};

// $QEL_EXTERNAL_CONFIG_FILE made absolute when set, else
// ~/.config/qel/external.json, from `env`.
Result<std::string> externalPath(const Environment& env);

// The stored form: compact, members in declared order, no final line feed.
Result<std::string> encodeExternal(const ExternalConfig& config);

// The validated identity at `path`; nullopt when the file does not exist.
Result<std::optional<ExternalConfig>> decodeExternal(const std::string& path);

// Writes the identity to its path. Error: "External identity attempt history
// is full; use explicit --request-id", or the private writer's error.
Status saveExternal(const ExternalConfig& config);

// A client for the identity's origin that signs every call with it.
struct ExternalClient {
  service::Client client;
  std::shared_ptr<ExternalConfig> identity;
};

// Loads the identity, or creates it on first contact from the owner's contact
// link and the client's name (both empty when not given).
Result<ExternalClient> loadExternal(const Environment& env, const std::string& contact, const std::string& name);

// The SHA-256 (hex) of a secret request body without its idempotencyKey,
// encoded compactly with sorted keys. Error: "Invalid request".
Result<std::string> attemptKey(const json::Value& body);

// The idempotency key to send for a secret request body: the remembered one
// for the same body, else a new one that is remembered first.
Result<std::string> externalAttempt(ExternalConfig& identity, const json::Value& body);

// Binds the identity to the client ID the service answered.
Status rememberExternal(ExternalConfig& identity, std::string_view clientId);

// ^[a-f0-9-]{36}$
bool validClientId(std::string_view id);

}  // namespace qel::secrets
