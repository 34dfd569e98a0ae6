// Printing a Document: the same text json::write gives for the equivalent
// Value with exact numbers, streamed in pieces and walked without recursion.
#include "json/document.h"

#include <algorithm>
#include <cmath>

#include "json/json.h"

namespace qel::json {

std::string_view Document::bytes(const Node& n) const {
  return std::string_view(n.decoded ? side_ : text_).substr(n.a, n.b);
}

std::uint32_t Document::after(std::uint32_t index) const {
  const Node& n = nodes_[index];
  return n.kind == Kind::Array || n.kind == Kind::Object ? n.b : index + 1;
}

bool Document::isObject() const { return !nodes_.empty() && nodes_[0].kind == Kind::Object; }

bool Document::numbersFitDouble() const {
  for (const Node& n : nodes_)
    if (n.kind == Kind::Number && !std::isfinite(numberValue(bytes(n)))) return false;
  return true;
}

namespace {

constexpr std::size_t kPiece = 1 << 16;

}  // namespace

Status Document::writeTo(io::Writer& out, const PrintOptions& options, std::string_view end) const {
  struct Frame {
    bool object;
    std::vector<std::uint32_t> members;  // an object's key nodes in print order
    std::uint32_t next = 0;              // an array's next element
    std::uint32_t index = 0;
    std::uint32_t size = 0;
  };
  std::string piece;
  Status status;
  auto flush = [&] {
    if (status && !piece.empty()) status = out.write(piece);
    piece.clear();
    return status.has_value();
  };
  auto newline = [&](std::size_t depth) {
    if (options.indent <= 0) return;
    piece += '\n';
    piece.append(depth * static_cast<std::size_t>(options.indent), ' ');
  };
  auto keyBytes = [&](std::uint32_t k) { return bytes(nodes_[k]); };

  std::vector<Frame> stack;
  // Writes a scalar whole, or opens a container with a frame of its own.
  auto open = [&](std::uint32_t index) {
    const Node& n = nodes_[index];
    switch (n.kind) {
      case Kind::Null: piece += "null"; return;
      case Kind::False: piece += "false"; return;
      case Kind::True: piece += "true"; return;
      case Kind::Number:
        if (options.exactNumbers) {
          piece += bytes(n);
        } else {
          const std::string number = formatNumber(numberValue(bytes(n)));
          if (number.empty()) status = fail("number out of range of a double");
          piece += number;
        }
        return;
      case Kind::String: {
        const std::string_view text = bytes(n);
        if (text.size() <= kPiece) {
          writeString(piece, text);
          return;
        }
        // A long string goes out in pieces too. Each piece ends before a byte
        // that starts a character, so no character is cut and every piece is
        // escaped as it would be within the whole.
        piece += '"';
        for (std::size_t start = 0; start < text.size();) {
          std::size_t end = std::min(text.size(), start + kPiece);
          while (end > start && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
          if (end == start) end = std::min(text.size(), start + kPiece);
          const std::size_t mark = piece.size();
          writeString(piece, text.substr(start, end - start));
          piece.erase(mark, 1);  // its quotes
          piece.pop_back();
          start = end;
          if (piece.size() >= kPiece && !flush()) return;
        }
        piece += '"';
        return;
      }
      case Kind::Array:
        if (n.a == 0) {
          piece += "[]";
          return;
        }
        piece += '[';
        stack.push_back({false, {}, index + 1, 0, n.a});
        return;
      case Kind::Object: {
        std::vector<std::uint32_t> members;
        members.reserve(n.a);
        for (std::uint32_t k = index + 1, i = 0; i < n.a; ++i, k = after(k + 1)) members.push_back(k);
        if (options.sortKeys) {
          // Stable, so that of equal keys the last one read ends its run.
          std::stable_sort(members.begin(), members.end(),
                           [&](std::uint32_t x, std::uint32_t y) { return keyBytes(x) < keyBytes(y); });
          std::size_t kept = 0;
          for (std::size_t i = 0; i < members.size(); ++i) {
            if (i + 1 < members.size() && keyBytes(members[i + 1]) == keyBytes(members[i])) continue;
            members[kept++] = members[i];
          }
          members.resize(kept);
        }
        if (stack.empty() && !options.dropTopLevel.empty()) {
          std::erase_if(members, [&](std::uint32_t k) {
            return std::ranges::find(options.dropTopLevel, keyBytes(k)) != options.dropTopLevel.end();
          });
        }
        if (members.empty()) {
          piece += "{}";
          return;
        }
        piece += '{';
        const auto size = static_cast<std::uint32_t>(members.size());
        stack.push_back({true, std::move(members), 0, 0, size});
        return;
      }
    }
  };

  if (nodes_.empty()) return fail("empty JSON document");
  open(0);
  while (status && !stack.empty()) {
    if (piece.size() >= kPiece && !flush()) return status;
    Frame& f = stack.back();
    if (f.index == f.size) {
      const bool object = f.object;
      stack.pop_back();
      newline(stack.size());
      piece += object ? '}' : ']';
      continue;
    }
    if (f.index) piece += ',';
    newline(stack.size());
    std::uint32_t value = 0;
    if (f.object) {
      const std::uint32_t k = f.members[f.index];
      writeString(piece, keyBytes(k));
      piece += options.indent > 0 ? ": " : ":";
      value = k + 1;
    } else {
      value = f.next;
      f.next = after(value);
    }
    ++f.index;
    open(value);  // may grow the stack: `f` is not used after this
  }
  if (!status) return status;
  piece.append(end);
  flush();
  return status;
}

}  // namespace qel::json
