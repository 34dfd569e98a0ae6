// qel secrets with a managed server identity, end to end through the binary.
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "cli_fixture.h"
#include "support/double_numbers.h"

namespace qel::secrets::testing {
namespace {

constexpr const char* kValue = "Sup3r-s3cret value";

class SecretsCli : public CliTest {
 protected:
  void SetUp() override { installMachine(); }
  // No output may ever carry the secret value.
  void expectNoLeak(const test::RunResult& r) {
    EXPECT_EQ(r.out.find(kValue), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kValue), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("LEAKED"), std::string::npos) << r.out;
  }
};

TEST_F(SecretsCli, SubcommandsCallTheServiceAndPrintRedactedMetadata) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    std::string method;
    std::string path;  // as on the wire
    std::string body;  // exact request body, "" for none
  };
  const Case cases[] = {
      {{"secrets", "list", "--env", "ignored"}, "", "GET", "/api/secrets", ""},
      {{"secrets", "create", "DB_PASS"}, std::string(kValue) + "\r\n", "POST", "/api/secrets",
       R"({"name":"DB_PASS","value":"Sup3r-s3cret value"})"},
      {{"secrets", "set", "id/1"}, std::string(kValue) + "\n", "PATCH", "/api/secrets/id%2F1",
       R"({"value":"Sup3r-s3cret value"})"},
      {{"secrets", "rename", "id 2", "NEW<NAME>"}, "", "PATCH", "/api/secrets/id%202",
       R"({"name":"NEW\u003cNAME\u003e"})"},
      {{"secrets", "status", "req?1"}, "", "GET", "/api/secrets/requests/req%3F1", ""},
  };
  const std::string answer =
      R"({"secret":{"value":"LEAKED","token":"LEAKED","id":"s1","name":"N"},"items":[{"privateKey":"LEAKED","n":1}],"ok":true})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    test::FakeService& fake = service_;
    fake.on(c.method, c.path, reply(200, answer));
    auto before = fake.requests().size();
    auto r = qel(c.args, c.stdinData);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\n  \"items\": [\n    {\n      \"n\": 1\n    }\n  ],\n  \"ok\": true,\n  \"secret\": {\n"
              "    \"id\": \"s1\",\n    \"name\": \"N\"\n  }\n}\n");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& req = requests.back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header("Authorization"), "Bearer machine-token");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    expectNoLeak(r);
  }
}

