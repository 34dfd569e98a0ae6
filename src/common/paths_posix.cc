// Where the home and working directories are on POSIX, and what its paths
// look like: "/" separates, and a path beginning with "/" is absolute.
#include <cerrno>
#include <unistd.h>

#include <vector>

#include "common/path_rules.h"
#include "common/paths.h"

namespace qel::paths {

namespace detail {

char separator() { return '/'; }
bool isSeparator(char c) { return c == '/'; }

Root root(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Root{"/", 1, true};
  return {};
}

}  // namespace detail

std::optional<std::string> homeDirectory(const Environment& env) { return env.nonEmpty("HOME"); }

std::optional<std::string> workingDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool isDriveDesignator(std::string_view) { return false; }

bool sameName(std::string_view a, std::string_view b) { return a == b; }

std::optional<std::string> absolute(std::string_view path) {
  if (isAbsolute(path)) return clean(path);
  auto working = workingDirectory();
  if (!working) return std::nullopt;
  return clean(join(*working, path));
}

}  // namespace qel::paths
