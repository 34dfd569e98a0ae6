// A parsed JSON text held compactly, for printing large answers again.
//
// Where json::Value is a tree of separately allocated maps, vectors and
// strings (several times the size of the text it came from), a Document keeps
// the text itself and one array of small nodes that point into it: strings
// and numbers are views of their bytes as received (a string with escapes is
// decoded once into a side buffer). It is read-only: walked node by node, and
// printed with every number's exact text or, as a generic value would be,
// from its nearest double.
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
  // Accepts exactly what json::parse accepts; the error text is for
  // diagnostics only.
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
  struct Node {
    Kind kind;
    bool decoded;     // a string whose bytes are in the side buffer
    std::uint32_t a;  // scalar: offset of its bytes; container: number of elements or members
    std::uint32_t b;  // scalar: length of its bytes; container: index of the node after it
  };

  // Reading node by node. The root is node 0; an array's elements follow it,
  // each starting where the one before ends (next()); an object's members
  // follow it as a key node (a String) and the value right after it.
  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  std::string_view text(std::uint32_t index) const { return bytes(nodes_[index]); }  // a string's decoded bytes, a number's text
  std::uint32_t next(std::uint32_t index) const { return after(index); }              // the node past this value

 private:
  friend class TapeBuilder;
  std::string_view bytes(const Node& n) const;
  std::uint32_t after(std::uint32_t index) const;  // the node past this value

  std::string text_;
  std::string side_;
  std::vector<Node> nodes_;  // in document order; an object's members as key, value
};

}  // namespace qel::json
