// Printing a Document: the same text json::write gives for the equivalent
// Value with exact numbers, streamed in pieces and walked without recursion.
#include "json/document.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "json/json.h"

namespace qel::json {

std::string_view Document::text(std::uint32_t index) const {
  const std::uint32_t word = words_[index];
  const std::size_t offset = word & kOffsetMask;
  if (word & kDecoded) return std::string_view(text_).substr(offset, words_[index + 1]);
  // The length is found again in the text: a string without escapes ends at
  // the first quote, a number at the first byte that no number holds.
  const char* start = text_.data() + offset;
  const char* end = text_.data() + text_.size();
  const char* stop = start;
  if (kind(index) == Kind::String) {
    stop = static_cast<const char*>(std::memchr(start, '"', static_cast<std::size_t>(end - start)));
  } else if (kind(index) == Kind::Number) {
    while (stop < end && ((*stop >= '0' && *stop <= '9') || *stop == '-' || *stop == '+' || *stop == '.' ||
                          *stop == 'e' || *stop == 'E')) {
      ++stop;
    }
  }
  return std::string_view(start, static_cast<std::size_t>(stop - start));
}

std::uint32_t Document::next(std::uint32_t index) const {
  const std::uint32_t word = words_[index];
  switch (kind(index)) {
    case Kind::Array:
    case Kind::Object: return words_[index + 1];
    case Kind::String: return word & kDecoded ? index + 2 : index + 1;
    default: return index + 1;
  }
}

bool Document::isObject() const { return !words_.empty() && kind(0) == Kind::Object; }

bool Document::numbersFitDouble() const {
  // The tape in document order, node by node: a container's first word is
  // followed by its children.
  for (std::uint32_t i = 0; i < words_.size();) {
    const Kind k = kind(i);
    if (k == Kind::Number && !std::isfinite(numberValue(text(i)))) return false;
    i = k == Kind::Array || k == Kind::Object ? first(i) : next(i);
  }
  return true;
}

namespace {

constexpr std::size_t kPiece = 1 << 16;

// Walks a document without recursion: one frame per open container, and
// the text gathered into a piece that goes out whenever it reaches kPiece.
class Printer {
 public:
  Printer(const Document& doc, io::Writer& out, const PrintOptions& options)
      : doc_(doc), out_(out), options_(options) {}

  Status print(std::string_view end) {
    open(0);
    while (status_ && !stack_.empty()) {
      if (piece_.size() >= kPiece && !flush()) return status_;
      step();
    }
    if (!status_) return status_;
    piece_.append(end);
    flush();
    return status_;
  }

 private:
  using Kind = Document::Kind;
  struct Frame {
    bool object;
    std::vector<std::uint32_t> members;  // an object's key nodes in print order
    std::uint32_t next = 0;              // an array's next element
    std::uint32_t index = 0;
    std::uint32_t size = 0;
  };

  bool flush() {
    if (status_ && !piece_.empty()) status_ = out_.write(piece_);
    piece_.clear();
    return status_.has_value();
  }

  void newline(std::size_t depth) {
    if (options_.indent <= 0) return;
    piece_ += '\n';
    piece_.append(depth * static_cast<std::size_t>(options_.indent), ' ');
  }

  // The next member or element of the innermost container, or its end.
  void step() {
    Frame& f = stack_.back();
    if (f.index == f.size) {
      const bool object = f.object;
      stack_.pop_back();
      newline(stack_.size());
      piece_ += object ? '}' : ']';
      return;
    }
    if (f.index) piece_ += ',';
    newline(stack_.size());
    std::uint32_t value = 0;
    if (f.object) {
      const std::uint32_t k = f.members[f.index];
      writeString(piece_, doc_.text(k));
      piece_ += options_.indent > 0 ? ": " : ":";
      value = doc_.next(k);
    } else {
      value = f.next;
      f.next = doc_.next(value);
    }
    ++f.index;
    open(value);  // may grow the stack: `f` is not used after this
  }

  // Writes a scalar whole, or opens a container with a frame of its own.
  void open(std::uint32_t index) {
    switch (doc_.kind(index)) {
      case Kind::Null: piece_ += "null"; return;
      case Kind::False: piece_ += "false"; return;
      case Kind::True: piece_ += "true"; return;
      case Kind::Number: number(doc_.text(index)); return;
      case Kind::String: string(doc_.text(index)); return;
      case Kind::Array:
        if (doc_.size(index) == 0) {
          piece_ += "[]";
          return;
        }
        piece_ += '[';
        stack_.push_back({false, {}, doc_.first(index), 0, doc_.size(index)});
        return;
      case Kind::Object: {
        std::vector<std::uint32_t> members = memberOrder(index);
        if (members.empty()) {
          piece_ += "{}";
          return;
        }
        piece_ += '{';
        const auto size = static_cast<std::uint32_t>(members.size());
        stack_.push_back({true, std::move(members), 0, 0, size});
        return;
      }
    }
  }

  void number(std::string_view text) {
    if (options_.exactNumbers) {
      piece_ += text;
      return;
    }
    const std::string number = formatNumber(numberValue(text));
    if (number.empty()) status_ = fail("number out of range of a double");
    piece_ += number;
  }

  void string(std::string_view text) {
    if (text.size() <= kPiece) {
      writeString(piece_, text);
      return;
    }
    // A long string goes out in pieces too. Each piece ends before a byte
    // that starts a character, so no character is cut and every piece is
    // escaped as it would be within the whole.
    piece_ += '"';
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = std::min(text.size(), start + kPiece);
      while (end > start && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      if (end == start) end = std::min(text.size(), start + kPiece);
      const std::size_t mark = piece_.size();
      writeString(piece_, text.substr(start, end - start));
      piece_.erase(mark, 1);  // its quotes
      piece_.pop_back();
      start = end;
      if (piece_.size() >= kPiece && !flush()) return;
    }
    piece_ += '"';
  }

  // An object's key nodes in the order they are printed: sorted and one per
  // key when asked, without the dropped members of the top level.
  std::vector<std::uint32_t> memberOrder(std::uint32_t index) const {
    const std::uint32_t count = doc_.size(index);
    std::vector<std::uint32_t> members;
    members.reserve(count);
    for (std::uint32_t k = doc_.first(index), i = 0; i < count; ++i, k = doc_.next(doc_.next(k))) members.push_back(k);
    if (options_.sortKeys) {
      // Stable, so that of equal keys the last one read ends its run.
      std::stable_sort(members.begin(), members.end(),
                       [&](std::uint32_t x, std::uint32_t y) { return doc_.text(x) < doc_.text(y); });
      std::size_t kept = 0;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && doc_.text(members[i + 1]) == doc_.text(members[i])) continue;
        members[kept++] = members[i];
      }
      members.resize(kept);
    }
    if (stack_.empty() && !options_.dropTopLevel.empty()) {
      std::erase_if(members, [&](std::uint32_t k) {
        return std::ranges::find(options_.dropTopLevel, doc_.text(k)) != options_.dropTopLevel.end();
      });
    }
    return members;
  }

  const Document& doc_;
  io::Writer& out_;
  const PrintOptions& options_;
  std::string piece_;
  Status status_;
  std::vector<Frame> stack_;
};

}  // namespace

Status Document::writeTo(io::Writer& out, const PrintOptions& options, std::string_view end) const {
  if (words_.empty()) return fail("empty JSON document");
  return Printer(*this, out, options).print(end);
}

}  // namespace qel::json
