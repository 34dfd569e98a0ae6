// Path rules on Windows: both separators, drive letters and UNC roots.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "support/in_process.h"

namespace qel::paths {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(PathsWin, CleanKeepsTheRootAndUsesBackslashes) {
  const Case cases[] = {
      {"C:\\a\\b", "C:\\a\\b"},
      {"C:/a/b/", "C:\\a\\b"},
      {"c:\\a\\..\\..\\b", "c:\\b"},  // ".." stops at the drive's root
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\.\\a\\\\b", "C:\\a\\b"},
      {"C:a\\..\\b", "C:b"},          // relative to the drive's current directory
      {"C:", "C:"},
      {"\\\\server\\share\\a\\..\\..\\b", "\\\\server\\share\\b"},  // nor above the share
      {"//server/share/x", "\\\\server\\share\\x"},
      {"\\\\server\\share", "\\\\server\\share\\"},
      {"\\a\\.\\b", "\\a\\b"},
      {"\\..", "\\"},
      {"a/b\\c", "a\\b\\c"},
      {"..\\a", "..\\a"},
      {"", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(PathsWin, DirAndBaseStopAtTheRoot) {
  const Case dirs[] = {
      {"C:\\a\\b", "C:\\a"},  {"C:\\a", "C:\\"},   {"C:\\", "C:\\"},   {"C:/a/b/", "C:\\a\\b"},
      {"\\\\srv\\sh\\f", "\\\\srv\\sh\\"}, {"\\\\srv\\sh\\", "\\\\srv\\sh\\"}, {"a\\b", "a"}, {"a", "."},
      {"C:a", "C:"},
  };
  for (const Case& c : dirs) EXPECT_EQ(dir(c.in), c.want) << c.in;
  const Case bases[] = {{"C:\\a\\b.json", "b.json"}, {"C:/a/b/", "b"}, {"C:\\", "\\"}, {"a\\b", "b"}, {"C:a", "a"}};
  for (const Case& c : bases) EXPECT_EQ(base(c.in), c.want) << c.in;
  // Walking up from any path ends at its root.
  for (std::string p : {"C:\\a\\b\\c", "\\\\srv\\sh\\a\\b"}) {
    for (int i = 0; i < 10 && dir(p) != p; ++i) p = dir(p);
    EXPECT_EQ(dir(p), p);
    EXPECT_TRUE(isAbsolute(p)) << p;
  }
}

TEST(PathsWin, AbsoluteNeedsADriveAndARootOrAServerAndAShare) {
  for (const char* yes : {"C:\\", "c:/x", "\\\\srv\\share", "//srv/share/x", "\\\\?\\C:\\x"}) {
    EXPECT_TRUE(isAbsolute(yes)) << yes;
  }
  for (const char* no : {"", "x", "C:", "C:x", "\\x", "/x", "\\\\srv", "\\\\srv\\", ".\\x"}) {
    EXPECT_FALSE(isAbsolute(no)) << no;
  }
  for (const char* drive : {"C:", "z:"}) EXPECT_TRUE(isDriveDesignator(drive)) << drive;
  for (const char* other : {"C", "C:\\", "1:", "CC:", ":"}) EXPECT_FALSE(isDriveDesignator(other)) << other;
  auto working = workingDirectory();
  ASSERT_TRUE(working);
  EXPECT_TRUE(isAbsolute(*working));
  EXPECT_EQ(absolute("x\\..\\y"), join(*working, "y"));
  EXPECT_EQ(absolute("D:\\a\\.\\b"), "D:\\a\\b");
  // Rooted on the current drive.
  EXPECT_EQ(absolute("\\top"), working->substr(0, 2) + "\\top");
}

TEST(PathsWin, HomeAndConfigurationComeFromTheUserProfile) {
  const test::FixedEnvironment env({{"USERPROFILE", "C:\\Users\\ops"}, {"HOME", "/home/other"}});
  EXPECT_EQ(homeDirectory(env), "C:\\Users\\ops");
  EXPECT_EQ(configFile(env, "QEL_CONFIG_FILE", "machine.json"), "C:\\Users\\ops\\.config\\qel\\machine.json");
  const test::FixedEnvironment chosen({{"USERPROFILE", "C:\\Users\\ops"}, {"QEL_CONFIG_FILE", "D:/etc/qel.json"}});
  EXPECT_EQ(configFile(chosen, "QEL_CONFIG_FILE", "machine.json"), "D:\\etc\\qel.json");
  const test::FixedEnvironment none({{"HOME", "/home/other"}, {"USERPROFILE", ""}});
  EXPECT_EQ(homeDirectory(none), std::nullopt);
  EXPECT_EQ(configFile(none, "QEL_CONFIG_FILE", "machine.json"), std::nullopt);
}

}  // namespace
}  // namespace qel::paths
