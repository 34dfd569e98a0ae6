#include "agent/release.h"

#include <tuple>

#include "crypto/crypto.h"
#include "http/url.h"
#include "json/decode.h"

namespace qel::agent {

namespace {

constexpr const char* kBadManifest = "Invalid Qel release manifest";
constexpr std::size_t kUrlLimit = 4096;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One number of the version: digits without a leading zero, at most nine.
std::optional<std::uint32_t> versionNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

bool buildLabel(std::string_view label) {
  if (label.empty() || label.size() > 64 || !isAlnum(label.front())) return false;
  for (char c : label) {
    if (!isAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// The address must be usable as it stands: printable ASCII without spaces,
// an absolute HTTPS address (plain HTTP only for a loopback host) without
// user information or fragment.
bool releaseUrl(std::string_view text) {
  if (text.empty() || text.size() > kUrlLimit) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  auto u = url::parse(text);
  if (!u || u->host.empty() || u->hasUser || u->hasFragment || !u->opaque.empty()) return false;
  const std::string& scheme = u->scheme;
  const std::string host = u->hostname();
  const bool loopback = host == "127.0.0.1" || host == "localhost" || (host == "::1" && u->host.starts_with("["));
  return scheme == "https" || (scheme == "http" && loopback);
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  Version v;
  v.text = std::string(text);
  std::string_view rest = text;
  const std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    if (!buildLabel(rest.substr(dash + 1))) return std::nullopt;
    rest = rest.substr(0, dash);
  }
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto n = versionNumber(rest.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    rest = dot < rest.size() ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

VersionOrder compareVersions(const Version& release, const Version& running) {
  if (release.text == running.text) return VersionOrder::Same;
  const auto a = std::tie(release.major, release.minor, release.patch);
  const auto b = std::tie(running.major, running.minor, running.patch);
  if (a < b) return VersionOrder::Older;
  if (a > b) return VersionOrder::Newer;
  return VersionOrder::Unordered;
}

std::string releaseSignedText(const Release& release, std::string_view arch) {
  return std::string(kReleaseTag) + "\n" + release.version.text + "\nlinux\n" + std::string(arch) + "\n" +
         std::to_string(release.size) + "\n" + release.sha256 + "\n";
}

Result<Release> checkRelease(const json::Value& manifest, std::string_view arch,
                             const std::vector<std::string>& trustedKeys) {
  // Every member is required: null or absent leaves it unset.
  std::optional<std::string> version, address, sha256, signature;
  long long bytes = 0;
  using json::decode::field;
  if (!json::decode::object(manifest,
                            {field("version", version), field("url", address), field("sha256", sha256),
                             field("signature", signature), field("size", bytes)},
                            false) ||
      !version || !address || !sha256 || !signature) {
    return fail(kBadManifest);
  }
  Release release;
  auto parsed = parseVersion(*version);
  if (!parsed || !releaseUrl(*address) || !lowerHex64(*sha256) || bytes < 1 ||
      static_cast<std::uint64_t>(bytes) > kReleaseSizeLimit) {
    return fail(kBadManifest);
  }
  release.version = std::move(*parsed);
  release.url = std::move(*address);
  release.size = static_cast<std::uint64_t>(bytes);
  release.sha256 = std::move(*sha256);

  auto rawSignature = crypto::base64urlDecode(*signature);
  if (!rawSignature || rawSignature->size() != 64) return fail(kBadManifest);
  const std::string signedText = releaseSignedText(release, arch);
  for (const std::string& key : trustedKeys) {
    auto rawKey = crypto::base64urlDecode(key);
    if (rawKey && rawKey->size() == 32 && crypto::verify(*rawKey, signedText, *rawSignature)) return release;
  }
  return fail("Qel release is not signed by a trusted key");
}

}  // namespace qel::agent