TEST_F(SecretsCli, DeletePrintsKeyDeletedWhateverTheAnswerHolds) {
  service_.on("DELETE", "/api/secrets/a%2Fb", reply(200, R"({"value":"LEAKED","deleted":false})"));
  auto r = qel({"secrets", "delete", "a/b"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Key deleted\n");
  EXPECT_EQ(service_.count("DELETE", "/api/secrets/a%2Fb"), 1u);
}

TEST_F(SecretsCli, RequestBodyAndLifetime) {
  service_.on("POST", "/api/secrets/requests", reply(200, R"({"request":{"id":"r1","status":"pending"}})"));
  struct Case {
    std::vector<std::string> flags;
    std::string expiresInSeconds;  // "" when not sent
    std::string purpose;
  };
  const Case cases[] = {
      {{}, "", "Application configuration"},
      {{"--expires-in", "60", "--purpose", "-x & <y>"}, "60", "-x & <y>"},
      {{"--expires-in", "86400"}, "86400", "Application configuration"},
      {{"--expires-in", "+0120"}, "120", "Application configuration"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"secrets", "request", "API_KEY"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = qel(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"request\": {\n    \"id\": \"r1\",\n    \"status\": \"pending\"\n  }\n}\n");
    auto body = parsed(service_.requests().back().body);
    // Members stand in the order of their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.asObject()) keys.push_back(k);
    std::vector<std::string> expectedKeys{"idempotencyKey", "name", "purpose"};
    if (!c.expiresInSeconds.empty()) expectedKeys.insert(expectedKeys.begin(), "expiresInSeconds");
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(str(body, "name"), "API_KEY");
    EXPECT_EQ(str(body, "purpose"), c.purpose);
    std::string key = str(body, "idempotencyKey");
    ASSERT_EQ(key.size(), 36u);
    EXPECT_EQ(key[14], '4');
    if (!c.expiresInSeconds.empty()) {
      EXPECT_NE(service_.requests().back().body.find("\"expiresInSeconds\":" + c.expiresInSeconds + ","),
                std::string::npos);
    }
  }
  // A fresh key per run, and a caller's own key as given.
  auto all = service_.requests();
  EXPECT_NE(str(parsed(all[0].body), "idempotencyKey"), str(parsed(all[1].body), "idempotencyKey"));
  ASSERT_EQ(qel({"secrets", "request", "API_KEY", "--request-id", "job:42"}).exitCode, 0);
  EXPECT_EQ(str(parsed(service_.requests().back().body), "idempotencyKey"), "job:42");
}

TEST_F(SecretsCli, ArgumentRefusalsReachNoService) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"secrets", "create"}, "A key name or ID is required"},
      {{"secrets", "set", ""}, "A key name or ID is required"},
      {{"secrets", "rename", "ID"}, "A key ID and name are required"},
      {{"secrets", "rename"}, "A key ID and name are required"},
      {{"secrets", "delete"}, "A key ID is required"},
      {{"secrets", "status"}, "A request ID is required"},
      {{"secrets", "save", "ID", "--env", ".env"}, "A key ID, --env and --var are required"},
      {{"secrets", "save", "--env", ".env", "--var", "K"}, "A key ID, --env and --var are required"},
      {{"secrets", "save", "ID", "--env", ".env", "--var", "1BAD"}, "Invalid environment variable name"},
      {{"secrets", "request"}, "A key name is required"},
      {{"secrets", "request", "API_KEY", "--env", ".env"},
       "Automatic dotenv delivery requires --wait, --env and --var together"},
      {{"secrets", "request", "API_KEY", "--env", ".env", "--var", "K"},
       "Automatic dotenv delivery requires --wait, --env and --var together"},
      {{"secrets", "request", "API_KEY", "--var", "K", "--wait"},
       "Automatic dotenv delivery requires --wait, --env and --var together"},
      {{"secrets", "request", "API_KEY", "--wait", "--env", ".env", "--var", "BAD-NAME"},
       "Invalid environment variable name"},
      {{"secrets", "request", "API_KEY", "--expires-in", "59"}, "--expires-in must be 60–86400 seconds"},
      {{"secrets", "request", "API_KEY", "--expires-in", "86401"}, "--expires-in must be 60–86400 seconds"},
      {{"secrets", "request", "API_KEY", "--expires-in", "1h"}, "--expires-in must be 60–86400 seconds"},
      {{"secrets", "request", "API_KEY", "--expires-in", "-60"}, "--expires-in must be 60–86400 seconds"},
      {{"secrets", "request", "API_KEY", "--expires-in", "99999999999999999999999"},
       "--expires-in must be 60–86400 seconds"},
      {{"secrets", "lst"}, "Unknown command or missing flags. Run qel help"},
      {{"secrets", "list", "--name", "box"}, "External first contact must request a key"},
      {{"secrets", "request", "API_KEY", "--contact", "x"},
       "Managed server identity is already installed; refusing external replacement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = qel(c.args, kValue);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error + "\n");
  }
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_FALSE(test::exists(externalPath()));
}

TEST_F(SecretsCli, ServiceAndInputFailuresPassThrough) {
  service_.on("GET", "/api/secrets", reply(403, R"({"error":"no"})"));
  auto r = qel({"secrets", "list"});
  EXPECT_EQ(r.err, "Qel request failed (403); check connection and permissions\n");

  r = qel({"secrets", "create", "NAME"}, "\n");
  EXPECT_EQ(r.err, "Value cannot be empty\n");
  EXPECT_EQ(service_.count("POST", "/api/secrets"), 0u);
}

