// `qel agent install` end to end: the real binary against a loopback fake of
// the service that checks the installation document, its hash and the install
// signature (with OpenSSL), and fake systemctl (against qel.exe schtasks.exe)
// and openclaw tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "agent_env.h"
#include "crypto/crypto.h"
#include "support/canary.h"
#include "support/fake_service.h"
#include "support/openssl_verify.h"

namespace qel::test {
namespace {

using nlohmann::json;

// 43 characters of letters, digits, '_' and '-'; RefusesWithoutTouchingFiles shows that 42 of
// them, or a '+' among 43, make the link refused.
const std::string kTicket = "T0123456789abcdefghijABCDEFGHIJ_-klmnopqrst";  // 43 characters
// The host id every normal completion returns, in lower case; CompletionUppercaseHostId shows the
// same id in upper case is refused.
const std::string kHostId = "7f0e3a1c-5b2d-4e6f-8a9b-0c1d2e3f4a5b";
// 43 characters; CompletionLongToken shows one more character makes the returned identity invalid.
const std::string kToken = "hostTOKEN_0123456789-abcdefghijklmnopqrstuv";  // 43 characters
// Sent in every issued challenge and required again inside the message the command signs.
const std::string kNonce = "nonce_0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZ";  // 43 characters

// ExecStart in the unit names the resolved program path, so the test resolves QEL_BINARY the same
// way; if realpath fails the path is used as given.
std::string executablePath() {
  char buf[4096];
  const char* real = ::realpath(QEL_BINARY, buf);
  return real ? real : QEL_BINARY;
}

// Scripted replies may name the fake's origin and a valid expiry time.
Reply fill(Reply reply, const std::string& origin) {
  // EXPIRES becomes now plus 60000 ms, inside the window the command accepts: 120000 ms ahead is
  // taken, 240000 ms is refused.
  for (auto [from, to] : {std::pair<std::string, std::string>{"ORIGIN", origin},
                          std::pair<std::string, std::string>{"EXPIRES", std::to_string(nowMs() + 60000)}}) {
    // The search restarts at the front after each replacement, so a replacement text must not
    // contain its own marker or the loop would not end.
    for (std::size_t at; (at = reply.body.find(from)) != std::string::npos;) reply.body.replace(at, from.size(), to);
  }
  return reply;
}

// The service side of the installation. Every completion is checked as the
// real service would: the document's hash, its public key, and the signature
// over the challenge message; a failed check answers 400.
class InstallService {
 public:
  // Serves the two install routes wired up in the constructor and records every request it gets.
  FakeService fake;

  // Challenges fill the hash and key and leave `installation` empty; completions fill all three,
  // `installation` still base64url-encoded as sent.
  struct Seen {
    std::string installationHash;
    std::string publicKey;
    std::string installation;
  };

  InstallService() {
    // The handlers capture this object, so it must outlive the server's handling of requests.
    fake.on("POST", "/api/agents/install/challenge", [this](const RecordedRequest& r) { return challenge(r); });
    fake.on("POST", "/api/agents/install/complete", [this](const RecordedRequest& r) { return complete(r); });
  }

  // The ticket goes after '#', joined to the server's origin and the path "/agents/install".
  std::string link(const std::string& ticket = kTicket) const { return fake.origin() + "/agents/install#" + ticket; }

  // Replies to use before the normal answers, one per call, in order.
  void failChallenges(std::vector<Reply> replies) {
    // Replaces any replies still queued; the handlers take the same mutex while they consume them.
    std::lock_guard lock(mutex_);
    challengeFailures_ = std::move(replies);
  }
  void failCompletions(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    completionFailures_ = std::move(replies);
  }
  // Added to the current time for each later challenge's expiresAt; a negative value gives a
  // challenge that has already expired.
  void setExpiresIn(long long ms) { expiresIn_ = ms; }
  // Runs while a completion is answered, after the command has read its files.
  std::function<void()> duringCompletion;
  // Only completions answered after this call name the new host id.
  void setHostId(const std::string& id) {
    std::lock_guard lock(mutex_);
    hostId_ = id;
  }

  // Returns a copy taken under the lock, so callers never read the vector while a handler appends
  // to it.
  std::vector<Seen> challenges() const {
    std::lock_guard lock(mutex_);
    return challenges_;
  }
  std::vector<Seen> completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }
  std::vector<std::string> problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
  }

 private:
  // Expects the caller to hold the mutex, as both handlers do; the 400 carries an empty object.
  Reply problem(const std::string& what) {
    problems_.push_back(what);
    return jsonReply(400, "{}");
  }

