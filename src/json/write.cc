// The writer. Its output matches a Go-style encoder byte for byte, so it is
// hand-written rather than left to nlohmann's dump().
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "json/json.h"

namespace qel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 1: the byte is copied as it is (printable ASCII other than " \ < > &).
struct SafeTable {
  bool safe[256] = {};
  constexpr SafeTable() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[static_cast<unsigned char>('"')] = false;
    safe[static_cast<unsigned char>('\\')] = false;
    safe[static_cast<unsigned char>('<')] = false;
    safe[static_cast<unsigned char>('>')] = false;
    safe[static_cast<unsigned char>('&')] = false;
  }
};
constexpr SafeTable kSafe;

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the byte
// there does not start one. Overlong forms, surrogates, values past U+10FFFF
// and truncated sequences are all invalid.
size_t validSequence(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

void appendNumber(std::string& out, double d) {
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits, taken from the scientific form so that large
  // integers come out as those digits followed by zeros, never as the exact
  // binary value.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  size_t n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);

  if (negative) out += '-';
  const double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
    out.append(eb, er.ptr);
    return;
  }
  if (exp >= static_cast<int>(n) - 1) {
    out.append(digits, n);
    out.append(static_cast<size_t>(exp - (static_cast<int>(n) - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  }
}

// Walks the tree with an explicit stack (one frame per open container), so
// nesting depth costs heap, not call stack.
class Writer {
 public:
  // With a sink, the text goes there whenever a piece is complete.
  Writer(std::string& out, const WriteOptions& o, io::Writer* sink = nullptr) : out_(out), opt_(o), sink_(sink) {}

  const Status& sinkStatus() const { return sinkStatus_; }

  bool run(const Value& root) {
    const Value* next = &root;
    while (true) {
      if (next && !open(*next)) return false;
      next = nullptr;
      if (sink_ && out_.size() >= kPiece && !flush()) return false;
      if (stack_.empty()) return true;
      Frame& f = stack_.back();
      if (f.index == f.size) {
        newline(stack_.size() - 1);
        out_ += f.array ? ']' : '}';
        stack_.pop_back();
        continue;
      }
      if (f.index) out_ += ',';
      newline(stack_.size());
      if (f.array) {
        next = &f.array[f.index];
      } else {
        const Member& m = f.sorted.empty() ? f.members[f.index] : *f.sorted[f.index];
        writeString(out_, m.first);
        out_ += opt_.indent > 0 ? ": " : ":";
        next = &m.second;
      }
      ++f.index;
    }
  }

 private:
  struct Frame {
    const Value* array = nullptr;    // elements, when the container is an array
    const Member* members = nullptr; // members in their own order, for an object
    std::vector<const Member*> sorted;  // members by key, when they need sorting
    size_t size = 0;
    size_t index = 0;
  };

  // Writes a scalar whole, or the opening of a container and a frame for it.
  bool open(const Value& v) {
    switch (v.data.index()) {
      case 0:
        out_ += "null";
        return true;
      case 1:
        out_ += v.asBool() ? "true" : "false";
        return true;
      case 2:
        return number(v.asNumber());
      case 3:
        writeString(out_, v.asString());
        return true;
      case 4: {
        const auto& a = v.asArray();
        if (a.empty()) {
          out_ += "[]";
          return true;
        }
        out_ += '[';
        Frame& f = stack_.emplace_back();
        f.array = a.data();
        f.size = a.size();
        return true;
      }
      default: {
        const auto& o = v.asObject();
        if (o.empty()) {
          out_ += "{}";
          return true;
        }
        out_ += '{';
        Frame& f = stack_.emplace_back();
        f.members = o.data();
        f.size = o.size();
        if (opt_.sortKeys && !std::is_sorted(o.begin(), o.end(), byKey)) {
          f.sorted.reserve(o.size());
          for (const auto& m : o) f.sorted.push_back(&m);
          std::stable_sort(f.sorted.begin(), f.sorted.end(),
                           [](const Member* x, const Member* y) { return byKey(*x, *y); });
        }
        return true;
      }
    }
  }

  bool number(const Number& n) {
    if (opt_.exactNumbers && !n.text.empty()) {
      out_ += n.text;
      return true;
    }
    if (!std::isfinite(n.value)) return false;
    appendNumber(out_, n.value);
    return true;
  }

  void newline(size_t depth) {
    if (opt_.indent <= 0) return;
    out_ += '\n';
    out_.append(depth * static_cast<size_t>(opt_.indent), ' ');
  }

  static bool byKey(const Member& x, const Member& y) { return x.first < y.first; }

 public:
  // Hands what has been written so far to the sink.
  bool flush() {
    if (!out_.empty()) sinkStatus_ = sink_->write(out_);
    out_.clear();
    return sinkStatus_.has_value();
  }

 private:
  static constexpr size_t kPiece = 1 << 16;

  std::string& out_;
  const WriteOptions& opt_;
  io::Writer* sink_;
  Status sinkStatus_;
  std::vector<Frame> stack_;
};

}  // namespace

void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (kSafe.safe[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    const size_t len = validSequence(s, i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end a line in JavaScript source.
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

std::string formatNumber(double d) {
  std::string out;
  if (std::isfinite(d)) appendNumber(out, d);
  return out;
}

bool encodable(const Value& v, const WriteOptions& options) {
  std::vector<const Value*> pending{&v};
  while (!pending.empty()) {
    const Value* x = pending.back();
    pending.pop_back();
    if (const auto* n = std::get_if<Number>(&x->data)) {
      if (!(options.exactNumbers && !n->text.empty()) && !std::isfinite(n->value)) return false;
    } else if (const auto* a = std::get_if<Array>(&x->data)) {
      for (const auto& e : *a) pending.push_back(&e);
    } else if (const auto* o = std::get_if<Object>(&x->data)) {
      for (const auto& m : *o) pending.push_back(&m.second);
    }
  }
  return true;
}

Status writeTo(io::Writer& out, const Value& v, const WriteOptions& options, std::string_view end) {
  if (!encodable(v, options)) return fail("json: unsupported value: NaN or infinity");
  std::string piece;
  Writer w(piece, options, &out);
  if (!w.run(v)) {
    if (!w.sinkStatus()) return w.sinkStatus();
    return fail("json: unsupported value: NaN or infinity");
  }
  piece.append(end);
  w.flush();
  return w.sinkStatus();
}

Result<std::string> write(const Value& v, const WriteOptions& options) {
  std::string out;
  Writer w(out, options);
  if (!w.run(v)) return fail("json: unsupported value: NaN or infinity");
  return out;
}

}  // namespace qel::json
