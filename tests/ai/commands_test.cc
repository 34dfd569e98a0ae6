// The 'qel ai' subcommands through the real binary: the grammar (in-process
// but for one row), the request each one sends, and what comes back.
#include <sys/stat.h>
#include <unistd.h>

#include "ai/fixture.h"
#include "common/build_config.h"
#include "support/double_numbers.h"
#include "support/raw_server.h"

namespace qel::ai::testing {
namespace {

using test::RecordedRequest;
using test::Reply;
using test::writeFile;

const std::string kConnectionLost =
    "AI connection failed; paid outcome may be uncertain. Preserve request ID; do not blindly repeat the run";
const std::string kRunNeeds = "Run needs --quote and a stable --request-id (retain after errors)";
const std::string kInputRule = "Use --input with a regular JSON file up to 32 MiB";

// Replaces "{in}" by the valid input file and "{dir}" by the home directory.
std::vector<std::string> expand(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> out = {"ai"};
  for (std::string a : args) {
    if (a == "{in}") a = dir + "/in.json";
    if (a == "{dir}") a = dir;
    out.push_back(a);
  }
  return out;
}

struct GrammarCase {
  std::string name;
  std::vector<std::string> args;
  std::string sentence;
  bool binary = false;  // through the real binary rather than in-process
};

class Grammar : public EndToEnd, public ::testing::WithParamInterface<GrammarCase> {};

TEST_P(Grammar, RefusesBeforeSendingAnything) {
  writeFile(home.file("in.json"), R"({"prompt":"x"})");
  const auto args = expand(GetParam().args, home.path());
  expectRefused(GetParam().binary ? qel(args, scoped()) : qelInProcess(args, scoped()), GetParam().sentence);
  EXPECT_TRUE(fake.requests().empty());
}

const std::vector<std::string> kRun = {"run", "M", "--input", "{in}", "--mode", "managed", "--quote", "Q"};

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Grammar,
    ::testing::Values(
        GrammarCase{"nothing", {}, "Use qel ai models, schema, quote, run, request, upload, config or key-env", true},
        GrammarCase{"flags_only", {"--mode", "managed"},
                    "Use qel ai models, schema, quote, run, request, upload, config or key-env"},
        GrammarCase{"unknown", {"bogus"}, "Unknown AI command"},
        GrammarCase{"duplicate_first", {"--mode", "managed", "--mode", "byok", "quote", "M"}, "Duplicate AI flag"},
        GrammarCase{"unknown_flag", {"models", "--limit", "3"}, "Unknown AI flag"},
        GrammarCase{"models_words", {"models", "cats"}, "Invalid model arguments"},
        GrammarCase{"search_flag", {"search", "--input", "{in}"}, "Flag not supported by this AI command"},
        GrammarCase{"schema_none", {"schema"}, "Model or request ID required"},
        GrammarCase{"schema_empty", {"schema", ""}, "Model or request ID required"},
        GrammarCase{"schema_two", {"schema", "a", "b"}, "Model or request ID required"},
        GrammarCase{"schema_flag", {"schema", "M", "--mode", "managed"}, "Flag not supported by this AI command"},
        GrammarCase{"request_none", {"request"}, "Model or request ID required"},
        GrammarCase{"poll_two", {"poll", "a", "b"}, "Model or request ID required"},
        GrammarCase{"cancel_none", {"cancel"}, "Model or request ID required"},
        GrammarCase{"quote_none", {"quote", "--input", "{in}", "--mode", "managed"}, "Model ID required"},
        GrammarCase{"run_empty_model", {"run", "", "--input", "{in}"}, "Model ID required"},
        GrammarCase{"quote_with_quote_flag", {"quote", "M", "--input", "{in}", "--mode", "managed", "--quote", "Q"},
                    "Flag not supported by this AI command"},
        GrammarCase{"quote_without_input", {"quote", "M", "--mode", "managed"}, kInputRule},
        GrammarCase{"quote_input_is_directory", {"quote", "M", "--input", "{dir}", "--mode", "managed"}, kInputRule},
        GrammarCase{"quote_mode_missing", {"quote", "M", "--input", "{in}"}, "Explicit --mode managed or byok required"},
        GrammarCase{"quote_mode_capital", {"quote", "M", "--input", "{in}", "--mode", "Managed"},
                    "Explicit --mode managed or byok required"},
        GrammarCase{"byok_without_connection", {"quote", "M", "--input", "{in}", "--mode", "byok"},
                    "BYOK requires --connection; managed must not use one"},
        GrammarCase{"managed_with_connection", {"quote", "M", "--input", "{in}", "--mode", "managed", "--connection", "c"},
                    "BYOK requires --connection; managed must not use one"},
        GrammarCase{"run_without_request_id", kRun, kRunNeeds},
        GrammarCase{"run_without_quote", {"run", "M", "--input", "{in}", "--mode", "managed", "--request-id", "k"},
                    kRunNeeds},
        GrammarCase{"run_empty_request_id", with(kRun, {"--request-id", ""}), kRunNeeds},
        GrammarCase{"run_request_id_129", with(kRun, {"--request-id", std::string(129, 'r')}), kRunNeeds},
        GrammarCase{"run_request_id_line_feed", with(kRun, {"--request-id", "key\nInjected: 1"}), kRunNeeds},
        GrammarCase{"run_request_id_carriage_return", with(kRun, {"--request-id", "key\r"}), kRunNeeds},
        GrammarCase{"upload_none", {"upload"}, "Upload requires one file"},
        GrammarCase{"upload_two", {"upload", "{in}", "{in}"}, "Upload requires one file"},
        GrammarCase{"upload_flag", {"upload", "{in}", "--mode", "managed"}, "Flag not supported by this AI command"},
        GrammarCase{"upload_directory", {"upload", "{dir}"}, "Upload requires a regular file up to 25 MiB"},
        GrammarCase{"key_env_without_var", {"key-env", "--env", ".env"}, "key-env requires --env and --var"},
        GrammarCase{"key_env_empty_env", {"key-env", "--env", "", "--var", "K"}, "key-env requires --env and --var"},
        GrammarCase{"key_env_word", {"key-env", "x", "--env", ".env", "--var", "K"}, "key-env requires --env and --var"},
        GrammarCase{"key_env_flag", {"key-env", "--env", ".env", "--var", "K", "--mode", "managed"},
                    "Flag not supported by this AI command"}),
    [](const auto& info) { return info.param.name; });

// --- what each subcommand sends ---

struct SentCase {
  std::string name;
  std::vector<std::string> args;
  std::string method;
  std::string path;
  std::string query;
  std::string contentType;
  std::string idempotencyKey;
  std::string body;
};

class Sends : public EndToEnd, public ::testing::WithParamInterface<SentCase> {};

TEST_P(Sends, TheSpecifiedRequestOnce) {
  const auto& c = GetParam();
  writeFile(home.file("in.json"), "{\n  \"prompt\": \"a <b> & c\",\n  \"n\": 1.10, \"big\": 12345678901234567890123,\n"
                                  "  \"esc\": \"\\u00e9\\/\"\n}\n");
  fake.on(c.method, c.path, Reply{.body = R"({"ok":true})"});
  expectOK(qel(expand(c.args, home.path()), scoped()), "{\n  \"ok\": true\n}\n");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.path, c.path);
  EXPECT_EQ(r.query, c.query);
  EXPECT_EQ(r.header("Authorization"), "Bearer " + kAIKey);
  EXPECT_EQ(r.header("User-Agent"), std::string("QEL-CLI/") + QEL_VERSION);
  EXPECT_EQ(r.header("Content-Type"), c.contentType);
  EXPECT_EQ(r.header("Idempotency-Key"), c.idempotencyKey);
  EXPECT_EQ(r.body, c.body);
}

