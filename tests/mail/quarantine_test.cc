// `qel mail quarantine-status` and `quarantine-release` through the binary;
// the tables in-process, each with one row through the binary.
#include "mail_fixture.h"

namespace qel::test {
namespace {

constexpr const char* kBase = "/api/mail/agent/mailboxes/box/quarantine/m1";
constexpr const char* kRelease = "/api/mail/agent/mailboxes/box/quarantine/m1/release";

std::string record(const std::string& extra = "") {
  return R"({"policyVersion":4,"canRelease":true,"id":"m1","mailboxId":"box","version":2,"bindingVersion":3,)"
         R"("folder":"quarantine","notificationKind":"quarantined","attachmentScan":{"status":"pending"},)"
         R"("classification":{"status":"done"})" +
         extra + "}";
}

const std::string kPrinted =
    R"({"quarantine":{"bindingVersion":3,"id":"m1","mailboxId":"box","version":2,"folder":"quarantine",)"
    R"("notificationKind":"quarantined","reasons":null,"attachmentScan":{"status":"pending"},)"
    R"("classification":{"status":"done","decision":null},"canRelease":true,"policyVersion":4}})"
    "\n";

class MailQuarantine : public MailTest {
 protected:
  // `index` chooses the runner as MailTest::row does; the default is the binary.
  RunResult status(std::vector<std::string> extra = {}, std::size_t index = 0) {
    std::vector<std::string> words = {"quarantine-status", "box", "m1", "--binding", "bind"};
    words.insert(words.end(), extra.begin(), extra.end());
    return row(index, words);
  }
  RunResult release(std::vector<std::string> flags) {
    std::vector<std::string> words = {"quarantine-release", "box", "m1", "--binding", "bind"};
    words.insert(words.end(), flags.begin(), flags.end());
    return mail(words);
  }
  const std::vector<std::string> kFresh = {"--version", "2", "--policy-version", "+4", "--binding-version", "3",
                                           "--owner-request"};
};

TEST_F(MailQuarantine, GrammarSentences) {
  const std::string usage =
      "Use qel mail quarantine-status BOX MESSAGE --binding ID; release also requires --version N --policy-version N "
      "--owner-request\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"quarantine-status", "box", "m1", "--owner-request"}, usage},
      {{"quarantine-status", "b:x", "m1", "--binding", "b"}, usage},
      {{"quarantine-release", "box", "../m", "--binding", "b"}, usage},
      {{"quarantine-release", "box", "m1", "--owner-request", "--owner-request"}, "Duplicate quarantine flag\n"},
      {{"quarantine-status", "box", "m1", "--binding", "b", "--version"}, "Invalid quarantine flag\n"},
      {{"quarantine-status", "box", "m1", "--binding", "--version", "1"}, "Invalid quarantine flag\n"},
      {{"quarantine-status", "box", "m1", "--subject", "x"}, "Invalid quarantine flag\n"},
      {{"quarantine-status", "box", "m1", "--version", "1"}, "Explicit quarantine binding required\n"},
      {{"quarantine-status", "box", "m1", "--binding", "a/b"}, "Explicit quarantine binding required\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto r = row(i, c.words);
    EXPECT_EQ(r.exitCode, 1) << testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.words);
  }
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(MailQuarantine, CommandSpecificFlagsAreCheckedAfterTheIdentity) {
  removeIdentity();
  auto r = status({"--owner-request"});
  EXPECT_TRUE(r.err.starts_with("Managed server identity is not installed.")) << r.err;
  writeIdentity(origin(), "tok");
  expectFailure(status({"--owner-request"}), "Status accepts only --binding\n");
  expectFailure(status({"--version", "2"}), "Status accepts only --binding\n");

  const std::string requirements = "Release requires fresh version, policy version and an explicit --owner-request\n";
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--version", "2", "--policy-version", "4", "--owner-request"},
        {"--version", "0", "--policy-version", "4", "--binding-version", "3", "--owner-request"},
        {"--version", "2", "--policy-version", "4", "--binding-version", "3"},
        {"--version", "x", "--policy-version", "4", "--binding-version", "3", "--owner-request"}}) {
    expectFailure(release(flags), requirements);
  }
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(MailQuarantine, StatusPrintsTheRecord) {
  service.on("GET", kBase, Reply{200, R"({"quarantine":)" + record() + R"(,"other":1})", "application/json", {}, {}});
  auto r = status();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kPrinted);
  auto request = service.requests().back();
  EXPECT_EQ(request.query, "bindingId=bind");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
}

TEST_F(MailQuarantine, StatusRefusals) {
  const std::string metadata = "Invalid content-free quarantine metadata\n";
  struct Case {
    std::string body;
    std::string err;
  };
  const Case cases[] = {
      {R"({"quarantine":)" + record(R"(,"subject":"Invoice")") + "}", metadata},
      {R"({"quarantine":)" + record(R"(,"attachmentScan":{"status":"x","name":"a.exe"})") + "}", metadata},
      {R"({"quarantine":)" + record(R"(,"reasons":["ok","not ok"])") + "}", "Invalid quarantine reason code\n"},
      {R"({"quarantine":)" + record(R"(,"id":"m2")") + "}", "Quarantine response identity changed\n"},
      {R"({"quarantine":)" + record(R"(,"mailboxId":"box2")") + "}", "Quarantine response identity changed\n"},
      {R"({"other":1})", metadata},
      {"", metadata},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    service.on("GET", kBase, Reply{200, cases[i].body, "application/json", {}, {}});
    expectFailure(status({}, i), cases[i].err);
  }
  const std::string unavailable = guidance("Quarantine status unavailable", origin() + "/mail/box/settings");
  for (int code : {404, 409, 500}) {
    service.on("GET", kBase, Reply{code, "{}", "application/json", {}, {}});
    expectFailure(status(), unavailable);
  }
  service.on("GET", kBase, Reply{200, "[1]", "application/json", {}, {}});
  expectFailure(status(), unavailable);
}

TEST_F(MailQuarantine, ReleasePostsOnceWithoutIdempotencyKey) {
  service.on("POST", kRelease, Reply{200, R"({"quarantine":)" + record() + "}", "application/json", {}, {}});
  auto r = release(kFresh);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kPrinted);
  auto request = service.requests().back();
  EXPECT_EQ(request.body, R"({"bindingId":"bind","bindingVersion":3,"policyVersion":4,"version":2})");
  EXPECT_EQ(request.header("Idempotency-Key"), "");
  EXPECT_EQ(request.header("Content-Type"), "application/json");

  service.on("POST", kRelease, Reply{409, "{}", "application/json", {}, {}});
  expectFailure(release(kFresh), guidance("Mail state changed or requires explicit recovery. Check Settings and the "
                                          "existing attempt; do not create another send",
                                          origin() + "/mail/box/settings"));
  service.on("POST", kRelease, Reply{200, "[]", "application/json", {}, {}});
  expectFailure(release(kFresh), "Invalid quarantine response\n");
  service.on("POST", kRelease, Reply{200, "null", "application/json", {}, {}});
  expectFailure(release(kFresh), "Invalid content-free quarantine metadata\n");
  EXPECT_EQ(service.count("POST", kRelease), 4u);
}

}  // namespace
}  // namespace qel::test
