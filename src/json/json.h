// JSON values, parsing and the one writer every output of the program uses.
//
// Parsing keeps the members of objects in input order (duplicates included, as
// a field-by-field decoder needs them) and every number's exact text, whatever
// its size: a number becomes a double only where a caller asks for one. The
// writer is
// hand-written because the program's output must match a Go-style encoder byte
// for byte: HTML characters and U+2028/U+2029 escaped, invalid UTF-8 written as
// U+FFFD, numbers in the shortest round-trip form without an exponent from 1e-6
// up to 1e21, and two-space indentation with "key": value members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace qel::json {

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members in input (or construction) order. A parsed object may hold the same
// key twice; `generic()` resolves that the way a map decoder does (last wins).
using Object = std::vector<Member>;

struct Number {
  // The nearest double. A parsed number beyond the range of a double holds an
  // infinity of its sign (its text stays exact); one too small to represent
  // holds a zero of its sign.
  double value = 0;
  std::string text;  // exact source text when parsed; empty when built from a double
};

struct Value {
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data{nullptr};

  Value() = default;
  // Copying, assigning over and destroying a value walk the tree with a
  // work list of their own rather than by recursion, so that deeply nested
  // documents cannot exhaust the stack.
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Value(std::nullptr_t) {}
  Value(bool b) : data(b) {}
  Value(int n) : data(Number{static_cast<double>(n), {}}) {}
  Value(long n) : data(Number{static_cast<double>(n), {}}) {}
  Value(long long n) : data(Number{static_cast<double>(n), {}}) {}
  Value(unsigned n) : data(Number{static_cast<double>(n), {}}) {}
  Value(unsigned long n) : data(Number{static_cast<double>(n), {}}) {}
  Value(unsigned long long n) : data(Number{static_cast<double>(n), {}}) {}
  Value(double d) : data(Number{d, {}}) {}
  Value(Number n) : data(std::move(n)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(data); }
  bool isBool() const { return std::holds_alternative<bool>(data); }
  bool isNumber() const { return std::holds_alternative<Number>(data); }
  bool isString() const { return std::holds_alternative<std::string>(data); }
  bool isArray() const { return std::holds_alternative<Array>(data); }
  bool isObject() const { return std::holds_alternative<Object>(data); }

  bool asBool() const { return std::get<bool>(data); }
  const Number& asNumber() const { return std::get<Number>(data); }
  const std::string& asString() const { return std::get<std::string>(data); }
  const Array& asArray() const { return std::get<Array>(data); }
  Array& asArray() { return std::get<Array>(data); }
  const Object& asObject() const { return std::get<Object>(data); }
  Object& asObject() { return std::get<Object>(data); }

  // Exact-key lookup in an object (the last of duplicate keys); null when this
  // is no object or the key is absent.
  const Value* find(std::string_view key) const;
  // Sets or replaces a member, keeping construction order for new keys; an
  // existing key keeps its first position and loses any duplicates. A value
  // that is no object becomes an empty object first.
  void set(std::string key, Value v);
  // Removes every member with exactly this key; returns whether there was one.
  bool erase(std::string_view key);
};

// Structural equality; numbers compare by value only (their text is ignored).
bool operator==(const Value& a, const Value& b);

// Parses exactly one JSON value; white space may surround it, anything else
// after it (or a byte order mark before it) is an error. Strings must be valid
// UTF-8; nesting deeper than 10000 arrays and objects is refused. Every number
// of the grammar is accepted and keeps its source text ("-0" keeps its sign as
// -0.0, "1e400" its text beside an infinite value). The error text is for
// diagnostics only; callers word their own refusal.
Result<Value> parse(std::string_view text);

// The value as a string-keyed map decoder would hold it: objects lose duplicate
// keys (the last wins) and list their members sorted by key bytes; numbers keep
// only their double value. Fails when a number lies beyond the range of a
// double; callers word their own refusal.
Result<Value> generic(const Value& v);

// True when the text of a key equals `name` ignoring letter case the way a
// struct decoder does: ASCII letters, plus KELVIN SIGN (U+212A) matching k and
// LONG S (U+017F) matching s, the only other runes that fold to ASCII.
bool foldEquals(std::string_view key, std::string_view name);

struct WriteOptions {
  int indent = 0;            // 0: compact; n: n spaces per level, "key": value
  bool sortKeys = false;     // members by ascending key bytes, at every depth
  bool exactNumbers = false; // write a number's source text when it has one
};

// Encodes a value. Strings: `"`, `\`, control characters, `<`, `>`, `&`,
// U+2028 and U+2029 escaped; invalid UTF-8 written as \ufffd. Numbers: the
// shortest text that reads back to the same double ("1e+21", "1e-7" outside
// [1e-6, 1e21)), or the source text when exactNumbers is set. Fails only for a
// non-finite number.
Result<std::string> write(const Value& v, const WriteOptions& options = {});

// True when write() can encode the value with these options: every number it
// would write from its double is finite.
bool encodable(const Value& v, const WriteOptions& options = {});

// Encodes a value as write() does, handing the text to `out` in pieces of
// about 64 KiB followed by `end`, so that a large text is never held whole.
// For a value that is not encodable nothing is written and the error is
// write()'s; an error of `out` is returned as it is.
Status writeTo(io::Writer& out, const Value& v, const WriteOptions& options = {}, std::string_view end = {});

// The double nearest to a number text of the JSON grammar, as parse() gives
// it: an infinity of its sign beyond the range of a double, a zero of its sign
// when too small to represent.
double numberValue(std::string_view text);

// Appends one encoded string (with quotes) to `out`.
void writeString(std::string& out, std::string_view s);
// The shortest number text as write() produces it; empty for NaN or infinity.
std::string formatNumber(double d);

}  // namespace qel::json
