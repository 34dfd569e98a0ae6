// `qel mail identities` and `qel mail draft` through the binary; the tables
// in-process, each with one row through the binary.
#include "mail_fixture.h"
#include "support/raw_server.h"

namespace qel::test {
namespace {

constexpr const char* kIdentitiesPath = "/api/mail/agent/mailboxes/box/sending-identities";
constexpr const char* kDraftsPath = "/api/mail/agent/mailboxes/box/drafts";
const std::string kDraftAnswer =
    R"({"draft":{"id":"new1","mailboxId":"box","version":1,"direction":"outgoing","draft":true,"connectorId":"other"}})";

class MailOriginate : public MailTest {
 protected:
  RunResult draft(const std::string& input) {
    return mail({"draft", "box", "--binding", "bind", "--connector", "conn", "--request-id", "req:1", "--json-stdin"},
                input);
  }
  void identities(const std::string& body, int status = 200, const std::string& type = "application/json") {
    service.on("GET", kIdentitiesPath, Reply{status, body, type, {}, {}});
  }
};

TEST_F(MailOriginate, GrammarSentences) {
  const std::string usage =
      "Use qel mail identities BOX --binding ID or draft BOX --binding ID --connector ID --request-id KEY "
      "--json-stdin\n";
  const std::string requirements =
      "New draft requires explicit sending connector, stable request ID and --json-stdin\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"identities"}, usage},
      {{"draft", "a:b"}, usage},
      {{"identities", "box", "--binding", "b", "--binding", "b"}, "Duplicate Mail new-message flag\n"},
      {{"draft", "box", "--json-stdin", "--json-stdin"}, "Duplicate Mail new-message flag\n"},
      {{"identities", "box", "--json-stdin"}, "Only draft accepts JSON stdin\n"},
      {{"draft", "box", "--to", "a@example.com"},
       "Unknown Mail new-message flag; provide recipients, subject and text in JSON stdin\n"},
      {{"identities", "box", "--connector", "c"}, "Identity listing takes only mailbox and binding\n"},
      {{"identities", "box", "--request-id", "k"}, "Identity listing takes only mailbox and binding\n"},
      {{"draft", "box", "--binding"}, "Missing Mail new-message flag value\n"},
      {{"draft", "box", "--binding", "--json-stdin"}, "Missing Mail new-message flag value\n"},
      {{"identities", "box"}, "Explicit owner-selected binding required\n"},
      {{"draft", "box", "--binding", "b/c"}, "Explicit owner-selected binding required\n"},
      {{"draft", "box", "--binding", "b", "--connector", "c", "--request-id", "k"}, requirements},
      {{"draft", "box", "--binding", "b", "--connector", "c:d", "--request-id", "k", "--json-stdin"}, requirements},
      {{"draft", "box", "--binding", "b", "--connector", "c", "--request-id", "k/1", "--json-stdin"}, requirements},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Standard input holds a valid draft: the grammar fails before it is read.
    auto r = row(i, c.words, R"({"to":["a@example.com"],"text":"x"})");
    EXPECT_EQ(r.exitCode, 1) << testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.words);
  }
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(MailOriginate, IdentitiesArePrintedAsChecked) {
  identities(R"({"identities":[{"address":"a@example.com","connectorId":"c1","extra":1},)"
             R"({"connectorId":"c2","address":"b@example.org"}],"originateMode":"automatic","bindingId":"bind",)"
             R"("mailboxId":"box","note":"dropped"})");
  auto r = mail({"identities", "box", "--binding", "bind"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"mailboxId":"box","bindingId":"bind","originateMode":"automatic","identities":[)"
                   R"({"connectorId":"c1","address":"a@example.com"},{"connectorId":"c2","address":"b@example.org"}]})"
                   "\n");
  auto request = service.requests().back();
  EXPECT_EQ(request.query, "bindingId=bind");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");

  identities(R"({"mailboxId":"box","bindingId":"bind","originateMode":"manual","identities":[]})");
  r = mail({"identities", "box", "--binding", "bind"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"mailboxId":"box","bindingId":"bind","originateMode":"manual","identities":[]})"
                   "\n");
}

TEST_F(MailOriginate, IdentitiesRefusals) {
  const std::string list = "Invalid authorized sending identities\n";
  const std::string element = "Invalid authorized sending identity\n";
  auto answer = [](const std::string& mode, const std::string& items, const std::string& box = "box") {
    return R"({"mailboxId":")" + box + R"(","bindingId":"bind","originateMode":")" + mode + R"(","identities":)" +
           items + "}";
  };
  std::string many = "[";
  for (int i = 0; i < 101; ++i) {
    many += std::string(i ? "," : "") + R"({"connectorId":"c)" + std::to_string(i) + R"(","address":"a@example.com"})";
  }
  many += "]";
  struct Case {
    std::string body;
    std::string err;
  };
  const Case cases[] = {
      {answer("disabled", "[]"), list},
      {answer("manual", "null"), list},
      {answer("manual", "[]", "other"), list},
      {R"({"mailboxId":"box","bindingId":"bind","originateMode":"manual"})", list},
      {answer("manual", many), list},
      {"[]", list},
      {answer("manual", R"([{"connectorId":"c","address":"a@example.com"},{"connectorId":"c","address":"b@example.com"}])"),
       element},
      {answer("manual", R"([{"connectorId":"c/1","address":"a@example.com"}])"), element},
      {answer("manual", R"([{"connectorId":"c","address":"Ann <a@example.com>"}])"), element},
      {answer("manual", R"([{"connectorId":"c","address":"a@example.com\r\nBcc: b@example.com"}])"), element},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    identities(cases[i].body);
    expectFailure(row(i, {"identities", "box", "--binding", "bind"}), cases[i].err);
  }

  identities("{}", 403);
  expectFailure(mail({"identities", "box", "--binding", "bind"}),
                guidance("Mail action is not permitted. Check this host/binding and the owner's reply or new-message "
                         "permission",
                         origin() + "/mail/box/settings"));
  identities(answer("manual", "[]"), 200, "text/plain");
  expectFailure(mail({"identities", "box", "--binding", "bind"}), "Invalid sending identity response\n");

  // Exactly 64 KiB is read; one byte more is refused.
  std::string body = answer("manual", "[]");
  body.insert(1, R"("pad":")" + std::string(65536 - body.size() - 9, 'p') + "\",");
  ASSERT_EQ(body.size(), 65536u);
  identities(body);
  EXPECT_EQ(mail({"identities", "box", "--binding", "bind"}).exitCode, 0);
  body.insert(8, "p");
  identities(body);
  expectFailure(mail({"identities", "box", "--binding", "bind"}), "Invalid sending identity response\n");

