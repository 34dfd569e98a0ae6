// The logon task's two task scheduler runs, with a fake schtasks.exe on PATH
// that records its arguments and exits as scripted. The task scheduler is
// found on the search path like any tool, so the same plan runs here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "agent/logon_task.h"
#include "support/in_process.h"
#include "support/qel_runner.h"

namespace qel::test {
namespace {

using Args = std::vector<std::string>;
using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(LogonTaskRuns, ActionTextIsOneArgumentWithTheQuotedPath) {
  struct Case {
    std::string executable;
    std::string action;
  };
  for (const Case& c : std::vector<Case>{
           {"C:\\Program Files\\Qel\\qel.exe", "\"C:\\Program Files\\Qel\\qel.exe\" agent run"},
           {"C:\\Users\\Zoë Ng\\qel.exe", "\"C:\\Users\\Zoë Ng\\qel.exe\" agent run"},
           {"\\\\server\\share\\qel 100%.exe", "\"\\\\server\\share\\qel 100%.exe\" agent run"},
       }) {
    auto runs = agent::logonTaskRuns(c.executable);
    ASSERT_TRUE(runs) << c.executable;
    EXPECT_EQ(runs->create,
              (Args{"/Create", "/F", "/SC", "ONLOGON", "/TN", "Qel Host Agent", "/TR", c.action, "/RL", "LIMITED"}));
    EXPECT_EQ(runs->start, (Args{"/Run", "/TN", "Qel Host Agent"}));
  }
  for (const std::string bad : {"", "C:\\q\"el.exe", "C:\\qel\n.exe", "C:\\qel\r.exe"}) {
    EXPECT_FALSE(agent::logonTaskRuns(bad)) << bad;
  }
}

class LogonTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    ::setenv("PATH", dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (savedPath_) ::setenv("PATH", savedPath_->c_str(), 1);
  }

  // A fake schtasks.exe: each call appends its arguments, one per line, and a
  // "--" line; `/Create` exits with `createExit`, `/Run` with `runExit`. It
  // talks on both streams, which nobody may see.
  void scheduler(int createExit, int runExit) {
    writeFile(dir.file("schtasks.exe"),
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + dir.file("calls") +
                  "'\necho -- >> '" + dir.file("calls") +
                  "'\necho scheduled\necho oops >&2\ncase \"$1\" in\n/Create) exit " + std::to_string(createExit) +
                  " ;;\n/Run) exit " + std::to_string(runExit) + " ;;\nesac\nexit 9\n",
              0755);
  }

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

  TempDir dir;

 private:
  std::optional<std::string> savedPath_;
};

const std::string kExe = "/opt/Qel Tools/qel";
const Args kCreate{"/Create", "/F", "/SC", "ONLOGON", "/TN", "Qel Host Agent", "/TR", "\"" + kExe + "\" agent run",
                   "/RL", "LIMITED"};
const Args kStart{"/Run", "/TN", "Qel Host Agent"};

TEST_F(LogonTaskTest, RegistersThenStartsAndAgainOverwrites) {
  scheduler(0, 0);
  const FixedEnvironment env({});
  ASSERT_TRUE(agent::registerLogonTask(env, kExe));
  ASSERT_TRUE(agent::registerLogonTask(env, kExe));
  EXPECT_EQ(calls(), (std::vector<Args>{kCreate, kStart, kCreate, kStart}));
}

TEST_F(LogonTaskTest, FailuresStopAtTheirStep) {
  struct Case {
    std::string name;
    std::optional<std::string> executable;
    std::vector<std::pair<std::string, std::string>> env;
    int createExit;
    int runExit;
    std::string error;
    std::vector<Args> calls;
  };
  const std::vector<Case> cases = {
      {"unknown executable", std::nullopt, {}, 0, 0, "Unsafe executable location", {}},
      {"quote in path before the configuration check", "/opt/q\"el", {{"QEL_CONFIG_FILE", "/x/machine.json"}}, 0, 0,
       "Unsafe executable location", {}},
      {"configuration file set", kExe, {{"QEL_CONFIG_FILE", "/x/machine.json"}}, 0, 0,
       "Windows automatic startup requires the default protected user identity path", {}},
      {"registration refused", kExe, {}, 1, 0, "Cannot register current-user Qel logon task", {kCreate}},
      {"start refused", kExe, {}, 0, 1, "Qel logon task registered but not started", {kCreate, kStart}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.file("calls").c_str());
    scheduler(c.createExit, c.runExit);
    auto status = agent::registerLogonTask(FixedEnvironment(c.env), c.executable);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(LogonTaskTest, EmptyConfigurationVariableCountsAsUnset) {
  scheduler(0, 0);
  ASSERT_TRUE(agent::registerLogonTask(FixedEnvironment(Vars{{"QEL_CONFIG_FILE", ""}}), kExe));
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(LogonTaskTest, SchedulerMissingFromTheSearchPathCannotRegister) {
  auto status = agent::registerLogonTask(FixedEnvironment({}), kExe);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Cannot register current-user Qel logon task");
}

}  // namespace
}  // namespace qel::test
