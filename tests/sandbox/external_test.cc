// The external client's signed secrets workflow: the real qel, without a
// machine identity, introduced by the sandbox owner's contact link; and the
// sandbox's own checks of the signed exchange, driven over HTTP with keys and
// signatures made by OpenSSL.
#include <httplib.h>

#include <functional>
#include <regex>

#include "fixture.h"
#include "service/world.h"
#include "support/openssl_verify.h"

namespace qel::sandbox::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const char* const kClientId = "[a-f0-9-]{36}";

std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& s : list["secrets"]) out.push_back(s["name"]);
  return out;
}

// The first request ID that a command printed.
std::string requestId(const std::string& out) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("\"id\": \"(req_[0-9a-f]+)\"")) ? m[1].str() : "";
}

class SandboxExternal : public SandboxTest {
 protected:
  std::string contactLink() const {
    const std::string text = test::readFile(file(kContactLinkFile));
    return text.substr(0, text.find('\n'));
  }
  std::string identity(const std::string& name = "external.json") const { return home() + "/" + name; }

  // qel on a machine without a managed identity, with its own signing identity.
  test::RunResult external(const std::vector<std::string>& args, const std::string& stdinData = "",
                           const std::string& identityFile = "external.json") const {
    test::RunOptions o = runOptions(stdinData);
    for (auto& [name, value] : o.env)
      if (name == "QEL_CONFIG_FILE") value = home() + "/no-machine/machine.json";
    o.env.emplace_back("QEL_EXTERNAL_CONFIG_FILE", identity(identityFile));
    std::erase(o.unsetEnv, "QEL_EXTERNAL_CONFIG_FILE");
    return test::runQel(args, o);
  }
};

