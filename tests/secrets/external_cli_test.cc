// The external client end to end: first contact, the identity file, and
// signed requests checked by a fake service that verifies every signature
// with a second Ed25519 implementation (OpenSSL).
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "cli_fixture.h"
#include "crypto/crypto.h"
#include "support/canary.h"
#include "support/openssl_verify.h"

namespace qel::secrets::testing {
namespace {

constexpr const char* kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-abcde";  // 43 characters
constexpr const char* kClientId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kValue = "Sup3r-s3cret value";

std::string sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

json::Value object(json::Object members) { return json::Value(std::move(members)); }

std::string text(const json::Value& v) { return json::write(v).value_or(""); }

// The service side of the signed exchange.
class SignedService {
 public:
  explicit SignedService(test::FakeService& fake) : fake_(fake) {
    fake_.on("POST", "/api/secrets/external/challenge", [this](const test::RecordedRequest& r) { return challenge(r); });
    fake_.on("POST", "/api/secrets/external/execute", [this](const test::RecordedRequest& r) { return execute(r); });
  }

  // Shapes the next challenges (the default is a valid one).
  std::function<void(json::Value&)> tweakChallenge;
  // The client ID the execute answer names ("" leaves `client` out).
  std::string answerClientId = kClientId;
  int executeStatus = 200;

  std::vector<json::Value> challenges() {
    std::lock_guard lock(mutex_);
    return challengeBodies_;
  }
  std::vector<std::string> operations() {
    std::lock_guard lock(mutex_);
    return operations_;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  test::Reply challenge(const test::RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    json::Value body = parsed(r.body);
    challengeBodies_.push_back(body);
    Issued issued;
    issued.id = "c0ffee00-0000-4000-8000-00000000000" + std::to_string(issued_.size() % 10);
    issued.nonce = std::string(42, 'n') + std::to_string(issued_.size() % 10);
    issued.hash = str(body, "operationHash");
    issued.publicKey = str(body, "publicKey");
    issued_.push_back(issued);
    json::Value c = object({{"challengeId", issued.id},
                            {"nonce", issued.nonce},
                            {"origin", fake_.origin()},
                            {"expiresAt", json::Value(static_cast<long long>(nowMs() + 60000))}});
    if (tweakChallenge) tweakChallenge(c);
    return reply(200, text(object({{"challenge", c}})));
  }

  test::Reply execute(const test::RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    json::Value body = parsed(r.body);
    const Issued* issued = nullptr;
    for (const auto& i : issued_)
      if (i.id == str(body, "challengeId")) issued = &i;
    std::string operation, publicKey, signature;
    if (issued == nullptr || str(body, "publicKey") != issued->publicKey ||
        !test::decodeBase64Url(str(body, "operation"), &operation) ||
        !test::decodeBase64Url(str(body, "publicKey"), &publicKey) ||
        !test::decodeBase64Url(str(body, "signature"), &signature)) {
      failures_.push_back("malformed execute");
      return reply(400, "");
    }
    if (sha256Hex(operation) != issued->hash) {
      failures_.push_back("operation does not match its hash");
      return reply(400, "");
    }
    std::string message = std::string("QEL-SECRETS-EXTERNAL-V1\n") + fake_.origin() + "\n" + issued->id + "\n" +
                          issued->nonce + "\n" + issued->hash;
    if (!test::opensslVerifyEd25519(publicKey, message, signature)) {
      failures_.push_back("bad signature");
      return reply(401, "");
    }
    // The check is real: the same signature over another operation fails.
    std::string tampered = message;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    if (test::opensslVerifyEd25519(publicKey, tampered, signature)) failures_.push_back("tampered message verified");
    operations_.push_back(operation);
    if (executeStatus != 200) return reply(executeStatus, "");
    json::Value result = object({{"ok", true}, {"value", "LEAKED-VALUE"}});
    if (!answerClientId.empty()) result.set("client", object({{"id", answerClientId}, {"name", "box"}}));
    return reply(200, text(result));
  }

  struct Issued {
    std::string id, nonce, hash, publicKey;
  };
  test::FakeService& fake_;
  std::mutex mutex_;
  std::vector<Issued> issued_;
  std::vector<json::Value> challengeBodies_;
  std::vector<std::string> operations_;
  std::vector<std::string> failures_;
};

class ExternalCli : public CliTest {
 protected:
  std::string contactLink() const { return service_.origin() + "/secrets/contact/" + kToken; }