  {
    RawServer peer(RawReply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"m\":"});
    writeIdentity(peer.origin(), "tok");
    expectFailure(mail({"identities", "box", "--binding", "bind"}), "Invalid sending identity response\n");
  }

  writeIdentity("http://127.0.0.1:1", "tok");
  expectFailure(mail({"identities", "box", "--binding", "bind"}), "Cannot check sending identities\n");
}

TEST_F(MailOriginate, DraftSendsTheCheckedInput) {
  service.on("POST", kDraftsPath, Reply{201, kDraftAnswer, "application/json", {}, {}});
  auto r = draft(R"( {"to":["a@example.com","b@example.org"],"text":"Hello & bye"} )"
                 "\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"connectorId\":\"conn\",\"draftId\":\"new1\",\"status\":\"saved\",\"version\":1}\n");
  auto request = service.requests().back();
  EXPECT_EQ(request.body, R"({"bindingId":"bind","connectorId":"conn","subject":"","text":"Hello \u0026 bye",)"
                          R"("to":["a@example.com","b@example.org"]})");
  EXPECT_EQ(request.header("Idempotency-Key"), "req:1");
  EXPECT_EQ(request.header("Content-Type"), "application/json");

  const std::string invalid =
      "Invalid new-message draft result; outcome unknown. Inspect the existing attempt, do not create another\n";
  service.on("POST", kDraftsPath,
             Reply{200, R"({"draft":{"id":"new1","mailboxId":"box","version":1,"direction":"outgoing","draft":false}})",
                   "application/json", {}, {}});
  expectFailure(draft(R"({"to":["a@example.com"],"text":"x"})"), invalid);
  service.on("POST", kDraftsPath, Reply{409, "{}", "application/json", {}, {}});
  expectFailure(draft(R"({"to":["a@example.com"],"text":"x"})"),
                guidance("Mail state changed or requires explicit recovery. Check Settings and the existing attempt; "
                         "do not create another send",
                         origin() + "/mail/box/settings"));
}

