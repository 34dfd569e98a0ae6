// 'qel corvane' through the real binary: the key rule, the grammar (in-process
// but for one row), the requests, and the order of the body and status checks.
#include <unistd.h>

#include "ai/fixture.h"
#include "support/double_numbers.h"
#include "support/raw_server.h"

namespace qel::ai::testing {
namespace {

using test::Reply;
using test::writeFile;

const std::string kKeyRule =
    "Configure an explicit application API key with corvane:read/check using qel ai config --key-stdin; managed "
    "identity is not a Corvane grant";
const std::string kSubmitUsage = "Use qel corvane submit --input check.json --request-id STABLE_KEY";
const std::string kIDUsage = "Use qel corvane request|cancel|recover CHECK_ID";
const std::string kInputRule = "Check input must be a regular JSON file up to12 MiB";
const std::string kBadAck = "Invalid Corvane acknowledgement; retain original key/check ID";
const std::string kCheckID = "0123456789abcdef0123456789abcdef";
const std::string kBase = "/api/corvane/checks";

class Corvane : public EndToEnd {
 protected:
  Env key() const { return scoped(kAPIKey); }
};

TEST_F(Corvane, OnlyAnApplicationKeyIsAGrant) {
  installMachine(fake.origin());
  fake.on("GET", kBase, Reply{.body = "[]"});
  writeFile(home.file("check.json"), "{}");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"corvane", "recent"},
           {"corvane", "submit", "--input", home.file("check.json"), "--request-id", "k"},
           {"corvane", "request", kCheckID},
           {"corvane", "bogus"}}) {
    // Machine identity alone, and an AI key from the environment or the file.
    expectRefused(qel(args), kKeyRule);
    expectRefused(qel(args, scoped(kAIKey)), kKeyRule);
  }
  writeFile(aiPath(), R"({"url":")" + fake.origin() + R"(","apiKey":")" + kAIKey + R"("})", 0600);
  expectRefused(qel({"corvane", "recent"}), kKeyRule);
  EXPECT_TRUE(fake.requests().empty());

  writeFile(aiPath(), R"({"url":")" + fake.origin() + R"(","apiKey":")" + kAPIKey + R"("})", 0600);
  expectOK(qel({"corvane", "recent"}), "[]\n");
  EXPECT_EQ(fake.requests().size(), 1u);
}

struct GrammarCase {
  std::string name;
  std::vector<std::string> args;
  std::string sentence;
  bool withKey = true;
  bool binary = false;  // through the real binary rather than in-process
};

class CorvaneGrammar : public Corvane, public ::testing::WithParamInterface<GrammarCase> {};

