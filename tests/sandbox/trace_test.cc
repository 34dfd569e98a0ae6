// With QEL_DEBUG=1, every subsystem's main commands and main failures run
// against the sandbox, which holds a secret in every secret-bearing place:
// the machine token, the AI key, secret values and dotenv lines, mail
// bodies and reply texts, the hook token and the handed-over prompt, the
// owner's contact link, the installation link, and the host's and the
// external client's keys and tokens. None of them may show on standard error
// or standard output, as it is or encoded; mail content only where the
// command's job is to print it.
#include <algorithm>
#include <set>

#include "fixture.h"
#include "support/canary.h"
#include "support/fake_service.h"

namespace qel::sandbox::testing {
namespace {

using test::Canary;

class SandboxTrace : public SandboxTest {
 protected:
  void SetUp() override {
    hook_.on("POST", "/hooks/agent", test::Reply{.body = R"({"ok":true,"runId":"run-1"})"});
    options_.hookUrl = hook_.origin() + "/hooks/agent";
    SandboxTest::SetUp();
    bin_ = root_.path() + "/bin";
    ::mkdir(bin_.c_str(), 0700);
    test::writeFile(bin_ + "/systemctl", "#!/bin/sh\nexit 0\n", 0700);
    test::writeFile(bin_ + "/git", "#!/bin/sh\nexec /usr/bin/git \"$@\"\n", 0700);
  }

  // A traced run; `words` names it in failures.
  test::RunResult traced(const std::vector<std::string>& args, const std::string& input = "",
                         std::vector<std::pair<std::string, std::string>> env = {},
                         std::vector<std::string> unset = {}) {
    test::RunOptions o = runOptions(input);
    o.env.emplace_back("QEL_DEBUG", "1");
    for (auto& [name, value] : env) {
      std::erase_if(o.env, [&](const auto& kv) { return kv.first == name; });
      std::erase(o.unsetEnv, name);
      o.env.emplace_back(name, value);
    }
    for (const auto& name : unset) {
      std::erase_if(o.env, [&](const auto& kv) { return kv.first == name; });
      o.unsetEnv.push_back(name);
    }
    auto r = test::runQel(args, o);
    std::string label;
    for (const auto& a : args) label += a + " ";
    runs_.push_back({label, r});
    return r;
  }

  std::string line(const char* name) const {
    const std::string text = test::readFile(file(name));
    return text.substr(0, text.find('\n'));
  }

  test::FakeService hook_;
  std::string bin_;
  std::vector<std::pair<std::string, test::RunResult>> runs_;
};

// The string members of a JSON document whose names mark secrets.
void secretsOf(const json& value, const std::string& where, std::vector<Canary>& out) {
  static const std::set<std::string> kSecret{"token", "privateKey", "apiKey", "key", "hookToken", "value",
                                             "contact", "signature"};
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (member.is_string() && kSecret.contains(name)) out.push_back({where + " " + name, member.get<std::string>()});
      secretsOf(member, where, out);
    }
  } else if (value.is_array()) {
    for (const auto& member : value) secretsOf(member, where, out);
  }
}

