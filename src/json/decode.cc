#include "json/decode.h"

#include <charconv>

namespace qel::json::decode {

bool string(const json::Value& v, std::string& out) {
  if (v.isNull()) return true;
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}

bool optionalString(const json::Value& v, std::optional<std::string>& out) {
  if (v.isNull()) {
    out.reset();
    return true;
  }
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}

bool integer(const json::Value& v, long long& out) {
  if (v.isNull()) return true;
  if (!v.isNumber()) return false;
  const json::Number& n = v.asNumber();
  if (n.text.empty()) {
    // Built in memory rather than parsed: accept only an exact integral value.
    double d = n.value;
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    auto whole = static_cast<long long>(d);
    if (static_cast<double>(whole) != d) return false;
    out = whole;
    return true;
  }
  const std::string& text = n.text;
  if (text.find_first_of(".eE") != std::string::npos) return false;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

bool boolean(const json::Value& v, bool& out) {
  if (v.isNull()) return true;
  if (!v.isBool()) return false;
  out = v.asBool();
  return true;
}

bool any(const json::Value& v, json::Value& out) {
  out = v;
  return true;
}

bool stringList(const json::Value& v, std::optional<std::vector<std::string>>& out) {
  if (v.isNull()) {
    out.reset();
    return true;
  }
  if (!v.isArray()) return false;
  std::vector<std::string> list;
  list.reserve(v.asArray().size());
  for (const json::Value& element : v.asArray()) {
    std::string s;
    if (!string(element, s)) return false;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return true;
}

bool stringList(const json::Value& v, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  if (!stringList(v, list)) return false;
  out = list ? std::move(*list) : std::vector<std::string>{};
  return true;
}

bool object(const json::Value& v, const std::vector<Field>& fields, bool strict) {
  if (v.isNull()) return true;
  if (!v.isObject()) return false;
  for (const auto& [key, value] : v.asObject()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (json::foldEquals(key, f.name)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) {
      if (strict) return false;
      continue;
    }
    if (!match->decode(value)) return false;
  }
  return true;
}

json::Value integerValue(long long n) { return json::Value(json::Number{static_cast<double>(n), std::to_string(n)}); }

std::optional<std::string> compact(const json::Value& v) {
  json::WriteOptions options;
  options.exactNumbers = true;
  auto text = json::write(v, options);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace qel::json::decode
