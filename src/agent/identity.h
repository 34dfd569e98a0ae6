// The host agent's identity: an Ed25519 key pair of this host kept with its
// registration result in "agent.json" beside the machine configuration, and
// the installation that turns an owner's installation link into a registered
// host by a signed two-step challenge with the service.
//
// The installation is frozen before the first network call: the key pair and
// the installation document are saved first, so that an interrupted
// installation is retried with the same key, document and link. No identity
// is ever deleted or replaced.
#pragma once

#include <string>
#include <string_view>

#include "common/environment.h"
#include "common/error.h"
#include "service/client.h"

namespace qel::agent {

inline constexpr const char* kIdentityKind = "registered-host";
inline constexpr const char* kInstallTag = "QEL-AGENT-INSTALL-V1";
inline constexpr std::size_t kAgentFileLimit = 65536;

// The record of agent.json; members are written in this order, the last
// three only when non-empty.
struct AgentIdentity {
  std::string url;           // origin that issued the installation link
  std::string privateKey;    // 64-byte Ed25519 private key, base64url
  std::string installation;  // the installation document, base64url; until completion
  std::string hostId;
  std::string token;
  std::string path;  // where the record was read from or goes to; not stored
};

// The directory of the machine configuration joined with "agent.json".
Result<std::string> agentPath(const Environment& env);

// Reads and checks the identity file. A file that does not exist sets
// *missing and returns an error that is never shown. Errors: "Protected agent
// identity required", "Cannot read agent identity", "Invalid agent identity",
// "Invalid agent key".
Result<AgentIdentity> readAgent(const std::string& path, bool* missing = nullptr);

// Writes the record compactly, without a final line feed, atomically.
Status saveAgent(const AgentIdentity& identity);

// `qel agent install`: registers this host from the installation link read on
// standard input; `name` is the --name value or empty.
Result<AgentIdentity> installAgent(const Environment& env, std::string_view linkText, const std::string& name);

// The registered identity and a service client built from the machine
// configuration. Errors: "Registered agent identity is not installed",
// "Installed agent identity differs from protected machine configuration",
// and the client's own.
struct RegisteredAgent {
  AgentIdentity identity;
  service::Client client;
};
Result<RegisteredAgent> agentClient(const Environment& env);

// SHA-256 of the installation document, as 64 lowercase hexadecimal digits.
std::string installationHash(std::string_view document);

// The five lines that the install signature covers.
std::string installChallengeMessage(const std::string& url, const std::string& challengeId,
                                    const std::string& nonce, const std::string& hash);

}  // namespace qel::agent
