#include <windows.h>

#include <string>

#include "agent/logon_task.h"
#include "agent/service.h"
#include "common/windows_win.h"

namespace qel::agent {

namespace {

// The full path of the running program, or nullopt when the system cannot
// give it whole.
std::optional<std::string> runningExecutable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A full buffer means the path was cut off.
    if (n < buffer.size()) {
      buffer.resize(n);
      return windows::narrow(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

Status installAgentService(const Environment& env) {
    // The SID names the user to the task scheduler whatever the account is
  // called or renamed to.
  std::optional<std::string> user;
  if (!windows::currentUserSid().empty()) user = windows::narrow(windows::currentUserSid());
  return registerLogonTask(env, LogonTaskSetup{runningExecutable(), user, kTaskSchedulerDeadline});
}

}  // namespace qel::agent
