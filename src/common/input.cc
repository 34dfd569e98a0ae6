/*
 * Reads one secret value from piped or redirected standard input, refusing terminals, oversized
 * input and empty results.
 */
#include "common/input.h"

namespace qel::io {

namespace {
constexpr size_t kValueLimit = 16384;
}

Result<std::string> stdinValue(const io::Reader& in) {
  if (isTerminal(in)) return fail("Supply the value on stdin, not as a command argument");
  // One byte past the limit tells a value of exactly 16384 bytes from a longer one.
  auto data = readUpTo(in, kValueLimit + 1);
  if (!data || data->size() > kValueLimit) return fail("Value too large or unreadable");
  std::string value = std::move(*data);
  if (!value.empty() && value.back() == '\n') {
    value.pop_back();
    if (!value.empty() && value.back() == '\r') value.pop_back();
  }
  if (value.empty()) return fail("Value cannot be empty");
  return value;
}

}  // namespace qel::io
