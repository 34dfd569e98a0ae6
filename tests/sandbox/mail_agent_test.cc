// The Mail commands, one listener cycle to a local hook, and the host agent's
// installation and reports: the real qel against the sandbox.
#include <atomic>
#include <filesystem>

#include "fixture.h"
#include "support/fake_service.h"

namespace qel::sandbox::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::vector<std::string> kBinding{"--binding", "bnd-demo"};

std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string>& more = kBinding) {
  words.insert(words.begin(), "mail");
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

TEST_F(SandboxTest, MailboxMessagesAreReadAndSavedUnderTheBinding) {
  json status = output(qel({"mail", "status"}));
  EXPECT_EQ(status["connected"], true);
  ASSERT_EQ(status["bindings"].size(), 1u);
  EXPECT_EQ(status["bindings"][0]["id"], "bnd-demo");
  EXPECT_EQ(status["bindings"][0]["replyMode"], "manual");

  json invoice = output(qel(with({"read", "mbx-demo", "msg-invoice"})));
  const json& attachment = invoice["message"]["attachments"][0];
  EXPECT_EQ(attachment["id"], "att-invoice-pdf");
  EXPECT_THAT(invoice["message"]["body"]["htmlSource"].get<std::string>(), HasSubstr("<b>0042</b>"));

  auto saved = qel(with({"attachment", "mbx-demo", "msg-invoice", "att-invoice-pdf"},
                        {"--binding", "bnd-demo", "--output", "invoice.pdf"}));
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  const std::string pdf = test::readFile(work("invoice.pdf"));
  EXPECT_THAT(pdf, StartsWith("%PDF-1.4\n"));
  EXPECT_EQ(pdf.size(), attachment["size"].get<std::size_t>());
  EXPECT_EQ(test::protection(work("invoice.pdf")), "private");

  ASSERT_EQ(qel(with({"raw", "mbx-demo", "msg-invoice"}, {"--binding", "bnd-demo", "--output", "invoice.eml"})).exitCode,
            0);
  const std::string eml = test::readFile(work("invoice.eml"));
  EXPECT_THAT(eml, HasSubstr("Subject: Invoice 0042 for December\r\n"));
  EXPECT_THAT(eml, HasSubstr("Content-Disposition: attachment; filename=\"invoice-0042.pdf\""));

  // HTML is inert text, escaped in qel's output.
  auto newsletter = qel(with({"read", "mbx-demo", "msg-newsletter"}));
  EXPECT_THAT(newsletter.out, HasSubstr("\\u003cscript\\u003e"));

  struct Refusal {
    std::vector<std::string> words;
    std::string firstLine;
  };
  const Refusal refusals[] = {
      {with({"read", "mbx-demo", "msg-quarantined"}),
       "Mail binding or accepted message is unavailable. Connect this server in mailbox Settings"},
      {with({"read", "mbx-demo", "msg-unknown"}),
       "Mail binding or accepted message is unavailable. Connect this server in mailbox Settings"},
      {with({"read", "mbx-demo", "msg-invoice"}, {"--binding", "bnd-other"}),
       "Mail binding or accepted message is unavailable. Connect this server in mailbox Settings"},
  };
  for (const auto& r : refusals) {
    auto result = qel(r.words);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(firstLine(result.err), r.firstLine);
    EXPECT_THAT(result.err, HasSubstr("/mail/mbx-demo/settings"));
  }
}

TEST_F(SandboxTest, QuarantinedMessageIsReleasedOnlyWithFreshVersions) {
  json q = output(qel(with({"quarantine-status", "mbx-demo", "msg-quarantined"})))["quarantine"];
  EXPECT_EQ(q["folder"], "quarantine");
  EXPECT_EQ(q["canRelease"], true);
  EXPECT_EQ(q["classification"]["decision"], "phishing");
  auto release = [&](const std::string& version) {
    return qel(with({"quarantine-release", "mbx-demo", "msg-quarantined"},
                    {"--binding", "bnd-demo", "--version", version, "--policy-version", "1", "--binding-version", "1",
                     "--owner-request"}));
  };
  EXPECT_EQ(firstLine(release("2").err),
            "Mail state changed or requires explicit recovery. Check Settings and the existing attempt; do not create "
            "another send");
  json released = output(release("1"))["quarantine"];
  EXPECT_EQ(released["folder"], "incoming");
  EXPECT_EQ(released["version"], 2);
  EXPECT_EQ(released["canRelease"], false);
  EXPECT_EQ(output(qel(with({"read", "mbx-demo", "msg-quarantined"})))["message"]["subject"],
            "Your password expires today");
  EXPECT_EQ(release("1").exitCode, 1);  // stale now
  EXPECT_EQ(firstLine(qel(with({"quarantine-status", "mbx-demo", "msg-invoice"})).err), "Quarantine status unavailable");
}

TEST_F(SandboxTest, RepliesAndNewMessagesFollowTheOwnersModes) {
  json reply = output(qel(with({"reply", "mbx-demo", "msg-welcome"}, {"--binding", "bnd-demo", "--text-stdin"}),
                          "Thanks, Ada!\n"));
  EXPECT_EQ(reply["status"], "saved");
  EXPECT_EQ(reply["version"], 1);
  const std::string replyDraft = reply["draftId"];
  // Manual reply mode: the owner sends replies, never the agent.
  EXPECT_EQ(firstLine(qel(with({"send", "mbx-demo", replyDraft}, {"--binding", "bnd-demo", "--connector",
                                                                   "con-demo-smtp", "--version", "1", "--request-id",
                                                                   "reply-1"}))
                          .err),
            "Mail action is not permitted. Check this host/binding and the owner's reply or new-message permission");

  json identities = output(qel(with({"identities", "mbx-demo"})));
  EXPECT_EQ(identities, json::parse(R"({"mailboxId":"mbx-demo","bindingId":"bnd-demo","originateMode":"automatic",
      "identities":[{"connectorId":"con-demo-smtp","address":"inbox@demo.example"}]})"));

  const std::vector<std::string> draftFlags{"--binding", "bnd-demo", "--connector", "con-demo-smtp", "--request-id",
                                            "new-1", "--json-stdin"};
  const std::string input = R"({"to":["grace@example.org"],"subject":"Hello","text":"A new message."})";
  json draft = output(qel(with({"draft", "mbx-demo"}, draftFlags), input));
  const std::string draftId = draft["draftId"];
  EXPECT_EQ(output(qel(with({"draft", "mbx-demo"}, draftFlags), input))["draftId"], draftId);
  EXPECT_EQ(firstLine(qel(with({"draft", "mbx-demo"}, draftFlags),
                          R"({"to":["grace@example.org"],"subject":"Other","text":"Changed."})")
                          .err),
            "Mail state changed or requires explicit recovery. Check Settings and the existing attempt; do not create "
            "another send");

  auto send = [&](const std::string& version, const std::string& key) {
    return qel(with({"send", "mbx-demo", draftId},
                    {"--binding", "bnd-demo", "--connector", "con-demo-smtp", "--version", version, "--request-id", key}));
  };
  json sent = output(send("1", "send-1"));
  EXPECT_EQ(sent["messageId"], draftId);
  EXPECT_EQ(sent["status"], "queued");
  // The same request key is the same send; the upstream server takes it soon.
  json repeated = pollUntil(with({"send", "mbx-demo", draftId}, {"--binding", "bnd-demo", "--connector",
                                                                 "con-demo-smtp", "--version", "1", "--request-id",
                                                                 "send-1"}),
                            [](const json& j) { return j["status"] == "accepted"; });
  EXPECT_EQ(repeated["deliveryId"], sent["deliveryId"]);
  for (const auto& [version, key] : {std::pair{"2", "send-1"}, std::pair{"1", "send-2"}}) {
    EXPECT_THAT(send(version, key).err, StartsWith("Mail state changed or requires explicit recovery.")) << key;
  }
}

// One listener cycle hands the queued mail and the quarantine notice to a
// local hook once; acknowledged deliveries are not offered again.
class SandboxListener : public SandboxTest {
 protected:
  void SetUp() override {
    hook_.on("POST", "/hooks/agent", [this](const test::RecordedRequest&) {
      test::Reply r;
      r.body = R"({"ok":true,"runId":"run-)" + std::to_string(++runs_) + "\"}";
      return r;
    });
    options_.hookUrl = hook_.origin() + "/hooks/agent";
    SandboxTest::SetUp();
  }
  test::RunResult listen() { return qel({"mail", "listen", "--config", test::programPath(file(kMailFile)), "--once"}); }
  std::vector<json> hookBodies() const {
    std::vector<json> out;
    for (const auto& r : hook_.requests()) out.push_back(json::parse(r.body));
    return out;
  }

  test::FakeService hook_;
  int runs_ = 0;
};