  Reply challenge(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    // An install request must go out without an Authorization header.
    if (!r.header("Authorization").empty()) return problem("authorization header on install");
    // rfind at position 0 tests for the prefix "QEL-CLI/" without searching the rest of the
    // string.
    if (r.header("User-Agent").rfind("QEL-CLI/", 0) != 0) return problem("user agent");
    // The body's members stand in this order.
    json body = json::parse(r.body, nullptr, false);
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an object and
    // so is refused here.
    if (!body.is_object()) return problem("challenge body");
    // nlohmann's default object sorts member names and dump() is compact, so the raw body must be
    // exactly these three members in name order; a missing member becomes "" here and makes the
    // bodies differ.
    std::string expected = json{{"installationHash", body.value("installationHash", "")},
                                {"publicKey", body.value("publicKey", "")},
                                {"ticket", body.value("ticket", "")}}
                               .dump();
    if (r.body != expected) return problem("challenge body order: " + r.body);
    if (body["ticket"] != kTicket) return problem("ticket");
    // Recorded before any scripted failure, so refused challenges still count when a retry's hash
    // and key are compared with the first ones.
    challenges_.push_back({body["installationHash"], body["publicKey"], ""});
    // Scripted replies are used one per call, in order, and issue no challenge id.
    if (!challengeFailures_.empty()) {
      Reply reply = challengeFailures_.front();
      challengeFailures_.erase(challengeFailures_.begin());
      return fill(reply, fake.origin());
    }
    // Counts real challenges only; a completion must name "ch-" and the latest count, so an older
    // challenge's id is refused.
    ++issued_;
    json challenge = {{"challenge",
                       {{"id", "ch-" + std::to_string(issued_)},
                        {"nonce", kNonce},
                        {"origin", fake.origin()},
                        {"expiresAt", nowMs() + expiresIn_}}}};
    return jsonReply(200, challenge.dump());
  }

  Reply complete(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return problem("completion body");
    // The same exact-bytes check as for a challenge: four members, in name order, nothing else.
    std::string expected = json{{"challengeId", body.value("challengeId", "")},
                                {"installation", body.value("installation", "")},
                                {"publicKey", body.value("publicKey", "")},
                                {"signature", body.value("signature", "")}}
                               .dump();
    if (r.body != expected) return problem("completion body order: " + r.body);
    std::string document, publicKey, signature;
    // All three members are base64url; any that fails to decode is refused as one encoding
    // problem.
    if (!decodeBase64Url(body["installation"], &document) || !decodeBase64Url(body["publicKey"], &publicKey) ||
        !decodeBase64Url(body["signature"], &signature)) {
      return problem("encoding");
    }
    json doc = json::parse(document, nullptr, false);
    // The document's publicKey is compared with the still-encoded key of the body, so both must
    // carry the same base64url text; the platform must match the build being tested.
    if (!doc.is_object() || doc.value("publicKey", "") != body["publicKey"] || doc.value("ticket", "") != kTicket ||
        doc.value("platform", "") != (againstWindows() ? "windows" : "linux")) {
      return problem("document: " + document);
    }
    // Hex SHA-256 of the decoded document bytes; matching the latest challenge means the command
    // signs exactly the document it announced, and with the same key.
    const std::string hash = opensslSha256Hex(document);
    if (challenges_.empty() || challenges_.back().installationHash != hash ||
        challenges_.back().publicKey != body["publicKey"]) {
      return problem("hash or key differs from the challenge");
    }
    // Five lines joined by "\n" with no final line feed: a fixed tag, the origin, the challenge
    // id, the nonce and the document hash.
    const std::string message = "QEL-AGENT-INSTALL-V1\n" + fake.origin() + "\n" + body["challengeId"].get<std::string>() +
                                "\n" + kNonce + "\n" + hash;
    if (body["challengeId"] != "ch-" + std::to_string(issued_)) return problem("challenge id");
    if (!opensslVerifyEd25519(publicKey, message, signature)) return problem("signature");
    // Recorded before any scripted failure, so an interrupted completion still shows what was sent
    // for the retry to be compared with.
    completions_.push_back({hash, body["publicKey"], body["installation"]});
    // Runs with the mutex held and before the reply, so the command has not yet written anything
    // it gets from this answer.
    if (duringCompletion) duringCompletion();
    if (!completionFailures_.empty()) {
      Reply reply = completionFailures_.front();
      completionFailures_.erase(completionFailures_.begin());
      return fill(reply, fake.origin());
    }
    json configuration = {{"configuration",
                           {{"url", fake.origin()},
                            {"token", kToken},
                            {"hostId", hostId_},
                            {"identityKind", "registered-host"}}}};
    return jsonReply(200, configuration.dump());
  }

  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<Reply> challengeFailures_, completionFailures_;
  std::vector<Seen> challenges_, completions_;
  std::vector<std::string> problems_;
  int issued_ = 0;
  // Two minutes ahead, a challenge the command accepts.
  long long expiresIn_ = 120000;
  std::string hostId_ = kHostId;
};



class InstallTest : public ::testing::Test {
 protected:
  // Service manager calls succeed unless a test sets a failing step.
  void SetUp() override { env.fakeServiceManager(); }

