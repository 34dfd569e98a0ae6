// Writing the dotenv file: the name rule, the file and directory checks and
// the Git protection, against real repositories in temporary directories.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dotenv/dotenv.h"
#include "support/qel_runner.h"

namespace qel::dotenv {
namespace {

using test::TempDir;

// Returns the permission bits of the path itself, without following a link, or 0 when lstat fails,
// so a missing path reads as 0 both before and after a refused save.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The 07777 mask drops the file type bits, so a plain 0600 or 0700 can be compared directly.
  return st.st_mode & 07777;
}

// The content of a regular file (not followed through a link), else "".
std::string regularContent(const std::string& path) {
  struct stat st {};
  // A symlink, a directory and a missing path all yield "", so the before-and-after comparison
  // never reads through a link into its target.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return test::readFile(path);
}

// A nonzero shell status fails the test and reports the command; ASSERT_EQ inside a void helper
// returns only from the helper, so the caller goes on.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Git and the program see only the test's own configuration: no global
// excludes file of the machine can make a file look ignored.
class DotenvSave : public ::testing::Test {
 protected:
  void SetUp() override {
    // Old values are kept before being overwritten, with nullopt for an unset variable, so
    // TearDown can unset it instead of setting it empty.
    saved_ = {{"HOME", get("HOME")}, {"XDG_CONFIG_HOME", get("XDG_CONFIG_HOME")},
              {"GIT_CONFIG_NOSYSTEM", get("GIT_CONFIG_NOSYSTEM")}};
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_.file(".xdg").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  void TearDown() override {
    // Puts every saved variable back, including after a failed assertion, since gtest still runs
    // TearDown then.
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Tells an unset variable, where std::getenv gives null, from one set to "".
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  // A repository at dir with the given .gitignore text.
  void repo(const std::string& dir, const std::string& ignore) {
    // The directory is single-quoted for the shell, and mkdir -p creates any missing parents
    // before git init makes the repository.
    sh("mkdir -p '" + dir + "' && git -C '" + dir + "' init -q");
    // An empty ignore text writes no .gitignore at all, so in that case nothing is ignored.
    if (!ignore.empty()) test::writeFile(dir + "/.gitignore", ignore, 0644);
  }

  // home_ becomes HOME and the root of XDG_CONFIG_HOME, and dir_ holds the files under test.
  TempDir home_;
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The file starts at 0644 and ends at 0600, so the save narrows the mode of a file it rewrites;
// A=1 stays, and only the API_KEY line is replaced by the single-quoted value.
TEST_F(DotenvSave, OutsideAnyRepositoryWritesAPrivateFile) {
  std::string path = dir_.file(".env");
  test::writeFile(path, "A=1\nAPI_KEY=old\n", 0644);
  ASSERT_TRUE(saveEnv(path, "API_KEY", "s3cret").has_value());
  EXPECT_EQ(test::readFile(path), "A=1\nAPI_KEY='s3cret'\n");
  EXPECT_EQ(modeOf(path), 0600u);
}

// Both missing parents, a and a/b, must be created as 0700, and the file as 0600.
TEST_F(DotenvSave, MissingDirectoriesAreCreatedPrivate) {
  std::string path = dir_.file("a/b/.env.local");
  auto saved = saveEnv(path, "K", "v");
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_EQ(test::readFile(path), "K='v'\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_.file("a")), 0700u);
  EXPECT_EQ(modeOf(dir_.file("a/b")), 0700u);
}

// The old working directory comes back before saved is checked, so a failed save cannot leave
// later tests running inside dir_.
TEST_F(DotenvSave, RelativePathIsTakenFromTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto saved = saveEnv(".env.production", "K", "v");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_EQ(test::readFile(dir_.file(".env.production")), "K='v'\n");
}

TEST_F(DotenvSave, GitProtection) {
  struct Case {
    const char* what;
    std::string ignore;    // .gitignore text
    bool track;            // git add -f the file first
    std::string relative;  // dotenv path inside the repository
    std::string error;     // "" when the write must succeed
  };
  // Only an ignored, untracked file may be written; the deep/ pattern covers a file whose parent
  // directories do not exist yet, and ignoring .env.local does not cover .env.
  const Case cases[] = {
      {"ignored", ".env\n", false, ".env", ""},
      {"ignored in a directory still to be made", "deep/\n", false, "deep/er/.env", ""},
      {"not ignored", "", false, ".env", "Ignore this dotenv file in .gitignore before saving a key"},
      {"other name ignored only", ".env.local\n", false, ".env", "Ignore this dotenv file in .gitignore before saving a key"},
      {"tracked although ignored", ".env\n", true, ".env",
       "Dotenv file is tracked by Git; remove it from tracking before saving a key"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh repository, repo0, repo1 and so on, so one case's .gitignore and
    // index cannot affect another.
    std::string top = dir_.file("repo" + std::to_string(n++));
    repo(top, c.ignore);
    std::string path = top + "/" + c.relative;
    // The file is written first and then force-added, because git add without -f refuses an
    // ignored path.
    if (c.track) {
      test::writeFile(path, "K=old\n", 0600);
      sh("git -C '" + top + "' add -f -- '" + c.relative + "'");
    }
    // "<absent>" stands for a missing file, so a refusal that created the file would show up as a
    // difference.
    std::string before = test::exists(path) ? test::readFile(path) : "<absent>";
    auto saved = saveEnv(path, "K", "v");
    if (c.error.empty()) {
      ASSERT_TRUE(saved.has_value()) << saved.error().text;
      EXPECT_EQ(test::readFile(path), "K='v'\n");
      EXPECT_EQ(modeOf(path), 0600u);
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().text, c.error);
      // A refusal must leave the file exactly as it was, whether absent or holding K=old.
      EXPECT_EQ(test::exists(path) ? test::readFile(path) : "<absent>", before);
    }
  }
}

// The link sits outside any repository, but its target is a repository with no .gitignore, so the
// first save is refused as not ignored.
TEST_F(DotenvSave, SymlinkedAncestorIsJudgedWhereItReallyLeads) {
  std::string top = dir_.file("repo");
  repo(top, "");
  ASSERT_EQ(::symlink(top.c_str(), dir_.file("link").c_str()), 0);
  // Outside any repository by its written path, inside one in reality.
  auto saved = saveEnv(dir_.file("link/.env"), "K", "v");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text, "Ignore this dotenv file in .gitignore before saving a key");
  // The refusal creates nothing at the real location either.
  EXPECT_FALSE(test::exists(top + "/.env"));

  // Once the real repository ignores .env, the same path through the link is accepted, and the
  // file appears in the target directory.
  test::writeFile(top + "/.gitignore", ".env\n", 0644);
  saved = saveEnv(dir_.file("link/.env"), "K", "v");
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_EQ(test::readFile(top + "/.env"), "K='v'\n");
}

// A Git that never answers cannot hold a delivery: the hung run ends at its
// deadline, with everything it started, and the save fails with the sentence
// of the check it was in.
TEST_F(DotenvSave, HungGitEndsAtTheDeadlineAsThatCheckFailing) {
  using namespace std::chrono_literals;
  // top is a plain directory, not a repository; the scripted git alone decides what each check
  // sees.
  const std::string top = dir_.file("repo");
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  const std::string git = dir_.file("git");
  struct Case {
    const char* step;
    const char* error;
  };
  const Case cases[] = {
      {"rev-parse", "Cannot verify Git protection for this dotenv file (Git must be installed)"},
      {"ls-files", "Cannot verify whether this dotenv file is tracked"},
      {"check-ignore", "Cannot verify Git ignore rules for this dotenv file"},
  };
  // Each case hangs a different one of the three invocations, matched on the third argument as the
  // subcommand after -C and the directory, and expects that step's own sentence.
  for (const auto& c : cases) {
    // At once a repository at `top` where the file is untracked and ignored,
    // except at the hung step, which would answer so only after 30 s.
    test::writeFile(git,
                    std::string("#!/bin/sh\nif [ \"$3\" = '") + c.step + "' ]; then sleep 30 & wait; fi\n" +
                        "[ \"$3\" = rev-parse ] && echo '" + top + "'\nexit 0\n",
                    0700);
    // The deadline of 3 s is far below the 30 s sleep, which runs as a separate child that the
    // script waits on.
    auto saved = saveEnv(top + "/.env", "K", "v", {.program = git, .deadline = 3s});
    ASSERT_FALSE(saved.has_value()) << c.step;
    EXPECT_EQ(saved.error().text, c.error);
    // No .env appears, whichever step hung.
    EXPECT_FALSE(test::exists(top + "/.env"));
  }
}

// Every case must be refused: a symlink, a file with a second hard link, a directory, a file with
// an unterminated quote, a value no quote can hold, a path under a regular file, and names the
// save does not take as a private dotenv file.
TEST_F(DotenvSave, RefusalsLeaveTheFileAsItWas) {
  std::string target = dir_.file("target.txt");
  test::writeFile(target, "K=keep\n", 0600);
  ASSERT_EQ(::symlink(target.c_str(), dir_.file(".env").c_str()), 0);
  test::writeFile(dir_.file(".env.linked"), "K=keep\n", 0600);
  ASSERT_EQ(::link(dir_.file(".env.linked").c_str(), dir_.file("second").c_str()), 0);
  test::writeFile(dir_.file(".env.open"), "A=1\nOTHER=\"never closed\nK=1\n", 0644);
  test::writeFile(dir_.file("plain"), "x", 0600);
  ASSERT_EQ(::mkdir(dir_.file(".env.dir").c_str(), 0700), 0);

  struct Case {
    std::string path;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {dir_.file(".env"), "v", "Refusing unsafe dotenv file"},
      {dir_.file(".env.linked"), "v", "Refusing unsafe dotenv file"},
      {dir_.file(".env.dir"), "v", "Refusing unsafe dotenv file"},
      {dir_.file(".env.open"), "v", "Existing dotenv file has an unterminated quoted value"},
      {dir_.file(".env.open"), "'\"`", "Value cannot be represented losslessly in a standard dotenv file"},
      {dir_.file("plain/.env"), "v", "Cannot inspect dotenv file"},  // the file check comes first
      {dir_.file(".env.example"), "v", "Choose a private .env file, not an example file"},
      {dir_.file("app.env"), "v", "Choose a private .env file, not an example file"},
      {dir_.file(".ENV"), "v", "Choose a private .env file, not an example file"},
      {dir_.file(".env.a.b"), "v", "Choose a private .env file, not an example file"},
      {dir_.file(".env."), "v", "Choose a private .env file, not an example file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Content and mode are captured before the save, so each refusal can be shown to change
    // neither.
    std::string before = regularContent(c.path);
    unsigned mode = modeOf(c.path);
    auto saved = saveEnv(c.path, "K", c.value);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text, c.error);
    EXPECT_EQ(regularContent(c.path), before);
    EXPECT_EQ(modeOf(c.path), mode);
  }
  // The symlink's target keeps its content, so the refusal of the linked .env wrote nothing
  // through it.
  EXPECT_EQ(test::readFile(target), "K=keep\n");
  // A refused name is not created either.
  EXPECT_FALSE(test::exists(dir_.file("app.env")));
}

}  // namespace
}  // namespace qel::dotenv
