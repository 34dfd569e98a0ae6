// `qel agent update` end to end: the test build of qel (test release keys
// built in) is copied into a private install directory and run from there;
// the fake service announces a release signed by OpenSSL and serves a copy of
// the same build whose version constant is rewritten to a newer one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_env.h"
#include "crypto/crypto.h"
#include "privatefs/privatefs.h"
#include "service/config.h"
#include "support/background.h"
#include "support/openssl_verify.h"
#include "support/raw_server.h"
#include "support/test_release_keys.h"

namespace qel::test {
namespace {

#if defined(__x86_64__)
// The release architecture in the manifest query and the signed text. An empty value makes SetUp
// skip the suite.
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "";
#endif

constexpr const char* kManifestPath = "/api/agent/releases/latest";
constexpr const char* kReleasePath = "/release/qel";
// One message covers a wrong hash and every disagreement between the announced size and the
// received body.
constexpr const char* kMismatch = "Downloaded Qel release does not match its signed size and SHA-256";
constexpr const char* kHold = "60000000";  // microseconds; far longer than any test waits

// A decode failure is recorded as a test failure, but the partial output is still returned.
std::string rawKey(const char* base64url) {
  std::string out;
  EXPECT_TRUE(decodeBase64Url(base64url, &out));
  return out;
}

// The numbers of a version "A.B.C[-label]" and the label part.
struct VersionParts {
  // Numbers that sscanf does not fill stay 0; for example, "2" parses as 2.0.0.
  unsigned long numbers[3] = {0, 0, 0};
  std::string label;  // with its "-", or ""
};
// The label starts at the first '-'. For example, "1.4.2-rc1" splits into {1, 4, 2} and "-rc1".
VersionParts split(const std::string& version) {
  VersionParts p;
  const std::size_t dash = version.find('-');
  p.label = dash == std::string::npos ? "" : version.substr(dash);
  std::sscanf(version.substr(0, dash).c_str(), "%lu.%lu.%lu", &p.numbers[0], &p.numbers[1], &p.numbers[2]);
  return p;
}
std::string join(const VersionParts& p) {
  return std::to_string(p.numbers[0]) + "." + std::to_string(p.numbers[1]) + "." + std::to_string(p.numbers[2]) +
         p.label;
}

// A newer version of the same length (so that it can replace the constant in
// the binary): the first number whose last digit is below 9 goes up by one.
std::string newerSameLength(const std::string& version) {
  // Only a number whose last digit is below 9 is raised, so no digit is added. For example,
  // "9.1.0" becomes "9.2.0", while "9.9.9" yields "" and SetUp skips.
  VersionParts p = split(version);
  for (unsigned long& n : p.numbers) {
    if (n % 10 != 9) {
      ++n;
      return join(p);
    }
  }
  return "";
}

// An older version: the first non-zero number goes down by one.
std::string older(const std::string& version) {
  // For example, "0.3.5" becomes "0.2.5" and "0.0.0" yields "", which makes the downgrade case
  // skip.
  VersionParts p = split(version);
  for (unsigned long& n : p.numbers) {
    if (n > 0) {
      --n;
      return join(p);
    }
  }
  return "";
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  std::size_t count = 0;
  // The search resumes past the inserted text. Since the two versions have the same length, no
  // byte after the version constant moves within the binary.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  // A count of zero means the running version string does not occur in the binary, so newBinary
  // would equal oldBinary.
  EXPECT_GT(count, 0u) << "the version constant was not found in the binary";
  return text;
}

// Returns the sorted names without "." and ".."; a directory that cannot be opened gives an empty
// list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

ino_t inodeOf(const std::string& path) {
  struct stat st{};
  // lstat reports a link's own inode. A missing path gives 0, which differs from any real inode
  // the tests compare against.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What the fake service announces.
struct Offer {
  std::string version;
  std::string body;  // served at kReleasePath
  std::uint64_t size = 0;
  std::string sha256;
  // Defaults to the first trusted test key; a case swaps in an untrusted one.
  const TestReleaseKey* key = &kReleaseKeyOne;
  std::string url;  // "" for the fake service's release path
  std::uint64_t signedSize = 0;  // the size the signature covers; 0: `size`
};

// Public members: the case tables below arrange the fixture from outside.
class AgentUpdate : public ::testing::Test {
 public:
  // Copies the test release build into a private 0755 directory, runs the copy to learn its
  // version, and patches a copy of its bytes to announce a newer one.
  void SetUp() override {
    if (std::string(kArch).empty()) GTEST_SKIP() << "no release architecture for this processor";
    crypto::init();
    env.registerHost(service.origin());
    ::mkdir(installDir.c_str(), 0755);
    oldBinary = readFile(QEL_TEST_RELEASE_BINARY);
    writeFile(exe, oldBinary, 0755);
    auto printed = runQel({"version"}, RunOptions{.binary = exe});
    ASSERT_EQ(printed.exitCode, 0);
    ASSERT_TRUE(printed.out.starts_with("qel ") && printed.out.ends_with("\n")) << printed.out;
    // Strips "qel " and the trailing newline; for example, "qel 1.2.3\n" (10 characters) gives
    // "1.2.3".
    running = printed.out.substr(4, printed.out.size() - 5);
    newVersion = newerSameLength(running);
    if (newVersion.empty()) GTEST_SKIP() << "no newer version of the same length than " << running;
    newBinary = replaceAll(oldBinary, running, newVersion);
  }

  // The release of the new build, as a correct offer.
  Offer newRelease() const {
    // A correct offer: the size and hash match the body, with the default key, the fake's own URL,
    // and a signed size equal to `size`.
    return Offer{newVersion, newBinary, newBinary.size(), opensslSha256Hex(newBinary)};
  }

  void offer(const Offer& o, Reply release = {}) {
    // The signed text is newline-separated: a format tag, the version, the platform, the
    // architecture, the size, and the hash. A non-zero signedSize replaces only the size inside
    // the signed text, so the signature no longer matches the manifest.
    const std::string text = "qel-release-v1\n" + o.version + "\nlinux\n" + kArch + "\n" +
                             std::to_string(o.signedSize != 0 ? o.signedSize : o.size) + "\n" + o.sha256 + "\n";
    const std::string signature = encodeBase64Url(opensslSignEd25519(rawKey(o.key->seed), text));
    const std::string url = o.url.empty() ? service.origin() + kReleasePath : o.url;
    service.on("GET", kManifestPath,
               jsonReply(200, R"({"version":")" + o.version + R"(","url":")" + url + R"(","size":)" +
                                  std::to_string(o.size) + R"(,"sha256":")" + o.sha256 + R"(","signature":")" +
                                  signature + R"("})"));
    // Only the body and content type are set, so a caller's status, headers or chunked flag still
    // apply.
    release.body = o.body;
    release.contentType = "application/octet-stream";
    service.on("GET", kReleasePath, release);
  }

  // A unit file, as `qel agent service` leaves it, marks the service installed.
  void installService() const {
    // The directories are created in order because mkdir does not create parents.
    for (const std::string& d : {env.xdg, env.xdg + "/systemd", env.xdg + "/systemd/user"}) ::mkdir(d.c_str(), 0700);
    writeFile(env.unitPath(), "[Unit]\n");
  }

  RunOptions options() const {
    RunOptions o = env.options();
    // Runs the copied executable, so the update replaces that file and not the build output.
    o.binary = exe;
    return o;
  }
  RunResult update() const { return runQel({"agent", "update"}, options()); }
  std::string versionLine() const { return runQel({"version"}, RunOptions{.binary = exe}).out; }

  // The install directory holds the binary alone (and its predecessor when
  // asked): no temporary file is left behind.
  void expectOnlyBinary(bool previous = false) const {
    // Any other name, such as a leftover temporary download, fails the comparison.
    std::vector<std::string> expected{"qel"};
    if (previous) expected.push_back("qel.previous");
    EXPECT_EQ(entries(installDir), expected);
  }

  AgentEnv env;
  FakeService service;
  std::string installDir = env.dir.path() + "/opt";
  std::string exe = installDir + "/qel";
  std::string oldBinary, newBinary, running, newVersion;
};

TEST_F(AgentUpdate, InstallsTheSignedReleaseAndRestartsTheService) {
  env.fakeSystemctl();
  installService();
  // An existing predecessor must be replaced by the binary that was running.
  writeFile(exe + ".previous", "an older predecessor", 0755);
  offer(newRelease());

  auto r = update();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Updated qel from " + running + " to " + newVersion + "\n");
  EXPECT_EQ(r.err, "");
  // EXPECT_TRUE with == keeps a failure from printing both binaries.
  EXPECT_TRUE(readFile(exe) == newBinary) << "the executable is not the release";
  EXPECT_TRUE(readFile(exe + ".previous") == oldBinary) << "the old binary was not kept";
  EXPECT_EQ(modeOf(exe), 0755);
  EXPECT_EQ(versionLine(), "qel " + newVersion + "\n");
  expectOnlyBinary(true);
  EXPECT_EQ(env.calls(), std::vector<std::string>{"systemctl --user restart qel-host-agent.service"});

  // The manifest is asked for with the host's token; the release itself is
  // fetched without it.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kManifestPath);
  // The manifest query names the platform and the architecture.
  EXPECT_EQ(requests[0].query, std::string("platform=linux&arch=") + kArch);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(43, 't'));
  EXPECT_EQ(requests[1].path, kReleasePath);
  EXPECT_EQ(requests[1].header("Authorization"), "");
  // The download identifies itself with the version that was running when it started.
  EXPECT_EQ(requests[1].header("User-Agent"), "QEL-CLI/" + running);