TEST_F(MailOriginate, DraftInputBounds) {
  service.on("POST", kDraftsPath, Reply{200, kDraftAnswer, "application/json", {}, {}});
  const std::string fields =
      "Mail draft requires to (1–100 explicit addresses), bounded subject and nonempty plaintext text; no other "
      "fields\n";
  const std::string recipients = "New-message recipients must be explicit plain email addresses, not names or headers\n";
  const std::string bounded = "Mail draft stdin must be bounded UTF-8 JSON\n";
  auto to = [](int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) list += std::string(i ? "," : "") + "\"r" + std::to_string(i) + "@example.com\"";
    return list + "]";
  };
  const std::string local255 = std::string(255 - 12, 'l') + "@example.com";
  const std::string local254 = std::string(254 - 12, 'l') + "@example.com";
  struct Case {
    std::string input;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"to":)" + to(100) + R"(,"subject":"s","text":"t"})", ""},
      {R"({"to":[")" + local254 + R"("],"text":"t"})", ""},
      {R"({"TO":["a@example.com"],"Text":"t"})", ""},
      {R"({"to":)" + to(101) + R"(,"text":"t"})", fields},
      {R"({"to":[],"text":"t"})", fields},
      {R"({"text":"t"})", fields},
      {R"({"to":["a@example.com"],"text":"t","cc":["b@example.com"]})", fields},
      {R"({"to":["a@example.com"],"text":"t"} {"to":["b@example.com"],"text":"u"})", fields},
      {R"({"to":["a@example.com"],"text":"t"} x)", fields},
      {R"({"to":"a@example.com","text":"t"})", fields},
      {R"({"to":["a@example.com"],"text":" \n\t "})", fields},
      {R"({"to":["a@example.com"],"text":"a\u0000b"})", fields},
      {R"({"to":["a@example.com"],"text":""})", fields},
      {R"({"to":["a@example.com"],"text":")" + std::string(131073, 'x') + "\"}", fields},
      {R"({"to":["a@example.com"],"subject":")" + std::string(999, 's') + R"(","text":"t"})", fields},
      {R"({"to":["a@example.com"],"subject":"a\r\nBcc: b@example.com","text":"t"})", fields},
      {"[]", fields},
      {"", fields},
      {R"({"to":["Ann <a@example.com>"],"text":"t"})", recipients},
      {R"({"to":["<a@example.com>"],"text":"t"})", recipients},
      {R"({"to":[" a@example.com"],"text":"t"})", recipients},
      {R"({"to":["a@example.com, b@example.com"],"text":"t"})", recipients},
      {R"x({"to":["a@example.com (Ann)"],"text":"t"})x", recipients},
      {R"({"to":["\"a b\"@example.com"],"text":"t"})", recipients},
      {R"({"to":["a@example.com","x"],"text":"t"})", recipients},
      {R"({"to":[")" + local255 + R"("],"text":"t"})", recipients},
      {R"({"to":[null],"text":"t"})", recipients},
      {std::string(R"({"to":["a@example.com"],"text":"t")") + std::string(262144, ' ') + "}", bounded},
      {"{\"to\":[\"a@example.com\"],\"text\":\"\xFF\"}", bounded},
  };
  std::size_t posted = 0;
  for (const auto& c : cases) {
    auto r = draft(c.input);
    if (c.err.empty()) {
      EXPECT_EQ(r.exitCode, 0) << c.input.substr(0, 80) << ": " << r.err;
      ++posted;
    } else {
      EXPECT_EQ(r.exitCode, 1) << c.input.substr(0, 80);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err) << c.input.substr(0, 80);
    }
  }
  EXPECT_EQ(service.count("POST", kDraftsPath), posted);
  expectFailure(mail({"draft", "box", "--binding", "bind", "--connector", "conn", "--request-id", "k", "--json-stdin"},
                     "", true),
                "Provide composed JSON on stdin, not arguments\n");
}

}  // namespace
}  // namespace qel::test
