// qel.exe started the way the logon task starts it: without any standard
// output handle, or (as Windows does for a console program a task starts)
// with a console made for it alone. Either way `qel agent run` keeps its
// lines in the agent log, and from a console of its own it lets the console
// go. (That from a console it shares with a user's shell it prints there is
// for a real machine: Wine's consoles without a window show nothing of what
// is written to them.)
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/win/temp_dir.h"

namespace {

using qel::test::win::exists;
using qel::test::win::readFile;
using qel::test::win::ScopedVariable;
using qel::test::win::TempDir;
using qel::test::win::widen;

constexpr const char* kLine = "Qel host report unavailable; retrying with current identity";

class AgentRunOutput : public ::testing::Test {
 protected:
  // Starts `qel agent run` (no identity: every cycle fails and says so) as
  // `flags` and `startup` say.
  void start(DWORD flags, STARTUPINFOW startup) {
    std::wstring command = L"\"" + widen(qel::test::win::hostPath(QEL_EXE)) + L"\" agent run";
    startup.cb = sizeof startup;
    const BOOL inherit = (startup.dwFlags & STARTF_USESTDHANDLES) != 0;
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr, &startup,
                                 &process_));
    ::CloseHandle(process_.hThread);
  }
  // Waits up to a minute for `done`; then whether the program still runs,
  // and ends it.
  template <typename Done>
  bool waitThenEnd(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool running = ::WaitForSingleObject(process_.hProcess, 300) == WAIT_TIMEOUT;
    ::TerminateProcess(process_.hProcess, 1);
    ::WaitForSingleObject(process_.hProcess, INFINITE);
    ::CloseHandle(process_.hProcess);
    return running;
  }
  std::string logText() const { return exists(log) ? readFile(log) : ""; }

  TempDir home;
  ScopedVariable profile{"USERPROFILE", home.path()};
  ScopedVariable config{"QEL_CONFIG_FILE", std::nullopt};
  const std::string log = home.path() + "\\.config\\qel\\agent.log";

 private:
  PROCESS_INFORMATION process_{};
};

TEST_F(AgentRunOutput, WithoutAConsoleOrOneOfItsOwnTheLinesGoToTheAgentLog) {
  struct Case {
    std::string name;
    DWORD flags;
    DWORD startupFlags;
  };
  for (const Case& c : std::vector<Case>{
           {"no console, no standard handles", DETACHED_PROCESS, STARTF_USESTDHANDLES},
           {"a console of its own", CREATE_NEW_CONSOLE, 0},
       }) {
    SCOPED_TRACE(c.name);
    ::DeleteFileW(widen(log).c_str());
    STARTUPINFOW startup{};
    startup.dwFlags = c.startupFlags;
    start(c.flags, startup);
    std::string text;
    EXPECT_TRUE(waitThenEnd([&] { return (text = logText()).find('\n') != std::string::npos; }));
    EXPECT_EQ(text, std::string(kLine) + "\n");
  }
}

}  // namespace
