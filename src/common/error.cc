/*
 * Fills the first %s or %d of a sentence with text; the number overload turns the number into text
 * first.
 */
#include "common/error.h"

namespace qel {

std::string format(std::string_view pattern, std::string_view arg) {
  std::string out;
  out.reserve(pattern.size() + arg.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd')) {
      out.append(arg);
      // The rest is copied unchanged, so a second marker stays literal.
      out.append(pattern.substr(i + 2));
      return out;
    }
    out.push_back(pattern[i]);
  }
  return out;
}

std::string format(std::string_view pattern, long long arg) {
  return format(pattern, std::to_string(arg));
}

}  // namespace qel
