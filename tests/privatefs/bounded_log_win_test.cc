// The bounded private log on Windows, with the fake powershell.exe standing in
// for the system's (see support/win/fake_acl.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "privatefs/privatefs.h"
#include "support/win/fake_powershell_fixture.h"
#include "support/win/temp_dir.h"

namespace qel::privatefs {
namespace {

using namespace test::win;

class BoundedLogWin : public test::win::FakePowerShellTest {
 protected:
  void SetUp() override {
    FakePowerShellTest::SetUp();
    path_ = work_ + "\\agent.log";
  }

  std::string path_;
};

TEST_F(BoundedLogWin, ProtectsEachNewFileBeforeItsFirstLineAndKeepsOnePrevious) {
  BoundedLog log(path_, 25);
  std::vector<std::string> lines;
  for (int i = 0; i < 7; ++i) {
    lines.push_back("line " + std::to_string(i) + "...\n");
    ASSERT_TRUE(log.write(lines.back())) << i;
    EXPECT_LE(readFile(path_).size(), 25u) << i;
  }
  EXPECT_EQ(readFile(path_), lines[6]);
  EXPECT_EQ(readFile(path_ + ".1"), lines[4] + lines[5]);
  EXPECT_FALSE(exists(path_ + ".2"));
  // Four files were started, each made owner-only while still empty.
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.verb, "protect-file");
    EXPECT_EQ(call.path, path_);
    EXPECT_EQ(call.size, 0u);
  }
  EXPECT_TRUE(verifyPrivate(path_ + ".1"));  // the list moved with the file
}

TEST_F(BoundedLogWin, AppendsToAPrivateFileAndRefusesOneOpenToOthers) {
  ASSERT_TRUE(writeFile(path_, "old\n"));
  ASSERT_TRUE(fake_.setAcl(path_, "open"));
  {
    BoundedLog log(path_, 100);
    auto written = log.write("new\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "Refusing unsafe file");
    EXPECT_EQ(readFile(path_), "old\n");
  }
  ASSERT_TRUE(fake_.setAcl(path_, "private"));
  BoundedLog log(path_, 100);
  ASSERT_TRUE(log.write("new\n"));
  EXPECT_EQ(readFile(path_), "old\nnew\n");
  EXPECT_EQ(fake_.verbsFor(path_), (std::vector<std::string>{"verify", "verify"}));

  // A second name for the file makes it unsafe.
  const std::string linked = work_ + "\\linked.log";
  ASSERT_TRUE(writeFile(linked, "old\n"));
  ASSERT_TRUE(fake_.setAcl(linked, "private"));
  ASSERT_TRUE(::CreateHardLinkW(widen(work_ + "\\second").c_str(), widen(linked).c_str(), nullptr));
  BoundedLog second(linked, 100);
  auto refused = second.write("new\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Refusing unsafe file");
  EXPECT_EQ(readFile(linked), "old\n");
}

}  // namespace
}  // namespace qel::privatefs
