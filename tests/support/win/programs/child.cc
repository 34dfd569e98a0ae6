// A child program for the Windows process tests. The first word picks what
// it does; its output is UTF-8.
//   args             each further word (as the program's own entry decodes
//                    the command line) followed by a NUL
//   env NAME...      the value of each variable followed by a NUL, or "-"
//                    and a NUL when unset
//   stdin            the number of bytes on standard input
//   exit N           ends with status N
//   spam N           writes N bytes "x"
//   tree             starts itself with "sleep" (which inherits the output),
//                    prints that grandchild's process id and a line feed,
//                    then sleeps 30 seconds
//   sleep            sleeps 30 seconds
//   lock-directory DIR MS
//                    takes the directory lock of DIR, waiting at most MS
//                    milliseconds, prints "locked" or the error and a line
//                    feed, and holds the lock until its standard input ends
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/environment.h"
#include "common/windows_win.h"
#include "privatefs/privatefs.h"

namespace {

void put(const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words = qel::commandWords(argc, argv);
  if (words.empty()) return 90;
  const std::string& mode = words[0];
  if (mode == "args") {
    for (std::size_t i = 1; i < words.size(); ++i) put(words[i] + std::string(1, '\0'));
  } else if (mode == "env") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      put(qel::processEnvironment().get(words[i]).value_or("-") + std::string(1, '\0'));
    }
  } else if (mode == "stdin") {
    char buf[4096];
    DWORD got = 0;
    unsigned long long total = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) total += got;
    put(std::to_string(total));
  } else if (mode == "exit" && words.size() == 2) {
    return std::atoi(words[1].c_str());
  } else if (mode == "spam" && words.size() == 2) {
    put(std::string(static_cast<std::size_t>(std::atoll(words[1].c_str())), 'x'));
  } else if (mode == "tree") {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return 91;
    put(std::to_string(info.dwProcessId) + "\n");
    ::Sleep(30000);
  } else if (mode == "sleep") {
    ::Sleep(30000);
  } else if (mode == "lock-directory" && words.size() == 3) {
    auto lock = qel::privatefs::lockDirectory(words[1], {"cannot create", "cannot lock"},
                                              std::chrono::milliseconds(std::atoll(words[2].c_str())));
    put((lock ? std::string("locked") : lock.error().text) + "\n");
    char buf[64];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
    }
  } else {
    return 92;
  }
  return 0;
}