const std::string kCompactInput =
    R"({"prompt":"a \u003cb\u003e \u0026 c","n":1.10,"big":12345678901234567890123,"esc":"\u00e9\/"})";

INSTANTIATE_TEST_SUITE_P(
    Table, Sends,
    ::testing::Values(
        SentCase{"models_plain", {"models"}, "GET", "/api/ai/v1/models", "", "", "", ""},
        SentCase{"models_query_sorted", {"models", "--sort", "new", "--query", "cats"}, "GET", "/api/ai/v1/models",
                 "q=cats&sort=new", "", "", ""},
        SentCase{"search_all_flags",
                 {"--provider", "open ai", "search", "--modality", "image/png", "--query", "a&b=c", "--sort", "x"},
                 "GET", "/api/ai/v1/models", "modality=image%2Fpng&provider=open+ai&q=a%26b%3Dc&sort=x", "", "", ""},
        SentCase{"schema_escaped", {"schema", "vendor/model%v1 x"}, "GET", "/api/ai/v1/models/vendor%2Fmodel%25v1%20x",
                 "", "", "", ""},
        SentCase{"request", {"request", "req_1"}, "GET", "/api/ai/v1/requests/req_1", "", "", "", ""},
        SentCase{"poll_escaped", {"poll", "a/b?c"}, "GET", "/api/ai/v1/requests/a%2Fb%3Fc", "", "", "", ""},
        SentCase{"cancel", {"cancel", "req_1"}, "POST", "/api/ai/v1/requests/req_1/cancel", "", "application/json",
                 "", "{}"},
        SentCase{"quote_managed", {"quote", "vendor/m", "--input", "{in}", "--mode", "managed"}, "POST",
                 "/api/ai/v1/quotes", "", "application/json", "",
                 R"({"input":)" + kCompactInput + R"(,"mode":"managed","modelId":"vendor/m"})"},
        SentCase{"quote_byok", {"quote", "M", "--connection", "conn<1>", "--mode", "byok", "--input", "{in}"}, "POST",
                 "/api/ai/v1/quotes", "", "application/json", "",
                 R"({"connectionId":"conn\u003c1\u003e","input":)" + kCompactInput + R"(,"mode":"byok","modelId":"M"})"},
        SentCase{"run_managed",
                 {"run", "vendor/m%", "--input", "{in}", "--mode", "managed", "--quote", "q_1", "--request-id",
                  std::string(128, 'k')},
                 "POST", "/api/ai/v1/models/vendor%2Fm%25/run", "", "application/json", std::string(128, 'k'),
                 R"({"input":)" + kCompactInput + R"(,"mode":"managed","quoteId":"q_1"})"},
        SentCase{"run_byok",
                 {"run", "M", "--input", "{in}", "--mode", "byok", "--connection", "c1", "--quote", "q", "--request-id",
                  "job 7:a.b"},
                 "POST", "/api/ai/v1/models/M/run", "", "application/json", "job 7:a.b",
                 R"({"connectionId":"c1","input":)" + kCompactInput + R"(,"mode":"byok","quoteId":"q"})"}),
    [](const auto& info) { return info.param.name; });

