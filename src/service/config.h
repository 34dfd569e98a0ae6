// The machine configuration: service origin and bearer token of the managed
// server identity, kept in a protected "machine.json".
#pragma once

#include <string>

#include "common/environment.h"
#include "common/error.h"
#include "privatefs/privatefs.h"

namespace qel::service {

// How the lock of an identity file (the external identity, the agent's
// identity) is refused.
inline constexpr privatefs::IdentityLockWords kIdentityLockWords{"Cannot create external identity directory",
                                                                 "Unsafe external identity directory",
                                                                 "External identity is busy or unsafe"};

struct Config {
  std::string url;    // service origin
  std::string token;  // bearer token; empty means none
};

// $QEL_CONFIG_FILE made absolute when set, else ~/.config/qel/machine.json,
// from `env`.
// Error: "Cannot locate server configuration".
Result<std::string> configPath(const Environment& env);

// Origin and token as stored; both empty when the file does not exist.
// Errors: "Cannot locate server configuration", "Cannot read protected server
// configuration", "Cannot read server configuration".
Result<Config> readConfig(const Environment& env);

}  // namespace qel::service
