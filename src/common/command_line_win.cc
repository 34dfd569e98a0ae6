#include <windows.h>

#include "common/command_line.h"
#include "common/windows_win.h"

namespace qel {

std::vector<std::string> commandWords(int, char**) {
  // Split here by CommandLineToArgvW's rules: that function is shell32's,
  // and importing shell32 for it would load it (and what it pulls in) at
  // every start.
  const std::vector<std::wstring> words = windows::splitCommandLine(::GetCommandLineW());
  std::vector<std::string> out;
  for (std::size_t i = 1; i < words.size(); ++i) out.push_back(windows::narrowLossy(words[i]));
  return out;
}

}  // namespace qel
