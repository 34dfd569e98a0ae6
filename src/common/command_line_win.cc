#include <windows.h>
#include <shellapi.h>

#include "common/command_line.h"
#include "common/windows_win.h"

namespace qel {

std::vector<std::string> commandWords(int argc, char** argv) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) {
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(windows::narrowLossy(words[i]));
  ::LocalFree(words);
  return out;
}

}  // namespace qel
