#include "listener/decode.h"

#include <charconv>
#include <cmath>

namespace qel::listener::decode {

bool str(const json::Value& v, std::string& out) {
  if (v.isNull()) return true;
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}

bool boolean(const json::Value& v, bool& out) {
  if (v.isNull()) return true;
  if (!v.isBool()) return false;
  out = v.asBool();
  return true;
}

bool integer(const json::Value& v, std::int64_t& out) {
  if (v.isNull()) return true;
  if (!v.isNumber()) return false;
  const json::Number& n = v.asNumber();
  if (!n.text.empty()) {
    // The text as written decides: "1.0" and "1e3" are no integers.
    std::int64_t parsed = 0;
    const char* end = n.text.data() + n.text.size();
    auto [ptr, ec] = std::from_chars(n.text.data(), end, parsed);
    if (ec != std::errc() || ptr != end) return false;
    out = parsed;
    return true;
  }
  // A value held only as a double is judged by the text it would be written
  // as: integral and below 1e21 (no exponent), within 64 bits.
  const double d = n.value;
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 1e21) return false;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  out = static_cast<std::int64_t>(d);
  return true;
}

bool strings(const json::Value& v, std::vector<std::string>& out) {
  if (v.isNull()) {
    out.clear();
    return true;
  }
  if (!v.isArray()) return false;
  std::vector<std::string> list;
  for (const json::Value& item : v.asArray()) {
    std::string s;
    if (!str(item, s)) return false;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return true;
}

int fieldIndex(std::string_view key, const std::vector<std::string_view>& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (json::foldEquals(key, names[i])) return static_cast<int>(i);
  return -1;
}

}  // namespace qel::listener::decode
