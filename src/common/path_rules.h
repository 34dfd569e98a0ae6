// What a path looks like on this platform, for the lexical helpers of
// paths.cc: which characters separate elements and how long the root at the
// front of a path is. Implemented by paths_posix.cc and paths_win.cc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::paths::detail {

// The separator written between elements.
char separator();
// Whether `c` separates elements.
bool isSeparator(char c);

// The root at the front of a path, in the form a cleaned path carries it
// ("/" on POSIX; "C:\", "\\server\share\" or "\" on Windows), and how many
// characters of `path` it takes up. An empty root for a relative path.
struct Root {
  std::string text;
  std::size_t length = 0;
  // Whether the root ends in a separator, so that ".." stops at it.
  bool anchored = false;
};
Root root(std::string_view path);

}  // namespace qel::paths::detail