  // The link always goes on stdin with a final line feed, never on the command line.
  RunResult install(const std::vector<std::string>& flags, const std::string& link) {
    std::vector<std::string> args{"agent", "install"};
    args.insert(args.end(), flags.begin(), flags.end());
    return env.run(args, link + "\n");
  }
  // Row `index` of a refusal table (see AgentEnv::row).
  RunResult refusal(std::size_t index, const std::vector<std::string>& flags, const std::string& link) {
    std::vector<std::string> args{"agent", "install"};
    args.insert(args.end(), flags.begin(), flags.end());
    return env.row(index, args, link + "\n");
  }

  // Throws if agent.json does not hold valid JSON.
  json agentFile() const { return json::parse(readFile(env.agentPath())); }

  AgentEnv env;
  InstallService service;
};

TEST_F(InstallTest, RegistersHostWritesIdentityConfigurationAndServiceUnit) {
  QEL_ONLY_ON(Linux, "the service is a systemd user unit (Windows: RegistersHostAndStartsItsLogonTask)");
  // The spaces and tab around the link are accepted, so the command trims the text it reads.
  auto r = install({"--ticket-stdin", "--name", "Büro host"}, "  " + service.link() + " \t");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The result line is compact, members in name order, and its setupUrl is the origin followed by
  // "/mail".
  EXPECT_EQ(r.out, "{\"hostId\":\"" + kHostId + "\",\"installed\":true,\"service\":\"qel-host-agent\",\"setupUrl\":\"" +
                       service.fake.origin() + "/mail\"}\n");
  EXPECT_THAT(service.problems(), ::testing::IsEmpty());
  ASSERT_EQ(service.completions().size(), 1u);

  // The document as sent: members in name order, the given name unchanged.
  std::string document;
  ASSERT_TRUE(decodeBase64Url(service.completions()[0].installation, &document));
  json doc = json::parse(document);
  const std::string publicKey = doc["publicKey"];
  // The whole document is compared as text: members in name order, the non-ASCII name byte for
  // byte as given.
  EXPECT_EQ(document, "{\"hostName\":\"Büro host\",\"installationId\":\"" + doc["installationId"].get<std::string>() +
                          "\",\"platform\":\"linux\",\"publicKey\":\"" + publicKey + "\",\"ticket\":\"" + kTicket +
                          "\"}");
  // A version 4 UUID in lower case: version digit 4, variant digit 8, 9, a or b.
  EXPECT_THAT(doc["installationId"].get<std::string>(),
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  // agent.json: registered, compact, no final line feed, owner-only; its key
  // is the one that signed.
  const std::string agentText = readFile(env.agentPath());
  json agent = json::parse(agentText);
  const std::string privateKey = agent["privateKey"];
  // agent.json keeps url, privateKey, hostId, token in that order, not in name order.
  EXPECT_EQ(agentText, "{\"url\":\"" + service.fake.origin() + "\",\"privateKey\":\"" + privateKey +
                           "\",\"hostId\":\"" + kHostId + "\",\"token\":\"" + kToken + "\"}");
  std::string keyBytes, publicBytes;
  ASSERT_TRUE(decodeBase64Url(privateKey, &keyBytes));
  ASSERT_TRUE(decodeBase64Url(publicKey, &publicBytes));
  // The stored private key is 64 bytes whose second half, from byte 32, is the public key the
  // service verified with.
  EXPECT_EQ(keyBytes.substr(32), publicBytes);
  EXPECT_EQ(modeOf(env.agentPath()), 0600);

  EXPECT_EQ(readFile(env.machinePath()), "{\"hostId\":\"" + kHostId +
                                             "\",\"identityKind\":\"registered-host\",\"token\":\"" + kToken +
                                             "\",\"url\":\"" + service.fake.origin() + "\"}");
  EXPECT_EQ(modeOf(env.machinePath()), 0600);
  EXPECT_EQ(modeOf(env.config), 0700);
  // The lock file stays beside agent.json after the run.
  EXPECT_TRUE(exists(env.agentPath() + ".lock"));

  EXPECT_EQ(readFile(env.unitPath()),
            "[Unit]\nDescription=Qel host agent\nAfter=network-online.target\nWants=network-online.target\n\n"
            "[Service]\nExecStart=\"" + executablePath() + "\" agent run\nRestart=always\nRestartSec=10\n\n"
            "[Install]\nWantedBy=default.target\n");
  EXPECT_EQ(modeOf(env.unitPath()), 0600);
  // Exactly three calls, in this order: reload before enable, then restart.
  EXPECT_THAT(env.calls(), ::testing::ElementsAre("systemctl --user daemon-reload",
                                                  "systemctl --user enable qel-host-agent.service",
                                                  "systemctl --user restart qel-host-agent.service"));

  // Installed once; a second run refuses and changes nothing.
  auto again = install({"--ticket-stdin"}, service.link());
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "Host identity already installed; use qel agent status or service\n");
  EXPECT_EQ(readFile(env.agentPath()), agentText);
}

