// Starts a program and ends it with TerminateProcess once a file appears,
// for the end-to-end tests that stop qel.exe abruptly at a point of
// interest, as Windows ends a process killed from the Task Manager or with
// `taskkill /F`:
//   kill_launcher.exe <file> <program> [argument...]
// The program inherits the standard streams and the environment. The exit
// status is the program's own, or 250 when it was ended here.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "common/windows_win.h"

namespace {

constexpr int kEndedHere = 250;

bool present(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr || count < 3) return 90;
  const std::wstring signal = argv[1];
  std::wstring line;
  for (int i = 2; i < count; ++i) line += (i > 2 ? L" " : L"") + qel::windows::quoteArgument(argv[i]);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(argv[2], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return 91;
  ::CloseHandle(info.hThread);
  for (;;) {
    if (::WaitForSingleObject(info.hProcess, 10) == WAIT_OBJECT_0) break;
    if (!present(signal)) continue;
    ::TerminateProcess(info.hProcess, kEndedHere);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    return kEndedHere;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  return static_cast<int>(code);
}