TEST_F(SandboxExternal, ContactLinkIntroducesAClientThatGetsOnlyWhatTheOwnerGrants) {
  const std::string link = contactLink();
  ASSERT_THAT(link, MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/secrets/contact/[A-Za-z0-9_-]{43}"));
  auto first = external({"secrets", "request", "API_TOKEN", "--contact", link, "--name", "  Build box  ", "--wait",
                         "--env", "app/.env", "--var", "API_TOKEN"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("\"status\": \"pending\""));
  EXPECT_THAT(first.out, ::testing::EndsWith("Saved API_TOKEN in " + test::programPath(work("app/.env")) + " (value not printed)\n"));
  EXPECT_THAT(test::readFile(work("app/.env")), MatchesRegex("API_TOKEN='sandbox-[0-9a-f]{24}'\n"));
  EXPECT_EQ(test::protection(work("app/.env")), "private");

  // The first verified call bound the identity to the client ID it was given.
  const json bound = json::parse(test::readFile(identity()));
  EXPECT_THAT(bound.value("clientId", ""), MatchesRegex(kClientId));
  EXPECT_FALSE(bound.contains("contact"));
  EXPECT_EQ(bound["name"], "Build box");

  // The client sees the secret it was granted, not the owner's others.
  const json listed = output(external({"secrets", "list"}));
  EXPECT_THAT(names(listed), ::testing::ElementsAre("API_TOKEN"));
  const std::string secretId = listed["secrets"][0]["id"];

  // Asking again reuses the remembered request key: the same, fulfilled request.
  const std::string id = requestId(first.out);
  ASSERT_FALSE(id.empty()) << first.out;
  json again = output(external({"secrets", "request", "API_TOKEN"}));
  EXPECT_EQ(again["request"]["id"], id);
  EXPECT_EQ(again["request"]["status"], "fulfilled");
  EXPECT_EQ(output(external({"secrets", "status", id}))["request"]["secretId"], secretId);

  // The owner has not let this client create or change secrets, nor read others.
  const std::string forbidden = "Qel request failed (403); check connection and permissions\n";
  const std::string origin = sandbox_->origin();
  struct Case {
    std::vector<std::string> args;
    std::string stdinData, error;
  };
  const Case refused[] = {
      {{"secrets", "create", "MINE"}, "value\n",
       "Owner must enable Create secrets for this client in " + origin +
           "/secrets; use qel secrets request for owner entry\n"},
      {{"secrets", "set", secretId}, "value\n", forbidden},
      {{"secrets", "rename", secretId, "OTHER"}, "", forbidden},
      {{"secrets", "delete", secretId}, "", forbidden},
      {{"secrets", "save", "sec_database_url", "--env", ".env", "--var", "DB"}, "", forbidden},
      {{"secrets", "status", "req_unknown"}, "", "Qel request failed (404); check connection and permissions\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[1]);
    auto r = external(c.args, c.stdinData);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_FALSE(test::exists(work(".env")));
  EXPECT_THAT(names(output(external({"secrets", "list"}))), ::testing::ElementsAre("API_TOKEN"));

  // The owner's machine sees every secret, but not the client's requests.
  EXPECT_THAT(names(output(qel({"secrets", "list"}))), ::testing::Contains("API_TOKEN"));
  EXPECT_EQ(qel({"secrets", "status", id}).err, "Qel request failed (404); check connection and permissions\n");

  // A second client through the same link is another client, with nothing granted yet.
  auto second = external({"secrets", "request", "API_TOKEN", "--contact", link, "--name", "CI runner"}, "",
                         "second.json");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(requestId(second.out), id);
  const json other = json::parse(test::readFile(identity("second.json")));
  EXPECT_THAT(other.value("clientId", ""), MatchesRegex(kClientId));
  EXPECT_NE(other["clientId"], bound["clientId"]);
  EXPECT_TRUE(output(external({"secrets", "list"}, "", "second.json"))["secrets"].empty());

  // A link with another token introduces nobody.
  const std::string forged = link.substr(0, link.size() - 43) + std::string(43, 'A');
  auto refusedContact =
      external({"secrets", "request", "API_TOKEN", "--contact", forged, "--name", "Intruder"}, "", "third.json");
  EXPECT_EQ(refusedContact.err, forbidden);
}

// The signed exchange checked from outside qel: a valid call succeeds once,
// and every altered piece is refused.
class SandboxSignedExchange : public SandboxExternal {
 protected:
  void SetUp() override {
    SandboxExternal::SetUp();
    const std::string origin = sandbox_->origin();
    client_ = std::make_unique<httplib::Client>(origin);
    contact_ = contactLink().substr(origin.size() + std::string("/secrets/contact/").size());
  }

  struct Key {
    std::string seed, publicKey;  // publicKey in URL-safe base64
  };
  static Key key(char fill) {
    const std::string seed(32, fill);
    return {seed, test::encodeBase64Url(test::opensslPublicKeyEd25519(seed))};
  }
  static std::string operation(const std::string& name, const std::string& method, const std::string& path) {
    return json{{"body", nullptr}, {"clientName", name}, {"method", method}, {"path", path}}.dump();
  }

  httplib::Result post(const std::string& path, const json& body) {
    return client_->Post(path, body.dump(), "application/json");
  }
  // The challenge for `op`, announced by `key` with the contact token or a client ID.
  json challenge(const Key& k, const std::string& op, const std::string& clientId = "") {
    json body = {{"publicKey", k.publicKey}, {"operationHash", sha256Hex(op)}};
    if (clientId.empty()) body["contact"] = contact_;
    else body["clientId"] = clientId;
    auto r = post("/api/secrets/external/challenge", body);
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body, nullptr, false)["challenge"];
  }
  static std::string message(const json& c, const std::string& op) {
    return "QEL-SECRETS-EXTERNAL-V1\n" + c["origin"].get<std::string>() + "\n" + c["challengeId"].get<std::string>() +
           "\n" + c["nonce"].get<std::string>() + "\n" + sha256Hex(op);
  }
  static json executeBody(const Key& k, const json& c, const std::string& op) {
    return {{"challengeId", c["challengeId"]},
            {"operation", test::encodeBase64Url(op)},
            {"publicKey", k.publicKey},
            {"signature", test::encodeBase64Url(test::opensslSignEd25519(k.seed, message(c, op)))}};
  }
  // Status and error code (empty on success) of an execute call.
  std::pair<int, std::string> execute(const json& body) {
    auto r = post("/api/secrets/external/execute", body);
    if (!r) return {0, "no answer"};
    const json answer = json::parse(r->body, nullptr, false);
    return {r->status, answer.contains("error") ? answer["error"]["code"].get<std::string>() : ""};
  }

  std::unique_ptr<httplib::Client> client_;
  std::string contact_;
};

TEST_F(SandboxSignedExchange, OnlyTheAnnouncedOperationSignedByItsKeyRuns) {
  const Key mine = key('\x11'), other = key('\x22');
  const std::string list = operation("Direct", "GET", "/api/secrets");

  const long long before = nowMs();
  const json c = challenge(mine, list);
  EXPECT_THAT(c.value("challengeId", ""), MatchesRegex(kClientId));
  EXPECT_THAT(c.value("nonce", ""), MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(c["origin"], sandbox_->origin());
  EXPECT_GE(c.value("expiresAt", 0LL), before);
  EXPECT_LE(c.value("expiresAt", 0LL), nowMs() + 180000);
  EXPECT_FALSE(c.contains("clientId"));

  struct Case {
    const char* name;
    std::function<json(const json& fresh)> body;
    int status;
    const char* code;
  };
  const Case altered[] = {
      {"signed by another key",
       [&](const json& f) {
         json b = executeBody(mine, f, list);
         b["signature"] = test::encodeBase64Url(test::opensslSignEd25519(other.seed, message(f, list)));
         return b;
       },
       403, "invalid_signature"},
      {"signature over another nonce",
       [&](const json& f) {
         json b = executeBody(mine, f, list);
         json wrong = f;
         wrong["nonce"] = std::string(43, 'x');
         b["signature"] = test::encodeBase64Url(test::opensslSignEd25519(mine.seed, message(wrong, list)));
         return b;
       },
       403, "invalid_signature"},
      {"a signature cut short",
       [&](const json& f) {
         json b = executeBody(mine, f, list);
         b["signature"] = b["signature"].get<std::string>().substr(0, 80);
         return b;
       },
       403, "invalid_signature"},
      {"another operation than announced, signed",
       [&](const json& f) {
         const std::string swapped = operation("Direct", "DELETE", "/api/secrets/sec_database_url");
         json b = executeBody(mine, f, swapped);
         return b;
       },
       403, "operation_mismatch"},
      {"another public key than announced",
       [&](const json& f) {
         json b = executeBody(other, f, list);
         return b;
       },
       403, "key_mismatch"},
      {"an unknown challenge",
       [&](const json& f) {
         json b = executeBody(mine, f, list);
         b["challengeId"] = "00000000-0000-4000-8000-000000000000";
         return b;
       },
       404, "challenge_not_found"},
  };
  for (const auto& a : altered) {
    SCOPED_TRACE(a.name);
    const json fresh = challenge(mine, list);
    EXPECT_EQ(execute(a.body(fresh)), (std::pair<int, std::string>{a.status, a.code}));
  }

  // The untouched call runs once, as a newly registered client with nothing granted.
  const json valid = executeBody(mine, c, list);
  auto r = post("/api/secrets/external/execute", valid);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const json result = json::parse(r->body);
  EXPECT_EQ(result["secrets"], json::array());
  const std::string clientId = result["client"]["id"];
  EXPECT_THAT(clientId, MatchesRegex(kClientId));
  EXPECT_EQ(execute(valid), (std::pair<int, std::string>{409, "challenge_used"}));

  // Known now: the client names itself by its ID, and the ID is bound to its key.
  EXPECT_EQ(challenge(mine, list)["clientId"], clientId);
  const json byId = challenge(mine, list, clientId);
  EXPECT_EQ(byId["clientId"], clientId);
  EXPECT_EQ(execute(executeBody(mine, byId, list)), (std::pair<int, std::string>{200, ""}));

  struct Refused {
    const char* name;
    json body;
    const char* code;
  };
  const Refused challenges[] = {
      {"another key under this client ID",
       {{"publicKey", other.publicKey}, {"operationHash", sha256Hex(list)}, {"clientId", clientId}}, "unknown_client"},
      {"an unknown contact token",
       {{"publicKey", other.publicKey}, {"operationHash", sha256Hex(list)}, {"contact", std::string(43, 'A')}},
       "invalid_contact"},
  };
  for (const auto& c2 : challenges) {
    SCOPED_TRACE(c2.name);
    auto answer = post("/api/secrets/external/challenge", c2.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(json::parse(answer->body)["error"]["code"], c2.code);
  }

  // A signed call runs only within the secrets API, and as the name it was registered with.
  const std::string mail = operation("Direct", "GET", "/api/mail/agent/bindings");
  EXPECT_EQ(execute(executeBody(mine, challenge(mine, mail, clientId), mail)),
            (std::pair<int, std::string>{403, "operation_not_allowed"}));
  const std::string renamed = operation("Someone else", "GET", "/api/secrets");
  EXPECT_EQ(execute(executeBody(mine, challenge(mine, renamed, clientId), renamed)),
            (std::pair<int, std::string>{403, "name_mismatch"}));
}

}  // namespace
}  // namespace qel::sandbox::testing