// On Windows the installation names its platform, and the service is a logon
// task that schtasks.exe registers and starts for the running program.
TEST_F(InstallTest, RegistersHostAndStartsItsLogonTask) {
  QEL_ONLY_ON(Windows, "the service is a logon task of the Windows task scheduler");
  // Both schtasks steps exit with status 0.
  env.fakeSchtasks({{"/Create", 0}, {"/Run", 0}});
  // The name is given as explicit UTF-8 bytes so the comparison below does not depend on the
  // source encoding.
  auto r = install({"--ticket-stdin", "--name", "B\xc3\xbcro host"}, service.link());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\"hostId\":\"" + kHostId + "\",\"installed\":true,\"service\":\"qel-host-agent\",\"setupUrl\":\"" +
                       service.fake.origin() + "/mail\"}\n");
  EXPECT_THAT(service.problems(), ::testing::IsEmpty());
  ASSERT_EQ(service.completions().size(), 1u);
  std::string document;
  ASSERT_TRUE(decodeBase64Url(service.completions()[0].installation, &document));
  json doc = json::parse(document);
  EXPECT_EQ(document, "{\"hostName\":\"B\xc3\xbcro host\",\"installationId\":\"" +
                          doc["installationId"].get<std::string>() + "\",\"platform\":\"windows\",\"publicKey\":\"" +
                          doc["publicKey"].get<std::string>() + "\",\"ticket\":\"" + kTicket + "\"}");
  EXPECT_EQ(protection(env.agentPath()), "private");
  EXPECT_EQ(protection(env.machinePath()), "private");
  EXPECT_EQ(protection(env.config), "private");
  EXPECT_EQ(env.schtasksCalls(), env.logonTaskRuns());
  env.expectTaskDefinition("\"" + programPath(windowsProgram()) + "\"");
}

// With the trace on, an installation shows none of its secrets: the link and
// its ticket, the signed installation document, the signature, the host's
// new key and token.
TEST_F(InstallTest, TraceShowsNoSecretOfTheInstallation) {
  // Only the first challenge gets 503, so one traced run fails and the next succeeds, giving both
  // an error trace and a full one to search.
  service.failChallenges({jsonReply(503, "{}")});
  auto traced = [&] {
    RunOptions o = env.options(service.link() + "\n");
    o.env.emplace_back("QEL_DEBUG", "1");
    return runQel({"agent", "install", "--ticket-stdin", "--name", "host"}, o);
  };
  // A braced initializer runs its elements in order, so the 503 is always spent by the first run.
  const std::vector<RunResult> runs{traced(), traced()};
  EXPECT_EQ(runs[0].exitCode, 1);
  EXPECT_NE(runs[0].err.find(": 503, "), std::string::npos) << runs[0].err;
  ASSERT_EQ(runs[1].exitCode, 0) << runs[1].err;
  EXPECT_NE(runs[1].err.find("qel debug: http POST " + service.fake.origin() + "/api/agents/install/complete: 200"),
            std::string::npos)
      << runs[1].err;
  // Proves the trace does reach the service step, so finding no secret there means something.
  const std::string serviceRun = againstWindows()
                                     ? "schtasks.exe\" \"/Create\" \"/F\" \"/TN\" \"Qel Host Agent\" \"/XML\""
                                     : "qel debug: run \"systemctl\" \"--user\" \"daemon-reload\": exit status 0";
  EXPECT_NE(runs[1].err.find(serviceRun), std::string::npos) << runs[1].err;

  std::vector<Canary> canaries{{"installation link", service.link()},
                               {"ticket", kTicket},
                               {"agent token", kToken},
                               {"agent key", agentFile()["privateKey"].get<std::string>()}};
  // Only the successful completion carries a signature and an installation; the challenges carry
  // neither, so exactly two are added, six in all.
  for (const auto& request : service.fake.requests()) {
    json body = json::parse(request.body, nullptr, false);
    for (const char* name : {"signature", "installation"}) {
      if (body.is_object() && body.contains(name)) canaries.push_back({name, body[name].get<std::string>()});
    }
  }
  ASSERT_EQ(canaries.size(), 6u);
  for (const auto& r : runs) expectNoCanary("agent install", r, canaries);
}

TEST_F(InstallTest, UsesTheSystemHostNameWithoutName) {
  char name[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even if
  // truncated.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  auto r = install({"--ticket-stdin"}, service.link());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string document;
  ASSERT_TRUE(decodeBase64Url(service.completions().at(0).installation, &document));
  // Without --name the document carries the system host name.
  EXPECT_EQ(json::parse(document)["hostName"], name);
}

// Each interruption leaves the identity frozen; the retry sends the same key
// and document and then succeeds.
struct Interruption {
  std::string label;
  std::vector<Reply> challengeFailures;
  std::vector<Reply> completionFailures;
  // Milliseconds added to now for the first run's challenges; the retry always gets 120000.
  long long expiresIn;
  std::string error;
};

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.label; }

