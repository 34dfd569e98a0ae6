// The one typed decoding of parsed JSON into records, for the service's
// answers and this program's own files alike. One rule for every record:
// members matched by name (an exact match first, otherwise ignoring ASCII
// letter case), a later duplicate overriding an earlier one, null leaving a
// scalar as it was, an integer only as a literal without fraction or exponent
// within 64 bits, and any value of the wrong JSON type failing the whole
// decoding (a field of json::Value takes any value, for a caller that judges
// the type itself). A strict decoding also refuses members it does not know.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qel::json::decode {

// Null keeps `out`; a string sets it; anything else fails.
bool string(const json::Value& v, std::string& out);
// Null clears `out`; a string sets it; anything else fails.
bool optionalString(const json::Value& v, std::optional<std::string>& out);
// Null keeps `out`; an integer literal within 64 bits sets it ("1.0", "1e2"
// and fractions fail); anything else fails.
bool integer(const json::Value& v, long long& out);
// The same for std::int64_t where that is another type than long long.
template <class T>
  requires(std::same_as<T, std::int64_t> && !std::same_as<T, long long>)
bool integer(const json::Value& v, T& out) {
  long long n = out;
  if (!integer(v, n)) return false;
  out = static_cast<T>(n);
  return true;
}
// Null keeps `out`; true or false sets it; anything else fails.
bool boolean(const json::Value& v, bool& out);
// Any value, null included, replaces `out`: for a member whose type the
// caller judges itself rather than failing the whole record over it.
bool any(const json::Value& v, json::Value& out);
// Null clears `out`; an array of strings (null elements read as "") sets it;
// anything else fails.
bool stringList(const json::Value& v, std::optional<std::vector<std::string>>& out);
// The same where no list and an empty one mean the same: null empties `out`.
bool stringList(const json::Value& v, std::vector<std::string>& out);

// Null empties `out`; an array sets it, each element decoded into a fresh
// record by `element` (which sees null elements too); anything else fails.
template <class T, class Element>
bool list(const json::Value& v, std::vector<T>& out, Element element) {
  if (v.isNull()) {
    out.clear();
    return true;
  }
  if (!v.isArray()) return false;
  std::vector<T> items;
  items.reserve(v.asArray().size());
  for (const json::Value& item : v.asArray()) {
    T record{};
    if (!element(item, record)) return false;
    items.push_back(std::move(record));
  }
  out = std::move(items);
  return true;
}

struct Field {
  std::string_view name;
  std::function<bool(const json::Value&)> decode;
};

// A field decoded into `out` by the setter above for its type.
template <class T>
Field field(std::string_view name, T& out) {
  return {name, [&out](const json::Value& v) {
            if constexpr (std::same_as<T, std::string>) {
              return string(v, out);
            } else if constexpr (std::same_as<T, std::optional<std::string>>) {
              return optionalString(v, out);
            } else if constexpr (std::same_as<T, bool>) {
              return boolean(v, out);
            } else if constexpr (std::same_as<T, json::Value>) {
              return any(v, out);
            } else if constexpr (std::integral<T>) {
              return integer(v, out);
            } else {
              return stringList(v, out);
            }
          }};
}

// Decodes an object member by member through the fields. Null decodes to
// nothing (true); any other non-object fails. An unknown member fails only
// when `strict` is set.
bool object(const json::Value& v, const std::vector<Field>& fields, bool strict);

// A JSON number of an integer value, written without exponent or fraction so
// that it is printed exactly.
json::Value integerValue(long long n);

// Compact JSON in the program's one output form, or std::nullopt when the value
// cannot be encoded (a non-finite number). Numbers built by integerValue keep
// their exact digits.
std::optional<std::string> compact(const json::Value& v);

}  // namespace qel::json::decode
