// The Mail listener's configuration: the protected "mail.json" (or a
// configuration built in memory by the host agent) and the rules every
// configuration must pass before a listener is built from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel::listener {

inline constexpr std::size_t kMailConfigLimit = 65536;

struct MailConfig {
  std::string hookUrl;
  std::string hookToken;  // a credential: never printed
  std::string agentId;
  std::string serverId;
  std::string bindingId;
  std::string contextMode;  // "mail" or "existing"
  std::string sessionKey;   // "existing" mode only
  std::vector<std::string> allowedSessionKeys;
  std::vector<std::string> allowedSessionKeyPrefixes;
  std::string replyMode;  // "manual" or "automatic"
  std::string spoolDir;
  std::int64_t pollSeconds = 0;  // 0 means 5
};

// Strict decoding: one JSON object, member names matched ignoring ASCII case,
// unknown members and values of the wrong type refused, null leaves a field
// empty. Error: "Invalid Mail listener configuration".
Result<MailConfig> decodeMailConfig(std::string_view text);

// Reads the protected file and validates it. Errors: "Cannot read protected
// Mail listener configuration", "Cannot read Mail listener configuration",
// "Invalid Mail listener configuration", or the first failing check of
// validateMailConfig.
Result<MailConfig> readMailConfig(const std::string& path);

// The nine checks, in order; the first failure is returned. No side effects.
Status validateMailConfig(const MailConfig& config);

}  // namespace qel::listener
