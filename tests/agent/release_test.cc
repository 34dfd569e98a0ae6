// The release manifest checks of `qel agent update`: its shape, the version
// grammar and order, and the signature by a built-in key (made here by
// OpenSSL, an implementation independent of the program's own).
#include "agent/release.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "support/openssl_verify.h"
#include "support/test_release_keys.h"

namespace qel::agent {
namespace {

// Sixty-four lowercase hex characters, the only sha256 form the manifest accepts: the malformed
// cases show that uppercase and a length of 63 are refused.
const std::string kHash(64, 'a');

// A string that fails to decode is recorded as a test failure, but the function still returns
// whatever `out` holds so the caller can go on.
std::string raw(const char* base64url) {
  std::string out;
  EXPECT_TRUE(test::decodeBase64Url(base64url, &out));
  return out;
}

// The signature over the release text, spelled out here rather than taken
// from the code under test.
std::string signRelease(const test::TestReleaseKey& key, const std::string& version, const std::string& arch,
                        const std::string& size, const std::string& sha256) {
  // Each field ends with a newline, the last one too, and the operating system is always the
  // literal "linux". Only the architecture is a parameter, so a signature made for x86_64 does not
  // verify when it is checked as aarch64.
  const std::string text = "qel-release-v1\n" + version + "\nlinux\n" + arch + "\n" + size + "\n" + sha256 + "\n";
  return test::encodeBase64Url(test::opensslSignEd25519(raw(key.seed), text));
}

// With these defaults and a matching signature for x86_64, the manifest is accepted. Tests change
// one member, usually through designated initializers, to probe a single rule.
struct Fields {
  std::string version = "2.0.0-abc";
  std::string url = "https://downloads.example/qel";
  std::string size = "1234";
  std::string sha256 = kHash;
};

// The manifest is built by plain concatenation, and `size` is inserted without quotes. A test can
// therefore put a fraction, a negative number or a quoted string there, for example "\"1234\""
// becomes a JSON string.
std::string manifest(const Fields& f, const std::string& signature) {
  return R"({"version":")" + f.version + R"(","url":")" + f.url + R"(","size":)" + f.size + R"(,"sha256":")" +
         f.sha256 + R"(","signature":")" + signature + R"("})";
}

// The trusted list holds both built-in keys but not kUntrustedKey. `crypto::init` runs before
// every check so that each test can call this helper on its own.
Result<Release> check(const std::string& text, const std::string& arch = "x86_64") {
  crypto::init();
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  const std::vector<std::string> trusted{test::kReleaseKeyOne.publicKey, test::kReleaseKeyTwo.publicKey};
  return checkRelease(*json::generic(*parsed), arch, trusted);
}

TEST(ReleaseManifest, SignedByEitherBuiltInKeyIsAccepted) {
  // Both keys go through the same Fields, so each key's acceptance is checked against identical
  // content.
  for (const auto* key : {&test::kReleaseKeyOne, &test::kReleaseKeyTwo}) {
    Fields f;
    auto release = check(manifest(f, signRelease(*key, f.version, "x86_64", f.size, f.sha256)));
    ASSERT_TRUE(release) << release.error().text;
    EXPECT_EQ(release->version.text, "2.0.0-abc");
    EXPECT_EQ(release->version.major, 2u);
    EXPECT_EQ(release->url, "https://downloads.example/qel");
    EXPECT_EQ(release->size, 1234u);
    EXPECT_EQ(release->sha256, kHash);
  }
}

// The size limits are inclusive: 1 and 67108864 pass here, while 0 and 67108865 are refused below.
// Plain http passes only with these loopback hosts, and the scheme's letter case is ignored. The
// architecture is aarch64 both when signing and when checking.
TEST(ReleaseManifest, BoundsAndLoopbackAddressesAreAccepted) {
  for (Fields f : {Fields{.size = "1"}, Fields{.size = "67108864"}, Fields{.url = "http://127.0.0.1:8080/r/qel?x=1"},
                   Fields{.url = "http://localhost/qel"}, Fields{.url = "http://[::1]:9/qel"},
                   Fields{.url = "HTTPS://downloads.example/qel"}, Fields{.url = "hTtP://localhost/qel"}}) {
    auto release = check(manifest(f, signRelease(test::kReleaseKeyOne, f.version, "aarch64", f.size, f.sha256)),
                         "aarch64");
    EXPECT_TRUE(release) << f.url << " " << f.size << ": " << release.error().text;
  }
}

TEST(ReleaseManifest, SignatureMustCoverExactlyThisRelease) {
  Fields f;
  // This one signature is valid only for the default Fields on x86_64. Each case below changes a
  // single input so that `good` no longer matches it.
  const std::string good = signRelease(test::kReleaseKeyOne, f.version, "x86_64", f.size, f.sha256);
  struct Case {
    const char* name;
    std::string text;
    std::string arch;
  };
  Fields other = f;
  other.version = "2.0.1-abc";
  Fields otherSize = f;
  otherSize.size = "1235";
  Fields otherHash = f;
  otherHash.sha256 = std::string(64, 'b');
  std::string flipped = good;
  // Index 10 is swapped between 'A' and 'B'. The new character therefore differs from the old one
  // whatever it was, and the encoding stays valid.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"untrusted key", manifest(f, signRelease(test::kUntrustedKey, f.version, "x86_64", f.size, f.sha256)), "x86_64"},
      {"other architecture", manifest(f, good), "aarch64"},
      {"other version", manifest(other, good), "x86_64"},
      {"other size", manifest(otherSize, good), "x86_64"},
      {"other hash", manifest(otherHash, good), "x86_64"},
      {"altered signature", manifest(f, flipped), "x86_64"},
  };
  for (const Case& c : cases) {
    auto release = check(c.text, c.arch);
    // Every mismatch gives the same sentence, so the error never tells which field failed.
    ASSERT_FALSE(release) << c.name;
    EXPECT_EQ(release.error().text, "Qel release is not signed by a trusted key") << c.name;
  }
}

