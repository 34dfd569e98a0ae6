// `qel mail reply` and `qel mail send`: through the binary, and the tables
// in-process with one row through the binary.
#include "mail_fixture.h"
#include "support/raw_server.h"

namespace qel::test {
namespace {

constexpr const char* kReplyPath = "/api/mail/agent/mailboxes/box/messages/parent1/reply";
constexpr const char* kSendPath = "/api/mail/agent/mailboxes/box/messages/draft1/send";
const std::string kDraftAnswer =
    R"({"draft":{"id":"draft1","mailboxId":"box","version":2,"direction":"outgoing","draft":true}})";
const std::string kSendAnswer =
    R"({"message":{"id":"draft1","mailboxId":"box","version":3,"direction":"outgoing","draft":false},)"
    R"("delivery":{"id":"dlv-1","status":"queued"}})";

class MailCommand : public MailTest {
 protected:
  void answer(const char* path, const std::string& body, int status = 200) {
    service.on("POST", path, Reply{status, body, "application/json", {}, {}});
  }
  // `index` chooses the runner as MailTest::row does; the default is the binary.
  RunResult reply(const std::string& text, std::vector<std::string> extra = {}, std::size_t index = 0) {
    std::vector<std::string> words = {"reply", "box", "parent1", "--binding", "bind", "--text-stdin"};
    words.insert(words.end(), extra.begin(), extra.end());
    return row(index, words, text);
  }
  RunResult send(const std::string& version = "3", const std::string& key = "key-1", std::size_t index = 0) {
    return row(index, {"send", "box", "draft1", "--binding", "bind", "--connector", "conn", "--version", version,
                       "--request-id", key});
  }
};

TEST_F(MailCommand, GrammarSentences) {
  const std::string usage =
      "Use qel mail reply BOX PARENT --binding ID --text-stdin or mail send BOX DRAFT --binding ID --connector ID "
      "--version N --request-id KEY\n";
  const std::string ids = "Mail requires explicit safe mailbox, message and binding IDs\n";
  const std::string sendReq =
      "Send requires connector ID, positive saved version and stable --request-id (1–128 safe characters)\n";
  const std::string notValid = "Flag is not valid for this Mail command\n";
  const std::string key128 = std::string(124, 'k') + "._:-";
  struct Case {
    std::vector<std::string> words;
    std::string err;
    Platform platform = Platform::Both;
  };
  const Case cases[] = {
      {{"reply", "box"}, usage},
      {{"send", "box"}, usage},
      {{"reply", "box", "p", "--binding", "b", "--binding", "b"}, "Duplicate Mail command flag\n"},
      {{"reply", "box", "p", "--to", "x@example.com"},
       "Unknown Mail command flag; arbitrary recipients and text arguments are not allowed\n"},
      {{"reply", "box", "p", "hello"}, "Unknown Mail command flag; arbitrary recipients and text arguments are not allowed\n"},
      {{"send", "box", "d", "--text-stdin"}, "Send accepts only an already saved draft\n"},
      {{"reply", "box", "p", "--connector", "c"}, notValid},
      {{"reply", "box", "p", "--version", "1"}, notValid},
      {{"reply", "box", "p", "--request-id", "k"}, notValid},
      {{"send", "box", "d", "--subject", "s"}, notValid},
      {{"reply", "box", "p", "--binding"}, "Missing Mail command flag value\n"},
      {{"reply", "box", "p", "--subject", "--text-stdin"}, "Missing Mail command flag value\n"},
      {{"reply", "b/x", "p", "--binding", "b", "--text-stdin"}, ids},
      {{"reply", "box", "p:1", "--binding", "b", "--text-stdin"}, ids},
      {{"reply", "box", "p", "--text-stdin"}, ids},
      {{"send", "box", "d", "--binding", "b", "--connector", "c", "--version", "0", "--request-id", "k"}, sendReq},
      {{"send", "box", "d", "--binding", "b", "--connector", "c", "--version", "-2", "--request-id", "k"}, sendReq},
      {{"send", "box", "d", "--binding", "b", "--connector", "c", "--version", "1.5", "--request-id", "k"}, sendReq},
      {{"send", "box", "d", "--binding", "b", "--connector", "c", "--version", "1"}, sendReq},
      {{"send", "box", "d", "--binding", "b", "--version", "1", "--request-id", "k"}, sendReq},
      {{"send", "box", "d", "--binding", "b", "--connector", "c", "--version", "1", "--request-id", key128 + "k"},
       sendReq},
      {{"send", "box", "d", "--binding", "b", "--connector", "c", "--version", "1", "--request-id", "a/b"}, sendReq},
      {{"reply", "box", "p", "--binding", "b"}, "Reply text must be provided with --text-stdin\n"},
      {{"reply", "box", "p", "--binding", "b", "--text-stdin", "--subject", std::string(999, 's')},
       "Invalid bounded reply subject\n"},
      {{"reply", "box", "p", "--binding", "b", "--text-stdin", "--subject", "a\nBcc: x@example.com"},
       "Invalid bounded reply subject\n"},
      // Windows arguments are UTF-16: Wine hands qel.exe U+FFFD for the byte
      // (Windows: a lone surrogate becomes U+FFFD, common/windows_win_test.cc).
      {{"reply", "box", "p", "--binding", "b", "--text-stdin", "--subject", "\xC3"}, "Invalid bounded reply subject\n",
       Platform::Linux},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (!runsOn(c.platform)) continue;
    auto r = row(i, c.words, "text");
    EXPECT_EQ(r.exitCode, 1) << testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.words);
  }
  EXPECT_EQ(service.requests().size(), 0u);

