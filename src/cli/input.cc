#include "cli/input.h"

#include "crypto/crypto.h"

namespace qel::cli {

namespace {
constexpr size_t kValueLimit = 16384;
}

Result<std::string> stdinValue(const io::Reader& in) {
  if (io::isTerminal(in)) return fail("Supply the value on stdin, not as a command argument");
  auto data = io::readUpTo(in, kValueLimit + 1);
  if (!data || data->size() > kValueLimit) return fail("Value too large or unreadable");
  std::string value = std::move(*data);
  if (!value.empty() && value.back() == '\n') {
    value.pop_back();
    if (!value.empty() && value.back() == '\r') value.pop_back();
  }
  if (value.empty()) return fail("Value cannot be empty");
  return value;
}

Result<std::string> uuid() {
  auto bytes = crypto::randomBytes(16);
  if (!bytes) return fail("Cannot create request identifier");
  std::string b = std::move(*bytes);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string h = crypto::hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace qel::cli
