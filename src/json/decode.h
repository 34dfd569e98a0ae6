// Typed decoding of parsed JSON the way the service's answers are meant to be
// read: members matched by name (an exact match first, otherwise ignoring
// ASCII letter case), later duplicates overriding earlier ones, null leaving a
// scalar as it was, and any value of the wrong JSON type failing the whole
// decoding. A strict decoding also refuses members it does not know.
#pragma once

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
// Null keeps `out`; true or false sets it; anything else fails.
bool boolean(const json::Value& v, bool& out);
// Null clears `out`; an array of strings (null elements read as "") sets it;
// anything else fails.
bool stringList(const json::Value& v, std::optional<std::vector<std::string>>& out);

struct Field {
  std::string_view name;
  std::function<bool(const json::Value&)> decode;
};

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