  // "+3" is 3, and a 128-character key of every allowed mark is accepted.
  answer(kSendPath, kSendAnswer);
  auto r = send("+3", key128);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto sent = service.requests().back();
  EXPECT_EQ(sent.body, R"({"bindingId":"bind","connectorId":"conn","version":3})");
  EXPECT_EQ(sent.header("Idempotency-Key"), key128);
}

TEST_F(MailCommand, ReplySavesADraft) {
  answer(kReplyPath, kDraftAnswer, 201);
  auto r = reply("Thanks <3\n", {"--subject", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"draftId\":\"draft1\",\"status\":\"saved\",\"version\":2}\n");
  auto request = service.requests().back();
  EXPECT_EQ(request.body, R"({"bindingId":"bind","subject":"","text":"Thanks \u003c3\n"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(request.header("Idempotency-Key"), "");

  r = reply("plain");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(service.requests().back().body, R"({"bindingId":"bind","text":"plain"})");

  r = reply("x", {"--subject", std::string(998, 's')});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(MailCommand, ReplyTextBounds) {
  answer(kReplyPath, kDraftAnswer);
  const std::string bad = "Reply stdin must be nonempty UTF-8 plain text no larger than 128 KiB\n";
  std::string max(131072, 'a');
  max.back() = '\n';
  auto r = reply(max);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(service.requests().back().body, R"({"bindingId":"bind","text":")" + std::string(131071, 'a') + "\\n\"}");
  for (const std::string& text : {max + "a", std::string(""), std::string(" \n\t \r\n"), std::string("a\xFF"),
                                  std::string("a\0b", 3)}) {
    expectFailure(reply(text), bad);
  }
  expectFailure(mail({"reply", "box", "parent1", "--binding", "bind", "--text-stdin"}, "", true),
                "Supply composed plain text on stdin, not an argument\n");
  EXPECT_EQ(service.count("POST", kReplyPath), 1u);
}

TEST_F(MailCommand, ReplyAnswerChecks) {
  const std::string invalid = "Invalid Mail draft result; outcome unknown. Do not automatically retry\n";
  std::size_t index = 0;
  for (const std::string& body :
       {std::string(R"({"draft":{"id":"parent1","mailboxId":"box","version":2,"direction":"outgoing","draft":true}})"),
        std::string(R"({"draft":{"id":"draft1","mailboxId":"box","version":2,"direction":"outgoing","draft":false}})"),
        std::string(R"({"draft":{"id":"draft1","mailboxId":"other","version":2,"direction":"outgoing","draft":true}})"),
        std::string(R"({"draft":{"id":"draft1","mailboxId":"box","version":0,"direction":"outgoing","draft":true}})"),
        std::string(R"({"draft":{"id":"draft1","mailboxId":"box","version":2,"direction":"incoming","draft":true}})"),
        std::string(R"({"draft":{"id":"a/b","mailboxId":"box","version":2,"direction":"outgoing","draft":true}})"),
        std::string(R"({"draft":{"id":"draft1","mailboxId":"box","version":"2","direction":"outgoing","draft":true}})"),
        std::string("{}"), std::string(""), std::string("[1]"), std::string("nonsense")}) {
    answer(kReplyPath, body);
    expectFailure(reply("hi", {}, index++), invalid);
  }
}

TEST_F(MailCommand, SendPrintsEveryDeliveryStatus) {
  std::size_t index = 0;
  for (const char* status :
       {"queued", "running", "submitted", "accepted", "uncertain", "retryable", "rejected", "cancelled"}) {
    answer(kSendPath, R"({"message":{"id":"draft1","mailboxId":"box","version":3,"direction":"outgoing","draft":false},)"
                      R"("delivery":{"id":"dlv-1","status":")" +
                          std::string(status) + "\"}}");
    auto r = send("3", "key-1", index++);
    ASSERT_EQ(r.exitCode, 0) << status << ": " << r.err;
    EXPECT_EQ(r.out, std::string("{\"deliveryId\":\"dlv-1\",\"messageId\":\"draft1\",\"status\":\"") + status +
                         "\",\"version\":3}\n");
  }
  const std::string invalid = "Invalid Mail delivery result; outcome unknown. Do not automatically retry\n";
  index = 0;
  for (const std::string& body : {
           std::string(R"({"message":{"id":"draft1","mailboxId":"box","version":3,"direction":"outgoing","draft":false},"delivery":{"id":"d","status":"delivered"}})"),
           std::string(R"({"message":{"id":"other","mailboxId":"box","version":3,"direction":"outgoing","draft":false},"delivery":{"id":"d","status":"queued"}})"),
           std::string(R"({"message":{"id":"draft1","mailboxId":"box","version":3,"direction":"outgoing","draft":true},"delivery":{"id":"d","status":"queued"}})"),
           std::string(R"({"message":{"id":"draft1","mailboxId":"box","version":3,"direction":"outgoing","draft":false},"delivery":{"id":"d:1","status":"queued"}})"),
           std::string(R"({"message":{"id":"draft1","mailboxId":"box","version":3,"direction":"outgoing","draft":false}})"),
       }) {
    answer(kSendPath, body);
    expectFailure(send("3", "key-1", index++), invalid);
  }
}

TEST_F(MailCommand, FailuresAreNeverResent) {
  answer(kSendPath, "{}", 409);
  expectFailure(send(), guidance("Mail state changed or requires explicit recovery. Check Settings and the existing "
                                 "attempt; do not create another send",
                                 origin() + "/mail/box/settings"));
  answer(kSendPath, "{}", 503);
  expectFailure(send(), guidance("Mail is currently unavailable. Existing delivery may need reconciliation; do not "
                                 "automatically resend",
                                 origin() + "/mail/box/settings"));
  EXPECT_EQ(service.count("POST", kSendPath), 2u);

  // A connection dropped after the request was read: the outcome is unknown
  // and the request went out exactly once.
  {
    RawServer peer(RawReply{""});
    writeIdentity(peer.origin(), "tok");
    expectFailure(send(), "Mail response lost; outcome unknown. Do not automatically retry\n");
    EXPECT_EQ(peer.connections(), 1u);
  }
  // An answer shorter than it claims.
  {
    RawServer peer(RawReply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"a\":"});
    writeIdentity(peer.origin(), "tok");
    expectFailure(send(), "Mail response incomplete; outcome unknown. Do not automatically retry\n");
    EXPECT_EQ(peer.connections(), 1u);
  }
  // A redirect is not followed.
  {
    RawServer peer(RawReply{"HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"});
    writeIdentity(peer.origin(), "tok");
    expectFailure(send(), "Mail response lost; outcome unknown. Do not automatically retry\n");
    EXPECT_EQ(peer.connections(), 1u);
  }
  // Over 1 MiB.
  {
    std::string body(1048577, ' ');
    RawServer peer(RawReply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body});
    writeIdentity(peer.origin(), "tok");
    expectFailure(send(), "Mail response incomplete; outcome unknown. Do not automatically retry\n");
  }
}

}  // namespace
}  // namespace qel::test
