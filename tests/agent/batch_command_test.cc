// A batch file (npm installs OpenClaw as "openclaw.cmd" on Windows) runs
// through the command interpreter, which reads its line again: whatever the
// interpreter would act on is refused instead of passed.
#include <gtest/gtest.h>

#include "agent/openclaw.h"

namespace qel::test {
namespace {

using Args = std::vector<std::string>;

// Only the extension decides: .cmd and .bat count in any letter case, while a cmd directory, the
// bare name cmd and the partial ".cm" do not.
TEST(BatchCommand, BatchFilesAreToldByTheirExtension) {
  for (const std::string yes : {"C:\\npm\\openclaw.cmd", "openclaw.CMD", "C:\\x\\run.Bat"}) {
    EXPECT_TRUE(agent::batchFile(yes)) << yes;
  }
  for (const std::string no : {"C:\\npm\\openclaw.exe", "openclaw", "C:\\cmd\\openclaw", "cmd", ".cm"}) {
    EXPECT_FALSE(agent::batchFile(no)) << no;
  }
}

TEST(BatchCommand, SafeLineGoesThroughSlashDSlashC) {
  const std::string cmd = "C:\\windows\\System32\\cmd.exe";
  // A script path containing a space is accepted here, whereas a space inside an argument is
  // refused in the next test.
  EXPECT_EQ(agent::batchCommand(cmd, "C:\\Users\\Ann Lee\\AppData\\Roaming\\npm\\openclaw.cmd",
                                {"sessions", "--agent", "main-1_x", "--json"}),
            (Args{cmd, "/d", "/c", "C:\\Users\\Ann Lee\\AppData\\Roaming\\npm\\openclaw.cmd", "sessions", "--agent",
                  "main-1_x", "--json"}));
  // With no arguments, the command line ends at the script path.
  EXPECT_EQ(agent::batchCommand(cmd, "C:\\npm\\openclaw.cmd", {}), (Args{cmd, "/d", "/c", "C:\\npm\\openclaw.cmd"}));
}

TEST(BatchCommand, WhatTheInterpreterWouldActOnIsRefused) {
  const std::string cmd = "C:\\windows\\System32\\cmd.exe";
  const std::string script = "C:\\npm\\openclaw.cmd";
  // The empty argument is refused along with the metacharacters, the quote and the white space.
  for (const std::string arg : {"a%PATH%", "a^b", "a&calc", "a|b", "a<b", "a>b", "a\"b", "a b", "a\tb", ""}) {
    EXPECT_FALSE(agent::batchCommand(cmd, script, {"agents", arg})) << arg;
  }
  // The script path is checked too: a %, &, parentheses, @ or ^ in it refuses the whole line,
  // although a plain space in a script path passes above.
  for (const std::string path : {"C:\\100%\\openclaw.cmd", "C:\\a&b\\openclaw.cmd", "C:\\Program Files (x86)\\openclaw.cmd",
                                 "C:\\@x\\openclaw.cmd", "C:\\a^b\\openclaw.cmd"}) {
    EXPECT_FALSE(agent::batchCommand(cmd, path, {"agents"})) << path;
  }
}

}  // namespace
}  // namespace qel::test
