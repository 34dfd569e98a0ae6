// Dotenv delivery on Windows: Git is git.exe from the search path (the
// scripted tool), the paths carry drive letters, spaces and non-ASCII names,
// and missing directories are created by the write.
#include <gtest/gtest.h>

#include <filesystem>

#include "dotenv/dotenv.h"
#include "support/win/scripted_tool.h"

namespace qel::test {
namespace {

using Args = std::vector<std::string>;
constexpr const char* kNoGit = "Cannot verify Git protection for this dotenv file (Git must be installed)";

class SaveWinTest : public ::testing::Test {
 protected:
  void SetUp() override { variables.set("PATH", bin.path()); }

  WinTempDir bin{"git bin"};
  WinTempDir project{"prøject dir"};
  ScopedVariables variables;
};

TEST_F(SaveWinTest, WithoutGitExeNothingIsWritten) {
  // A git.cmd does not stand in for git.exe.
  writeWinFile(bin.file("git.cmd"), "@exit /b 128\r\n");
  const std::string file = project.file(".env");
  auto status = dotenv::saveEnv(file, "API_KEY", "abc");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, kNoGit);
  EXPECT_FALSE(std::filesystem::exists(winPath(file)));
}

TEST_F(SaveWinTest, GitAnswersDecide) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, int, std::string>> answers;
    std::string error;  // empty: saved
  };
  const std::vector<Case> cases = {
      {"outside any repository", {{"rev-parse", 128, "fatal: not a git repository (or any of the parent directories): .git"}}, ""},
      {"Git fails otherwise", {{"rev-parse", 1, "error: something else"}}, kNoGit},
      {"tracked", {{"rev-parse", 0, "@TOP@"}, {"ls-files", 0, "sub dir/.env.local"}},
       "Dotenv file is tracked by Git; remove it from tracking before saving a key"},
      {"not ignored", {{"rev-parse", 0, "@TOP@"}, {"ls-files", 0, ""}, {"check-ignore", 1, ""}},
       "Ignore this dotenv file in .gitignore before saving a key"},
      {"ignored", {{"rev-parse", 0, "@TOP@"}, {"ls-files", 0, ""}, {"check-ignore", 0, ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinTempDir dir{"prøject ü"};
    ScriptedTool git{bin.path(), "git.exe"};
    git.activate(variables);
    for (const auto& [arg, status, output] : c.answers) {
      git.answer(arg, status, output == "@TOP@" ? dir.path() : output);
    }
    const std::string file = dir.file("sub dir\\.env.local");
    auto saved = dotenv::saveEnv(file, "API_KEY", "abc");
    if (!c.error.empty()) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text, c.error);
      EXPECT_FALSE(std::filesystem::exists(winPath(file)));
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(readWinFile(file), "API_KEY='abc'\n");
    const auto calls = git.calls();
    ASSERT_FALSE(calls.empty());
    // Git runs in the nearest existing directory, by its real path (which
    // may be spelled differently from the temporary directory's variable).
    ASSERT_EQ(calls[0].size(), 4u);
    const std::string real = calls[0][1];
    EXPECT_TRUE(std::filesystem::equivalent(winPath(real), winPath(dir.path())));
    EXPECT_EQ(calls[0], (Args{"-C", real, "rev-parse", "--show-toplevel"}));
    const std::string target = real + "\\sub dir\\.env.local";
    if (calls.size() > 1) {
      ASSERT_EQ(calls.size(), 3u);
      EXPECT_EQ(calls[1], (Args{"-C", dir.path(), "ls-files", "--", target}));
      EXPECT_EQ(calls[2], (Args{"-C", dir.path(), "check-ignore", "--quiet", "--", target}));
    }
  }
}

}  // namespace
}  // namespace qel::test
