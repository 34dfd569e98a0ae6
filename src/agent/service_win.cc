#include <windows.h>
#include <sddl.h>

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

// The running user's SID in its text form ("S-1-5-21-..."), which names the
// user to the task scheduler whatever the account is called or renamed to.
std::optional<std::string> currentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::optional<std::string> out;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      out = windows::narrow(text);
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

}  // namespace

Status installAgentService(const Environment& env) {
  return registerLogonTask(env, LogonTaskSetup{runningExecutable(), currentUserSid(), kTaskSchedulerDeadline});
}

}  // namespace qel::agent
