// The process's own environment on Windows, read in the system's wide form
// and handed on as UTF-8 (the narrow C runtime view would use the ANSI code
// page and lose characters). Names match without regard to letter case.
#include <windows.h>

#include <vector>

#include "common/environment.h"
#include "common/windows_win.h"

namespace qel {

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    auto wideName = windows::wide(name);
    if (!wideName || wideName->empty()) return std::nullopt;
    std::vector<wchar_t> buf(256);
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n = ::GetEnvironmentVariableW(wideName->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < buf.size()) return windows::narrowLossy(std::wstring_view(buf.data(), n));
      buf.resize(n);
    }
  }
};

}  // namespace

const Environment& processEnvironment() {
  static const ProcessEnvironment environment;
  return environment;
}

}  // namespace qel