class InterruptedInstallTest : public InstallTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptedInstallTest, RetryContinuesWithTheFrozenIdentity) {
  const auto& c = GetParam();
  service.failChallenges(c.challengeFailures);
  service.failCompletions(c.completionFailures);
  // Applies only to the first run; it is reset before the retry.
  service.setExpiresIn(c.expiresIn);
  auto first = install({"--ticket-stdin", "--name", "h1"}, service.link());
  EXPECT_EQ(first.exitCode, 1);
  EXPECT_EQ(first.err, c.error + "\n");
  EXPECT_EQ(first.out, "");
  // A failed run writes neither the machine configuration nor the service unit.
  EXPECT_FALSE(exists(env.machinePath()));
  EXPECT_FALSE(exists(env.unitPath()));
  json frozen = agentFile();
  // Frozen means agent.json holds the installation but no hostId or token yet.
  EXPECT_TRUE(frozen.contains("installation"));
  EXPECT_FALSE(frozen.contains("hostId"));
  EXPECT_FALSE(frozen.contains("token"));
  const std::string frozenText = readFile(env.agentPath());

  // A different name or link is refused and leaves the file as it was.
  auto otherName = install({"--ticket-stdin", "--name", "h2"}, service.link());
  EXPECT_EQ(otherName.err, "Frozen installation name differs\n");
  // Only the ticket's first character changes, so the origin and path still match.
  auto otherLink = install({"--ticket-stdin"}, service.link("X" + kTicket.substr(1)));
  EXPECT_EQ(otherLink.err, "Retry with the same installation link; frozen identity retained\n");
  EXPECT_EQ(readFile(env.agentPath()), frozenText);

  // Without this reset the expired or too-distant challenge of some rows would refuse the retry as
  // well.
  service.setExpiresIn(120000);
  auto retry = install({"--ticket-stdin"}, service.link());
  ASSERT_EQ(retry.exitCode, 0) << retry.err;
  EXPECT_THAT(service.problems(), ::testing::IsEmpty());
  auto challenges = service.challenges();
  // At least the first run's challenge and the retry's; rows that fail later may add more.
  ASSERT_GE(challenges.size(), 2u);
  // The same hash and key in the first and last challenge show the retry reused the frozen
  // document and key instead of making new ones.
  EXPECT_EQ(challenges.front().installationHash, challenges.back().installationHash);
  EXPECT_EQ(challenges.front().publicKey, challenges.back().publicKey);
  json registered = agentFile();
  EXPECT_EQ(registered["privateKey"], frozen["privateKey"]);
  EXPECT_FALSE(registered.contains("installation"));
  EXPECT_EQ(registered["hostId"], kHostId);
  std::string document;
  ASSERT_TRUE(decodeBase64Url(service.completions().back().installation, &document));
  // The retry sends the frozen installation text byte for byte.
  EXPECT_EQ(service.completions().back().installation, frozen["installation"]);
  // The name comes from the first run even though the retry passed no --name.
  EXPECT_EQ(json::parse(document)["hostName"], "h1");
}

// Expiry rows: 1000 ms in the past and 240000 ms ahead are refused while 120000 ms is taken; the
// completion rows show that even a 200 answer with a bad or mismatched configuration leaves the
// identity frozen.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedInstallTest,
    ::testing::Values(
        Interruption{"ChallengeRefused", {jsonReply(500, "{}")}, {}, 120000,
                     "Qel request failed (500); check connection and permissions"},
        Interruption{"ChallengeExpired", {}, {}, -1000, "Invalid install challenge"},
        Interruption{"ChallengeTooFarAhead", {}, {}, 240000, "Invalid install challenge"},
        Interruption{"ChallengeWrongOrigin",
                     {jsonReply(200, "{\"challenge\":{\"id\":\"c\",\"nonce\":\"" + kNonce +
                                     "\",\"origin\":\"https://other.example\",\"expiresAt\":EXPIRES}}")},
                     {}, 120000, "Invalid install challenge"},
        Interruption{"CompletionRefused", {}, {jsonReply(409, "{}")}, 120000,
                     "Qel request failed (409); check connection and permissions"},
        Interruption{"CompletionWithoutConfiguration", {}, {jsonReply(200, "{\"ok\":true}")}, 120000,
                     "Invalid installation response"},
        Interruption{"CompletionUppercaseHostId", {},
                     {jsonReply(200, "{\"configuration\":{\"url\":\"ORIGIN\",\"token\":\"" + kToken +
                                     "\",\"hostId\":\"7F0E3A1C-5B2D-4E6F-8A9B-0C1D2E3F4A5B\","
                                     "\"identityKind\":\"registered-host\"}}")},
                     120000, "Invalid installed host identity"},
        Interruption{"CompletionOtherKind", {},
                     {jsonReply(200, "{\"configuration\":{\"url\":\"ORIGIN\",\"token\":\"" + kToken + "\",\"hostId\":\"" +
                                     kHostId + "\",\"identityKind\":\"managed-server\"}}")},
                     120000, "Invalid installed host identity"},
        Interruption{"CompletionLongToken", {},
                     {jsonReply(200, "{\"configuration\":{\"url\":\"ORIGIN\",\"token\":\"" + kToken + "x\",\"hostId\":\"" +
                                     kHostId + "\",\"identityKind\":\"registered-host\"}}")},
                     120000, "Invalid installed host identity"}),
    [](const auto& info) { return info.param.label; });

