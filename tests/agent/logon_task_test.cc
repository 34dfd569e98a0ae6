// The logon task's two task scheduler runs, with a fake schtasks.exe on PATH
// that records its arguments, keeps the definition it was given and exits as
// scripted. The task scheduler is found on the search path like any tool, so
// the same plan runs here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "agent/logon_task.h"
#include "support/in_process.h"
#include "support/qel_runner.h"
#include "support/task_xml.h"

namespace qel::test {
namespace {

using Args = std::vector<std::string>;
using Vars = std::vector<std::pair<std::string, std::string>>;

// Passed as the task's user everywhere and expected back unchanged in the parsed definition
// entries.
const std::string kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Each case checks the quoting of the action's command and the full UTF-16 definition built from
// it, and the second loop checks the paths the action refuses.
TEST(LogonTaskDefinition, ActionAndEveryElement) {
  struct Case {
    std::string executable;
    std::string command;
  };
  for (const Case& c : std::vector<Case>{
           {"C:\\Program Files\\Qel\\qel.exe", "\"C:\\Program Files\\Qel\\qel.exe\""},
           {"C:\\Users\\Zoë Ng\\qel.exe", "\"C:\\Users\\Zoë Ng\\qel.exe\""},
           // Markup characters in a path stay characters of the path.
           {"C:\\R&D <tools>\\qel 100%.exe", "\"C:\\R&D <tools>\\qel 100%.exe\""},
       }) {
    SCOPED_TRACE(c.executable);
    auto action = agent::logonTaskAction(c.executable);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->command, c.command);
    EXPECT_EQ(action->arguments, "agent run");
    // The definition goes through logonTaskFile, so this checks the bytes written to disk rather
    // than the in-memory string.
    auto text = utf16File(agent::logonTaskFile(agent::logonTaskDefinition(*action, kUser)));
    ASSERT_TRUE(text);
    auto doc = parseTaskXml(*text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->declaration, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
    EXPECT_EQ(doc->entries, logonTaskEntries(c.command, kUser));
  }
  // Refused: an empty path, or one with a double quote, newline or carriage return, any of which
  // could end the quoted command or the line early.
  for (const std::string bad : {"", "C:\\q\"el.exe", "C:\\qel\n.exe", "C:\\qel\r.exe"}) {
    EXPECT_FALSE(agent::logonTaskAction(bad)) << bad;
  }
}

// SetUp points PATH only at the temporary directory, so registration finds schtasks.exe only if a
// test wrote it there with scheduler().
class LogonTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH is restored in TearDown only when it had a value here.
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    ::setenv("PATH", dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (savedPath_) ::setenv("PATH", savedPath_->c_str(), 1);
  }

  // A fake schtasks.exe: each call appends its arguments, one per line, and a
  // "--" line, and copies the file after "/XML" to "kept.xml" (by full paths:
  // PATH names only this directory); `/Create`
  // exits with `createExit`, `/Run` with `runExit`, and "hang" sleeps
  // instead. It talks on both streams, which nobody may see.
  void scheduler(const std::string& createExit, const std::string& runExit) {
    // With "hang", the shell is replaced by a 600-second sleep, far past the 1500 ms deadline used
    // in the failure cases, so only the deadline ends it.
    auto answer = [](const std::string& exit) { return exit == "hang" ? "exec /bin/sleep 600" : "exit " + exit; };
    // Any first argument other than /Create or /Run makes the script exit 9.
    writeFile(dir.file("schtasks.exe"),
              "#!/bin/sh\nprev=\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; [ \"$prev\" = /XML ] && /bin/cp \"$a\" '" +
                  dir.file("kept.xml") + "'; prev=$a; done >> '" + dir.file("calls") +
                  "'\necho -- >> '" + dir.file("calls") +
                  "'\necho scheduled\necho oops >&2\ncase \"$1\" in\n/Create) " + answer(createExit) +
                  " ;;\n/Run) " + answer(runExit) + " ;;\nesac\nexit 9\n",
              0755);
  }

  // Splits the log on "--" lines: "/Run\n/TN\nx\n--\n" gives one call {"/Run","/TN","x"}.
  // Arguments not followed by "--" are dropped, and a missing log gives no calls.
  std::vector<Args> calls() const {
    std::vector<Args> out;
    if (!exists(dir.file("calls"))) return out;
    Args current;
    const std::string all = readFile(dir.file("calls"));
    for (std::size_t at = 0, end; at < all.size(); at = end + 1) {
      end = all.find('\n', at);
      std::string line = all.substr(at, end - at);
      if (line == "--") {
        out.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(std::move(line));
      }
    }
    return out;
  }

