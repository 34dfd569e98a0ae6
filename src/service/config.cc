#include "service/config.h"

#include <cstdlib>

#include "common/paths.h"
#include "json/json.h"
#include "privatefs/privatefs.h"

namespace qel::service {

namespace {

constexpr const char* kCannotLocate = "Cannot locate server configuration";
constexpr const char* kCannotRead = "Cannot read server configuration";
constexpr size_t kConfigLimit = 65536;
}

Result<std::string> configPath() {
  const char* env = std::getenv("QEL_CONFIG_FILE");
  if (env != nullptr && *env != '\0') {
    auto abs = paths::absolute(env);
    if (!abs) return fail(kCannotLocate);
    return *abs;
  }
  auto directory = paths::configDirectory();
  if (!directory) return fail(kCannotLocate);
  auto abs = paths::absolute(paths::join(*directory, "machine.json"));
  if (!abs) return fail(kCannotLocate);
  return *abs;
}

Result<Config> readConfig() {
  auto path = configPath();
  if (!path) return std::unexpected(path.error());
  auto file = privatefs::readProtected(*path, kConfigLimit);
  switch (file.state) {
    case privatefs::ReadState::Missing:
      return Config{};
    case privatefs::ReadState::Unsafe:
      return fail("Cannot read protected server configuration");
    case privatefs::ReadState::Unreadable:
      return fail(kCannotRead);
    case privatefs::ReadState::Ok:
      break;
  }
  auto doc = json::parse(file.content);
  if (!doc || !doc->isObject()) return fail(kCannotRead);
  // Members are matched without regard to letter case, the last one wins, a
  // null leaves the field as it is and any other non-string type is invalid.
  Config config;
  for (const auto& [key, value] : doc->asObject()) {
    std::string* field = nullptr;
    if (json::foldEquals(key, "url")) field = &config.url;
    if (json::foldEquals(key, "token")) field = &config.token;
    if (field == nullptr || value.isNull()) continue;
    if (!value.isString()) return fail(kCannotRead);
    *field = value.asString();
  }
  return config;
}

}  // namespace qel::service