TEST_F(SandboxListener, QueuedMailReachesTheHookOnce) {
  EXPECT_EQ(modeOf(file(kMailFile)), 0600u);
  auto first = listen();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "");
  auto requests = hook_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string token = test::readFile(file(kHookTokenFile));
  EXPECT_EQ(requests[0].header("Authorization") + "\n", "Bearer " + token);
  auto bodies = hookBodies();
  EXPECT_EQ(bodies[0]["name"], "Qel Mail");
  EXPECT_EQ(bodies[0]["agentId"], "main");
  EXPECT_EQ(bodies[0]["sessionKey"], "hook:qel-mail:mbx-demo");
  EXPECT_THAT(bodies[0]["message"].get<std::string>(), HasSubstr("mailbox=mbx-demo, parent=msg-welcome, binding=bnd-demo"));
  EXPECT_EQ(bodies[1]["name"], "Qel Mail quarantine");
  EXPECT_THAT(bodies[1]["message"].get<std::string>(), HasSubstr("message=msg-quarantined"));

  ASSERT_EQ(listen().exitCode, 0);
  EXPECT_EQ(hook_.requests().size(), 2u);

  // A released message becomes accepted mail for the listener.
  ASSERT_EQ(qel(with({"quarantine-release", "mbx-demo", "msg-quarantined"},
                     {"--binding", "bnd-demo", "--version", "1", "--policy-version", "1", "--binding-version", "1",
                      "--owner-request"}))
                .exitCode,
            0);
  ASSERT_EQ(listen().exitCode, 0);
  bodies = hookBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2]["name"], "Qel Mail");
  EXPECT_THAT(bodies[2]["message"].get<std::string>(), HasSubstr("parent=msg-quarantined"));
}