TEST_F(SecretsCli, ValueThatIsNotUtf8IsRefusedRatherThanAltered) {
  service_.on("POST", "/api/secrets", reply(200, "{}"));
  service_.on("PATCH", "/api/secrets/ID", reply(200, "{}"));
  struct Case {
    std::vector<std::string> args;
    std::string value;
    std::string body;  // "" when refused
  };
  const Case cases[] = {
      {{"secrets", "create", "NAME"}, "abc\xff", ""},
      {{"secrets", "set", "ID"}, "\xc3(", ""},
      {{"secrets", "set", "ID"}, "\xed\xa0\x80", ""},  // a lone surrogate
      {{"secrets", "create", "NAME"}, "Gr\xc3\xbc\xc3\x9f\xe2\x82\xac", "{\"name\":\"NAME\",\"value\":\"Gr\xc3\xbc\xc3\x9f\xe2\x82\xac\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.value);
    auto before = service_.requests().size();
    auto r = qel(c.args, c.value);
    if (c.body.empty()) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "Secret value must be valid UTF-8 text\n");
      EXPECT_EQ(service_.requests().size(), before);
    } else {
      ASSERT_EQ(r.exitCode, 0) << r.err;
      ASSERT_EQ(service_.requests().size(), before + 1);
      EXPECT_EQ(service_.requests().back().body, c.body);
    }
  }
}

// The service client holds an answer with double-precision numbers: metadata
// printing shows their shortest form, and a number beyond a double's range
// makes the answer invalid.
TEST_F(SecretsCli, AnswerNumbersAreHeldAsDoubles) {
  for (const auto& c : test::kDoubleNumbers) {
    SCOPED_TRACE(c.number);
    service_.on("GET", "/api/secrets", reply(200, R"({"items":[{"n":)" + c.number + "}]}"));
    auto r = qel({"secrets", "list"});
    if (c.printed.empty()) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "Invalid Qel response\n");
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, "{\n  \"items\": [\n    {\n      \"n\": " + c.printed + "\n    }\n  ]\n}\n");
    }
  }
}

// Deep answers: the indented text is hundreds of times larger than the answer
// and is printed in full by a process whose address space is a fraction of
// that text, walking the answer without recursion on a 1 MiB stack.
TEST_F(SecretsCli, DeepAnswerPrintsInBoundedMemoryOnASmallStack) {
  QEL_ONLY_ON(Linux, "the bounds are resource limits of the Linux process");
  struct Case {
    std::size_t depth;
    std::size_t elements;
  } cases[] = {{2500, 100000}, {9999, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    std::string body = R"({"items":)" + std::string(c.depth, '[');
    for (std::size_t i = 0; i < c.elements; ++i) body += i ? ",1" : "1";
    body += std::string(c.depth, ']') + "}";
    service_.on("GET", "/api/secrets", reply(200, body));
    // "{", then the first array on the line of its member; every deeper array
    // opens and closes on lines of its own; the elements one level deeper.
    std::size_t expected = 2 + 13;
    for (std::size_t level = 2; level <= c.depth; ++level) expected += 2 * (2 * level + 2);
    expected += c.elements * (2 * (c.depth + 1) + 3) - 1;
    expected += 4 + 2;
    test::RunOptions limited = options();
    limited.limits = {{RLIMIT_STACK, 1ull << 20}};
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer reserves terabytes of shadow address space, so the
    // address-space bound only holds in the normal build.
    limited.limits.push_back({RLIMIT_AS, 256ull << 20});
#endif
    limited.keepOutput = 64;
    auto r = test::runQel({"secrets", "list"}, limited);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.outBytes, expected);
    EXPECT_EQ(r.out, std::string("{\n  \"items\": [\n    [\n      [\n        [\n          [\n            [\n").substr(0, 64));
  }
}

