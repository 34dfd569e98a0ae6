// The bounded private log: rotation at its size, one previous file, owner-only
// files, and refusal of a file it must not write into.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "privatefs/privatefs.h"
#include "support/qel_runner.h"

namespace {

namespace pf = qel::privatefs;
using qel::test::exists;
using qel::test::readFile;
using qel::test::TempDir;
using qel::test::writeFile;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

class BoundedLogTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(0); }  // the log must not rely on the caller's mask
  void TearDown() override { ::umask(oldMask_); }
  TempDir dir_;
  std::string path_ = dir_.file("agent.log");
  mode_t oldMask_ = 0;
};

TEST_F(BoundedLogTest, StartsANewFileBeforePassingTheLimitAndKeepsOnePrevious) {
  // Ten-byte lines in a 25-byte log: two lines a file.
  pf::BoundedLog log(path_, 25);
  std::vector<std::string> lines;
  for (int i = 0; i < 7; ++i) {
    lines.push_back("line " + std::to_string(i) + "...\n");
    ASSERT_EQ(lines.back().size(), 10u);
    ASSERT_TRUE(log.write(lines.back())) << i;
    EXPECT_LE(readFile(path_).size(), 25u) << i;
    EXPECT_EQ(modeOf(path_), 0600u) << i;
  }
  EXPECT_EQ(readFile(path_), lines[6]);
  EXPECT_EQ(readFile(path_ + ".1"), lines[4] + lines[5]);
  EXPECT_EQ(modeOf(path_ + ".1"), 0600u);
  EXPECT_FALSE(exists(path_ + ".2"));
}

TEST_F(BoundedLogTest, CountsWhatAnEarlierRunLeftAndNeverSplitsAWrite) {
  writeFile(path_, std::string(20, 'a'), 0600);
  {
    pf::BoundedLog log(path_, 25);
    ASSERT_TRUE(log.write("12345"));  // exactly at the limit
    EXPECT_EQ(readFile(path_), std::string(20, 'a') + "12345");
    ASSERT_TRUE(log.write("x"));
    EXPECT_EQ(readFile(path_), "x");
    EXPECT_EQ(readFile(path_ + ".1"), std::string(20, 'a') + "12345");
    // Longer than the limit: moved on from a non-empty file, then written whole.
    const std::string large(40, 'L');
    ASSERT_TRUE(log.write(large));
    EXPECT_EQ(readFile(path_), large);
    EXPECT_EQ(readFile(path_ + ".1"), "x");
  }
  // A later run appends to what is there.
  pf::BoundedLog again(path_, 100);
  ASSERT_TRUE(again.write("y"));
  EXPECT_EQ(readFile(path_), std::string(40, 'L') + "y");
}

TEST_F(BoundedLogTest, RefusesAFileThatIsNotPrivateAndLeavesItAlone) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& other);
  };
  const Case cases[] = {
      {"readable by others", [](const std::string& p, const std::string&) { writeFile(p, "old", 0644); }},
      {"symbolic link", [](const std::string& p, const std::string& other) {
         writeFile(other, "old", 0600);
         ASSERT_EQ(::symlink(other.c_str(), p.c_str()), 0);
       }},
      {"second hard link", [](const std::string& p, const std::string& other) {
         writeFile(other, "old", 0600);
         ASSERT_EQ(::link(other.c_str(), p.c_str()), 0);
       }},
      {"directory", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("agent.log");
    const std::string other = dir.file("target");
    c.make(path, other);
    pf::BoundedLog log(path, 100);
    auto written = log.write("line\n");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().text, "Refusing unsafe file") << c.name;
    if (exists(other)) {
      EXPECT_EQ(readFile(other), "old") << c.name;
    }
    if (std::string(c.name) == "readable by others") {
      EXPECT_EQ(readFile(path), "old");
    }
    EXPECT_FALSE(exists(path + ".1")) << c.name;
  }
}

}  // namespace
