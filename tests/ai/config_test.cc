// The AI configuration file, its overrides, the choice of authority and
// 'qel ai config', through the real binary; the refusal tables in-process but
// for one row each.
#include <sys/stat.h>
#include <unistd.h>

#include "ai/fixture.h"
#include "common/build_config.h"

namespace qel::ai::testing {
namespace {

using test::readFile;
using test::Reply;
using test::writeFile;

const std::string kNoAuthority = "Run inside your managed Qel server, or configure a scoped external AI key";
const std::string kOtherOrigin =
    "Managed identity uses its installed Qel origin; configure an external AI key for another origin";
const std::string kOriginRule = "Use HTTPS console origin without a path (HTTP only for loopback testing)";
const std::string kNotScoped = "Supply a scoped external AI key; managed servers need no AI key configuration";

class Authority : public EndToEnd {
 protected:
  void SetUp() override { fake.on("GET", "/api/ai/v1/models", Reply{.body = R"({"models":[]})"}); }
  std::string lastAuthorization() {
    auto reqs = fake.requests();
    return reqs.empty() ? "" : reqs.back().header("Authorization");
  }
};

TEST_F(Authority, WithoutAnyIdentityEveryCommandIsRefusedBeforeDispatch) {
  expectRefused(qel({"ai", "models"}), kNoAuthority);
  expectRefused(qel({"ai", "bogus"}), kNoAuthority);
  // A machine token of the wrong form is no identity either.
  installMachine(fake.origin(), "short-token");
  expectRefused(qel({"ai", "models"}), kNoAuthority);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Authority, MachineIdentityActsAtItsOwnOrigin) {
  installMachine(fake.origin());
  expectOK(qel({"ai", "models"}), "{\n  \"models\": []\n}\n");
  EXPECT_EQ(lastAuthorization(), "Bearer " + kMachineToken);

  // The same origin with trailing slashes is the same origin.
  expectOK(qel({"ai", "models"}, {{"QEL_AI_ORIGIN", fake.origin() + "//"}}), "{\n  \"models\": []\n}\n");
  // A stored url for a scoped key does not move the machine identity.
  writeFile(aiPath(), R"({"url":"https://elsewhere.example"})", 0600);
  expectOK(qel({"ai", "models"}), "{\n  \"models\": []\n}\n");

  std::size_t sent = fake.requests().size();
  expectRefused(qel({"ai", "models"}, {{"QEL_AI_ORIGIN", "http://localhost:1"}}), kOtherOrigin);
  EXPECT_EQ(fake.requests().size(), sent);
}

TEST_F(Authority, ScopedKeyWinsOverTheMachineIdentity) {
  installMachine(fake.origin());
  expectOK(qel({"ai", "models"}, scoped()), "{\n  \"models\": []\n}\n");
  EXPECT_EQ(lastAuthorization(), "Bearer " + kAIKey);

  // From the file, with the environment's origin.
  writeFile(aiPath(), R"({"apiKey":")" + kAPIKey + R"("})", 0600);
  expectOK(qel({"ai", "models"}, {{"QEL_AI_ORIGIN", fake.origin()}}), "{\n  \"models\": []\n}\n");
  EXPECT_EQ(lastAuthorization(), "Bearer " + kAPIKey);

  // A key in the environment replaces the file's.
  expectOK(qel({"ai", "models"}, scoped()), "{\n  \"models\": []\n}\n");
  EXPECT_EQ(lastAuthorization(), "Bearer " + kAIKey);
}

TEST_F(Authority, ScopedKeyDefaultsToTheConsoleOrigin) {
  // The default origin is never contacted here: the unknown subcommand is
  // refused once the client for it has been built.
  expectRefused(qel({"ai", "bogus"}, {{"QEL_AI_API_KEY", kAIKey}}), "Unknown AI command");
}

TEST_F(Authority, RefusesMalformedKeysAndOrigins) {
  expectRefused(qel({"ai", "models"}, scoped("qel_ai_short")), "Invalid scoped Qel AI key");
  expectRefused(qel({"ai", "models"}, scoped(kMachineToken)), "Invalid scoped Qel AI key");
  expectRefused(qel({"ai", "models"}, {{"QEL_AI_API_KEY", kAIKey}, {"QEL_AI_ORIGIN", "http://example.com"}}),
                kOriginRule);
  EXPECT_TRUE(fake.requests().empty());
}

struct FileCase {
  std::string name;
  std::string content;
  unsigned mode;
  std::string sentence;
  bool binary = false;  // through the real binary rather than in-process
};

class AIConfigFile : public EndToEnd, public ::testing::WithParamInterface<FileCase> {};

TEST_P(AIConfigFile, IsRefusedWithItsSentence) {
  writeFile(aiPath(), GetParam().content, GetParam().mode);
  const Env env = {{"QEL_AI_ORIGIN", fake.origin()}};
  expectRefused(GetParam().binary ? qel({"ai", "models"}, env) : qelInProcess({"ai", "models"}, env),
                GetParam().sentence);
  EXPECT_TRUE(fake.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AIConfigFile,
    ::testing::Values(
        FileCase{"over_4096_bytes", R"({"apiKey":")" + kAIKey + R"(","pad":")" + std::string(4096, 'x') + "\"}", 0600,
                 "Invalid AI configuration", true},
        FileCase{"not_json", "apiKey=x", 0600, "Invalid AI configuration"},
        FileCase{"array", "[]", 0600, "Invalid AI configuration"},
        FileCase{"trailing_data", R"({"apiKey":")" + kAIKey + R"("} {})", 0600, "Invalid AI configuration"},
        FileCase{"key_not_string", R"({"apiKey":7})", 0600, "Invalid AI configuration"},
        // A member of the wrong type fails even when a later duplicate is right.
        FileCase{"key_not_string_then_string", R"({"apiKey":7,"apiKey":")" + kAIKey + R"("})", 0600,
                 "Invalid AI configuration"},
        FileCase{"group_readable", R"({"apiKey":")" + kAIKey + R"("})", 0640, "Protected AI configuration required"}),
    [](const auto& info) { return info.param.name; });

TEST_F(EndToEnd, AIConfigurationOfExactly4096BytesIsRead) {
  fake.on("GET", "/api/ai/v1/models", Reply{.body = "{}"});
  std::string text = R"({"apiKey":")" + kAIKey + R"(","pad":")";
  text += std::string(4096 - text.size() - 2, 'x') + "\"}";
  ASSERT_EQ(text.size(), 4096u);
  writeFile(aiPath(), text, 0600);
  expectOK(qel({"ai", "models"}, {{"QEL_AI_ORIGIN", fake.origin()}}), "{}\n");
  // Member names match without regard to case; an empty member sets empty.
  writeFile(aiPath(), R"({"APIKEY":")" + kAIKey + R"(","url":""})", 0600);
  expectOK(qel({"ai", "models"}, {{"QEL_AI_ORIGIN", fake.origin()}}), "{}\n");
  expectRefused(qel({"ai", "models"}), kOriginRule);
}

TEST_F(EndToEnd, AIConfigurationThatIsALinkIsRefused) {
  QEL_ONLY_ON(Linux, "Wine shows no symbolic link: it opens the target");
  writeFile(home.file("real.json"), R"({"apiKey":")" + kAIKey + R"("})", 0600);
  ASSERT_EQ(::symlink(home.file("real.json").c_str(), aiPath().c_str()), 0);
  expectRefused(qel({"ai", "models"}, {{"QEL_AI_ORIGIN", fake.origin()}}), "Protected AI configuration required");
}

TEST_F(EndToEnd, DefaultPathIsUnderTheHomeDirectory) {
  fake.on("GET", "/api/ai/v1/models", Reply{.body = "{}"});
  ASSERT_EQ(::mkdir(home.file(".config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(home.file(".config/qel").c_str(), 0700), 0);
  writeFile(home.file(".config/qel/ai.json"), R"({"url":")" + fake.origin() + R"(","apiKey":")" + kAIKey + R"("})", 0600);
  expectOK(qel({"ai", "models"}, {{"QEL_AI_CONFIG_FILE", ""}}), "{}\n");
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer " + kAIKey);
}

// --- qel ai config ---

struct ConfigCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  std::string stdinData;
  std::string sentence;
  bool binary = false;  // through the real binary rather than in-process
};

class ConfigRefusal : public EndToEnd, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigRefusal, WritesNothing) {
  const auto& c = GetParam();
  std::vector<std::string> args = {"ai"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const std::string previous = R"({"url":"https://previous.example","apiKey":")" + kAPIKey + "\"}\n";
  writeFile(aiPath(), previous, 0600);
  expectRefused(c.binary ? qel(args, c.env, c.stdinData) : qelInProcess(args, c.env, c.stdinData), c.sentence);
  EXPECT_EQ(readFile(aiPath()), previous);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRefusal,
    ::testing::Values(
        ConfigCase{"extra_word", {"config", "now", "--key-stdin"}, {}, kAIKey, "Invalid config arguments", true},
        ConfigCase{"other_flag", {"config", "--key-stdin", "--mode", "managed"}, {}, kAIKey,
                   "Flag not supported by this AI command"},
        ConfigCase{"both_sources", {"config", "--key-stdin", "--key-env", "K"}, {}, kAIKey,
                   "Supply exactly one of --key-stdin or --key-env VAR"},
        ConfigCase{"no_source", {"config", "--url", "https://h.example"}, {}, "",
                   "Supply exactly one of --key-stdin or --key-env VAR"},
        ConfigCase{"bad_env_name", {"config", "--key-env", "1K"}, {}, "", "Invalid key environment variable"},
        ConfigCase{"machine_token_on_stdin", {"config", "--key-stdin"}, {}, kMachineToken + "\n", kNotScoped},
        ConfigCase{"unset_variable", {"config", "--key-env", "QEL_TEST_UNSET_KEY"}, {}, "", kNotScoped},
        ConfigCase{"key_with_space", {"config", "--key-stdin"}, {}, kAIKey + " \n", kNotScoped},
        ConfigCase{"plain_http_elsewhere", {"config", "--key-stdin", "--url", "http://example.com"}, {}, kAIKey,
                   kOriginRule},
        ConfigCase{"origin_with_path", {"config", "--key-env", "K", "--url", "https://h.example/api"},
                   {{"K", kAIKey}}, "", kOriginRule},
        ConfigCase{"flag_without_value", {"config", "--key-env"}, {}, "", "Missing AI flag value"}),
    [](const auto& info) { return info.param.name; });

TEST_F(EndToEnd, ConfigStoresKeyAndOriginPrivately) {
  auto r = qel({"ai", "config", "--key-stdin", "--url", fake.origin()}, {}, kAIKey + "\r\n");
  expectOK(r, "AI configuration saved\n");
  EXPECT_EQ(readFile(aiPath()), R"({"url":")" + fake.origin() + R"(","apiKey":")" + kAIKey + "\"}\n");
  EXPECT_EQ(test::protection(aiPath()), "private");

  // The stored configuration is then the authority.
  fake.on("GET", "/api/ai/v1/requests/r1", Reply{.body = R"({"state":"done"})"});
  expectOK(qel({"ai", "request", "r1"}), "{\n  \"state\": \"done\"\n}\n");
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer " + kAIKey);

  // A new key from a variable keeps the stored origin.
  expectOK(qel({"ai", "config", "--key-env", "MY_KEY"}, {{"MY_KEY", kAPIKey}}), "AI configuration saved\n");
  EXPECT_EQ(readFile(aiPath()), R"({"url":")" + fake.origin() + R"(","apiKey":")" + kAPIKey + "\"}\n");
}

// The written file must stay within what the reader takes: an origin that
// makes it one byte longer is refused and the previous file kept.
TEST_F(EndToEnd, ConfigWritesNoFileLongerThanTheReaderTakes) {
  const std::string previous = R"({"url":"https://previous.example","apiKey":")" + kAPIKey + "\"}\n";
  writeFile(aiPath(), previous, 0600);
  const std::size_t framing = std::string(R"({"url":"","apiKey":""})").size() + 1 + kAIKey.size();
  auto originOfFile = [&](std::size_t fileSize) {
    std::string host;
    while (host.size() < fileSize - framing - std::string("https://").size()) host += host.size() % 50 == 49 ? '.' : 'a';
    return "https://" + host;
  };

  expectRefused(qel({"ai", "config", "--key-stdin", "--url", originOfFile(4097)}, {}, kAIKey),
                "Invalid AI configuration");
  EXPECT_EQ(readFile(aiPath()), previous);

  const std::string longest = originOfFile(4096);
  expectOK(qel({"ai", "config", "--key-stdin", "--url", longest}, {}, kAIKey), "AI configuration saved\n");
  EXPECT_EQ(readFile(aiPath()).size(), 4096u);
  // What was saved reads back: saving again without --url keeps the stored origin.
  expectOK(qel({"ai", "config", "--key-env", "K"}, {{"K", kAIKey}}), "AI configuration saved\n");
  EXPECT_EQ(readFile(aiPath()), R"({"url":")" + longest + R"(","apiKey":")" + kAIKey + "\"}\n");
}

TEST_F(EndToEnd, ConfigWithoutUrlTakesTheEffectiveOrigin) {
  expectOK(qel({"ai", "config", "--key-stdin"}, {}, kAIKey), "AI configuration saved\n");
  EXPECT_EQ(readFile(aiPath()), std::string(R"({"url":")") + QEL_CONSOLE_ORIGIN + R"(","apiKey":")" + kAIKey + "\"}\n");
  expectOK(qel({"ai", "config", "--key-stdin"}, {{"QEL_AI_ORIGIN", "https://other.example/"}}, kAIKey),
           "AI configuration saved\n");
  EXPECT_EQ(readFile(aiPath()), R"({"url":"https://other.example/","apiKey":")" + kAIKey + "\"}\n");
}

TEST_F(EndToEnd, ConfigRefusesAnEmptyStandardInput) {
  auto r = qel({"ai", "config", "--key-stdin"}, {}, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_FALSE(test::exists(aiPath()));
}

}  // namespace
}  // namespace qel::ai::testing