  void TearDown() override { EXPECT_TRUE(signed_.failures().empty()) << signed_.failures().front(); }

  // First contact through the binary; the identity ends up bound.
  void introduce() {
    auto r = qel({"secrets", "request", "API_KEY", "--contact", contactLink(), "--name", "  Build box  "});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  json::Value identity() { return parsed(test::readFile(externalPath())); }

  void rewriteIdentity(const std::function<void(json::Value&)>& change) {
    json::Value id = identity();
    change(id);
    test::writeFile(externalPath(), text(id), 0600);
  }

  SignedService signed_{service_};
};

TEST_F(ExternalCli, FirstContactCreatesABoundIdentityAndSignsTheRequest) {
  ASSERT_FALSE(test::exists(machinePath()));
  auto r = qel({"secrets", "request", "API_KEY", "--contact", contactLink(), "--name", "  Build box  "});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"client\": {\n    \"id\": \"" + std::string(kClientId) +
                       "\",\n    \"name\": \"box\"\n  },\n  \"ok\": true\n}\n");

  for (const auto& req : service_.requests()) {
    EXPECT_EQ(req.header("Authorization"), "");
    EXPECT_TRUE(req.header("User-Agent").starts_with("QEL-CLI/"));
  }
  auto challenges = signed_.challenges();
  ASSERT_EQ(challenges.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : challenges[0].asObject()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"contact", "operationHash", "publicKey"}));
  EXPECT_EQ(str(challenges[0], "contact"), kToken);

  auto operations = signed_.operations();
  ASSERT_EQ(operations.size(), 1u);
  json::Value op = parsed(operations[0]);
  EXPECT_EQ(str(op, "clientName"), "Build box");
  EXPECT_EQ(str(op, "method"), "POST");
  EXPECT_EQ(str(op, "path"), "/api/secrets/requests");
  std::string idempotencyKey = str(*op.find("body"), "idempotencyKey");
  EXPECT_TRUE(operations[0].starts_with(R"({"body":{"idempotencyKey":")" + idempotencyKey +
                                        R"(","name":"API_KEY","purpose":"Application configuration"},"clientName")"))
      << operations[0];

  // The stored identity: compact, declared member order, no final line feed,
  // bound (no contact token), its key the one that signed.
  std::string stored = test::readFile(externalPath());
  EXPECT_EQ(test::protection(externalPath()), "private");
  EXPECT_EQ(test::protection(home_.file("ext")), "private");
  EXPECT_FALSE(stored.ends_with("\n"));
  json::Value id = parsed(stored);
  keys.clear();
  for (const auto& [k, v] : id.asObject()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "name", "privateKey", "clientId", "attempts"}));
  EXPECT_EQ(str(id, "url"), service_.origin());
  EXPECT_EQ(str(id, "name"), "Build box");
  EXPECT_EQ(str(id, "clientId"), kClientId);
  std::string privateKey;
  ASSERT_TRUE(test::decodeBase64Url(str(id, "privateKey"), &privateKey));
  ASSERT_EQ(privateKey.size(), 64u);
  std::string announced;
  ASSERT_TRUE(test::decodeBase64Url(str(challenges[0], "publicKey"), &announced));
  EXPECT_EQ(announced, privateKey.substr(32));
  const auto& attempts = id.find("attempts")->asObject();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].second.asString(), idempotencyKey);
  EXPECT_EQ(attempts[0].first, sha256Hex(R"({"name":"API_KEY","purpose":"Application configuration"})"));
}

