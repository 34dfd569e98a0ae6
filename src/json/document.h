// A parsed JSON text held compactly, for printing large answers again.
//
// Where json::Value is a tree of separately allocated maps, vectors and
// strings (several times the size of the text it came from), a Document keeps
// the text itself and a tape of 32-bit words in document order that points
// into it: a literal, a number or a string without escapes is one word (its
// kind and where its bytes start; the length is found again in the text), a
// string with escapes two (it is decoded once, in place, over its own escaped
// bytes, which are never shorter), and an array or object two (its kind and
// size, and the word past its end). That is a few bytes per value, so a
// large answer costs little more than its text. It is read-only: walked node
// by node, and printed with every number's exact text or, as a generic value
// would be, from its nearest double.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace qel::json {

struct PrintOptions {
  int indent = 2;                               // spaces per level, "key": value
  bool sortKeys = true;                         // members by key bytes, one per key (the last)
  std::vector<std::string_view> dropTopLevel;   // members of a top-level object left out
  // true: a number's exact text; false: its nearest double as json::write
  // writes it (check numbersFitDouble() first: one beyond range fails).
  bool exactNumbers = true;
};

class Document {
 public:
  // Accepts exactly what json::parse accepts, in a text below 256 MiB; the
  // error text is for diagnostics only.
  static Result<Document> parse(std::string text);

  bool isObject() const;
  // True when every number lies within the range of a double, as
  // json::generic requires (one too small to represent rounds to zero).
  bool numbersFitDouble() const;

  // Writes the value as json::write would write the equivalent Value with
  // exact numbers, in pieces of about 64 KiB followed by `end`; an error of
  // `out` is returned as it is.
  Status writeTo(io::Writer& out, const PrintOptions& options, std::string_view end) const;

  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

  // Reading node by node; a node is known by the index of its first word.
  // The root is node 0; a container's first element, or its first member's
  // key, is first(); each further one starts where the one before ends
  // (next()); an object's member is a key node (a String) and the value
  // right after it.
  Kind kind(std::uint32_t index) const { return static_cast<Kind>(words_[index] >> kKindShift); }
  std::uint32_t size(std::uint32_t index) const { return words_[index] & kOffsetMask; }  // elements or members
  std::uint32_t first(std::uint32_t container) const { return container + 2; }
  std::string_view text(std::uint32_t index) const;  // a string's decoded bytes, a number's text
  std::uint32_t next(std::uint32_t index) const;     // the node past this value

 private:
  friend class TapeBuilder;
  // A word: the kind in the top three bits, then the flag of a decoded
  // string, then 28 bits of offset into the text (a scalar) or size (a
  // container). A decoded string's second word is its length; a container's
  // is the index of the word past its end.
  static constexpr unsigned kKindShift = 29;
  static constexpr std::uint32_t kDecoded = 1u << 28;
  static constexpr std::uint32_t kOffsetMask = kDecoded - 1;

  std::string text_;
  std::vector<std::uint32_t> words_;
};

}  // namespace qel::json
