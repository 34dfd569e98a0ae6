// The release manifest of `qel agent update`: what the service announces as
// the latest official build for this platform, and the checks that make it
// trustworthy before a single byte of the release is fetched. Trust comes only
// from the Ed25519 release keys built into the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/json.h"

namespace qel::agent {

inline constexpr std::uint64_t kReleaseSizeLimit = 67108864;  // 64 MiB
inline constexpr const char* kReleaseTag = "qel-release-v1";

// A version as `qel version` prints it: MAJOR.MINOR.PATCH, each a decimal
// number without leading zeros (at most nine digits), optionally followed by
// "-" and a build label of letters, digits, "." and "-" (at most 64
// characters, starting with a letter or digit).
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::string text;  // the whole version as written
};
std::optional<Version> parseVersion(std::string_view text);

// How a release's version stands to the running one. Build labels carry no
// order: two versions with the same numbers and different labels are
// Unordered, and only Newer is ever installed.
enum class VersionOrder { Older, Same, Newer, Unordered };
VersionOrder compareVersions(const Version& release, const Version& running);

struct Release {
  Version version;
  std::string url;  // where the release binary is fetched from
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits
};

// The exact text a release key signs for a release of this platform.
std::string releaseSignedText(const Release& release, std::string_view arch);

// Checks a manifest answer: one object with `version`, `url` (HTTPS; plain
// HTTP only for a loopback host), `size` (1 to 64 MiB), `sha256` and
// `signature`, the signature made by one of `trustedKeys` (32-byte Ed25519
// public keys, URL-safe base64) over releaseSignedText. Errors: "Invalid Qel
// release manifest", "Qel release is not signed by a trusted key".
Result<Release> checkRelease(const json::Value& manifest, std::string_view arch,
                             const std::vector<std::string>& trustedKeys);

}  // namespace qel::agent
