// The patterns shared by every subsystem, compiled once at start-up.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qel::patterns {

// 1 to 128 of A-Z a-z 0-9 _ -
bool safeID(std::string_view s);
// 1 to 128 of A-Z a-z 0-9 . _ : -
bool requestKey(std::string_view s);
// "qel_ai_" or "qel_api_" followed by exactly 43 of A-Z a-z 0-9 _ -
bool aiKey(std::string_view s);
// ^[A-Za-z_][A-Za-z0-9_]*$
bool envName(std::string_view s);
// ^\.env(?:\.[A-Za-z0-9_-]+)?$
bool dotenvName(std::string_view s);

// Every match of (?m)^[ \t]*(?:export[ \t]+)?([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*
// in a text, searched in multi-line mode (^ at the start of every line).
struct Assignment {
  std::size_t begin = 0;  // offset of the match (start of its line)
  std::size_t end = 0;    // offset just after the match
  std::string_view name;  // group 1
};
std::vector<Assignment> dotenvAssignments(std::string_view text);

}  // namespace qel::patterns
