// The logon task on Windows: schtasks.exe found on the search path (the
// scripted tool, in a directory with spaces in its name), run twice with the
// exact arguments, the first time with the task definition file, which the
// tool keeps a copy of before qel removes it; its answers judged by exit
// status only, a run that hangs ended at the deadline.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent/logon_task.h"
#include "agent/service.h"
#include "common/windows_win.h"
#include "process/process.h"
#include "support/in_process.h"
#include "support/task_xml.h"
#include "support/win/scripted_tool.h"
#include "support/win/temp_dir.h"

namespace qel::test {
namespace {

using Args = std::vector<std::string>;
using Vars = std::vector<std::pair<std::string, std::string>>;

const Args kStart{"/Run", "/TN", "Qel Host Agent"};
const std::string kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

// The running user's SID, read here the way a test can see it: the
// definition must name exactly this user.
std::string currentUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  alignas(8) char buffer[256];
  DWORD size = sizeof buffer;
  std::string out;
  if (::GetTokenInformation(token, TokenUser, buffer, size, &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
      out = windows::narrow(text).value_or("");
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

class LogonTaskWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool.activate(variables);
    tool.keepFileAfter(variables, "/XML");
    variables.set("PATH", dir.path());
  }

  Vars homeVars() const { return {{"USERPROFILE", home.path()}}; }
  std::string definitionPath() const { return home.file(".config\\qel\\.qel-logon-task.xml"); }
  Args create() const { return {"/Create", "/F", "/TN", "Qel Host Agent", "/XML", definitionPath()}; }
  std::vector<std::string> keptEntries() const {
    auto doc = parseTaskXml(utf16File(tool.kept()).value_or(""));
    return doc ? doc->entries : std::vector<std::string>{"<unreadable definition>"};
  }

  WinTempDir dir{"Qel Tools"};
  WinTempDir home{"Zoë Ng"};
  ScriptedTool tool{dir.path(), "schtasks.exe"};
  ScopedVariables variables;
};

TEST_F(LogonTaskWinTest, RegistersFromTheDefinitionAndStartsForAnExecutableWithSpaces) {
  const std::string exe = "C:\\Program Files\\Qel Ünïcode & Co\\qel.exe";
  tool.answer("/Create", 0, "SUCCESS: The scheduled task \"Qel Host Agent\" has successfully been created.");
  tool.answer("/Run", 0);
  ASSERT_TRUE(agent::registerLogonTask(FixedEnvironment(homeVars()), {exe, kUser}));
  EXPECT_EQ(keptEntries(), logonTaskEntries("\"" + exe + "\"", kUser));
  // Registration is idempotent: the second run overwrites the task.
  ASSERT_TRUE(agent::registerLogonTask(FixedEnvironment(homeVars()), {exe, kUser}));
  EXPECT_EQ(tool.calls(), (std::vector<Args>{create(), kStart, create(), kStart}));
  EXPECT_FALSE(std::filesystem::exists(winPath(definitionPath())));
}

TEST_F(LogonTaskWinTest, ServiceRegistersTheRunningProgramForTheRunningUser) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::string exe = *windows::narrow(std::wstring_view(self, n));
  const std::string user = currentUser();
  ASSERT_TRUE(user.starts_with("S-1-5-")) << user;
  variables.set("USERPROFILE", home.path());
  tool.answer("/Create", 0);
  tool.answer("/Run", 0);
  ASSERT_TRUE(agent::installAgentService(FixedEnvironment(homeVars())));
  EXPECT_EQ(tool.calls(), (std::vector<Args>{create(), kStart}));
  EXPECT_EQ(keptEntries(), logonTaskEntries("\"" + exe + "\"", user));
}

TEST_F(LogonTaskWinTest, FailuresStopAtTheirStep) {
  struct Case {
    std::string name;
    Vars env;
    std::optional<int> createExit;  // nullopt: hangs
    std::optional<int> runExit;
    std::string error;
    std::size_t calls;
  };
  const Vars home = homeVars();
  const std::vector<Case> cases = {
      {"configuration file set", {{"USERPROFILE", this->home.path()}, {"QEL_CONFIG_FILE", "C:\\x\\machine.json"}}, 0,
       0, "Windows automatic startup requires the default protected user identity path", 0},
      {"registration refused", home, 1, 0, "Cannot register current-user Qel logon task", 1},
      {"registration hung", home, std::nullopt, 0, "Cannot register current-user Qel logon task", 1},
      {"start refused", home, 0, 1, "Qel logon task registered but not started", 2},
      {"start hung", home, 0, std::nullopt, "Qel logon task registered but not started", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTool fresh{dir.path(), "schtasks.exe"};
    fresh.activate(variables);
    c.createExit ? fresh.answer("/Create", *c.createExit) : fresh.hang("/Create");
    c.runExit ? fresh.answer("/Run", *c.runExit) : fresh.hang("/Run");
    auto status = agent::registerLogonTask(FixedEnvironment(c.env), {"C:\\Qel\\qel.exe", kUser,
                                                                     std::chrono::milliseconds(2000)});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(fresh.calls().size(), c.calls);
    EXPECT_FALSE(std::filesystem::exists(winPath(definitionPath())));
  }
}

TEST_F(LogonTaskWinTest, NoSchedulerOnTheSearchPathCannotRegister) {
  WinTempDir empty;
  variables.set("PATH", empty.path());
  auto status = agent::registerLogonTask(FixedEnvironment(homeVars()), {"C:\\Qel\\qel.exe", kUser});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Cannot register current-user Qel logon task");
  EXPECT_TRUE(tool.calls().empty());
}

// Wine's own task scheduler tool registers the definition qel writes, and
// its scheduler keeps the settings that differ from its defaults (no time
// limit, no battery conditions). Wine's scheduler keeps no
// trigger, principal or action of any definition, so those are checked
// against the scripted tool only, and on a real machine (README). Only under
// Wine: on a real machine this would register a task of the user's.
TEST(LogonTaskDefinitionWin, WinesSchedulerAcceptsIt) {
  if (!win::underWine()) GTEST_SKIP() << "registers a real task outside Wine";
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::string systemDir = *windows::narrow(std::wstring_view(system, n));
  const std::string schtasks = systemDir + "\\schtasks.exe";
  // Wine starts its Task Scheduler service only when asked to.
  (void)process::run({systemDir + "\\net.exe", "start", "Schedule"});
  WinTempDir dir{"Qel definition"};
  // Registers a definition and returns what the scheduler kept of it.
  auto registers = [&](const std::string& name, const std::string& definition) -> std::optional<std::string> {
    const std::string file = dir.file(name + ".xml");
    writeWinFile(file, agent::logonTaskFile(definition));
    if (!process::run({schtasks, "/Create", "/F", "/TN", name, "/XML", file}).success()) return std::nullopt;
    std::string kept = readWinFile(systemDir + "\\Tasks\\" + name);
    EXPECT_TRUE(process::run({schtasks, "/Delete", "/F", "/TN", name}).success());
    return kept;
  };
  // (One instance at a time is the scheduler's default already.)
  const std::vector<std::string> settings = {"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
                                             "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
                                             "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"};
  auto minimal = registers("Qel minimal definition",
                           "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
                           "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
                           "<Actions><Exec><Command>C:\\windows\\system32\\cmd.exe</Command></Exec></Actions></Task>\n");
  if (!minimal) GTEST_SKIP() << "Wine's Task Scheduler refuses even a minimal definition here: its service does not run";
  // The scheduler's defaults differ from each setting, so the check below can fail.
  for (const std::string& setting : settings) EXPECT_EQ(minimal->find(setting), std::string::npos) << *minimal;

  const std::string exe = "C:\\Program Files\\Qel \u00dcn\u00efcode & Co\\qel.exe";
  auto kept = registers("Qel Host Agent definition check",
                        agent::logonTaskDefinition(*agent::logonTaskAction(exe), currentUser()));
  ASSERT_TRUE(kept) << "Wine's schtasks.exe refused the definition";
  for (const std::string& setting : settings) EXPECT_NE(kept->find(setting), std::string::npos) << setting << "\n" << *kept;
}

}  // namespace
}  // namespace qel::test