  Vars homeVars() const { return {{"HOME", dir.path()}}; }
  // Registration writes the definition here under HOME, and every test expects it removed
  // afterwards.
  std::string definitionPath() const { return dir.path() + "/.config/qel/.qel-logon-task.xml"; }
  Args create() const { return {"/Create", "/F", "/TN", "Qel Host Agent", "/XML", definitionPath()}; }

  TempDir dir;

 private:
  std::optional<std::string> savedPath_;
};

const std::string kExe = "/opt/Qel Tools/qel";
const Args kStart{"/Run", "/TN", "Qel Host Agent"};

// Both runs create and then start the task. The cp in the script overwrites kept.xml, so it holds
// the second definition.
TEST_F(LogonTaskTest, RegistersFromThePrivateDefinitionThenStartsAndAgainOverwrites) {
  scheduler("0", "0");
  const FixedEnvironment env(homeVars());
  ASSERT_TRUE(agent::registerLogonTask(env, {kExe, kUser}));
  ASSERT_TRUE(agent::registerLogonTask(env, {kExe, kUser}));
  EXPECT_EQ(calls(), (std::vector<Args>{create(), kStart, create(), kStart}));
  // What the tool read, and it was gone once the tool was done.
  auto doc = parseTaskXml(utf16File(readFile(dir.file("kept.xml"))).value_or(""));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->entries, logonTaskEntries("\"" + kExe + "\"", kUser));
  EXPECT_FALSE(exists(definitionPath()));
}

// The expected call count shows which step failed: 0 is before any scheduler call, 1 is at
// /Create, and 2 is at /Run.
TEST_F(LogonTaskTest, FailuresStopAtTheirStep) {
  struct Case {
    std::string name;
    std::optional<std::string> executable;
    std::optional<std::string> user;
    Vars env;
    std::string createExit;
    std::string runExit;
    std::string error;
    std::size_t calls;
  };
  const Vars home = homeVars();
  const std::vector<Case> cases = {
      {"unknown executable", std::nullopt, kUser, home, "0", "0", "Unsafe executable location", 0},
      {"quote in path before the configuration check", "/opt/q\"el", kUser,
       {{"HOME", dir.path()}, {"QEL_CONFIG_FILE", "/x/machine.json"}}, "0", "0", "Unsafe executable location", 0},
      {"configuration file set", kExe, kUser, {{"HOME", dir.path()}, {"QEL_CONFIG_FILE", "/x/machine.json"}}, "0",
       "0", "Windows automatic startup requires the default protected user identity path", 0},
      {"user unknown", kExe, std::nullopt, home, "0", "0", "Cannot register current-user Qel logon task", 0},
      {"home unknown", kExe, kUser, {}, "0", "0", "Cannot register current-user Qel logon task", 0},
      {"registration refused", kExe, kUser, home, "1", "0", "Cannot register current-user Qel logon task", 1},
      {"registration hung", kExe, kUser, home, "hang", "0", "Cannot register current-user Qel logon task", 1},
      {"start refused", kExe, kUser, home, "0", "1", "Qel logon task registered but not started", 2},
      {"start hung", kExe, kUser, home, "0", "hang", "Qel logon task registered but not started", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.file("calls").c_str());
    scheduler(c.createExit, c.runExit);
    auto status = agent::registerLogonTask(FixedEnvironment(c.env),
                                           {c.executable, c.user, std::chrono::milliseconds(1500)});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(calls().size(), c.calls);
    EXPECT_FALSE(exists(definitionPath()));
  }
}

TEST_F(LogonTaskTest, EmptyConfigurationVariableCountsAsUnset) {
  scheduler("0", "0");
  // An empty QEL_CONFIG_FILE must not trigger the configuration-file refusal, so both scheduler
  // calls happen.
  ASSERT_TRUE(agent::registerLogonTask(FixedEnvironment(Vars{{"HOME", dir.path()}, {"QEL_CONFIG_FILE", ""}}),
                                       {kExe, kUser}));
  EXPECT_EQ(calls().size(), 2u);
}

// No scheduler() call, so the search path holds no schtasks.exe.
TEST_F(LogonTaskTest, SchedulerMissingFromTheSearchPathCannotRegister) {
  auto status = agent::registerLogonTask(FixedEnvironment(homeVars()), {kExe, kUser});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Cannot register current-user Qel logon task");
}

}  // namespace
}  // namespace qel::test
