// `qel mail` dispatch, identity guidance and `qel mail status` through the
// binary; the tables in-process, each with one row through the binary.
#include "agent/skill.h"
#include "mail_fixture.h"
#include "support/raw_server.h"

namespace qel::test {
namespace {

const std::string kUsage = std::string(
                               "Qel Mail (managed server identity; no Node.js)\n"
                               "\n"
                               "  qel mail status\n"
                               "  qel mail quarantine-status BOX MESSAGE --binding ID\n"
                               "  qel mail quarantine-release BOX MESSAGE --binding ID --version N --policy-version N "
                               "--binding-version N --owner-request\n"
                               "  qel mail bindings                    same safe routing metadata\n"
                               "  qel mail identities BOX --binding ID\n"
                               "  qel mail draft BOX --binding ID --connector ID --request-id KEY --json-stdin\n"
                               "  qel mail read BOX MESSAGE --binding ID [--output FILE] [--overwrite]\n"
                               "  qel mail raw BOX MESSAGE --binding ID --output FILE [--overwrite]\n"
                               "  qel mail attachment BOX MESSAGE ATTACHMENT --binding ID --output FILE [--overwrite]\n"
                               "  qel mail reply BOX PARENT --binding ID --text-stdin [--subject TEXT]\n"
                               "  qel mail send BOX DRAFT --binding ID --connector ID --version N --request-id KEY\n"
                               "  qel mail listen [--config protected-file] [--once]\n"
                               "  qel mail skill                       shipped OpenClaw instruction\n"
                               "  qel mail install-skill [--if-openclaw]\n"
                               "\n"
                               "Configure an owner-selected mailbox/agent in ") +
                           QEL_CONSOLE_ORIGIN +
                           "/mail.\n"
                           "Reply saves a draft to an accepted author only. Manual mode cannot send.\n"
                           "New messages require a separate owner permission; automatic replies do not grant it.\n"
                           "Queued is not delivered; accepted is upstream custody. Never replay uncertainty.\n"
                           "Guide: " +
                           kMailGuide + "\n";

const std::string kUnknown = "Use qel mail help for connection, reply/send and listener commands\n";

class MailDispatch : public MailTest {};

TEST_F(MailDispatch, UsageTextAndUnknownWords) {
  for (std::vector<std::string> words : {std::vector<std::string>{}, {"help"}, {"--help"}}) {
    auto r = mail(words);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  std::size_t index = 0;
  for (std::vector<std::string> words : {std::vector<std::string>{"help", "x"}, {"skill", "x"}, {"nope"}, {"-h"},
                                         {"STATUS"}, {"--help", "status"}}) {
    expectFailure(row(index++, words), kUnknown);
  }
}

TEST_F(MailDispatch, SkillPrintsTheInstructionUnchanged) {
  auto r = mail({"skill"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, agent::skillText());
  EXPECT_EQ(r.err, "");
}

TEST_F(MailDispatch, InstallSkillArguments) {
  const std::string usage = "Use qel mail install-skill [--if-openclaw]\n";
  for (std::vector<std::string> words : {std::vector<std::string>{"install-skill", "--force"},
                                         {"install-skill", "--if-openclaw", "x"},
                                         {"install-skill", "--if-openclaw", "--if-openclaw"},
                                         {"install-skill", "--if-openclaw=1"}}) {
    expectFailure(mail(words), usage);
  }
  if (againstWindows()) {
    // The accepted forms reach the platform's refusal, which names the guide.
    const std::string refusal =
        "Automatic OpenClaw knowledge installation currently supports Ubuntu/Linux; standalone Mail commands also "
        "support Windows. Guide: " QEL_CLI_OPENCLAW_GUIDE_URL "\n";
    expectFailure(mail({"install-skill", "--if-openclaw"}), refusal);
    expectFailure(mail({"install-skill"}), refusal);
    return;
  }
  // The accepted forms reach the installation: without OpenClaw in this HOME,
  // --if-openclaw succeeds quietly and the plain form refuses.
  auto r = mail({"install-skill", "--if-openclaw"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"openclaw_absent\"}\n");
  expectFailure(mail({"install-skill"}), "OpenClaw is not installed for this user; install it before the Qel skill\n");
}

TEST_F(MailDispatch, IdentityGuidanceUsesTheDefaultConsole) {
  const std::string console = QEL_CONSOLE_ORIGIN;
  const std::string notInstalled =
      "Managed server identity is not installed. Mail requires this server's existing Qel identity";
  removeIdentity();
  expectFailure(mail({"status"}), guidance(notInstalled, console + "/mail"));
  expectFailure(mail({"read", "box_7", "m", "--binding", "b"}), guidance(notInstalled, console + "/mail/box_7/settings"));
  expectFailure(mail({"quarantine-status", "box_7", "m", "--binding", "b"}),
                guidance(notInstalled, console + "/mail/box_7/settings"));
  expectFailure(mail({"send", "box_7", "d", "--binding", "b", "--connector", "c", "--version", "1", "--request-id", "k"}),
                guidance(notInstalled, console + "/mail/box_7/settings"));
  expectFailure(mail({"identities", "box_7", "--binding", "b"}), guidance(notInstalled, console + "/mail/box_7/settings"));

  writeIdentity(origin(), "");
  expectFailure(mail({"status"}), guidance(notInstalled, console + "/mail"));

  writeIdentity(origin(), "tok", 0644);
  expectFailure(mail({"status"}),
                guidance("Cannot read this server's protected identity. Do not inspect or copy its token", console + "/mail"));

  writeIdentity("http://example.com", "tok");
  expectFailure(mail({"raw", "box_7", "m", "--binding", "b", "--output", work("x")}),
                guidance("Invalid managed server configuration", console + "/mail/box_7/settings"));
  EXPECT_EQ(service.requests().size(), 0u);
}

class MailStatus : public MailTest {
 protected:
  static std::string binding(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id +
           R"(","mailboxId":"box1","serverId":"srv","agentId":"agent","contextMode":"mail","replyMode":"manual",)"
           R"("originateMode":"manual","version":2,"status":"active","setupUrl":"https://evil.example")" +
           extra + "}";
  }
  void answer(const std::string& body, int status = 200, const std::string& type = "application/json") {
    Reply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = type;
    service.on("GET", "/api/mail/agent/bindings", reply);
  }
};

TEST_F(MailStatus, PrintsTheCheckedRegistry) {
  answer(R"({"bindings":[)" + binding("b1", R"(,"extra":{"x":1})") + "," +
         binding("b2", R"(,"originateMode":"","replyMode":"automatic","contextMode":"existing","mailboxId":"box2")") +
         R"(],"other":true})");
  for (const char* word : {"status", "bindings"}) {
    auto r = mail({word});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, R"({"bindings":[)"
                     R"({"id":"b1","mailboxId":"box1","serverId":"srv","agentId":"agent","contextMode":"mail",)"
                     R"("replyMode":"manual","originateMode":"manual","version":2,"status":"active","setupUrl":")" +
                         origin() + R"(/mail/box1/settings"},)"
                         R"({"id":"b2","mailboxId":"box2","serverId":"srv","agentId":"agent","contextMode":"existing",)"
                         R"("replyMode":"automatic","originateMode":"disabled","version":2,"status":"active","setupUrl":")" +
                         origin() + R"(/mail/box2/settings"}],)"
                         R"("connected":true,"listenerStatus":"check_mailbox_settings","setupUrl":")" +
                         origin() + "/mail\"}\n");
    EXPECT_EQ(r.err, "");
  }
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-123");
  EXPECT_TRUE(requests[0].header("User-Agent").starts_with("QEL-CLI/"));
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(MailStatus, EmptyRegistryIsNotConnected) {
  answer(R"({"bindings":[]})", 200, "application/json; charset=utf-8");
  auto r = mail({"status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"bindings":[],"connected":false,"listenerStatus":"check_mailbox_settings","setupUrl":")" +
                       origin() + "/mail\"}\n");
}

