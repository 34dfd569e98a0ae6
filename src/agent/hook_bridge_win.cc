/*
 * Deletes a file by its wide path; failed conversions or deletions are ignored.
 */
#include <windows.h>

#include "agent/hook_batch_file.h"
#include "common/windows_win.h"

namespace qel::agent {

void removeBatchFile(const std::string& path) {
  if (auto name = windows::wide(path)) ::DeleteFileW(name->c_str());
}

}  // namespace qel::agent