TEST(ReleaseManifest, MalformedManifestsAreRefusedBeforeTheSignature) {
  // `sig` is valid for the default Fields. The cases that keep those defaults differ only in the
  // encoding of the signature, and since they still fail as "Invalid", the signature's form is
  // checked before the signature is verified.
  const std::string sig = signRelease(test::kReleaseKeyOne, "2.0.0-abc", "x86_64", "1234", kHash);
  const std::string texts[] = {
      "[]",
      "null",
      R"({"version":"2.0.0-abc","url":"https://d.example/q","size":1234,"sha256":")" + kHash + R"("})",
      manifest(Fields{.size = "0"}, sig),
      manifest(Fields{.size = "67108865"}, sig),
      manifest(Fields{.size = "12.5"}, sig),
      manifest(Fields{.size = "-1"}, sig),
      manifest(Fields{.size = "\"1234\""}, sig),
      manifest(Fields{.sha256 = std::string(64, 'A')}, sig),
      manifest(Fields{.sha256 = std::string(63, 'a')}, sig),
      manifest(Fields{.sha256 = std::string(63, 'a') + "g"}, sig),
      manifest(Fields{.version = "2.0"}, sig),
      manifest(Fields{.version = "v2.0.0"}, sig),
      manifest(Fields{.url = "http://downloads.example/qel"}, sig),
      manifest(Fields{.url = "HtTp://downloads.example/qel"}, sig),
      manifest(Fields{.url = "http://127.0.0.2/qel"}, sig),
      manifest(Fields{.url = "ftp://downloads.example/qel"}, sig),
      manifest(Fields{.url = "https://user@downloads.example/qel"}, sig),
      manifest(Fields{.url = "https://downloads.example/qel#x"}, sig),
      manifest(Fields{.url = "https://downloads.example/a b"}, sig),
      manifest(Fields{.url = "/relative/qel"}, sig),
      manifest(Fields{}, sig + "A"),
      manifest(Fields{}, sig.substr(0, 84)),
      manifest(Fields{}, sig + "=="),
  };
  for (const std::string& text : texts) {
    auto release = check(text);
    ASSERT_FALSE(release) << text;
    EXPECT_EQ(release.error().text, "Invalid Qel release manifest") << text;
  }
}

TEST(ReleaseVersion, GrammarOfThePrintedVersion) {
  // The versions that pass here and fail below show the rules. Three dot-separated numbers without
  // leading zeros. An optional suffix after '-' that starts with a letter or digit and may hold
  // further '-' and '.'. No '+', '/', spaces or prefix.
  for (const char* good : {"1.0.0-197c321684c4", "0.0.0", "10.20.30-rc.1", "999999999.0.1-a-b"}) {
    EXPECT_TRUE(parseVersion(good)) << good;
  }
  for (const char* bad : {"", "1.0", "1.0.0.0", "1.0.0-", "v1.0.0", "1.0.0-_x", "1.0.0-.x", "1.00.0", "01.0.0",
                          "1.0.0 ", "1.0.0+x", "1234567890.0.0", "1..0", "1.0.0-a/b"}) {
    EXPECT_FALSE(parseVersion(bad)) << bad;
  }
  // The suffix may be at most 64 characters long.
  EXPECT_FALSE(parseVersion("1.0.0-" + std::string(65, 'a')));
  EXPECT_TRUE(parseVersion("1.0.0-" + std::string(64, 'a')));
}

TEST(ReleaseVersion, OnlyHigherNumbersAreNewer) {
  struct Case {
    const char* release;
    const char* running;
    VersionOrder order;
  };
  // Only the number parts decide Newer or Older, so 0.9.9-z is Older than 1.0.0 whatever its
  // suffix. Equal numbers give Same only when the suffixes are also equal. A different suffix, or
  // a suffix against none, gives Unordered.
  const Case cases[] = {
      {"1.0.1", "1.0.0-abc", VersionOrder::Newer},   {"1.1.0", "1.0.9", VersionOrder::Newer},
      {"2.0.0", "1.99.99", VersionOrder::Newer},     {"10.0.0", "9.0.0", VersionOrder::Newer},
      {"1.0.0", "1.0.1", VersionOrder::Older},       {"0.9.9-z", "1.0.0", VersionOrder::Older},
      {"1.0.0-abc", "1.0.0-abc", VersionOrder::Same}, {"1.0.0-abd", "1.0.0-abc", VersionOrder::Unordered},
      {"1.0.0", "1.0.0-abc", VersionOrder::Unordered},
  };
  for (const Case& c : cases) {
    // Dereferencing is fine here because every version in the table passes the grammar test above.
    EXPECT_EQ(compareVersions(*parseVersion(c.release), *parseVersion(c.running)), c.order)
        << c.release << " against " << c.running;
  }
}

}  // namespace
}  // namespace qel::agent
