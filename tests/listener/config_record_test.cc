// The configuration rules and the record format, in process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "listener/config.h"
#include "listener/record.h"
#include "support/double_numbers.h"
#include "support/qel_runner.h"

namespace qel::listener {
namespace {

MailConfig valid() {
  MailConfig c;
  c.hookUrl = "http://127.0.0.1:18789/hooks/agent";
  c.hookToken = "t";
  c.agentId = "a";
  c.serverId = "s";
  c.bindingId = "b";
  c.contextMode = "mail";
  c.allowedSessionKeyPrefixes = {"hook:qel-mail:"};
  c.replyMode = "manual";
  c.spoolDir = "/var/spool/qel";
  return c;
}

struct ValidationCase {
  const char* name;
  std::function<void(MailConfig&)> change;
  const char* error;  // "" when valid
};
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, FirstFailingCheck) {
  MailConfig c = valid();
  GetParam().change(c);
  auto result = validateMailConfig(c);
  if (std::string(GetParam().error).empty()) {
    EXPECT_TRUE(result) << result.error().text;
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, GetParam().error);
  }
}

const char* kHook = "Mail hook must be a literal loopback /hooks/agent URL";
const char* kRequired = "Mail listener requires protected hook credentials, binding, agent, server and absolute spool path";
const char* kExisting = "Existing Mail session must be explicitly allowlisted by exact key and prefix";

void existing(MailConfig& c, std::string key, std::vector<std::string> keys, std::vector<std::string> prefixes) {
  c.contextMode = "existing";
  c.sessionKey = std::move(key);
  c.allowedSessionKeys = std::move(keys);
  c.allowedSessionKeyPrefixes = std::move(prefixes);
}

