#include <windows.h>

#include "agent/tool_file.h"
#include "common/windows_win.h"

namespace qel::agent {

void removeToolFile(const std::string& path) {
  if (auto name = windows::wide(path)) ::DeleteFileW(name->c_str());
}

}  // namespace qel::agent
