// Where the home and working directories are on Windows, and what its paths
// look like: "\" and "/" both separate; "C:\" and "\\server\share\" are
// absolute roots, while "\x" and "C:x" still depend on the current drive or
// its directory.
#include <windows.h>

#include <vector>

#include "common/path_rules.h"
#include "common/paths.h"
#include "common/windows_win.h"

namespace qel::paths {

namespace detail {

char separator() { return '\\'; }
bool isSeparator(char c) { return c == '\\' || c == '/'; }

namespace {

bool driveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Root root(std::string_view path) {
  if (path.size() >= 2 && driveLetter(path[0]) && path[1] == ':') {
    if (path.size() >= 3 && isSeparator(path[2])) return Root{std::string(path.substr(0, 2)) + "\\", 3, true};
    return Root{std::string(path.substr(0, 2)), 2, false};
  }
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // "\\server\share\": the server and the share belong to the root, and
    // ".." never climbs above the share.
    Root r{"\\\\", 2, true};
    for (int piece = 0; piece < 2; ++piece) {
      std::size_t i = r.length;
      while (i < path.size() && !isSeparator(path[i])) ++i;
      if (i == r.length) break;
      r.text.append(path.substr(r.length, i - r.length));
      r.text.push_back('\\');
      r.length = i < path.size() ? i + 1 : i;
      while (r.length < path.size() && isSeparator(path[r.length])) ++r.length;
    }
    return r;
  }
  if (!path.empty() && isSeparator(path[0])) return Root{"\\", 1, true};
  return {};
}

}  // namespace detail

// USERPROFILE is where Windows keeps a user's own files ("C:\Users\name");
// HOME is rarely set there and means something else where it is.
std::optional<std::string> homeDirectory(const Environment& env) { return env.nonEmpty("USERPROFILE"); }

std::optional<std::string> workingDirectory() {
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return windows::narrow(std::wstring_view(buf.data(), n));
    buf.resize(n + 1);
  }
}

bool isDriveDesignator(std::string_view element) {
  return element.size() == 2 && element[1] == ':' &&
         ((element[0] >= 'A' && element[0] <= 'Z') || (element[0] >= 'a' && element[0] <= 'z'));
}

bool sameName(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto wa = windows::wide(a);
  auto wb = windows::wide(b);
  if (!wa || !wb) return false;
  return ::CompareStringOrdinal(wa->data(), static_cast<int>(wa->size()), wb->data(), static_cast<int>(wb->size()),
                                TRUE) == CSTR_EQUAL;
}

bool isAbsolute(std::string_view path) {
  if (path.size() >= 3 && detail::root(path).length >= 3 && path[1] == ':') return true;
  if (path.size() < 2 || !detail::isSeparator(path[0]) || !detail::isSeparator(path[1])) return false;
  // A UNC path needs both a server and a share name: "\\server\share\".
  const std::string text = detail::root(path).text;
  std::size_t separators = 0;
  for (std::size_t i = 2; i < text.size(); ++i) separators += text[i] == '\\';
  return separators == 2;
}

std::optional<std::string> absolute(std::string_view path) {
  if (isAbsolute(path)) return clean(path);
  if (detail::root(path).length == 0) {
    auto working = workingDirectory();
    if (!working) return std::nullopt;
    return clean(join(*working, path));
  }
  // "\x" and "C:x": the system knows the current drive and the current
  // directory of each drive.
  auto name = windows::wide(path);
  if (!name) return std::nullopt;
  const DWORD need = ::GetFullPathNameW(name->c_str(), 0, nullptr, nullptr);
  if (need == 0) return std::nullopt;
  std::vector<wchar_t> buf(need + 1);
  const DWORD n = ::GetFullPathNameW(name->c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return std::nullopt;
  auto full = windows::narrow(std::wstring_view(buf.data(), n));
  if (!full || !isAbsolute(*full)) return std::nullopt;
  return clean(*full);
}

}  // namespace qel::paths