TEST_F(MailStatus, RefusedRegistries) {
  const std::string registry = "Invalid Mail binding registry";
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"{}", registry},
      {R"({"bindings":null})", registry},
      {R"({"bindings":{}})", registry},
      {"[]", registry},
      {"not json", registry},
      {R"({"bindings":[]} {})", registry},
      {R"({"bindings":[)" + binding("b1", R"(,"originateMode":"Automatic")") + "]}", "Invalid Mail new-message permission"},
      {R"({"bindings":[)" + binding("b1") + "," + binding("b1") + "]}", registry},
      {R"({"bindings":[)" + binding("b1") + "," + binding("b2", R"(,"serverId":"srv2")") + "]}", registry},
      {R"({"bindings":[)" + binding("b1", R"(,"status":"paused")") + "]}", registry},
      {R"({"bindings":[)" + binding("b1", R"(,"version":0)") + "]}", registry},
      {R"({"bindings":[)" + binding("b1", R"(,"version":"2")") + "]}", registry},
      {R"({"bindings":[)" + binding("b1", R"(,"agentId":"a/b")") + "]}", registry},
      {R"({"bindings":[)" + binding("b1", R"(,"contextMode":"chat")") + "]}", registry},
      {R"({"bindings":[)" + binding("b1", R"(,"replyMode":"auto")") + "]}", registry},
      {R"({"bindings":[)" + binding("b1", R"(,"setupUrl":5)") + "]}", registry},
      {R"({"bindings":[null]})", registry},
      // An unknown permission is found before a later element's other faults.
      {R"({"bindings":[)" + binding("b1", R"(,"status":"x","originateMode":"all")") + "]}",
       "Invalid Mail new-message permission"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    answer(cases[i].body);
    auto r = row(i, {"status"});
    expectFailure(r, guidance(cases[i].message, origin() + "/mail"));
  }
}