TEST_F(SandboxTrace, NoSecretShowsInTheTraceOfAnySubsystem) {
  QEL_ONLY_ON(Linux, "the tour registers a host through a shell-script systemctl; qel.exe's traces are checked by the "
                    "CLI and agent tables");
  const std::string secretValue = "canary-secret-value-7f3a9c";
  const std::string replyText = "canary reply text, do not print 51e2";
  const std::string checkText = "canary untrusted check text 0b44";
  test::writeFile(work("check.json"), R"({"text":")" + checkText + R"("})");

  // Secrets: list, create, deliver into a dotenv file, a granted request, a failure.
  ASSERT_EQ(traced({"secrets", "list"}).exitCode, 0);
  json created = output(traced({"secrets", "create", "CANARY_KEY"}, secretValue + "\n"));
  const std::string id = created["secret"]["id"];
  ASSERT_EQ(traced({"secrets", "save", id, "--env", ".env", "--var", "CANARY_KEY"}).exitCode, 0);
  ASSERT_EQ(traced({"secrets", "request", "API_TOKEN", "--wait", "--env", "app/.env", "--var", "API_TOKEN"}).exitCode,
            0);
  EXPECT_EQ(traced({"secrets", "delete", "sec_unknown"}).exitCode, 1);

  // AI and Corvane with the scoped key of ai.json.
  ASSERT_EQ(traced({"ai", "models"}).exitCode, 0);
  EXPECT_EQ(traced({"ai", "schema", "gpt-unknown"}).exitCode, 1);
  ASSERT_EQ(traced({"corvane", "submit", "--input", "check.json", "--request-id", "check-1"}).exitCode, 0);

  // Mail: status, a read (whose output is the mail), a reply, a refusal.
  ASSERT_EQ(traced({"mail", "status"}).exitCode, 0);
  const test::RunResult read = traced({"mail", "read", "mbx-demo", "msg-invoice", "--binding", "bnd-demo"});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  ASSERT_EQ(traced({"mail", "raw", "mbx-demo", "msg-invoice", "--binding", "bnd-demo", "--output", "invoice.eml"})
                .exitCode,
            0);
  ASSERT_EQ(traced({"mail", "reply", "mbx-demo", "msg-welcome", "--binding", "bnd-demo", "--text-stdin"}, replyText)
                .exitCode,
            0);
  EXPECT_EQ(traced({"mail", "read", "mbx-demo", "msg-unknown", "--binding", "bnd-demo"}).exitCode, 1);

  // The listener hands accepted mail to the hook with its token.
  ASSERT_EQ(traced({"mail", "listen", "--config", test::programPath(file(kMailFile)), "--once"}).exitCode, 0);
  ASSERT_FALSE(hook_.requests().empty());

  // An external client introduced by the contact link.
  const std::vector<std::pair<std::string, std::string>> external{
      {"QEL_CONFIG_FILE", home() + "/no-machine/machine.json"},
      {"QEL_EXTERNAL_CONFIG_FILE", home() + "/external.json"}};
  ASSERT_EQ(traced({"secrets", "request", "API_TOKEN", "--contact", line(kContactLinkFile), "--name", "box"}, "",
                   external)
                .exitCode,
            0);
  ASSERT_EQ(traced({"secrets", "list"}, "", external).exitCode, 0);

  // A host registered from the installation link, then its report cycle.
  const std::vector<std::pair<std::string, std::string>> host{
      {"PATH", bin_}, {"OPENCLAW_STATE_DIR", home() + "/.openclaw"}, {"HOME", home() + "/host"}};
  ASSERT_EQ(traced({"agent", "install", "--ticket-stdin", "--name", "canary-host"}, line(kInstallLinkFile), host,
                   {"QEL_CONFIG_FILE", "QEL_AI_CONFIG_FILE"})
                .exitCode,
            0);
  ASSERT_EQ(traced({"agent", "report"}, "", host, {"QEL_CONFIG_FILE", "QEL_AI_CONFIG_FILE"}).exitCode, 0);

  // Main failures: an unprotected machine configuration, an unreachable service.
  ::chmod(file(kMachineFile).c_str(), 0644);
  EXPECT_EQ(traced({"secrets", "list"}).exitCode, 1);
  ::chmod(file(kMachineFile).c_str(), 0600);
  json machine = json::parse(test::readFile(file(kMachineFile)));
  json unreachable = machine;
  unreachable["url"] = "http://127.0.0.1:1";
  test::writeFile(work("unreachable.json"), unreachable.dump());
  EXPECT_EQ(traced({"secrets", "list"}, "", {{"QEL_CONFIG_FILE", work("unreachable.json")}}).exitCode, 1);

  // Every secret the runs held, from the files and the exchanges.
  std::vector<Canary> canaries{{"secret value", secretValue},
                               {"reply text", replyText},
                               {"untrusted check text", checkText},
                               {"contact link", line(kContactLinkFile)},
                               {"installation link", line(kInstallLinkFile)},
                               {"hook token", line(kHookTokenFile)},
                               {"dotenv line", test::readFile(work(".env"))},
                               {"granted dotenv line", test::readFile(work("app/.env"))}};
  const std::string granted = test::readFile(work("app/.env"));
  canaries.push_back({"granted secret value", granted.substr(granted.find('\'') + 1, 32)});
  const std::string link = line(kContactLinkFile);
  canaries.push_back({"contact token", link.substr(link.rfind('/') + 1)});
  const std::string install = line(kInstallLinkFile);
  canaries.push_back({"installation ticket", install.substr(install.find_last_of("/#=") + 1)});
  secretsOf(machine, "machine.json", canaries);
  secretsOf(json::parse(test::readFile(file(kAIFile))), "ai.json", canaries);
  secretsOf(json::parse(test::readFile(file(kMailFile))), "mail.json", canaries);
  secretsOf(json::parse(test::readFile(home() + "/external.json")), "external.json", canaries);
  secretsOf(json::parse(test::readFile(home() + "/host/.config/qel/agent.json")), "agent.json", canaries);
  secretsOf(json::parse(test::readFile(home() + "/host/.config/qel/machine.json")), "host machine.json", canaries);
  for (const auto& request : hook_.requests()) {
    canaries.push_back({"hook prompt", json::parse(request.body)["message"].get<std::string>()});
  }
  // The mail's content as the read printed it: shown by the read, by nothing else.
  std::vector<Canary> mail;
  const json message = json::parse(read.out)["message"];
  mail.push_back({"mail text", message["body"]["text"].get<std::string>()});
  mail.push_back({"mail HTML", message["body"]["htmlSource"].get<std::string>()});
  mail.push_back({"raw mail", test::readFile(work("invoice.eml"))});
  std::erase_if(mail, [](const Canary& c) { return c.value.size() < 8; });
  ASSERT_GE(mail.size(), 2u);

  for (const char* place : {"machine.json token", "ai.json apiKey", "mail.json hookToken", "external.json privateKey",
                            "agent.json privateKey", "host machine.json token"}) {
    EXPECT_TRUE(std::any_of(canaries.begin(), canaries.end(), [&](const Canary& c) { return c.place == place; }))
        << place;
  }
  for (const auto& [label, r] : runs_) {
    SCOPED_TRACE(label);
    EXPECT_NE(r.err.find("qel debug: "), std::string::npos) << r.err;
    test::expectNoCanary(label, r, canaries);
    test::expectNoCanary(label + "(standard error)", r.err, mail);
    if (!label.starts_with("mail read mbx-demo msg-invoice")) {
      test::expectNoCanary(label + "(standard output)", r.out, mail);
    }
  }
}

}  // namespace
}  // namespace qel::sandbox::testing
