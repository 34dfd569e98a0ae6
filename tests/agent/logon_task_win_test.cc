// The logon task on Windows: schtasks.exe found on the search path (the
// scripted tool, in a directory with spaces in its name), run twice with the
// exact arguments, its answers judged by exit status only.
#include <windows.h>

#include <gtest/gtest.h>

#include "agent/logon_task.h"
#include "agent/service.h"
#include "common/windows_win.h"
#include "support/in_process.h"
#include "support/win/scripted_tool.h"

namespace qel::test {
namespace {

using Args = std::vector<std::string>;

Args createArgs(const std::string& executable) {
  return {"/Create", "/F", "/SC", "ONLOGON", "/TN", "Qel Host Agent", "/TR", "\"" + executable + "\" agent run",
          "/RL", "LIMITED"};
}
const Args kStart{"/Run", "/TN", "Qel Host Agent"};

class LogonTaskWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool.activate(variables);
    variables.set("PATH", dir.path());
  }

  WinTempDir dir{"Qel Tools"};
  ScriptedTool tool{dir.path(), "schtasks.exe"};
  ScopedVariables variables;
};

TEST_F(LogonTaskWinTest, RegistersAndStartsForAnExecutableWithSpaces) {
  const std::string exe = "C:\\Program Files\\Qel Ünïcode\\qel.exe";
  tool.answer("/Create", 0, "SUCCESS: The scheduled task was created.");
  tool.answer("/Run", 0);
  ASSERT_TRUE(agent::registerLogonTask(FixedEnvironment({}), exe));
  // Registration is idempotent: the second run overwrites the task.
  ASSERT_TRUE(agent::registerLogonTask(FixedEnvironment({}), exe));
  EXPECT_EQ(tool.calls(), (std::vector<Args>{createArgs(exe), kStart, createArgs(exe), kStart}));
}

TEST_F(LogonTaskWinTest, ServiceRegistersTheRunningProgram) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::string exe = *windows::narrow(std::wstring_view(self, n));
  tool.answer("/Create", 0);
  tool.answer("/Run", 0);
  ASSERT_TRUE(agent::installAgentService(FixedEnvironment({})));
  EXPECT_EQ(tool.calls(), (std::vector<Args>{createArgs(exe), kStart}));
}

TEST_F(LogonTaskWinTest, FailuresStopAtTheirStep) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    int createExit;
    int runExit;
    std::string error;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"configuration file set", {{"QEL_CONFIG_FILE", "C:\\x\\machine.json"}}, 0, 0,
       "Windows automatic startup requires the default protected user identity path", 0},
      {"registration refused", {}, 1, 0, "Cannot register current-user Qel logon task", 1},
      {"start refused", {}, 0, 1, "Qel logon task registered but not started", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTool fresh{dir.path(), "schtasks.exe"};
    fresh.activate(variables);
    fresh.answer("/Create", c.createExit);
    fresh.answer("/Run", c.runExit);
    auto status = agent::installAgentService(FixedEnvironment(c.env));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(fresh.calls().size(), c.calls);
  }
}

TEST_F(LogonTaskWinTest, NoSchedulerOnTheSearchPathCannotRegister) {
  WinTempDir empty;
  variables.set("PATH", empty.path());
  auto status = agent::registerLogonTask(FixedEnvironment({}), "C:\\Qel\\qel.exe");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Cannot register current-user Qel logon task");
  EXPECT_TRUE(tool.calls().empty());
}

}  // namespace
}  // namespace qel::test