TEST_F(SecretsCli, TokenWithALineBreakReachesNoService) {
  service_.on("GET", "/api/secrets", reply(200, R"({"items":[]})"));
  // JSON escapes in machine.json: the decoded token holds the raw characters.
  for (const char* token : {"t\\r\\nX-Injected: 1", "t\\nX-Injected: 1", "t\\r", "t\\u0000X"}) {
    SCOPED_TRACE(token);
    installMachine(token);
    auto r = qel({"secrets", "list"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Qel connection failed; check connection and console origin\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());
  installMachine("t");
  EXPECT_EQ(qel({"secrets", "list"}).exitCode, 0);
  EXPECT_EQ(service_.count("GET", "/api/secrets"), 1u);
}

// Waiting: every ending decided on the first answer, so no test here sleeps
// except the one that polls once.
TEST_F(SecretsCli, WaitEndings) {
  std::string future = std::to_string(nowMs() + 600000);
  std::string past = std::to_string(nowMs() - 1);
  struct Case {
    std::string first;  // answer to the request
    std::vector<std::string> flags;
    std::string error;
  };
  const Case cases[] = {
      {R"({"ok":true})", {}, "Invalid secret request response"},
      {R"({"request":"pending"})", {}, "Invalid secret request response"},
      {R"({"request":{"id":"r","status":"denied"}})", {}, "Secret request ended without fulfilment"},
      {R"({"request":{"id":"r"}})", {}, "Secret request ended without fulfilment"},
      {R"({"request":{"id":"r","status":"pending"}})", {}, "Invalid pending secret request"},
      {R"({"request":{"status":"pending","expiresAt":)" + future + "}}", {}, "Invalid pending secret request"},
      {R"({"request":{"id":"r","status":"pending","expiresAt":")" + future + "\"}}", {},
       "Invalid pending secret request"},
      {R"({"request":{"id":"r","status":"pending","expiresAt":)" + past + "}}", {}, "Secret request expired"},
      {R"({"request":{"id":"r","status":"fulfilled"}})", {"--env", ".env", "--var", "K"},
       "Invalid fulfilled secret request"},
      {R"({"request":{"id":"r","status":"fulfilled","secretId":""}})", {"--env", ".env", "--var", "K"},
       "Invalid fulfilled secret request"},
  };
  // In-process, but for the first row and the rows naming a relative dotenv
  // path, which run the binary in the work directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    service_.on("POST", "/api/secrets/requests", [&](const test::RecordedRequest&) { return reply(200, c.first); });
    std::vector<std::string> args{"secrets", "request", "API_KEY", "--wait"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = &c == cases || !c.flags.empty() ? qel(args) : inProcess(args, systemClock());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_FALSE(r.out.empty());  // the first answer is printed before the wait
  }
  EXPECT_EQ(service_.requests().size(), std::size(cases));
  EXPECT_FALSE(test::exists(work_.file(".env")));
}

TEST_F(SecretsCli, WaitWithoutEnvPrintsTheFinalAnswerAndFetchesNoValue) {
  service_.on("POST", "/api/secrets/requests",
              reply(200, R"({"request":{"id":"r","status":"fulfilled","secretId":"s","value":"LEAKED"}})"));
  auto r = qel({"secrets", "request", "API_KEY", "--wait"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string once = "{\n  \"request\": {\n    \"id\": \"r\",\n    \"secretId\": \"s\",\n    \"status\": \"fulfilled\"\n  }\n}\n";
  EXPECT_EQ(r.out, once + once);
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(SecretsCli, FulfilledAtOnceIsDeliveredWithoutPolling) {
  test::writeFile(work_.file(".env"), "A=1\nK=old\n", 0644);
  service_.on("POST", "/api/secrets/requests",
              reply(200, R"({"request":{"id":"r","status":"fulfilled","secretId":"sec/9"}})"));
  service_.on("POST", "/api/secrets/sec%2F9/read", reply(200, R"({"value":"it's \\n \"quoted\""})"));
  auto r = qel({"secrets", "request", "API_KEY", "--wait", "--env", ".env", "--var", "K"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Saved K in " + test::programPath(work_.file(".env")) + " (value not printed)\n")) << r.out;
  EXPECT_EQ(r.out.find("quoted"), std::string::npos);
  EXPECT_EQ(test::readFile(work_.file(".env")), "A=1\nK=`it's \\n \"quoted\"`\n");
  EXPECT_EQ(test::protection(work_.file(".env")), "private");
  EXPECT_EQ(service_.count("GET", "/api/secrets/requests/r"), 0u);
  EXPECT_EQ(service_.requests().back().body, "");
}

// In-process on a clock that does not wait: the request is asked for again
// every 3 seconds while it is pending, and delivered once fulfilled.
TEST_F(SecretsCli, PendingThenFulfilledIsDeliveredIntoAGitIgnoredEnv) {
  QEL_ONLY_ON(Linux, "runs in process on a clock that does not wait");
  std::string repo = work_.file("app");
  sh("git init -q '" + repo + "'");
  test::writeFile(repo + "/.gitignore", ".env\n", 0644);
  test::ManualClock clock;
  std::string expiresAt = std::to_string(clock.nowMillis() + 600000);
  const std::string pending = R"({"request":{"id":"req/7","status":"pending","expiresAt":)" + expiresAt + "}}";
  service_.on("POST", "/api/secrets/requests", reply(200, pending));
  int polls = 0;
  service_.on("GET", "/api/secrets/requests/req%2F7", [&](const test::RecordedRequest&) {
    return ++polls < 3 ? reply(200, pending) : reply(200, R"({"request":{"id":"req/7","status":"fulfilled","secretId":"s1"}})");
  });
  service_.on("POST", "/api/secrets/s1/read", reply(200, R"({"value":"Sup3r-s3cret value","id":"s1"})"));

  auto r = inProcess({"secrets", "request", "API_KEY", "--wait", "--env", repo + "/.env", "--var", "API_KEY"}, clock);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"request\": {\n    \"expiresAt\": " + expiresAt +
                       ",\n    \"id\": \"req/7\",\n    \"status\": \"pending\"\n  }\n}\nSaved API_KEY in " + repo +
                       "/.env (value not printed)\n");
  EXPECT_EQ(test::readFile(repo + "/.env"), "API_KEY='Sup3r-s3cret value'\n");
  EXPECT_EQ(test::protection(repo + "/.env"), "private");
  EXPECT_EQ(service_.count("GET", "/api/secrets/requests/req%2F7"), 3u);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(3)));
  expectNoLeak(r);
}

// The expiry is judged on the clock before every wait: a request still
// pending when it expires ends the wait with nothing written.
TEST_F(SecretsCli, PendingRequestThatExpiresEndsTheWait) {
  QEL_ONLY_ON(Linux, "runs in process on a clock that does not wait");
  test::ManualClock clock;
  const std::string pending = R"({"request":{"id":"req-8","status":"pending","expiresAt":)" +
                              std::to_string(clock.nowMillis() + 7000) + "}}";
  service_.on("POST", "/api/secrets/requests", reply(200, pending));
  service_.on("GET", "/api/secrets/requests/req-8", reply(200, pending));

  auto r = inProcess({"secrets", "request", "API_KEY", "--wait"}, clock);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Secret request expired\n");
  // Asked at 0 s, 3 s and 6 s; at 9 s the request has expired.
  EXPECT_EQ(service_.count("GET", "/api/secrets/requests/req-8"), 3u);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(3)));
}

TEST_F(SecretsCli, SaveDeliversOrRefusesWithoutTouchingTheFile) {
  service_.on("POST", "/api/secrets/k1/read", reply(200, R"({"value":"Sup3r-s3cret value"})"));
  service_.on("POST", "/api/secrets/k2/read", reply(200, R"({"value":42})"));
  test::writeFile(work_.file(".env"), "K=old\n", 0600);

  auto r = qel({"secrets", "save", "k2", "--env", ".env", "--var", "K"});
  EXPECT_EQ(r.err, "Invalid secret response\n");

  // Without Git the protection cannot be verified, so nothing is written.
  test::TempDir emptyPath;
  r = qel({"secrets", "save", "k1", "--env", ".env", "--var", "K"}, "", {{"PATH", emptyPath.path()}});
  EXPECT_EQ(r.err, "Cannot verify Git protection for this dotenv file (Git must be installed)\n");
  EXPECT_EQ(test::readFile(work_.file(".env")), "K=old\n");

  r = qel({"secrets", "save", "k1", "--env", ".env", "--var", "K"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Saved K in " + test::programPath(work_.file(".env")) + " (value not printed)\n");
  EXPECT_EQ(test::readFile(work_.file(".env")), "K='Sup3r-s3cret value'\n");
  expectNoLeak(r);
}

// Delivery into a Git-ignored dotenv file wherever it lies: directories with
// spaces and non-ASCII names, missing ones created, an existing wider file
// replaced by a private one; and the refusals, which leave the file as it was.
TEST_F(SecretsCli, DeliveryIntoProtectedFilesAndItsRefusals) {
  service_.on("POST", "/api/secrets/k1/read", reply(200, R"({"value":"Sup3r-s3cret value"})"));
  const std::string repo = work_.file("my app \xc3\xbc");
  sh("git init -q '" + repo + "' && mkdir '" + repo + "/tracked' && touch '" + repo + "/tracked/.env' && git -C '" +
     repo + "' add tracked/.env");
  test::writeFile(repo + "/.gitignore", ".env\n.env.local\n", 0644);
  struct Case {
    std::string what;
    std::string env;     // below the repository
    std::string before;  // content of an existing file, "" for none
    bool secondLink;     // the existing file has another name too
    std::string error;   // "" when saved
  };
  const Case cases[] = {
      {"missing directories with spaces and non-ASCII names", "sub dir/\xc3\xb1" "and\xc3\xba/.env.local", "", false, ""},
      {"an existing file others may read", ".env", "A=1\nK=old\n", false, ""},
      {"an existing file with a second hard link", ".env.local", "A=1\n", true, "Refusing unsafe dotenv file"},
      {"a file Git tracks", "tracked/.env", "", false,
       "Dotenv file is tracked by Git; remove it from tracking before saving a key"},
      {"a file Git does not ignore", ".env.prod", "", false, "Ignore this dotenv file in .gitignore before saving a key"},
      {"an example file", ".env.example", "", false, "Choose a private .env file, not an example file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = repo + "/" + c.env;
    if (!c.before.empty()) test::writeFile(file, c.before, 0644);
    if (c.secondLink) {
      ASSERT_EQ(::link(file.c_str(), (file + ".other").c_str()), 0);
    }
    const std::string before = test::exists(file) ? test::readFile(file) : "<none>";
    auto r = qel({"secrets", "save", "k1", "--env", test::programPath(file), "--var", "K"});
    expectNoLeak(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, c.error + "\n");
      EXPECT_EQ(test::exists(file) ? test::readFile(file) : "<none>", before);
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Saved K in " + test::programPath(file) + " (value not printed)\n");
    const std::string kept = c.before.empty() ? "" : "A=1\n";
    EXPECT_EQ(test::readFile(file), kept + "K='Sup3r-s3cret value'\n");
    EXPECT_EQ(test::protection(file), "private");
  }
}

// The machine configuration is read only as a protected file.
TEST_F(SecretsCli, MachineConfigurationIsReadOnlyWhenProtected) {
  service_.on("GET", "/api/secrets", reply(200, R"({"items":[]})"));
  struct Case {
    std::string what;
    test::Platform platform;
    std::function<void()> change;
    bool read;
  };
  const std::string other = home_.file("other.json");
  const Case cases[] = {
      {"private", test::Platform::Both, [] {}, true},
      {"readable by others", test::Platform::Both, [&] { test::setMode(machinePath(), 0644); }, false},
      {"a second hard link", test::Platform::Both, [&] { ASSERT_EQ(::link(machinePath().c_str(), other.c_str()), 0); }, false},
      // Wine shows no symbolic link: it opens the target.
      {"a symbolic link to a private file", test::Platform::Linux,
       [&] {
         ASSERT_EQ(::rename(machinePath().c_str(), other.c_str()), 0);
         ASSERT_EQ(::symlink(other.c_str(), machinePath().c_str()), 0);
       },
       false},
      {"an access list whose identities cannot be translated", test::Platform::Windows,
       [&] { test::setAccessList(machinePath(), "broken"); }, false},
  };
  for (const auto& c : cases) {
    if (!test::runsOn(c.platform)) continue;
    SCOPED_TRACE(c.what);
    ::unlink(machinePath().c_str());
    ::unlink(other.c_str());
    installMachine();
    c.change();
    auto r = qel({"secrets", "list"});
    EXPECT_EQ(r.exitCode, c.read ? 0 : 1);
    EXPECT_EQ(r.err, c.read ? "" : "Cannot read protected server configuration\n");
  }
  EXPECT_EQ(service_.count("GET", "/api/secrets"), 1u);
}

// Processes waiting for a flock on the inode, as the kernel lists them.
std::size_t flockWaiters(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string tail = ":" + std::to_string(inode) + " 0 EOF";
  std::size_t n = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.ends_with(tail)) ++n;
  }
  return n;
}

TEST_F(SecretsCli, ConcurrentDeliveriesIntoOneFileKeepEveryAssignment) {
  QEL_ONLY_ON(Linux, "the test takes the directory's lock with flock and counts its waiters in /proc/locks");
  service_.on("POST", "/api/secrets/k1/read", reply(200, R"({"value":"one"})"));
  service_.on("POST", "/api/secrets/k2/read", reply(200, R"({"value":"two"})"));
  test::writeFile(work_.file(".env"), "KEEP=1\n", 0600);

  // The test is a third writer: it holds the directory's lock while both
  // deliveries start, so both must wait for it, and changes the file under it.
  const int dir = ::open(work_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::flock(dir, LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(dir, &st), 0);
  auto first = std::async(std::launch::async, [&] { return qel({"secrets", "save", "k1", "--env", ".env", "--var", "A"}); });
  auto second = std::async(std::launch::async, [&] { return qel({"secrets", "save", "k2", "--env", ".env", "--var", "B"}); });
  // Bounded only so that a writer that never waits ends the test.
  for (int i = 0; i < 1200 && flockWaiters(st.st_ino) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::size_t waiting = flockWaiters(st.st_ino);
  test::writeFile(work_.file(".env"), "KEEP=1\nC='three'\n", 0600);
  ::close(dir);
  EXPECT_EQ(waiting, 2u);

  auto a = first.get(), b = second.get();
  ASSERT_EQ(a.exitCode, 0) << a.err;
  ASSERT_EQ(b.exitCode, 0) << b.err;
  const std::string text = test::readFile(work_.file(".env"));
  EXPECT_TRUE(text == "KEEP=1\nC='three'\nA='one'\nB='two'\n" || text == "KEEP=1\nC='three'\nB='two'\nA='one'\n") << text;
  // Nothing of the lock is left in the project directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(work_.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Git sees the C locale, no optional locks, and only paths in its arguments.
TEST_F(SecretsCli, GitRunsInTheCLocaleWithoutTheValue) {
  std::string realGit;
  {
    FILE* p = ::popen("command -v git", "r");
    ASSERT_NE(p, nullptr);
    char buf[4096] = {};
    if (std::fgets(buf, sizeof buf, p) != nullptr) realGit = buf;
    ::pclose(p);
  }
  while (!realGit.empty() && realGit.back() == '\n') realGit.pop_back();
  ASSERT_FALSE(realGit.empty());
  test::TempDir bin;
  std::string log = bin.file("git.log");
  test::writeFile(bin.file("git"),
                  "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$LC_ALL\" \"$GIT_OPTIONAL_LOCKS\" \"$*\" >> '" + log +
                      "'\nexec '" + realGit + "' \"$@\"\n",
                  0700);
  std::string repo = work_.file("app");
  sh("git init -q '" + repo + "'");
  test::writeFile(repo + "/.gitignore", ".env.local\n", 0644);
  service_.on("POST", "/api/secrets/k1/read", reply(200, R"({"value":"Sup3r-s3cret value"})"));

  auto r = qel({"secrets", "save", "k1", "--env", "app/.env.local", "--var", "K"}, "",
               {{"PATH", bin.path() + ":" + std::getenv("PATH")}, {"LC_ALL", "de_DE.UTF-8"}, {"GIT_OPTIONAL_LOCKS", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  char* resolved = ::realpath(repo.c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  repo = resolved;
  std::free(resolved);
  std::string calls = test::readFile(log);
  EXPECT_EQ(calls, "C|0|-C " + repo + " rev-parse --show-toplevel\n" +
                       "C|0|-C " + repo + " ls-files -- " + repo + "/.env.local\n" +
                       "C|0|-C " + repo + " check-ignore --quiet -- " + repo + "/.env.local\n");
  EXPECT_EQ(calls.find(kValue), std::string::npos);
  EXPECT_EQ(test::readFile(repo + "/.env.local"), "K='Sup3r-s3cret value'\n");
}

}  // namespace
}  // namespace qel::secrets::testing
