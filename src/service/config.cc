/*
 * Locates and loads the machine configuration. configPath resolves the file's path from the
 * environment. readConfig reads that file through the protected-file reader with a 64 KiB limit,
 * maps each read state to a result, and then decodes the url and token members of the JSON object.
 * A missing file is not an error: it gives an empty Config, and an empty token is how callers see
 * that there is no identity.
 */
#include "service/config.h"

#include "common/paths.h"
#include "json/decode.h"
#include "json/json.h"
#include "privatefs/availability.h"
#include "privatefs/privatefs.h"

namespace qel::service {

namespace {

constexpr const char* kCannotLocate = "Cannot locate server configuration";
constexpr const char* kCannotRead = "Cannot read server configuration";
constexpr size_t kConfigLimit = 65536;
}

Result<std::string> configPath(const Environment& env) {
  auto path = paths::configFile(env, "QEL_CONFIG_FILE", "machine.json");
  // A failed lookup from configFile always becomes this one locate error, whatever the lookup's
  // own reason was.
  if (!path) return fail(kCannotLocate);
  return std::move(*path);
}



Result<Config> readConfig(const Environment& env) {
  auto path = configPath(env);
  if (!path) return std::unexpected(path.error());
  auto file = privatefs::readProtected(*path, kConfigLimit);
  switch (file.state) {
    case privatefs::ReadState::Missing:
      // An absent file counts as an empty configuration, so both fields stay empty strings.
      return Config{};
    case privatefs::ReadState::Unsafe:
      // When access checks themselves are unavailable, that error is returned in place of the
      // generic protected-read message.
      if (auto checks = privatefs::accessChecksAvailable(); !checks) return std::unexpected(checks.error());
      return fail("Cannot read protected server configuration");
    case privatefs::ReadState::Unreadable:
      return fail(kCannotRead);
    case privatefs::ReadState::Ok:
      break;
  }
  auto doc = json::parse(file.content);
  // A parse failure and a top level that is not an object give the same read error, so callers
  // cannot tell a malformed file from an unreadable one.
  if (!doc || !doc->isObject()) return fail(kCannotRead);
  Config config;
  if (!json::decode::object(*doc, {json::decode::field("url", config.url), json::decode::field("token", config.token)},
                            false))
    return fail(kCannotRead);
  return config;
}

}  // namespace qel::service