  // The new binary runs the next update itself and finds itself current.
  auto again = update();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "qel " + newVersion + " is up to date\n");
  // The count covers both runs, so the up-to-date run made no download.
  EXPECT_EQ(service.count("GET", kReleasePath), 1u);
}

TEST_F(AgentUpdate, ServiceRestartOnlyWhenInstalledAndItsFailureKeepsTheNewBinary) {
  // Given "restart", the fake systemctl fails that command, as the second half of this test shows.
  env.fakeSystemctl("restart");
  offer(newRelease());
  auto r = update();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Without a unit file, systemctl is never called.
  EXPECT_TRUE(env.calls().empty()) << "systemctl ran without an installed service";

  // The old binary is put back so that the next run has something to update.
  writeFile(exe, oldBinary, 0755);
  installService();
  r = update();
  // The exit code is 1 because the restart failed, even though the new binary was installed and
  // reported.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Updated qel from " + running + " to " + newVersion + "\n");
  EXPECT_EQ(r.err, "Qel systemd service not restarted; run systemctl --user restart qel-host-agent.service\n");
  EXPECT_TRUE(readFile(exe) == newBinary);
  EXPECT_EQ(env.calls(), std::vector<std::string>{"systemctl --user restart qel-host-agent.service"});
}

struct Refusal {
  const char* name;
  // Arranges the offer (and anything else) for the fixture.
  std::function<void(AgentUpdate&)> arrange;
  // The expected error line, computed from the fixture's versions.
  std::function<std::string(const AgentUpdate&)> error;
  bool downloads;  // whether the release is fetched before the refusal
  // Only the same-version case uses 0; being up to date is not an error.
  int exitCode = 1;
};
// Gives each parameterized case its own name in test output.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class AgentUpdateRefuses : public AgentUpdate, public ::testing::WithParamInterface<Refusal> {};

