// What Windows says about the dotenv file's directories and the file itself.
#include <windows.h>

#include <cstdint>

#include "common/windows_win.h"
#include "dotenv/save_platform.h"

namespace qel::dotenv {

namespace {

// An open of the path itself for its attributes, following links; a
// directory opens too.
HANDLE openFollowing(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

Ancestor inspectAncestor(const std::string& path) {
  auto name = windows::wide(path);
  if (!name) return Ancestor::Failed;
  HANDLE h = openFollowing(*name);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Ancestor::Missing : Ancestor::Failed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  if (!ok) return Ancestor::Failed;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Ancestor::Directory : Ancestor::NotDirectory;
}

std::optional<std::string> realDirectory(const std::string& path) {
  auto name = windows::wide(path);
  if (!name) return std::nullopt;
  HANDLE h = openFollowing(*name);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring real(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, real.data(), static_cast<DWORD>(real.size()), FILE_NAME_NORMALIZED);
  if (n >= real.size()) {
    real.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, real.data(), static_cast<DWORD>(real.size()), FILE_NAME_NORMALIZED);
  }
  ::CloseHandle(h);
  if (n == 0 || n >= real.size()) return std::nullopt;
  real.resize(n);
  // The system answers in its long-path form: "\\?\C:\..." for a drive,
  // "\\?\UNC\server\share\..." for a share. Git and the user know them as
  // "C:\..." and "\\server\share\...".
  if (real.starts_with(L"\\\\?\\UNC\\")) {
    real = L"\\\\" + real.substr(8);
  } else if (real.starts_with(L"\\\\?\\")) {
    real = real.substr(4);
  }
  return windows::narrow(real);
}

std::optional<std::string> readExisting(const std::string& path) {
  auto name = windows::wide(path);
  if (!name) return std::nullopt;
  HANDLE h = ::CreateFileW(name->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
            info.nNumberOfLinks == 1;
  std::string text;
  char buf[65536];
  while (ok) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      text.append(buf, n);
    }
  }
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return text;
}

const char* gitProgram() { return "git.exe"; }

}  // namespace qel::dotenv