TEST_F(InstallTest, CompletingIdentityNeedsItsOwnHostIdBack) {
  // The service confirms the host, but then the machine configuration cannot
  // be written (a directory took its place): the identity is completing.
  service.duringCompletion = [this] { ::mkdir(env.machinePath().c_str(), 0700); };
  auto first = install({"--ticket-stdin"}, service.link());
  service.duringCompletion = nullptr;
  EXPECT_EQ(first.exitCode, 1);
  EXPECT_EQ(first.err, "Refusing unsafe file\n");
  json completing = agentFile();
  // Completing means agent.json holds the installation together with the returned hostId and
  // token.
  EXPECT_TRUE(completing.contains("installation"));
  EXPECT_EQ(completing["hostId"], kHostId);
  EXPECT_EQ(completing["token"], kToken);
  ::rmdir(env.machinePath().c_str());

  // A completion that names another host is refused; the file stays.
  const std::string completingText = readFile(env.agentPath());
  // Only this and later completions name the other host.
  service.setHostId("aaaaaaaa-0123-4567-89ab-0123456789ab");
  auto other = install({"--ticket-stdin"}, service.link());
  EXPECT_EQ(other.err, "Invalid installed host identity\n");
  // The refused completion leaves agent.json byte for byte and writes no machine configuration.
  EXPECT_EQ(readFile(env.agentPath()), completingText);
  EXPECT_FALSE(exists(env.machinePath()));

  service.setHostId(kHostId);
  auto retry = install({"--ticket-stdin"}, service.link());
  ASSERT_EQ(retry.exitCode, 0) << retry.err;
  json registered = agentFile();
  EXPECT_FALSE(registered.contains("installation"));
  EXPECT_EQ(registered["privateKey"], completing["privateKey"]);
  EXPECT_THAT(service.problems(), ::testing::IsEmpty());
}

