// The Mail listener's protected files on Windows: its configuration and its
// delivery records are refused unless their access lists are private.
#include <windows.h>

#include <gtest/gtest.h>

#include "listener/config.h"
#include "listener/record.h"
#include "support/win/fake_powershell_fixture.h"

namespace qel::listener {
namespace {

using namespace test::win;

TEST(ListenerFilesWin, RefusedUnlessPrivate) {
  QEL_NEED_FAKE_POWERSHELL();
  test::win::FakePowerShell fake;
  ASSERT_TRUE(fake.ready());
  TempDir dir;
  struct Case {
    const char* acl;  // nullptr: the file is missing
    const char* config;
    const char* record;
  };
  const Case cases[] = {
      {nullptr, "Cannot read protected Mail listener configuration", "Cannot read protected Mail delivery record"},
      {"open", "Cannot read protected Mail listener configuration", "Cannot read protected Mail delivery record"},
      {"broken", "Cannot read protected Mail listener configuration", "Cannot read protected Mail delivery record"},
      // Private, so the content is judged.
      {"private", "Invalid Mail listener configuration", "Invalid Mail delivery record; operator resolution required"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string config = dir.at("mail" + std::to_string(n) + ".json");
    const std::string record = dir.at("record" + std::to_string(n++) + ".json");
    if (c.acl != nullptr) {
      ASSERT_TRUE(writeFile(config, "not json"));
      ASSERT_TRUE(writeFile(record, "not json"));
      ASSERT_TRUE(fake.setAcl(config, c.acl));
      ASSERT_TRUE(fake.setAcl(record, c.acl));
    }
    EXPECT_EQ(readMailConfig(config).error().text, c.config) << (c.acl ? c.acl : "missing");
    EXPECT_EQ(readMailRecord(record).error().text, c.record) << (c.acl ? c.acl : "missing");
  }
  const std::string config = dir.at("mail.json");
  const std::string record = dir.at("record.json");
  ASSERT_TRUE(writeFile(config, "{}"));
  ASSERT_TRUE(writeFile(record, "{}"));
  ScopedVariable empty("SystemRoot", std::string());
  EXPECT_EQ(readMailConfig(config).error().text, "Windows system directory is unavailable");
  EXPECT_EQ(readMailRecord(record).error().text, "Windows system directory is unavailable");
}

}  // namespace
}  // namespace qel::listener
