#include "common/paths.h"
#include "support/in_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

using qel::paths::absolute;
using qel::paths::base;
using qel::paths::clean;
using qel::paths::dir;
using qel::paths::join;

struct Case {
  const char* in;
  const char* want;
};

TEST(PathsTest, CleanResolvesLexically) {
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {".../..", "."},
      {"a/..b", "a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << "clean(\"" << c.in << "\")";
}

TEST(PathsTest, DirAndBase) {
  const Case dirs[] = {{"", "."},        {".", "."},     {"/.", "/"},     {"/", "/"},  {"////", "/"},
                       {"/foo", "/"},    {"x/", "x"},    {"abc", "."},    {"abc/def", "abc"},
                       {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"}, {"/x/y/", "/x/y"}};
  for (const auto& c : dirs) EXPECT_EQ(dir(c.in), c.want) << "dir(\"" << c.in << "\")";
  const Case bases[] = {{"", "."},         {".", "."},     {"/.", "."}, {"/", "/"},    {"////", "/"},
                        {"x/", "x"},       {"abc", "abc"}, {"abc/def", "def"},          {"a/b/.x", ".x"},
                        {"a/b/c.", "c."},  {"/x/y//", "y"}};
  for (const auto& c : bases) EXPECT_EQ(base(c.in), c.want) << "base(\"" << c.in << "\")";
}

TEST(PathsTest, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(join("", ""), "");
  EXPECT_EQ(join("a", ""), "a");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("a", "b"), "a/b");
  EXPECT_EQ(join("/", "a"), "/a");
  EXPECT_EQ(join("a/", "/b/"), "a/b");
  EXPECT_EQ(join("a/b", "../c"), "a/c");
  EXPECT_EQ(join("/a", "../../x"), "/x");
}

TEST(PathsTest, AbsoluteUsesTheWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  EXPECT_EQ(absolute("/a/../b/"), "/b");
  EXPECT_EQ(absolute(""), clean(cwd));
  EXPECT_EQ(absolute("x/./y/.."), clean(cwd + "/x"));
  EXPECT_TRUE(qel::paths::isAbsolute("/x"));
  EXPECT_FALSE(qel::paths::isAbsolute("x/y"));
  EXPECT_FALSE(qel::paths::isAbsolute(""));
}

TEST(PathsTest, HomeDirectoryComesFromHome) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  auto home = [](const Vars& vars) { return qel::paths::homeDirectory(qel::test::FixedEnvironment(vars)); };
  EXPECT_EQ(home({{"HOME", "/some/home"}}), std::optional<std::string>("/some/home"));
  EXPECT_EQ(home({{"HOME", ""}}), std::nullopt);
  EXPECT_EQ(home({{"PATH", "/bin"}}), std::nullopt);
}

// The variable wins when set and not empty; otherwise the name under
// ~/.config/qel; relative paths are made absolute either way.
TEST(PathsTest, ConfigFileFromItsVariableOrTheConfigurationDirectory) {
  const std::string cwd = qel::paths::workingDirectory().value();
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}, {"QEL_X", "/etc/x.json"}}, "/etc/x.json"},
      {{{"HOME", "/h"}, {"QEL_X", "rel/./x.json"}}, cwd + "/rel/x.json"},
      {{{"HOME", "/h"}, {"QEL_X", ""}}, "/h/.config/qel/x.json"},
      {{{"HOME", "home"}}, cwd + "/home/.config/qel/x.json"},
      {{{"QEL_X", "/etc/x.json"}}, "/etc/x.json"},
      {{{"HOME", ""}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel::paths::configFile(qel::test::FixedEnvironment(c.env), "QEL_X", "x.json"), c.path)
        << c.path.value_or("none");
  }
}

}  // namespace