TEST_F(InstallTest, RefusesWithoutTouchingFiles) {
  struct Case {
    std::vector<std::string> flags;
    std::string link;
    std::string error;
  };
  const std::string origin = service.fake.origin();
  // Links with a query, user info, a trailing slash, 42 ticket characters or a '+' are
  // private-link refusals; plain HTTP off loopback is refused in any scheme case; a flag value of
  // --ticket-stdin, as in --name --ticket-stdin, does not count as that flag.
  const std::vector<Case> cases = {
      {{"--ticket-stdin"}, origin + "/agents/install?x=1#" + kTicket, "Use the owner's private agent installation link"},
      {{"--ticket-stdin"}, "http://user@127.0.0.1:" + std::to_string(service.fake.port()) + "/agents/install#" + kTicket,
       "Use the owner's private agent installation link"},
      {{"--ticket-stdin"}, origin + "/agents/install/#" + kTicket, "Use the owner's private agent installation link"},
      {{"--ticket-stdin"}, origin + "/agents/install#" + kTicket.substr(1), "Use the owner's private agent installation link"},
      {{"--ticket-stdin"}, origin + "/agents/install#" + kTicket.substr(1) + "+", "Use the owner's private agent installation link"},
      {{"--ticket-stdin"}, "http://example.com/agents/install#" + kTicket,
       "Use HTTPS console origin without a path (HTTP only for loopback testing)"},
      {{"--ticket-stdin"}, "hTtP://example.com/agents/install#" + kTicket,
       "Use HTTPS console origin without a path (HTTP only for loopback testing)"},
      {{}, service.link(), "Provide the private installation link on stdin, never a command argument"},
      {{"--name", "--ticket-stdin"}, service.link(), "Provide the private installation link on stdin, never a command argument"},
      {{"--ticket-stdin", "--name"}, service.link(), "Missing host name"},
      {{"--ticket-stdin", service.link()}, service.link(), "Unknown agent installation flag"},
      {{"--ticket-stdin", "--name", std::string(129, 'n')}, service.link(), "Invalid host name"},
      {{"--ticket-stdin", "--name", "a\tb"}, service.link(), "Invalid host name"},
      {{"--ticket-stdin", "--name", "   "}, service.link(), "Invalid host name"},
      // No-break, em and ideographic spaces are white space too.
      {{"--ticket-stdin", "--name", "\u00a0\u2003\u3000"}, service.link(), "Invalid host name"},
      {{"--ticket-stdin"}, "", "Value cannot be empty"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    // Runs through env.row with the row's index, as the refusal table there expects.
    auto r = refusal(i, c.flags, c.link);
    EXPECT_EQ(r.exitCode, 1) << c.link;
    EXPECT_EQ(r.err, c.error + "\n") << c.link;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(env.agentPath())) << c.error;
  }
  // Across every row: no request reached the service, no tool ran, no service manager was started.
  EXPECT_EQ(service.fake.requests().size(), 0u);
  EXPECT_THAT(env.calls(), ::testing::IsEmpty());
  EXPECT_EQ(env.serviceManagerRuns(), 0u);

  // A name of exactly 128 bytes is accepted.
  auto r = install({"--ticket-stdin", "--name", std::string(126, 'n') + "é"}, service.link());
  // 126 times 'n' plus the two UTF-8 bytes of 'é' make 128, so the limit counts bytes; 129 was
  // refused above.
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(InstallTest, AcceptsTheLinkAmidUnicodeWhiteSpace) {
  // No-break, ideographic and em spaces around the link are trimmed like ASCII white space.
  auto r = install({"--ticket-stdin"}, "\u00a0\u3000" + service.link() + "\u2003\u00a0");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(agentFile()["url"], service.fake.origin());
  EXPECT_THAT(service.problems(), ::testing::IsEmpty());
}

// A scheme is case-insensitive: the identity keeps the origin the service
// names, which the challenge must repeat byte for byte.
class LinkSchemeTest : public InstallTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LinkSchemeTest, SchemeOfTheLinkIsTakenInLowerCase) {
  const std::string origin = service.fake.origin();
  ASSERT_TRUE(origin.starts_with("http://"));
  // substr(4) drops "http", so the link keeps everything but the scheme's letters.
  auto r = install({"--ticket-stdin"}, GetParam() + service.link().substr(4));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Both files store the origin with the scheme in lower case, as the service names it in its
  // challenge.
  EXPECT_EQ(agentFile()["url"], origin);
  EXPECT_EQ(json::parse(readFile(env.machinePath()))["url"], origin);
  EXPECT_THAT(service.problems(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Agent, LinkSchemeTest, ::testing::Values("HTTP", "hTtP"));

TEST_F(InstallTest, KeepsAnExistingManagedIdentity) {
  makeDirectory(env.home + "/.config");
  makeDirectory(env.config);
  // A machine configuration without agent.json is a managed identity, which install leaves alone
  // without a request.
  const std::string managed = "{\"url\":\"" + service.fake.origin() + "\",\"token\":\"" + std::string(43, 'm') + "\"}";
  writeFile(env.machinePath(), managed);
  auto r = install({"--ticket-stdin"}, service.link());
  EXPECT_EQ(r.err, "Existing managed machine identity retained; external installation refused\n");
  EXPECT_FALSE(exists(env.agentPath()));
  EXPECT_EQ(readFile(env.machinePath()), managed);
  EXPECT_EQ(service.fake.requests().size(), 0u);
}

TEST_F(InstallTest, ExistingIdentityGuards) {
  const std::string origin = service.fake.origin();
  env.registerHost(origin);
  const std::string agentText = readFile(env.agentPath());

  // A machine configuration that is not this identity's.
  writeFile(env.machinePath(), "{\"url\":\"" + origin + "\",\"token\":\"" + std::string(43, 'x') + "\"}");
  // Same origin, another token: the existing identity is not replaced.
  auto differs = install({"--ticket-stdin"}, service.link());
  EXPECT_EQ(differs.err, "Existing machine identity differs; replacement refused\n");

  // Another origin.
  auto other = install({"--ticket-stdin"}, "http://localhost:" + std::to_string(service.fake.port()) +
                                               "/agents/install#" + kTicket);
  // Same port but named localhost, so the origin differs from the registered one.
  EXPECT_EQ(other.err, "Agent origin differs; existing identity retained\n");
  EXPECT_EQ(readFile(env.agentPath()), agentText);
  EXPECT_EQ(service.fake.requests().size(), 0u);
}

TEST_F(InstallTest, UnusableIdentityFilesAreReported) {
  makeDirectory(env.home + "/.config");
  makeDirectory(env.config);
  // Needed before generateKeyPair.
  crypto::init();
  auto keys = crypto::generateKeyPair();
  std::string mismatched = keys->privateKey;
  // Byte 40 lies in the public half (bytes 32 to 63), so one flipped bit leaves a key whose public
  // half no longer matches its seed.
  mismatched[40] = static_cast<char>(mismatched[40] ^ 1);
  struct Case {
    std::string content;
    unsigned mode;
    std::string error;
  };
  // Mode 0640 and a file of 65537 bytes count as unprotected; a duplicate member does not rescue
  // an earlier one of the wrong type; the 32-byte seed alone is not an agent key.
  const std::vector<Case> cases = {
      {"{\"url\":\"x\",\"privateKey\":\"" + crypto::base64url(keys->privateKey) + "\"}", 0640,
       "Protected agent identity required"},
      {std::string(65537, ' '), 0600, "Protected agent identity required"},
      {"not json", 0600, "Invalid agent identity"},
      {"{\"url\":5}", 0600, "Invalid agent identity"},
      // Wrong-typed even where a later duplicate would be usable.
      {"{\"url\":5,\"url\":\"x\",\"privateKey\":\"" + crypto::base64url(keys->privateKey) + "\"}", 0600,
       "Invalid agent identity"},
      {"{\"url\":\"x\",\"privateKey\":\"" + crypto::base64url(mismatched) + "\"}", 0600, "Invalid agent key"},
      {"{\"url\":\"x\",\"privateKey\":\"" + crypto::base64url(keys->seed) + "\"}", 0600, "Invalid agent key"},
  };
  for (const auto& c : cases) {
    writeFile(env.agentPath(), c.content, c.mode);
    auto r = install({"--ticket-stdin"}, service.link());
    EXPECT_EQ(r.err, c.error + "\n") << c.content.substr(0, 40);
    // Each refusal leaves the file byte for byte as written.
    EXPECT_EQ(readFile(env.agentPath()), c.content);
    // Commands that need the registered identity refuse all of them alike.
    auto status = env.run({"agent", "status"});
    EXPECT_EQ(status.err, "Registered agent identity is not installed\n");
  }
  EXPECT_EQ(service.fake.requests().size(), 0u);
}

TEST_F(InstallTest, ServiceFailureKeepsTheRegistration) {
  // Only the named step fails: enable under Linux, /Create under Windows.
  env.fakeServiceManager(againstWindows() ? "/Create" : "enable");
  auto r = install({"--ticket-stdin"}, service.link());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("Host registered; background service not started: ") +
                       (againstWindows() ? "Cannot register current-user Qel logon task"
                                         : "Cannot register current-user Qel systemd service") +
                       ". Retry qel agent service\n");
  // The registration stays: hostId in agent.json and a machine configuration.
  EXPECT_EQ(agentFile()["hostId"], kHostId);
  EXPECT_TRUE(exists(env.machinePath()));

  env.fakeServiceManager();
  // With a working service manager, the service step alone finishes the install and prints
  // nothing.
  auto again = env.run({"agent", "service"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "");
}

TEST_F(InstallTest, InstallsTheSkillWhenOpenClawIsPresent) {
  QEL_ONLY_ON(Linux, "OpenClaw is a shell script here, and qel.exe installs no OpenClaw skill");
  env.fakeOpenClaw("exit 0");
  ::mkdir(env.state.c_str(), 0700);
  auto r = install({"--ticket-stdin"}, service.link());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("Existing OpenClaw skill"), std::string::npos);
  EXPECT_TRUE(exists(env.skillPath()));
  // A newly written skill file is owner-only.
  EXPECT_EQ(modeOf(env.skillPath()), 0600);
}

TEST_F(InstallTest, ReportsAnUnsafeSkillDirectoryAndGoesOn) {
  QEL_ONLY_ON(Linux, "OpenClaw is a shell script here, and qel.exe installs no OpenClaw skill");
  env.fakeOpenClaw("exit 0");
  ::mkdir(env.state.c_str(), 0700);
  ::mkdir((env.state + "/skills").c_str(), 0777);
  ::chmod((env.state + "/skills").c_str(), 0777);
  // The chmod after mkdir sets 0777 in full, since the umask trims mkdir's mode; with others able
  // to write there, install still succeeds, prints a notice ahead of its result and writes no
  // skill.
  auto r = install({"--ticket-stdin"}, service.link());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Existing OpenClaw skill retained; compare the shipped Qel instructions in the documentation\n"
                   "{\"hostId\":\"" + kHostId + "\",\"installed\":true,\"service\":\"qel-host-agent\",\"setupUrl\":\"" +
                       service.fake.origin() + "/mail\"}\n");
  EXPECT_FALSE(exists(env.skillPath()));
}