TEST_F(ExternalCli, RepeatedRequestsReuseTheirKeyAndUseTheClientId) {
  introduce();
  ASSERT_EQ(qel({"secrets", "request", "API_KEY"}).exitCode, 0);
  ASSERT_EQ(qel({"secrets", "request", "API_KEY", "--purpose", "other"}).exitCode, 0);
  ASSERT_EQ(qel({"secrets", "request", "API_KEY", "--request-id", "mine-1"}).exitCode, 0);
  auto ops = signed_.operations();
  ASSERT_EQ(ops.size(), 4u);
  auto key = [&](std::size_t i) { return str(*parsed(ops[i]).find("body"), "idempotencyKey"); };
  EXPECT_EQ(key(1), key(0));
  EXPECT_NE(key(2), key(0));
  EXPECT_EQ(key(3), "mine-1");
  EXPECT_EQ(identity().find("attempts")->asObject().size(), 2u);

  auto challenges = signed_.challenges();
  for (std::size_t i = 1; i < challenges.size(); ++i) {
    EXPECT_EQ(str(challenges[i], "clientId"), kClientId);
    EXPECT_EQ(challenges[i].find("contact"), nullptr);
  }
}

TEST_F(ExternalCli, EveryCommandIsSignedWithItsOperation) {
  introduce();
  service_.on("DELETE", "/api/secrets/x", reply(500, ""));  // never reached directly
  auto r = qel({"secrets", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("LEAKED"), std::string::npos);
  r = qel({"secrets", "delete", "a/b"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Key deleted\n");
  r = qel({"secrets", "set", "id1"}, std::string(kValue) + "\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find(kValue), std::string::npos);

  auto ops = signed_.operations();
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[1], R"({"body":null,"clientName":"Build box","method":"GET","path":"/api/secrets"})");
  EXPECT_EQ(ops[2], R"({"body":null,"clientName":"Build box","method":"DELETE","path":"/api/secrets/a%2Fb"})");
  EXPECT_EQ(ops[3], R"({"body":{"value":"Sup3r-s3cret value"},"clientName":"Build box","method":"PATCH","path":"/api/secrets/id1"})");
  EXPECT_EQ(service_.count("DELETE", "/api/secrets/x"), 0u);
}

// With the trace on, no secret of the signed exchange shows: not the
// contact link or its token, the identity's private key, a signature, the
// signed operation or a secret value sent or answered.
TEST_F(ExternalCli, TraceShowsNoSecretOfTheSignedExchange) {
  const std::vector<std::pair<std::string, std::string>> traced{{"QEL_DEBUG", "1"}};
  std::vector<test::RunResult> runs;
  runs.push_back(qel({"secrets", "request", "API_KEY", "--contact", contactLink(), "--name", "box"}, "", traced));
  runs.push_back(qel({"secrets", "set", "id1"}, std::string(kValue) + "\n", traced));
  runs.push_back(qel({"secrets", "list"}, "", traced));
  signed_.executeStatus = 403;
  runs.push_back(qel({"secrets", "create", "NEW"}, kValue, traced));
  ASSERT_EQ(runs[0].exitCode, 0) << runs[0].err;
  ASSERT_EQ(runs[1].exitCode, 0) << runs[1].err;

  std::vector<test::Canary> canaries{{"contact link", contactLink()},
                                     {"contact token", kToken},
                                     {"external client key", str(identity(), "privateKey")},
                                     {"secret value", kValue},
                                     {"answered value", "LEAKED-VALUE"}};
  for (const auto& request : service_.requests()) {
    json::Value body = parsed(request.body);
    if (body.find("signature") != nullptr) canaries.push_back({"signature", str(body, "signature")});
    if (body.find("operation") != nullptr) canaries.push_back({"signed operation", str(body, "operation")});
  }
  ASSERT_GE(canaries.size(), 9u);
  for (const auto& r : runs) {
    EXPECT_NE(r.err.find("qel debug: http POST " + service_.origin() + "/api/secrets/external/execute: "),
              std::string::npos)
        << r.err;
    test::expectNoCanary("a signed command", r, canaries);
  }
}

TEST_F(ExternalCli, ForbiddenCreateNamesTheOwnerSetting) {
  introduce();
  signed_.executeStatus = 403;
  auto r = qel({"secrets", "create", "NEW"}, kValue);
  EXPECT_EQ(r.err, "Owner must enable Create secrets for this client in " + service_.origin() +
                       "/secrets; use qel secrets request for owner entry\n");
  r = qel({"secrets", "rename", "id1", "NEW"});
  EXPECT_EQ(r.err, "Qel request failed (403); check connection and permissions\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ExternalCli, ChallengesThatBreakARuleAreRefusedBeforeSigning) {
  introduce();
  std::string origin = service_.origin();
  struct Case {
    const char* what;
    std::function<void(json::Value&)> tweak;
  };
  auto expiresIn = [](long long ms) {
    return [ms](json::Value& c) { c.set("expiresAt", json::Value(static_cast<long long>(nowMs() + ms))); };
  };
  const Case cases[] = {
      {"origin with a trailing slash", [&](json::Value& c) { c.set("origin", origin + "/"); }},
      {"another origin", [](json::Value& c) { c.set("origin", "https://evil.example"); }},
      {"expired a moment ago", expiresIn(-1)},
      {"181 seconds ahead", expiresIn(181000)},
      {"nonce of 42", [](json::Value& c) { c.set("nonce", std::string(42, 'a')); }},
      {"nonce of 44", [](json::Value& c) { c.set("nonce", std::string(44, 'a')); }},
      {"nonce with a dot", [](json::Value& c) { c.set("nonce", std::string(42, 'a') + "."); }},
      {"upper-case challenge ID", [](json::Value& c) { c.set("challengeId", "C0FFEE00-0000-4000-8000-000000000000"); }},
      {"short challenge ID", [](json::Value& c) { c.set("challengeId", "c0ffee00-0000-4000-8000-00000000000"); }},
      {"expiry as text", [](json::Value& c) { c.set("expiresAt", std::to_string(nowMs() + 60000)); }},
      {"no expiry", [](json::Value& c) { std::erase_if(c.asObject(), [](auto& m) { return m.first == "expiresAt"; }); }},
      {"not an object", [](json::Value& c) { c = json::Value("challenge"); }},
  };
  // In-process but for the first row, which runs the binary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    signed_.tweakChallenge = c.tweak;
    auto r = &c == cases ? qel({"secrets", "list"}) : inProcess({"secrets", "list"}, systemClock());
    EXPECT_EQ(r.err, "Invalid external challenge\n");
  }
  EXPECT_EQ(signed_.operations().size(), 1u);  // only the introduction ran

  signed_.tweakChallenge = expiresIn(179000);
  auto r = qel({"secrets", "list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(ExternalCli, ClientIdBindingIsNeverReplaced) {
  // A client ID named by the challenge binds before the operation is signed.
  signed_.tweakChallenge = [](json::Value& c) { c.set("clientId", kClientId); };
  signed_.answerClientId = "";
  auto r = qel({"secrets", "request", "API_KEY", "--contact", contactLink(), "--name", "box"});
  EXPECT_EQ(r.err, "Invalid external client response\n");
  EXPECT_EQ(str(identity(), "clientId"), kClientId);
  EXPECT_EQ(identity().find("contact"), nullptr);
  std::string bound = test::readFile(externalPath());

  signed_.tweakChallenge = [](json::Value& c) { c.set("clientId", "11111111-2222-3333-4444-555555555555"); };
  r = qel({"secrets", "list"});
  EXPECT_EQ(r.err, "External identity binding changed\n");
  EXPECT_EQ(signed_.operations().size(), 1u);

  signed_.tweakChallenge = nullptr;
  signed_.answerClientId = "11111111-2222-3333-4444-555555555555";
  r = qel({"secrets", "list"});
  EXPECT_EQ(r.err, "External identity binding changed\n");
  signed_.answerClientId = "NOT-A-CLIENT-ID";
  r = qel({"secrets", "list"});
  EXPECT_EQ(r.err, "Invalid external client response\n");
  EXPECT_EQ(test::readFile(externalPath()), bound);
}

TEST_F(ExternalCli, FailedFirstContactLeavesNoIdentity) {
  std::string base = service_.origin() + "/secrets/contact/";
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  const Case cases[] = {
      {{}, "Use the owner's private contact link with --contact and --name for your first key request"},
      {{"--name", "box"}, "Use the owner's private contact link with --contact and --name for your first key request"},
      {{"--contact", base + kToken + "/", "--name", "box"}, "Invalid owner contact link"},
      {{"--contact", base + std::string(kToken).substr(1), "--name", "box"}, "Invalid owner contact link"},
      {{"--contact", base + kToken + "x", "--name", "box"}, "Invalid owner contact link"},
      {{"--contact", base + kToken + "?x=1", "--name", "box"}, "Invalid owner contact link"},
      {{"--contact", base + kToken + "#f", "--name", "box"}, "Invalid owner contact link"},
      {{"--contact", "http://u:p@127.0.0.1/secrets/contact/" + std::string(kToken), "--name", "box"},
       "Invalid owner contact link"},
      {{"--contact", service_.origin() + "/secrets/contact/" + std::string(42, 'a') + "!", "--name", "box"},
       "Invalid owner contact link"},
      {{"--contact", "http://example.com/secrets/contact/" + std::string(kToken), "--name", "box"},
       "Use HTTPS console origin without a path (HTTP only for loopback testing)"},
      {{"--contact", "http://127.0.0.2/secrets/contact/" + std::string(kToken), "--name", "box"},
       "Use HTTPS console origin without a path (HTTP only for loopback testing)"},
      {{"--contact", base + kToken}, "Use --name to identify this external client"},
      {{"--contact", base + kToken, "--name", "tab\there"}, "Invalid external client name"},
      {{"--contact", base + kToken, "--name", "del\x7f"}, "Invalid external client name"},
      {{"--contact", base + kToken, "--name", "line\nfeed"}, "Invalid external client name"},
      {{"--contact", base + kToken, "--name", "   "}, "Invalid external client name"},
      {{"--contact", base + kToken, "--name", "\xc2\xa0 \xe3\x80\x80"}, "Invalid external client name"},
      {{"--contact", base + kToken, "--name", std::string(129, 'n')}, "Invalid external client name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args{"secrets", "request", "API_KEY"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = qel(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_FALSE(test::exists(externalPath()));
  }
  EXPECT_TRUE(service_.requests().empty());

  // A failed exchange after the identity was made keeps it: the key is the
  // client's, whatever the service said.
  signed_.executeStatus = 500;
  auto r = qel({"secrets", "request", "API_KEY", "--contact", base + kToken, "--name", std::string(128, 'n')});
  EXPECT_EQ(r.err, "Qel request failed (500); check connection and permissions\n");
  EXPECT_EQ(str(identity(), "contact"), kToken);
  EXPECT_EQ(str(identity(), "name"), std::string(128, 'n'));
}

TEST_F(ExternalCli, AnExistingIdentityIsNeverReplaced) {
  introduce();
  std::string before = test::readFile(externalPath());
  auto r = qel({"secrets", "request", "API_KEY", "--contact", contactLink(), "--name", "other"});
  EXPECT_EQ(r.err, "External identity already exists; omit --contact and --name (no identity replacement)\n");
  r = qel({"secrets", "list", "--name", "other"});
  EXPECT_EQ(r.err, "External first contact must request a key\n");
  installMachine();
  r = qel({"secrets", "request", "API_KEY", "--name", "other"});
  EXPECT_EQ(r.err, "Managed server identity is already installed; refusing external replacement\n");
  EXPECT_EQ(test::readFile(externalPath()), before);
}

TEST_F(ExternalCli, DamagedOrUnprotectedIdentitiesAreRefused) {
  introduce();
  std::string good = test::readFile(externalPath());
  auto flipPublicHalf = [](json::Value& id) {
    std::string key;
    ASSERT_TRUE(test::decodeBase64Url(str(id, "privateKey"), &key));
    key[63] = static_cast<char>(key[63] ^ 1);
    id.set("privateKey", crypto::base64url(key));
  };
  struct Case {
    const char* what;
    std::function<void(json::Value&)> change;
    unsigned mode;
    std::string error;
  };
  const Case cases[] = {
      {"public half does not match the seed", flipPublicHalf, 0600, "Invalid external identity"},
      {"short key", [](json::Value& id) { id.set("privateKey", "AAAA"); }, 0600, "Invalid external identity"},
      {"empty name", [](json::Value& id) { id.set("name", ""); }, 0600, "Invalid external identity"},
      {"name too long", [](json::Value& id) { id.set("name", std::string(129, 'x')); }, 0600, "Invalid external identity"},
      {"numeric url", [](json::Value& id) { id.set("url", 5); }, 0600, "Invalid external identity"},
      {"numeric url before the stored one",
       [](json::Value& id) { id.asObject().insert(id.asObject().begin(), {"URL", 5}); }, 0600,
       "Invalid external identity"},
      {"attempts of the wrong type", [](json::Value& id) { id.set("attempts", json::Array{}); }, 0600,
       "Invalid external identity"},
      {"readable by others", nullptr, 0644, "Protected external identity required"},
      {"plain-HTTP foreign origin", [](json::Value& id) { id.set("url", "http://example.com"); }, 0600,
       "Use HTTPS console origin without a path (HTTP only for loopback testing)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::writeFile(externalPath(), good, 0600);
    if (c.change) rewriteIdentity(c.change);
    test::setMode(externalPath(), c.mode);
    auto r = qel({"secrets", "list"});
    EXPECT_EQ(r.err, c.error + "\n");
  }
  test::writeFile(externalPath(), "{", 0600);
  EXPECT_EQ(qel({"secrets", "list"}).err, "Invalid external identity\n");
  test::writeFile(externalPath(), std::string(65537, ' '), 0600);
  EXPECT_EQ(qel({"secrets", "list"}).err, "Protected external identity required\n");
  EXPECT_EQ(signed_.operations().size(), 1u);
}

TEST_F(ExternalCli, AttemptHistoryIsBounded) {
  introduce();
  rewriteIdentity([](json::Value& id) {
    json::Object attempts = id.find("attempts")->asObject();
    for (int i = 0; attempts.size() < 200; ++i) {
      char key[65];
      std::snprintf(key, sizeof key, "%064d", i);
      attempts.emplace_back(key, "k" + std::to_string(i));
    }
    id.set("attempts", attempts);
  });
  std::string before = test::readFile(externalPath());
  auto r = qel({"secrets", "request", "NEW_KEY"});
  EXPECT_EQ(r.err, "Use an explicit --request-id; durable request history is full\n");
  EXPECT_EQ(test::readFile(externalPath()), before);
  r = qel({"secrets", "request", "NEW_KEY", "--request-id", "explicit-1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A request already in the history still finds its key.
  r = qel({"secrets", "request", "API_KEY"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(ExternalCli, BusyIdentityFailsAtOnce) {
  QEL_ONLY_ON(Linux, "the test holds the lock with flock, which Windows' exclusive opens do not see "
                     "(Windows: privatefs/privatefs_win_test.cc holds it with an exclusive open)");
  introduce();
  int fd = ::open((externalPath() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = qel({"secrets", "list"});
  ::close(fd);
  EXPECT_EQ(r.err, "External identity is busy or unsafe\n");
  EXPECT_EQ(qel({"secrets", "list"}).exitCode, 0);
}

}  // namespace
}  // namespace qel::secrets::testing
