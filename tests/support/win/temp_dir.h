// Test support for the Windows tests: a temporary directory removed with
// everything in it, small file and environment helpers.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace qel::test::win {

// Wine's ntdll exports its version; Windows' does not.
inline bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring widen(const std::string& utf8);

// A path the build wrote into a test ("/build/x.exe" when cross-built on
// Linux) as the Windows programs see it: Wine maps "/" to drive Z:.
std::string hostPath(const std::string& path);
std::string narrow(const std::wstring& wide);

// A fresh directory under the system's temporary directory.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // `name` below the directory.
  std::string at(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

bool writeFile(const std::string& path, const std::string& content);
// The whole content, or "<missing>" when it cannot be read.
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Sets a variable of this process (and of the children it starts); an
// unset value removes it. Restores the earlier value when it goes.
class ScopedVariable {
 public:
  ScopedVariable(const std::string& name, const std::optional<std::string>& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

}  // namespace qel::test::win