TEST_F(InstallTest, ConfigFileVariableMovesTheIdentityAndRefusesTheService) {
  const std::string other = env.dir.path() + "/elsewhere/m.json";
  auto options = env.options(service.link() + "\n");
  // The options unset QEL_CONFIG_FILE by default, so it is removed from that list before being
  // set.
  options.unsetEnv.erase(std::remove(options.unsetEnv.begin(), options.unsetEnv.end(), "QEL_CONFIG_FILE"),
                         options.unsetEnv.end());
  options.env.emplace_back("QEL_CONFIG_FILE", other);
  auto r = runQel({"agent", "install", "--ticket-stdin"}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, std::string("Host registered; background service not started: ") +
                       (againstWindows() ? "Windows" : "Linux") +
                       " automatic startup requires the default protected user identity path. Retry qel agent service\n");
  // agent.json and its lock move into the directory of the named file, which itself holds the
  // machine configuration.
  EXPECT_TRUE(exists(env.dir.path() + "/elsewhere/agent.json"));
  EXPECT_TRUE(exists(env.dir.path() + "/elsewhere/agent.json.lock"));
  EXPECT_TRUE(exists(other));
  EXPECT_FALSE(exists(env.agentPath()));
  EXPECT_THAT(env.calls(), ::testing::IsEmpty());
  EXPECT_EQ(env.serviceManagerRuns(), 0u);
}

}  // namespace
}  // namespace qel::test
