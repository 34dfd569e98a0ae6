#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.h"
#include "service/config.h"
#include "service/metadata.h"
#include "support/in_process.h"
#include "support/qel_runner.h"

namespace qel::service {
namespace {

test::FixedEnvironment env(const std::string& name, const std::string& value) {
  return test::FixedEnvironment(std::vector<std::pair<std::string, std::string>>{{name, value}});
}

using test::TempDir;
using test::writeFile;

class ReadConfigTest : public ::testing::Test {
 protected:
  Result<Config> readConfig() const { return service::readConfig(env("QEL_CONFIG_FILE", path)); }
  TempDir dir;
  std::string path = dir.file("machine.json");
};

TEST_F(ReadConfigTest, MissingFileIsNoError) {
  auto c = readConfig();
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->url, "");
  EXPECT_EQ(c->token, "");
}

TEST_F(ReadConfigTest, ReadsMembersWithoutRegardToCase) {
  writeFile(path, R"({"URL":"https://a","Token":"t1","hostId":"h","identityKind":"agent","token":null})");
  auto c = readConfig();
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->url, "https://a");
  EXPECT_EQ(c->token, "t1");
}

TEST_F(ReadConfigTest, RefusesInvalidContent) {
  for (const std::string& content : std::vector<std::string>{R"({"url":"https://a","token":5})", R"({"url":true})", "[]", "{", R"({"url":"a"} {})", "",
        std::string(R"({"url":")") + std::string(65536, 'a') + "\"}"}) {
    writeFile(path, content);
    auto c = readConfig();
    ASSERT_FALSE(c) << content.substr(0, 40);
    EXPECT_EQ(c.error().text, "Cannot read server configuration");
  }
}

TEST_F(ReadConfigTest, AcceptsExactlyTheSizeBound) {
  std::string head = R"({"url":"https://a","token":")";
  writeFile(path, head + std::string(65536 - head.size() - 2, 't') + "\"}");
  EXPECT_TRUE(readConfig());
}

TEST_F(ReadConfigTest, RefusesAnUnprotectedFile) {
  writeFile(path, R"({"url":"https://a","token":"t"})", 0644);
  auto c = readConfig();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "Cannot read protected server configuration");
  ::chmod(path.c_str(), 0600);
  ASSERT_EQ(::symlink(path.c_str(), dir.file("link.json").c_str()), 0);
  c = service::readConfig(env("QEL_CONFIG_FILE", dir.file("link.json")));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "Cannot read protected server configuration");
}

TEST(ConfigPath, DefaultsUnderTheHomeDirectory) {
  auto p = configPath(env("HOME", "/home/someone"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/home/someone/.config/qel/machine.json");
  auto none = configPath(env("HOME", ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Cannot locate server configuration");
}

TEST(Metadata, RedactsSecretMembersAtEveryDepthAndSortsKeys) {
  auto v = json::parse(
      R"({"secret":{"id":"s1","value":"hunter2"},"items":[{"token":"t","n":1e21},{"n":0.000001}],)"
      R"("privateKey":"k","contact":"c","contactLink":"l","signature":"s","ticket":"t","installation":{},)"
      R"("installationLink":"x","note":"<a&b>","Value":"kept","empty":{},"list":[]})");
  ASSERT_TRUE(v);
  io::StringWriter out;
  ASSERT_TRUE(printMetadata(out, *json::generic(*v)));
  EXPECT_EQ(out.text,
            "{\n"
            "  \"Value\": \"kept\",\n"
            "  \"empty\": {},\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"n\": 1e+21\n"
            "    },\n"
            "    {\n"
            "      \"n\": 0.000001\n"
            "    }\n"
            "  ],\n"
            "  \"list\": [],\n"
            "  \"note\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"secret\": {\n"
            "    \"id\": \"s1\"\n"
            "  }\n"
            "}\n");
}

TEST(Metadata, RefusesAnUnencodableValue) {
  io::StringWriter out;
  auto r = printMetadata(out, json::Value(json::Object{{"n", std::numeric_limits<double>::quiet_NaN()}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Invalid Qel metadata");
  EXPECT_EQ(out.text, "");
}

}  // namespace
}  // namespace qel::service
