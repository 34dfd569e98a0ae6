// The machine configuration's protected read on Windows, with the fake
// powershell.exe answering for the access lists.
#include <windows.h>

#include <gtest/gtest.h>

#include "service/config.h"
#include "support/in_process.h"
#include "support/win/fake_powershell_fixture.h"

namespace qel::service {
namespace {

using namespace test::win;

TEST(ConfigWin, MachineConfigurationIsReadOnlyWhenProtected) {
  QEL_NEED_FAKE_POWERSHELL();
  test::win::FakePowerShell fake;
  ASSERT_TRUE(fake.ready());
  TempDir home;
  const std::string dir = home.at(".config\\qel");
  ASSERT_TRUE(::CreateDirectoryW(widen(home.at(".config")).c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(widen(dir).c_str(), nullptr));
  const std::string path = dir + "\\machine.json";
  const test::FixedEnvironment env({{"USERPROFILE", home.path()}});
  ASSERT_EQ(configPath(env), path);

  // Missing: no managed identity, and no access list is asked for.
  auto none = readConfig(env);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->token, "");
  EXPECT_TRUE(fake.calls().empty());

  struct Case {
    const char* acl;
    std::string content;
    const char* error;  // nullptr: read
  };
  const Case cases[] = {
      {"private", R"({"url":"https://console.example","token":"t"})", nullptr},
      {"open", R"({"url":"https://console.example","token":"t"})", "Cannot read protected server configuration"},
      {"broken", R"({"url":"https://console.example","token":"t"})", "Cannot read protected server configuration"},
      {"private", R"({"token":5})", "Cannot read server configuration"},
      {"private", "{\"url\":\"" + std::string(65536, 'x') + "\"}", "Cannot read server configuration"},
  };
  for (const Case& c : cases) {
    ::DeleteFileW(widen(path).c_str());
    ASSERT_TRUE(writeFile(path, c.content));
    ASSERT_TRUE(fake.setAcl(path, c.acl));
    auto config = readConfig(env);
    if (c.error == nullptr) {
      ASSERT_TRUE(config) << config.error().text;
      EXPECT_EQ(config->url, "https://console.example");
      EXPECT_EQ(config->token, "t");
    } else {
      ASSERT_FALSE(config) << c.acl;
      EXPECT_EQ(config.error().text, c.error) << c.acl;
    }
  }

  // A second hard link is refused before any access list is read.
  ::DeleteFileW(widen(path).c_str());
  ASSERT_TRUE(writeFile(path, R"({"token":"t"})"));
  ASSERT_TRUE(fake.setAcl(path, "private"));
  ASSERT_TRUE(::CreateHardLinkW(widen(dir + "\\copy").c_str(), widen(path).c_str(), nullptr));
  const auto before = fake.calls().size();
  EXPECT_EQ(readConfig(env).error().text, "Cannot read protected server configuration");
  EXPECT_EQ(fake.calls().size(), before);
  ::DeleteFileW(widen(dir + "\\copy").c_str());

  // Without SystemRoot nothing can be verified, and the read says why.
  ScopedVariable empty("SystemRoot", std::string());
  EXPECT_EQ(readConfig(env).error().text, "Windows system directory is unavailable");
  const test::FixedEnvironment chosen({{"USERPROFILE", home.path()}, {"QEL_CONFIG_FILE", home.at("none.json")}});
  EXPECT_TRUE(readConfig(chosen));
}

}  // namespace
}  // namespace qel::service
