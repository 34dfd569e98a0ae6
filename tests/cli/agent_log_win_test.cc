// qel.exe started the way the logon task starts it, without a console or any
// standard output handle: `qel agent run` keeps its lines in the agent log.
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

TEST(AgentRunWithoutConsole, AppendsItsLinesToTheAgentLog) {
  TempDir home;
  ScopedVariable profile("USERPROFILE", home.path());
  ScopedVariable config("QEL_CONFIG_FILE", std::nullopt);
  const std::string log = home.path() + "\\.config\\qel\\agent.log";

  // No identity: every cycle fails and says so. Standard output: none at all.
  std::wstring command = L"\"" + widen(qel::test::win::hostPath(QEL_EXE)) + L"\" agent run";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr,
                               &startup, &process));
  ::CloseHandle(process.hThread);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (exists(log)) text = readFile(log);
    if (text.find('\n') != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool running = ::WaitForSingleObject(process.hProcess, 300) == WAIT_TIMEOUT;
  ::TerminateProcess(process.hProcess, 1);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hProcess);

  EXPECT_TRUE(running);
  EXPECT_EQ(text, "Qel host report unavailable; retrying with current identity\n");
}

}  // namespace
