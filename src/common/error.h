// The program's error model: an operation returns a value or an Error. An
// error carries a kind, for code that must decide what happened, and the one
// user-facing sentence printed on standard error; code never looks into the
// sentence. A few errors also carry a number (an HTTP status); a Mail guidance
// error carries three lines in its text.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qel {

enum class ErrorKind {
  failure,     // any failure not named below
  httpStatus,  // an answer with an HTTP status its caller did not expect; `code` is the status
  mailReport,  // the service refused a Mail delivery report; `code` is its status
};

struct Error {
  std::string text;
  int code = 0;  // HTTP status where an error needs one, else 0.
  ErrorKind kind = ErrorKind::failure;

  Error() = default;
  explicit Error(std::string t, int c = 0, ErrorKind k = ErrorKind::failure)
      : text(std::move(t)), code(c), kind(k) {}
};

// std::expected that may not be dropped: an ignored failure is a compile
// error, and a caller that means to ignore one says so with a cast to void.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// An answer with an unexpected HTTP status.
inline std::unexpected<Error> failStatus(std::string text, int status) {
  return std::unexpected<Error>(Error(std::move(text), status, ErrorKind::httpStatus));
}

// Fills the single %s or %d of a fixed sentence.
std::string format(std::string_view pattern, std::string_view arg);
std::string format(std::string_view pattern, long long arg);

}  // namespace qel