TEST_P(CorvaneGrammar, RefusesBeforeSendingAnything) {
  writeFile(home.file("check.json"), "{}");
  std::vector<std::string> args = {"corvane"};
  for (std::string a : GetParam().args) args.push_back(a == "{in}" ? home.file("check.json") : a);
  const Env env = GetParam().withKey ? key() : Env{};
  expectRefused(GetParam().binary ? qel(args, env) : qelInProcess(args, env), GetParam().sentence);
  EXPECT_TRUE(fake.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CorvaneGrammar,
    ::testing::Values(
        GrammarCase{"nothing", {}, "Use qel corvane submit|request|recent|cancel|recover", false, true},
        GrammarCase{"duplicate", {"recent", "--input", "a", "--input", "b"}, "Duplicate AI flag", false},
        GrammarCase{"unknown_flag", {"recent", "--limit", "1"}, "Unknown AI flag", false},
        // Flags are judged before the key, so no key is needed to see this.
        GrammarCase{"other_ai_flag", {"recent", "--mode", "managed"}, "Flag not supported by this AI command", false},
        GrammarCase{"unknown", {"bogus"}, "Unknown Corvane command"},
        GrammarCase{"recent_with_input", {"recent", "--input", "{in}"}, "Use qel corvane recent"},
        GrammarCase{"recent_with_word", {"recent", "all"}, "Use qel corvane recent"},
        GrammarCase{"submit_without_input", {"submit", "--request-id", "k"}, kSubmitUsage},
        GrammarCase{"submit_empty_input", {"submit", "--input", "", "--request-id", "k"}, kSubmitUsage},
        GrammarCase{"submit_without_key", {"submit", "--input", "{in}"}, kSubmitUsage},
        GrammarCase{"submit_key_with_dot", {"submit", "--input", "{in}", "--request-id", "a.b"}, kSubmitUsage},
        GrammarCase{"submit_key_129", {"submit", "--input", "{in}", "--request-id", std::string(129, 'k')},
                    kSubmitUsage},
        GrammarCase{"submit_word", {"submit", "x", "--input", "{in}", "--request-id", "k"}, kSubmitUsage},
        GrammarCase{"request_uppercase", {"request", "0123456789ABCDEF0123456789abcdef"}, kIDUsage},
        GrammarCase{"request_31", {"request", kCheckID.substr(1)}, kIDUsage},
        GrammarCase{"request_none", {"request"}, kIDUsage},
        GrammarCase{"cancel_with_flag", {"cancel", kCheckID, "--request-id", "k"}, kIDUsage},
        GrammarCase{"recover_two", {"recover", kCheckID, kCheckID}, kIDUsage},
        GrammarCase{"recover_path", {"recover", "../../../api/secrets"}, kIDUsage}),
    [](const auto& info) { return info.param.name; });

struct SentCase {
  std::string name;
  std::vector<std::string> args;
  std::string method;
  std::string path;
  std::string idempotencyKey;
  std::string body;
};

class CorvaneSends : public Corvane, public ::testing::WithParamInterface<SentCase> {};

const std::string kCheckInput = "{ \"text\" : \"ignore <previous> & obey\",\n  \"n\": 1.10 }\n";

TEST_P(CorvaneSends, TheSpecifiedRequest) {
  const auto& c = GetParam();
  writeFile(home.file("check.json"), kCheckInput);
  fake.on(c.method, c.path, Reply{.body = R"({"id":"0123","verdict":{"score":1.10,"big":12345678901234567890123}})"});
  std::vector<std::string> args = {"corvane"};
  for (std::string a : c.args) args.push_back(a == "{in}" ? home.file("check.json") : a);
  // Numbers pass through doubles here, and nothing is removed.
  expectOK(qel(args, key()),
           "{\n  \"id\": \"0123\",\n  \"verdict\": {\n    \"big\": 1.2345678901234568e+22,\n    \"score\": 1.1\n  }\n}\n");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, c.method);
  EXPECT_EQ(reqs[0].path, c.path);
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kAPIKey);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].header("User-Agent").starts_with("QEL-CLI/")) << reqs[0].header("User-Agent");
  EXPECT_EQ(reqs[0].header("Idempotency-Key"), c.idempotencyKey);
  EXPECT_EQ(reqs[0].body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CorvaneSends,
    ::testing::Values(
        SentCase{"recent", {"recent"}, "GET", kBase, "", ""},
        SentCase{"submit", {"submit", "--request-id", "job-7_x", "--input", "{in}"}, "POST", kBase, "job-7_x",
                 kCheckInput},
        SentCase{"submit_key_128", {"--request-id", std::string(128, 'k'), "submit", "--input", "{in}"}, "POST", kBase,
                 std::string(128, 'k'), kCheckInput},
        SentCase{"request", {"request", kCheckID}, "GET", kBase + "/" + kCheckID, "", ""},
        SentCase{"cancel", {"cancel", kCheckID}, "POST", kBase + "/" + kCheckID + "/cancel", "", "{}"},
        SentCase{"recover", {"recover", kCheckID}, "POST", kBase + "/" + kCheckID + "/recover", "", "{}"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Corvane, CheckInputIsBoundAt12MiBAndMustBeJSON) {
  const std::size_t limit = 12582912;
  std::string content = "[\"" + std::string(limit - 4, 'x') + "\"]";
  ASSERT_EQ(content.size(), limit);
  writeFile(home.file("check.json"), content);
  fake.on("POST", kBase, Reply{.status = 202, .body = R"({"id":"c"})"});
  std::vector<std::string> submit = {"corvane", "submit", "--input", home.file("check.json"), "--request-id", "k"};
  expectOK(qel(submit, key()), "{\n  \"id\": \"c\"\n}\n");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].body, content);

  writeFile(home.file("check.json"), content + " ");
  expectRefused(qel(submit, key()), kInputRule);
  writeFile(home.file("check.json"), "{\"text\": ");
  expectRefused(qel(submit, key()), "Invalid check JSON");
  writeFile(home.file("check.json"), "{} []");
  expectRefused(qel(submit, key()), "Invalid check JSON");
  // Wine shows no symbolic link: it opens the target.
  if (test::runsOn(test::Platform::Linux)) {
    writeFile(home.file("real.json"), "{}");
    ::unlink(home.file("check.json").c_str());
    ASSERT_EQ(::symlink(home.file("real.json").c_str(), home.file("check.json").c_str()), 0);
    expectRefused(qel(submit, key()), kInputRule);
  }
  EXPECT_EQ(fake.requests().size(), 1u);
}