// --- model input files ---

struct InputCase {
  std::string name;
  std::string content;
  std::string sentence;
};

class ModelInput : public EndToEnd, public ::testing::WithParamInterface<InputCase> {};

TEST_P(ModelInput, IsCheckedBeforeAnyRequest) {
  writeFile(home.file("in.json"), GetParam().content);
  expectRefused(qel({"ai", "quote", "M", "--input", home.file("in.json"), "--mode", "managed"}, scoped()),
                GetParam().sentence);
  EXPECT_TRUE(fake.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ModelInput,
                         ::testing::Values(InputCase{"null", "null", "Model input must be a JSON object"},
                                           InputCase{"array", "[{}]", "Model input must be a JSON object"},
                                           InputCase{"string", "\"x\"", "Model input must be a JSON object"},
                                           InputCase{"empty", "", "Invalid JSON input"},
                                           InputCase{"trailing_data", "{} {}", "Invalid JSON input"},
                                           InputCase{"truncated", "{\"a\":", "Invalid JSON input"},
                                           InputCase{"bom", "\xEF\xBB\xBF{}", "Invalid JSON input"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(EndToEnd, RunChecksTheInputBeforeTheRequestKey) {
  writeFile(home.file("in.json"), "[]");
  expectRefused(qel({"ai", "run", "M", "--input", home.file("in.json"), "--mode", "managed", "--quote", "Q"}, scoped()),
                "Model input must be a JSON object");
}

TEST_F(EndToEnd, InputMustBeARegularFileWithOneLink) {
  writeFile(home.file("real.json"), "{}");
  ASSERT_EQ(::symlink(home.file("real.json").c_str(), home.file("link.json").c_str()), 0);
  ASSERT_EQ(::link(home.file("real.json").c_str(), home.file("hard.json").c_str()), 0);
  ASSERT_EQ(::mkfifo(home.file("fifo.json").c_str(), 0600), 0);
  // Wine opens the target of a symbolic link and blocks opening a named pipe
  // (Windows: ai/input_file_win_test.cc).
  const std::pair<const char*, test::Platform> inputs[] = {{"link.json", test::Platform::Linux},
                                                           {"hard.json", test::Platform::Both},
                                                           {"fifo.json", test::Platform::Linux},
                                                           {"missing.json", test::Platform::Both},
                                                           {"", test::Platform::Both}};
  for (const auto& [name, platform] : inputs) {
    if (!test::runsOn(platform)) continue;
    expectRefused(qel({"ai", "quote", "M", "--input", home.file(name), "--mode", "managed"}, scoped()), kInputRule);
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(EndToEnd, InputOfExactly32MiBIsSentAndOneByteMoreIsRefused) {
  const std::size_t limit = 33554432;
  std::string content = "{\"a\":\"";
  content += std::string(limit - content.size() - 2, 'x') + "\"}";
  ASSERT_EQ(content.size(), limit);
  writeFile(home.file("in.json"), content);
  fake.on("POST", "/api/ai/v1/quotes", Reply{.body = "{}"});
  expectOK(qel({"ai", "quote", "M", "--input", home.file("in.json"), "--mode", "managed"}, scoped()), "{}\n");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].body.size(), limit + std::string(R"({"input":,"mode":"managed","modelId":"M"})").size());

  content.insert(1, " ");
  writeFile(home.file("in.json"), content);
  expectRefused(qel({"ai", "quote", "M", "--input", home.file("in.json"), "--mode", "managed"}, scoped()), kInputRule);
  EXPECT_EQ(fake.requests().size(), 1u);
}

// --- answers ---

struct AnswerCase {
  std::string name;
  Reply reply;
  std::string out;       // expected output on success
  std::string sentence;  // expected refusal otherwise
};

class Answers : public EndToEnd, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, AreReportedAsSpecified) {
  const auto& c = GetParam();
  fake.on("GET", "/api/ai/v1/requests/r", c.reply);
  auto r = qel({"ai", "request", "r"}, scoped());
  if (c.sentence.empty()) {
    expectOK(r, c.out);
  } else {
    expectRefused(r, c.sentence);
  }
  EXPECT_EQ(fake.requests().size(), 1u);
}

std::string failed(const std::string& inner) {
  return "AI request failed (" + inner + "); check permissions or request state before retrying";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Answers,
    ::testing::Values(
        AnswerCase{"exact_numbers",
                   Reply{.body = R"({"usage":{"credits":12345678901234567890123,"price":1.10,"token":"nested"},)"
                                 R"("token":"t","apiKey":"k","credential":"c","credentials":{},"id":"r","e":-1.5E-7})"},
                   "{\n  \"e\": -1.5E-7,\n  \"id\": \"r\",\n  \"usage\": {\n    \"credits\": 12345678901234567890123,\n"
                   "    \"price\": 1.10,\n    \"token\": \"nested\"\n  }\n}\n",
                   ""},
        AnswerCase{"array_answer", Reply{.body = "[1.0, \"<a>\"]"}, "[\n  1.0,\n  \"\\u003ca\\u003e\"\n]\n", ""},
        AnswerCase{"created", Reply{.status = 201, .body = "null"}, "null\n", ""},
        AnswerCase{"error_code", Reply{.status = 403, .body = R"({"error":{"code":"scope.missing:ai-run"}})"}, "",
                   failed("403: scope.missing:ai-run")},
        AnswerCase{"error_code_with_space", Reply{.status = 409, .body = R"({"error":{"code":"in use"}})"}, "",
                   failed("409")},
        AnswerCase{"error_not_shaped", Reply{.status = 500, .body = R"({"error":"boom"})"}, "", failed("500")},
        AnswerCase{"error_html", Reply{.status = 502, .body = "<html>bad gateway</html>", .contentType = "text/html"},
                   "", failed("502")},
        AnswerCase{"empty_ok", Reply{.status = 200, .body = ""}, "", "Invalid AI JSON response"},
        AnswerCase{"no_content", Reply{.status = 204, .body = ""}, "", "Invalid AI JSON response"},
        AnswerCase{"html_ok", Reply{.body = "<html></html>", .contentType = "text/html"}, "",
                   "Invalid AI JSON response"},
        AnswerCase{"trailing_data", Reply{.body = R"({"a":1}{"b":2})"}, "", "Invalid AI JSON response"},
        AnswerCase{"redirect", Reply{.status = 302, .body = "", .headers = {{"Location", "http://127.0.0.1:1/x"}}}, "",
                   kConnectionLost}),
    [](const auto& info) { return info.param.name; });

// Every number of the grammar is printed with the text it arrived in, however
// far it lies beyond what a double holds.
TEST_F(EndToEnd, AnswerNumbersPrintAsReceived) {
  for (const auto& shared : test::kDoubleNumbers) {
    const std::string& number = shared.number;
    SCOPED_TRACE(number);
    fake.on("GET", "/api/ai/v1/requests/r", Reply{.body = R"({"n":)" + number + R"(,"a":[)" + number + "]}"});
    expectOK(qel({"ai", "request", "r"}, scoped()), "{\n  \"a\": [\n    " + number + "\n  ],\n  \"n\": " + number + "\n}\n");
  }
}

TEST_F(EndToEnd, AnswerOver32MiBIsRefused) {
  std::string body = "[\"" + std::string(33554432 - 3, 'x') + "\"]";
  ASSERT_EQ(body.size(), 33554433u);
  fake.on("GET", "/api/ai/v1/requests/r", Reply{.body = body});
  expectRefused(qel({"ai", "request", "r"}, scoped()), "Invalid AI response; preserve request ID");
}

TEST_F(EndToEnd, NoAnswerMeansTheOutcomeIsUnknown) {
  test::RawServer dropped(test::RawReply{});
  writeFile(home.file("in.json"), "{}");
  expectRefused(qel({"ai", "run", "M", "--input", home.file("in.json"), "--mode", "managed", "--quote", "Q",
                     "--request-id", "k1"},
                    {{"QEL_AI_API_KEY", kAIKey}, {"QEL_AI_ORIGIN", dropped.origin()}}),
                kConnectionLost);
  // Sent once: no automatic resend on a fresh connection.
  EXPECT_EQ(dropped.connections(), 1u);
}

TEST_F(EndToEnd, TruncatedAnswerIsAnUnreadableResponse) {
  test::RawServer truncated(test::RawReply{
      .bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"state\":"});
  expectRefused(qel({"ai", "request", "r"}, {{"QEL_AI_API_KEY", kAIKey}, {"QEL_AI_ORIGIN", truncated.origin()}}),
                "Invalid AI response; preserve request ID");
}

TEST_F(EndToEnd, RefusedConnectionMeansTheOutcomeIsUnknown) {
  int port = 0;
  {
    test::RawServer gone(test::RawReply{});
    port = gone.port();
  }
  expectRefused(qel({"ai", "request", "r"},
                    {{"QEL_AI_API_KEY", kAIKey}, {"QEL_AI_ORIGIN", "http://127.0.0.1:" + std::to_string(port)}}),
                kConnectionLost);
}

// --- key-env ---

TEST_F(EndToEnd, KeyEnvNeverExportsTheMachineIdentity) {
  installMachine(fake.origin());
  expectRefused(qel({"ai", "key-env", "--env", ".env", "--var", "QEL_KEY"}),
                "Managed AI authority is automatic and is not exported as an API key");
  EXPECT_FALSE(test::exists(home.file(".env")));
}

TEST_F(EndToEnd, KeyEnvWritesTheScopedKeyIntoAPrivateDotenv) {
  Env env = scoped();
  env.push_back({"XDG_CONFIG_HOME", home.file(".xdg")});
  env.push_back({"GIT_CONFIG_NOSYSTEM", "1"});
  writeFile(home.file(".env"), "OTHER=1\n", 0644);
  auto r = qel({"ai", "key-env", "--var", "QEL_AI_KEY", "--env", home.file(".env")}, env);
  expectOK(r, "AI key saved to protected dotenv\n");
  std::string dotenv = test::readFile(home.file(".env"));
  EXPECT_TRUE(dotenv.starts_with("OTHER=1\n")) << dotenv;
  EXPECT_NE(dotenv.find("QEL_AI_KEY='" + kAIKey + "'"), std::string::npos) << dotenv;
  EXPECT_EQ(test::protection(home.file(".env")), "private");

  // The dotenv rules are those of secret delivery; nothing is written.
  expectRefused(qel({"ai", "key-env", "--var", "K", "--env", home.file(".env.example")}, env),
                "Choose a private .env file, not an example file");
  EXPECT_FALSE(test::exists(home.file(".env.example")));
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace qel::ai::testing
