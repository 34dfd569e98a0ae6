// The program's error model: an operation returns a value or an Error that
// carries the one user-facing sentence printed on standard error. A few errors
// also carry a number (an HTTP status); a Mail guidance error carries three
// lines in its text.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

struct Error {
  std::string text;
  int code = 0;  // HTTP status where an error needs one, else 0.

  Error() = default;
  explicit Error(std::string t, int c = 0) : text(std::move(t)), code(c) {}
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, int code = 0) {
  return std::unexpected<Error>(Error(std::move(text), code));
}

// Fills the single %s or %d of a fixed sentence.
std::string format(std::string_view pattern, std::string_view arg);
std::string format(std::string_view pattern, long long arg);

}  // namespace qel
