// Where the home and working directories are on POSIX.
#include <cerrno>
#include <unistd.h>

#include <vector>

#include "common/paths.h"

namespace qel::paths {

std::optional<std::string> homeDirectory(const Environment& env) { return env.nonEmpty("HOME"); }

std::optional<std::string> workingDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace qel::paths