INSTANTIATE_TEST_SUITE_P(
    Listener, Validation,
    ::testing::Values(
        ValidationCase{"valid", [](MailConfig&) {}, ""},
        ValidationCase{"ipv6NoPort", [](MailConfig& c) { c.hookUrl = "http://[::1]/hooks/agent"; }, ""},
        ValidationCase{"httpsOtherLoopback", [](MailConfig& c) { c.hookUrl = "HTTPS://127.8.9.10:1/hooks/agent"; }, ""},
        ValidationCase{"mixedCaseScheme", [](MailConfig& c) { c.hookUrl = "hTtP://127.0.0.1:18789/hooks/agent"; }, ""},
        ValidationCase{"mixedCaseOtherScheme", [](MailConfig& c) { c.hookUrl = "FtP://127.0.0.1/hooks/agent"; }, kHook},
        ValidationCase{"localhost", [](MailConfig& c) { c.hookUrl = "http://localhost:18789/hooks/agent"; }, kHook},
        ValidationCase{"notLoopback", [](MailConfig& c) { c.hookUrl = "http://10.0.0.1/hooks/agent"; }, kHook},
        ValidationCase{"query", [](MailConfig& c) { c.hookUrl = "http://127.0.0.1/hooks/agent?x=1"; }, kHook},
        ValidationCase{"fragment", [](MailConfig& c) { c.hookUrl = "http://127.0.0.1/hooks/agent#x"; }, kHook},
        ValidationCase{"user", [](MailConfig& c) { c.hookUrl = "http://u@127.0.0.1/hooks/agent"; }, kHook},
        ValidationCase{"trailingSlash", [](MailConfig& c) { c.hookUrl = "http://127.0.0.1/hooks/agent/"; }, kHook},
        ValidationCase{"otherScheme", [](MailConfig& c) { c.hookUrl = "ftp://127.0.0.1/hooks/agent"; }, kHook},
        ValidationCase{"emptyUrl", [](MailConfig& c) { c.hookUrl.clear(); }, kHook},
        ValidationCase{"noToken", [](MailConfig& c) { c.hookToken.clear(); }, kRequired},
        ValidationCase{"noAgent", [](MailConfig& c) { c.agentId.clear(); }, kRequired},
        ValidationCase{"noServer", [](MailConfig& c) { c.serverId.clear(); }, kRequired},
        ValidationCase{"noBinding", [](MailConfig& c) { c.bindingId.clear(); }, kRequired},
        ValidationCase{"relativeSpool", [](MailConfig& c) { c.spoolDir = "spool"; }, kRequired},
        ValidationCase{"contextMode", [](MailConfig& c) { c.contextMode = "Mail"; },
                       "Mail contextMode must be mail or explicitly allowlisted existing"},
        ValidationCase{"replyMode", [](MailConfig& c) { c.replyMode = ""; }, "Mail replyMode must be explicit"},
        ValidationCase{"noPrefixes", [](MailConfig& c) { c.allowedSessionKeyPrefixes.clear(); },
                       "Mail session prefixes must be explicitly allowlisted locally and in OpenClaw hooks"},
        ValidationCase{"blankPrefix", [](MailConfig& c) { c.allowedSessionKeyPrefixes = {"hook:", " \t\u00a0"}; },
                       "Empty Mail session prefix is forbidden"},
        ValidationCase{"mailWithKey", [](MailConfig& c) { c.sessionKey = "hook:qel-mail:box"; },
                       "Mail context derives its own mailbox session; do not supply a session key"},
        ValidationCase{"existingOk", [](MailConfig& c) { existing(c, "agent:x", {"agent:x"}, {" agent", "agent:"}); },
                       ""},
        ValidationCase{"existingNoPrefix", [](MailConfig& c) { existing(c, "agent:x", {"agent:x"}, {"hook:"}); },
                       kExisting},
        // A prefix with a leading blank stays as it is: it does not match.
        ValidationCase{"existingBlankPrefix", [](MailConfig& c) { existing(c, "agent:x", {"agent:x"}, {" agent:"}); },
                       kExisting},
        ValidationCase{"existingNotListed", [](MailConfig& c) { existing(c, "agent:x", {"agent:y"}, {"agent:"}); },
                       kExisting},
        ValidationCase{"existingEmpty", [](MailConfig& c) { existing(c, "", {""}, {"agent:"}); }, kExisting},
        ValidationCase{"poll300", [](MailConfig& c) { c.pollSeconds = 300; }, ""},
        ValidationCase{"poll301", [](MailConfig& c) { c.pollSeconds = 301; }, "Mail pollSeconds must be between 0 and 300"},
        ValidationCase{"pollNegative", [](MailConfig& c) { c.pollSeconds = -1; },
                       "Mail pollSeconds must be between 0 and 300"}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return std::string(info.param.name); });

