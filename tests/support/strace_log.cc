#include "support/strace_log.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "support/qel_runner.h"

namespace qel::test {

StraceLog::StraceLog(const std::string& path) : text_(exists(path) ? readFile(path) : "") {
  std::istringstream in(text_);
  for (std::string line; std::getline(in, line);) lines_.push_back(line);
}

std::size_t StraceLog::after(std::size_t from, std::initializer_list<std::string_view> pieces) const {
  for (std::size_t i = from; i < lines_.size(); ++i) {
    const std::string& line = lines_[i];
    if (std::all_of(pieces.begin(), pieces.end(), [&](std::string_view p) { return line.find(p) != std::string::npos; }))
      return i;
  }
  return end();
}

std::string straceDescriptor(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return "";
  return "<" + std::string(resolved) + ">";
}

std::string stracePort(const std::string& origin) { return "htons(" + origin.substr(origin.rfind(':') + 1) + ")"; }

}  // namespace qel::test