auto fixed(std::string text) {
  return [text](const AgentUpdate&) { return text; };
}

TEST_P(AgentUpdateRefuses, LeavesTheOldBinaryByteIdentical) {
  const Refusal& c = GetParam();
  env.fakeSystemctl();
  installService();
  c.arrange(*this);

  auto r = update();
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  // With exit code 0, the message belongs on stdout and stderr stays empty.
  if (c.exitCode == 0) {
    EXPECT_EQ(r.out, c.error(*this) + "\n");
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.err, c.error(*this) + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(readFile(exe) == oldBinary) << "the executable changed";
  // Masking with 0755 lets the group-writable case, which sets 0775, pass while still requiring
  // the original bits.
  EXPECT_EQ(modeOf(exe) & 0755, 0755);
  expectOnlyBinary();
  EXPECT_EQ(service.count("GET", kReleasePath), c.downloads ? 1u : 0u);
  EXPECT_TRUE(env.calls().empty()) << "the service was restarted";
}

Offer changed(const AgentUpdate& t, const std::function<void(Offer&)>& change) {
  Offer o = t.newRelease();
  change(o);
  return o;
}

// In badSignature, the signature covers size + 1 while the manifest states the real size. In
// sizeMismatch, the signed and announced size is one short, so the signature holds and only the
// download disagrees. Chunked replies carry no length up front, so the size check falls on the
// received body.
INSTANTIATE_TEST_SUITE_P(
    Agent, AgentUpdateRefuses,
    ::testing::Values(
        Refusal{"badSignature",
                [](AgentUpdate& t) { t.offer(changed(t, [](Offer& o) { o.signedSize = o.size + 1; })); },
                fixed("Qel release is not signed by a trusted key"), false},
        Refusal{"wrongKey", [](AgentUpdate& t) { t.offer(changed(t, [](Offer& o) { o.key = &kUntrustedKey; })); },
                fixed("Qel release is not signed by a trusted key"), false},
        Refusal{"hashMismatch",
                [](AgentUpdate& t) {
                  Offer o = t.newRelease();
                  // Flipping the lowest bit of the middle byte keeps the length, so only the hash
                  // disagrees.
                  o.body[o.body.size() / 2] ^= 1;
                  t.offer(o);
                },
                fixed(kMismatch), true},
        Refusal{"sizeMismatch",
                [](AgentUpdate& t) { t.offer(changed(t, [](Offer& o) { o.size -= 1; })); }, fixed(kMismatch),
                true},
        Refusal{"bodyLonger", [](AgentUpdate& t) { t.offer(changed(t, [](Offer& o) { o.body += "x"; })); },
                fixed(kMismatch), true},
        Refusal{"bodyShorter", [](AgentUpdate& t) { t.offer(changed(t, [](Offer& o) { o.body.pop_back(); })); },
                fixed(kMismatch), true},
        Refusal{"chunkedBodyLonger",
                [](AgentUpdate& t) { t.offer(changed(t, [](Offer& o) { o.body += "x"; }), Reply{.chunked = true}); },
                fixed(kMismatch), true},
        Refusal{"chunkedBodyShorter",
                [](AgentUpdate& t) {
                  t.offer(changed(t, [](Offer& o) { o.body.pop_back(); }), Reply{.chunked = true});
                },
                fixed(kMismatch), true},
        Refusal{"downgrade",
                [](AgentUpdate& t) {
                  // GTEST_SKIP inside the lambda skips this case when the running version has
                  // nothing older.
                  if (older(t.running).empty()) GTEST_SKIP() << "no older version than " << t.running;
                  t.offer(changed(t, [&](Offer& o) { o.version = older(t.running); }));
                },
                [](const AgentUpdate& t) {
                  return "Qel release " + older(t.running) + " is not newer than qel " + t.running +
                         "; update refused";
                },
                false},
        Refusal{"sameVersion",
                [](AgentUpdate& t) { t.offer(changed(t, [&](Offer& o) { o.version = t.running; })); },
                [](const AgentUpdate& t) { return "qel " + t.running + " is up to date"; }, false, 0},
        Refusal{"plainHttpOffLoopback",
                [](AgentUpdate& t) {
                  // A plain-HTTP download URL on a host other than loopback makes the whole
                  // manifest invalid, before any download.
                  t.offer(changed(t, [](Offer& o) { o.url = "http://downloads.qel.example/qel"; }));
                },
                fixed("Invalid Qel release manifest"), false},
        Refusal{"directoryWritableByOthers",
                [](AgentUpdate& t) {
                  t.offer(t.newRelease());
                  ::chmod(t.installDir.c_str(), 0777);
                },
                fixed("Unsafe executable location"), false},
        Refusal{"binaryWritableByGroup",
                [](AgentUpdate& t) {
                  t.offer(t.newRelease());
                  ::chmod(t.exe.c_str(), 0775);
                },
                fixed("Unsafe executable location"), false},
        Refusal{"releaseFailsItsVersionCheck",
                [](AgentUpdate& t) {
                  // The old build announced as the new version: it prints the old one.
                  t.offer(changed(t, [&](Offer& o) {
                    // The old build is announced under the new version with a matching hash, so it
                    // passes the hash check but fails when run and asked for its version.
                    o.body = t.oldBinary;
                    o.sha256 = opensslSha256Hex(o.body);
                  }));
                },
                [](const AgentUpdate& t) { return "Downloaded Qel release does not run as version " + t.newVersion; },
                true},
        Refusal{"releaseMissing",
                [](AgentUpdate& t) { t.offer(t.newRelease(), Reply{.status = 404}); },
                fixed("Qel release download failed (404)"), true},
        Refusal{"releaseRedirected",
                [](AgentUpdate& t) {
                  // The redirect is not followed, and the download fails.
                  t.offer(t.newRelease(),
                             Reply{.status = 302, .headers = {{"Location", t.service.origin() + "/elsewhere"}}});
                },
                fixed("Qel release download failed; check connection"), true},
        Refusal{"manifestRefusedByService",
                [](AgentUpdate& t) { t.service.on("GET", kManifestPath, jsonReply(403, "{}")); },
                fixed("Qel request failed (403); check connection and permissions"), false}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(AgentUpdate, HoldsTheIdentityLockAndNeedsARegisteredHost) {
  offer(newRelease());
  {
    // The lock is held for this block only, so the update sees the identity as busy and fetches no
    // manifest.
    auto lock = privatefs::identityLock(env.agentPath(), service::kIdentityLockWords);
    ASSERT_TRUE(lock);
    auto r = update();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "External identity is busy or unsafe\n");
    EXPECT_EQ(service.count("GET", kManifestPath), 0u);
  }
  ::unlink(env.agentPath().c_str());
  // Once the identity file is removed, the update fails before touching the binary.
  auto r = update();
  EXPECT_EQ(r.err, "Registered agent identity is not installed\n");
  EXPECT_TRUE(readFile(exe) == oldBinary);
  expectOnlyBinary();
}

// SIGKILL at the points where the update can stop: the executable's path must
// always hold a complete binary that runs.
struct Kill {
  const char* name;
  std::vector<std::string> trace;  // strace arguments holding the process; empty: untraced
  bool slowPeer;                    // the release comes from a peer that never finishes
  bool newAtPath;                   // which binary the path holds after the kill
};
// Gives each kill case its own name in test output.
void PrintTo(const Kill& c, std::ostream* os) { *os << c.name; }

class AgentUpdateKill : public AgentUpdate, public ::testing::WithParamInterface<Kill> {};

// Traces the rename calls and holds the second matching call for kHold microseconds, either on
// entry (before it takes effect) or on exit (after it).
std::vector<std::string> holdRename(const char* when, const char* phase) {
  return {"-e", "trace=rename,renameat,renameat2", "-e",
          std::string("inject=rename,renameat,renameat2:") + phase + "=" + kHold + ":when=" + when};
}

TEST_P(AgentUpdateKill, LeavesAWorkingBinary) {
  const Kill& c = GetParam();
  // Only traced cases need strace; the download case runs untraced.
  if (!c.trace.empty() && !haveStrace()) GTEST_SKIP() << "strace is not available";
  const ino_t before = inodeOf(exe);
  std::function<bool()> reached;
  std::unique_ptr<RawServer> peer;
  if (c.slowPeer) {
    // Half of the release, then the connection stays open.
    Offer o = newRelease();
    const std::size_t half = newBinary.size() / 2;
    // The headers announce the full size, but only half of the body is sent and the connection
    // stays open, so the download stops partway.
    peer = std::make_unique<RawServer>(RawReply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(o.size) +
                                                    "\r\n\r\n" + newBinary.substr(0, half),
                                                std::chrono::milliseconds(0), true});
    o.url = peer->origin() + kReleasePath;
    offer(o);
    // Reached once a ".qel-" temporary file in the install directory holds exactly the half that
    // was sent.
    reached = [&, half] {
      for (const std::string& name : entries(installDir)) {
        struct stat st{};
        if (name.starts_with(".qel-") && ::stat((installDir + "/" + name).c_str(), &st) == 0 &&
            static_cast<std::size_t>(st.st_size) == half)
          return true;
      }
      return false;
    };
  } else {
    offer(newRelease());
    // Just before the final rename the predecessor exists; after it the
    // executable's path names another file.
    reached = c.newAtPath ? std::function<bool()>([&] { return inodeOf(exe) != before; })
                          : std::function<bool()>([&] { return exists(exe + ".previous"); });
  }

  // The update runs in the background under strace when `c.trace` is set, so it can be stopped at
  // the chosen point.
  Background bg = spawnBackground({"agent", "update"}, options(), c.trace);
  ASSERT_TRUE(bg.waitFor(reached)) << "the update never reached the point";
  // SIGKILL gives the update no chance to clean up, so the path must already be consistent.
  bg.kill9();

  EXPECT_TRUE(readFile(exe) == (c.newAtPath ? newBinary : oldBinary));
  // Whichever binary the path holds must be complete and runnable.
  EXPECT_EQ(versionLine(), "qel " + (c.newAtPath ? newVersion : running) + "\n");

  // A kill before the final rename must not stop a later update from succeeding in the same
  // directory.
  if (!c.newAtPath) {
    // A later update over the same directory still succeeds.
    offer(newRelease());
    auto r = update();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(readFile(exe) == newBinary);
  }
}

// The download case needs no strace. The two rename cases hold the second rename before it and
// after it.
INSTANTIATE_TEST_SUITE_P(Agent, AgentUpdateKill,
                         ::testing::Values(Kill{"duringTheDownload", {}, true, false},
                                           Kill{"justBeforeTheRename", holdRename("2", "delay_enter"), false, false},
                                           Kill{"rightAfterTheRename", holdRename("2", "delay_exit"), false, true}),
                         [](const ::testing::TestParamInfo<Kill>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test