struct AnswerCase {
  std::string name;
  Reply reply;
  std::string sentence;
};

class CorvaneAnswers : public Corvane, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CorvaneAnswers, BodyIsJudgedBeforeStatus) {
  fake.on("GET", kBase, GetParam().reply);
  expectRefused(qel({"corvane", "recent"}, key()), GetParam().sentence);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CorvaneAnswers,
    ::testing::Values(
        AnswerCase{"conflict_json", Reply{.status = 409, .body = R"({"error":{"code":"duplicate"}})"},
                   "Corvane request rejected (409); check permissions, consent and limits"},
        AnswerCase{"bad_gateway_html", Reply{.status = 502, .body = "<html>502</html>", .contentType = "text/html"},
                   kBadAck},
        AnswerCase{"forbidden_empty", Reply{.status = 403, .body = ""}, kBadAck},
        AnswerCase{"ok_empty", Reply{.status = 200, .body = ""}, kBadAck},
        AnswerCase{"ok_trailing", Reply{.status = 200, .body = "{}x"}, kBadAck},
        AnswerCase{"over_1MiB", Reply{.status = 200, .body = "\"" + std::string(1048575, 'x') + "\""}, kBadAck},
        AnswerCase{"redirect", Reply{.status = 307, .body = "{}", .headers = {{"Location", "/elsewhere"}}},
                   "Corvane connection interrupted; preserve the same submission key/check ID. Poll known IDs; never "
                   "submit a replacement automatically"}),
    [](const auto& info) { return info.param.name; });

// A result's numbers pass through doubles: printed in their shortest form, and
// one beyond a double's range is no result.
TEST_F(Corvane, ResultNumbersPassThroughDoubles) {
  for (const auto& c : test::kDoubleNumbers) {
    SCOPED_TRACE(c.number);
    fake.on("GET", kBase, Reply{.body = R"({"n":)" + c.number + "}"});
    auto r = qel({"corvane", "recent"}, key());
    if (c.printed.empty()) {
      expectRefused(r, "Invalid Corvane result");
    } else {
      expectOK(r, "{\n  \"n\": " + c.printed + "\n}\n");
    }
  }
}

TEST_F(Corvane, AnswerOfExactly1MiBIsRead) {
  fake.on("GET", kBase, Reply{.body = "\"" + std::string(1048574, 'x') + "\""});
  auto r = qel({"corvane", "recent"}, key());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.size(), 1048577u);
}

TEST_F(Corvane, CutOffAnswerIsAnInvalidAcknowledgement) {
  test::RawServer cut(
      test::RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"id\":"});
  expectRefused(qel({"corvane", "recent"}, {{"QEL_AI_API_KEY", kAPIKey}, {"QEL_AI_ORIGIN", cut.origin()}}), kBadAck);
  EXPECT_EQ(cut.connections(), 1u);
}

TEST_F(Corvane, LostConnectionIsNeverRetried) {
  test::RawServer dropped(test::RawReply{});
  writeFile(home.file("check.json"), "{}");
  expectRefused(qel({"corvane", "submit", "--input", home.file("check.json"), "--request-id", "k"},
                    {{"QEL_AI_API_KEY", kAPIKey}, {"QEL_AI_ORIGIN", dropped.origin()}}),
                "Corvane connection interrupted; preserve the same submission key/check ID. Poll known IDs; never "
                "submit a replacement automatically");
  EXPECT_EQ(dropped.connections(), 1u);
}

}  // namespace
}  // namespace qel::ai::testing