TEST(MailConfigFile, StrictDecoding) {
  auto c = decodeMailConfig(
      R"({"HOOKURL":"http://127.0.0.1/hooks/agent","hookToken":null,"allowedsessionkeyprefixes":["p"],"pollSeconds":7})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hookUrl, "http://127.0.0.1/hooks/agent");
  EXPECT_EQ(c->hookToken, "");
  EXPECT_EQ(c->allowedSessionKeyPrefixes, std::vector<std::string>{"p"});
  EXPECT_EQ(c->pollSeconds, 7);
  for (const char* bad : {R"({"other":1})", R"({} {})", R"({"pollSeconds":1.5})", R"({"pollSeconds":1e2})",
                          R"({"agentId":5})", R"({"allowedSessionKeys":"k"})", "[]", ""}) {
    auto r = decodeMailConfig(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "Invalid Mail listener configuration");
  }
}

// Configuration numbers are whole numbers as written: a number beyond a
// double's range is refused like any other text that is no integer. Of the
// shared numbers only "-0" is one.
TEST(MailConfigFile, PollSecondsNumbers) {
  struct Case {
    std::string number;
    std::optional<std::int64_t> seconds;  // nullopt: refused
  };
  std::vector<Case> cases = {{"300", 300}};
  for (const auto& n : test::kDoubleNumbers)
    cases.push_back({n.number, n.number == "-0" ? std::optional<std::int64_t>(0) : std::nullopt});
  for (const auto& c : cases) {
    auto r = decodeMailConfig(std::string(R"({"hookUrl":"http://127.0.0.1/hooks/agent","pollSeconds":)") + c.number +
                              "}");
    if (c.seconds) {
      ASSERT_TRUE(r) << c.number;
      EXPECT_EQ(r->pollSeconds, *c.seconds) << c.number;
    } else {
      ASSERT_FALSE(r) << c.number;
      EXPECT_EQ(r.error().text, "Invalid Mail listener configuration") << c.number;
    }
  }
}

TEST(MailConfigFile, ProtectedReadAndBound) {
  test::TempDir dir;
  const std::string path = dir.file("mail.json");
  auto r = readMailConfig(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Cannot read protected Mail listener configuration");

  std::string text =
      R"({"hookUrl":"http://127.0.0.1/hooks/agent","hookToken":"t","agentId":"a","serverId":"s","bindingId":"b",)"
      R"("contextMode":"mail","allowedSessionKeyPrefixes":["p"],"replyMode":"manual","spoolDir":"/s"})";
  test::writeFile(path, text + std::string(65536 - text.size(), ' '));
  EXPECT_TRUE(readMailConfig(path));
  test::writeFile(path, text + std::string(65537 - text.size(), ' '));
  r = readMailConfig(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Cannot read Mail listener configuration");

  test::writeFile(path, text);
  ::chmod(path.c_str(), 0640);
  r = readMailConfig(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Cannot read protected Mail listener configuration");

  test::writeFile(path, R"({"hookUrl":"http://127.0.0.1/hooks/agent"})");
  ::chmod(path.c_str(), 0600);
  r = readMailConfig(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kRequired);
}

TEST(MailRecordFile, PathIsTheDigestOfTheDeliveryId) {
  EXPECT_EQ(mailRecordPath("/spool", "abc"),
            "/spool/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad/record.json");
}

TEST(MailRecordFile, WrittenInOrderAndReadBack) {
  test::TempDir dir;
  ::mkdir(dir.file("d").c_str(), 0700);
  const std::string path = dir.file("d/record.json");
  MailRecord r;
  r.bindingId = "b";
  r.deliveryId = "d<1>";
  r.eventId = "e";
  r.state = "uncertain";
  r.reason = "submission_may_have_started";
  r.leaseToken = "l";
  ASSERT_TRUE(writeMailRecord(path, r));
  EXPECT_GT(r.updatedAt, 1700000000000);
  EXPECT_EQ(test::readFile(path), R"({"bindingId":"b","deliveryId":"d\u003c1\u003e","eventId":"e","state":"uncertain",)"
                                  R"("reason":"submission_may_have_started","leaseToken":"l","updatedAt":)" +
                                      std::to_string(r.updatedAt) + R"(,"acked":false})" + "\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r.manualResolution = r.wasAdmitted = r.acked = true;
  r.runId = "run";
  ASSERT_TRUE(writeMailRecord(path, r));
  const std::string text = test::readFile(path);
  EXPECT_TRUE(text.starts_with(R"({"bindingId":"b","manualResolution":true,"wasAdmitted":true,"deliveryId":)")) << text;
  EXPECT_NE(text.find(R"("reason":"submission_may_have_started","runId":"run","leaseToken":"l",)"), std::string::npos);
  auto back = readMailRecord(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->deliveryId, "d<1>");
  EXPECT_TRUE(back->manualResolution && back->wasAdmitted && back->acked);
  EXPECT_EQ(back->runId, "run");
  EXPECT_EQ(back->updatedAt, r.updatedAt);

  // Names match ignoring case; unknown members are ignored.
  test::writeFile(path, R"({"DELIVERYID":"x","State":"admitted","extra":[1]})");
  back = readMailRecord(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, "admitted");
  test::writeFile(path, R"({"deliveryId":"x","state":"admitted","acked":"yes"})");
  back = readMailRecord(path);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text, "Invalid Mail delivery record; operator resolution required");
}

}  // namespace
}  // namespace qel::listener