TEST_F(MailStatus, TransportStatusAndSizeFailures) {
  answer("{}", 401);
  expectFailure(mail({"bindings"}),
                guidance("Managed server identity is missing or revoked. Do not copy another server's token",
                         origin() + "/mail"));
  answer("{}", 500);
  expectFailure(mail({"status"}),
                guidance("Mail request failed (500). Check the current connection and permissions", origin() + "/mail"));
  answer(R"({"bindings":[]})", 200, "text/plain");
  expectFailure(mail({"status"}), guidance("Invalid Mail connection response", origin() + "/mail"));

  // Exactly 1 MiB is read; one byte more is refused.
  std::string prefix = R"({"bindings":[],"pad":")";
  std::string body = prefix + std::string(1048576 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 1048576u);
  answer(body);
  EXPECT_EQ(mail({"status"}).exitCode, 0);
  body.insert(prefix.size(), "x");
  answer(body);
  expectFailure(mail({"status"}), guidance("Invalid Mail connection response", origin() + "/mail"));

  expectFailure(mail({"status", "x"}), "Use qel mail status or qel mail bindings without arguments\n");

  service.on("GET", "/api/mail/agent/bindings", Reply{302, "", "text/plain", {{"Location", "/elsewhere"}}});
  expectFailure(mail({"status"}), guidance("Mail connection check failed. No email was claimed or sent", origin() + "/mail"));

  // An answer cut short after its head is an invalid answer, not a failed
  // connection.
  {
    RawServer peer(RawReply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"b\":"});
    writeIdentity(peer.origin(), "tok");
    expectFailure(mail({"status"}), guidance("Invalid Mail connection response", peer.origin() + "/mail"));
  }

  writeIdentity("http://127.0.0.1:1", "tok");
  expectFailure(mail({"status"}),
                guidance("Mail connection check failed. No email was claimed or sent", "http://127.0.0.1:1/mail"));
}

}  // namespace
}  // namespace qel::test
