// Field decoding shared by the listener's records, with the rules of a
// struct decoder: member names match exactly or ignoring ASCII letter case, a
// JSON null leaves a field as it is, and a value of the wrong JSON type is a
// decoding failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

namespace qel::listener::decode {

// Each setter answers false for a value of the wrong type.
bool str(const json::Value& v, std::string& out);
bool boolean(const json::Value& v, bool& out);
// An integer: a number written without fraction or exponent (or, for a value
// decoded into a plain double, one that would be written so) within 64 bits.
bool integer(const json::Value& v, std::int64_t& out);
bool strings(const json::Value& v, std::vector<std::string>& out);

// The member of `object` for field `name` (see json::Value::findFold); null
// when absent.
inline const json::Value* field(const json::Value& object, std::string_view name) { return object.findFold(name); }

// Decodes one optional field with a setter; an absent member succeeds.
template <class T, class Setter>
bool optional(const json::Value& object, std::string_view name, T& out, Setter set) {
  const json::Value* v = field(object, name);
  return v == nullptr || set(*v, out);
}

// Index of the field a member key names among `names` (exact match first,
// then ignoring ASCII case), or -1.
int fieldIndex(std::string_view key, const std::vector<std::string_view>& names);

}  // namespace qel::listener::decode