TEST_F(SandboxListener, AnUnconfirmedHandoffIsReportedUncertainAndNotRetried) {
  hook_.on("POST", "/hooks/agent", test::Reply{.status = 500, .body = "{}"});
  ASSERT_EQ(listen().exitCode, 0);
  ASSERT_EQ(listen().exitCode, 0);
  EXPECT_EQ(hook_.requests().size(), 2u);
}

TEST_F(SandboxTest, HostInstallsFromTheLinkAndReports) {
  QEL_ONLY_ON(Linux, "registers the host's service with a shell-script systemctl; qel.exe's installation and "
                     "logon task run in the agent tables");
  options_.statePath = file("state.json");
  sandbox_.reset();
  start();
  const std::string bin = root_.path() + "/bin";
  ::mkdir(bin.c_str(), 0700);
  test::writeFile(bin + "/systemctl", "#!/bin/sh\nexit 0\n", 0700);
  auto hostRun = [&](const std::vector<std::string>& args, const std::string& input = "") {
    test::RunOptions o = runOptions(input);
    o.env = {{"HOME", home()}, {"XDG_CONFIG_HOME", home() + "/.xdg"}, {"PATH", bin},
             {"OPENCLAW_STATE_DIR", home() + "/.openclaw"}};
    o.unsetEnv.push_back("QEL_CONFIG_FILE");
    o.unsetEnv.push_back("QEL_AI_CONFIG_FILE");
    return test::runQel(args, o);
  };
  const std::string link = test::readFile(file(kInstallLinkFile));
  json installed = output(hostRun({"agent", "install", "--ticket-stdin", "--name", "demo-host"}, link));
  const std::string hostId = installed["hostId"];
  EXPECT_THAT(hostId, ::testing::MatchesRegex("[a-f0-9-]{36}"));
  EXPECT_EQ(installed["setupUrl"], sandbox_->origin() + "/mail");
  json machine = json::parse(test::readFile(home() + "/.config/qel/machine.json"));
  EXPECT_EQ(machine["identityKind"], "registered-host");
  EXPECT_EQ(machine["url"], sandbox_->origin());

  json cycle = output(hostRun({"agent", "report"}));
  EXPECT_EQ(cycle["hostId"], hostId);
  // The host's own identity works for the other commands; it has no binding.
  EXPECT_EQ(output(hostRun({"secrets", "list"}))["secrets"].size(), 2u);
  EXPECT_EQ(output(hostRun({"mail", "status"}))["connected"], false);

  json state = json::parse(test::readFile(file("state.json")));
  ASSERT_EQ(state["hosts"].size(), 1u);
  EXPECT_EQ(state["hosts"][0]["hostName"], "demo-host");
  EXPECT_EQ(state["hosts"][0]["reports"], 2);  // the cycle reports before and after the Mail step
  EXPECT_EQ(state["hosts"][0]["lastReport"]["snapshot"]["reason"], "openclaw_absent");

  // The link registers one installation; another machine is refused.
  ASSERT_EQ(::system(("rm -rf '" + home() + "/.config'").c_str()), 0);
  EXPECT_EQ(hostRun({"agent", "install", "--ticket-stdin", "--name", "second"}, link).err,
            "Qel request failed (409); check connection and permissions\n");
}

// The service's lease ends while the hook runs: the outcome comes too late
// and is refused, the record waits for an operator, and the delivery, offered
// again under a new lease, is not handed over a second time.
class SandboxLease : public SandboxListener {
 protected:
  void SetUp() override {
    options_.clock = [this] { return now_.load(); };
    SandboxListener::SetUp();
  }
  std::atomic<long long> now_{std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()};
};

TEST_F(SandboxLease, AnOutcomeAfterTheLeaseEndedIsRefusedAndNotHandedOverAgain) {
  hook_.on("POST", "/hooks/agent", [this](const test::RecordedRequest&) {
    now_ += 121000;  // past the service's 120-second lease
    return test::Reply{.body = R"({"ok":true,"runId":"run-1"})"};
  });
  ASSERT_EQ(listen().exitCode, 0);
  ASSERT_EQ(listen().exitCode, 0);
  EXPECT_EQ(hook_.requests().size(), 2u);
  int conflicts = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir() + "/mail-spool")) {
    if (entry.path().filename() != "record.json") continue;
    const std::string record = test::readFile(entry.path().string());
    EXPECT_THAT(record, HasSubstr(R"("manualResolution":true,"wasAdmitted":true)"));
    EXPECT_THAT(record, HasSubstr(R"("reason":"lease_report_conflict")"));
    ++conflicts;
  }
  EXPECT_EQ(conflicts, 2);
}

}  // namespace
}  // namespace qel::sandbox::testing
