// The parser: a strict reader of exactly one JSON text (RFC 8259) that keeps
// member order, duplicate keys and the source text of every number.
//
// It is written here rather than taken from a library because every number of
// the grammar must be accepted and kept as it was written, however far beyond
// the range of a double it lies (the library this replaced refused those), and
// because nesting must cost heap, not call stack.
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "json/document.h"
#include "json/json.h"

namespace qel::json {

namespace {

// Deeper documents are refused, which keeps the memory a hostile document can
// make us spend on open containers small.
constexpr size_t kMaxDepth = 10000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence of two to four bytes at p, or 0. Overlong
// forms, surrogates, values past U+10FFFF and cut sequences are all invalid.
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const auto left = static_cast<size_t>(end - p);
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The double nearest to a number text of the JSON grammar. A text beyond the
// range of a double gives an infinity of its sign; one too small to represent
// gives a zero of its sign.
double toDouble(std::string_view text) {
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  (void)ptr;
  if (ec != std::errc::result_out_of_range) return d;
  const bool negative = text.front() == '-';
  // Out of range either way: the decimal exponent of the first significant
  // digit tells overflow from underflow.
  long long pointAt = 0, firstDigit = -1, position = 0;
  size_t i = negative ? 1 : 0;
  for (; i < text.size() && (isDigit(text[i]) || text[i] == '.'); ++i) {
    if (text[i] == '.') {
      pointAt = position;
      continue;
    }
    if (firstDigit < 0 && text[i] != '0') firstDigit = position;
    ++position;
  }
  if (text.find('.') == std::string_view::npos) pointAt = position;
  long long exponent = 0;
  if (i < text.size()) {  // 'e' or 'E'
    ++i;
    bool negExp = false;
    if (text[i] == '+' || text[i] == '-') negExp = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negExp) exponent = -exponent;
  }
  const bool overflow = firstDigit >= 0 && pointAt - firstDigit + exponent > 0;
  const double magnitude = overflow ? HUGE_VAL : 0.0;
  return negative ? -magnitude : magnitude;
}

// The grammar, iteratively: one walk over the text hands every piece to a
// builder in document order (open, key, scalar, close), so that the tree of
// Values and the compact Document are built by one and the same reader.
template <class Builder>
class Reader {
 public:
  Reader(std::string_view text, Builder& builder)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), b_(builder) {}

  Status run() {
    for (;;) {
      // A value is due here.
      skipSpace();
      if (p_ == end_) return fail("unexpected end of JSON input");
      const unsigned char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        if (open_.size() >= kMaxDepth) return fail("nesting too deep");
        open_.push_back(c == '{');
        b_.open(c == '{');
        skipSpace();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          open_.pop_back();
          b_.close();
        } else {
          if (c == '{' && !key()) return failure();
          continue;
        }
      } else if (!scalar()) {
        return failure();
      }
      // A value is complete: go on after it, closing every container it ends.
      for (;;) {
        skipSpace();
        if (open_.empty()) {
          if (p_ != end_) return fail("invalid character after top-level value");
          return {};
        }
        const bool object = open_.back();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          if (object) {
            skipSpace();
            if (!key()) return failure();
          }
          break;
        }
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          open_.pop_back();
          b_.close();
          continue;
        }
        return fail(object ? "expected ',' or '}' in object" : "expected ',' or ']' in array");
      }
    }
  }

 private:
  Status failure() const { return fail(error_.empty() ? "invalid JSON" : error_); }

  bool error(const char* text) {
    error_ = text;
    return false;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A member's key and its colon.
  bool key() {
    if (p_ == end_ || *p_ != '"') return error("expected string key in object");
    std::string_view k, raw;
    if (!string(k, raw)) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return error("expected ':' after object key");
    ++p_;
    b_.key(k, raw);
    return true;
  }

  bool literal(std::string_view word, Document::Kind kind) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
      return error("invalid literal");
    }
    p_ += word.size();
    b_.literal(kind);
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"': {
        std::string_view s, raw;
        if (!string(s, raw)) return false;
        b_.string(s, raw);
        return true;
      }
      case 't':
        return literal("true", Document::Kind::True);
      case 'f':
        return literal("false", Document::Kind::False);
      case 'n':
        return literal("null", Document::Kind::Null);
      default:
        return number();
    }
  }

  bool number() {
    const unsigned char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(static_cast<char>(*p_))) return error("invalid character looking for a value");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && isDigit(static_cast<char>(*p_))) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(static_cast<char>(*p_))) return error("invalid number: digit expected after '.'");
      while (p_ < end_ && isDigit(static_cast<char>(*p_))) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(static_cast<char>(*p_))) return error("invalid number: digit expected in exponent");
      while (p_ < end_ && isDigit(static_cast<char>(*p_))) ++p_;
    }
    b_.number(std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start)));
    return true;
  }

  static int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  long hex4() {
    if (end_ - p_ < 4) return -1;
    long r = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigit(p_[i]);
      if (d < 0) return -1;
      r = r * 16 + d;
    }
    p_ += 4;
    return r;
  }

  // A string from its opening quote; it must be valid UTF-8 and may hold no
  // raw control character, and an escaped surrogate must come in a pair. The
  // decoded bytes are a view of the text itself when the string has no
  // escapes, else of a scratch buffer that the next string reuses; `raw` is
  // the text between the quotes.
  bool string(std::string_view& out, std::string_view& raw) {
    ++p_;
    const unsigned char* begin = p_;
    const unsigned char* run = p_;  // start of bytes not yet copied to scratch_
    bool escaped = false;
    for (;;) {
      if (p_ == end_) return error("unexpected end of JSON input in string");
      const unsigned char c = *p_;
      if (c == '"') {
        raw = std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(p_ - begin));
        if (escaped) {
          scratch_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
          out = scratch_;
        } else {
          out = raw;
        }
        ++p_;
        return true;
      }
      if (c < 0x20) return error("invalid control character in string");
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        const size_t len = utf8Length(p_, end_);
        if (len == 0) return error("invalid UTF-8 in string");
        p_ += len;
        continue;
      }
      if (!escaped) {
        escaped = true;
        scratch_.clear();
      }
      scratch_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      ++p_;
      if (p_ == end_) return error("unexpected end of JSON input in string");
      const unsigned char e = *p_++;
      switch (e) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          const long hi = hex4();
          if (hi < 0) return error("invalid \\u escape in string");
          char32_t r = static_cast<char32_t>(hi);
          if (hi >= 0xDC00 && hi <= 0xDFFF) return error("unpaired surrogate in string");
          if (hi >= 0xD800 && hi <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return error("unpaired surrogate in string");
            p_ += 2;
            const long lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) return error("unpaired surrogate in string");
            r = 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          }
          appendUtf8(scratch_, r);
          break;
        }
        default:
          return error("invalid escape in string");
      }
      run = p_;
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  Builder& b_;
  std::string error_;
  std::vector<bool> open_;  // the open containers, true for an object
  std::string scratch_;
};

// Builds Values. Children wait on shared stacks until their container
// closes; the container is then made once at its exact size.
class ValueBuilder {
 public:
  void open(bool object) { frames_.push_back({object, values_.size(), keys_.size()}); }
  void key(std::string_view k, std::string_view) { keys_.emplace_back(k); }
  void string(std::string_view s, std::string_view) { put(std::string(s)); }
  void number(std::string_view text) { put(Number{toDouble(text), std::string(text)}); }
  void literal(Document::Kind kind) {
    if (kind == Document::Kind::Null) {
      put(nullptr);
    } else {
      put(kind == Document::Kind::True);
    }
  }

  void close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const size_t n = values_.size() - f.values;
    if (f.object) {
      Object o;
      o.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        o.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(keys_[f.keys + i])),
                       std::forward_as_tuple(std::move(values_[f.values + i])));
      }
      keys_.resize(f.keys);
      values_.resize(f.values);
      put(std::move(o));
    } else {
      Array a;
      a.reserve(n);
      for (size_t i = 0; i < n; ++i) a.push_back(std::move(values_[f.values + i]));
      values_.resize(f.values);
      put(std::move(a));
    }
  }

  Value root;

 private:
  struct Frame {
    bool object;
    size_t values;  // where this container's children start on values_
    size_t keys;    // and its member keys on keys_
  };

  // Constructs the value in its place rather than moving one in.
  template <class T>
  void put(T&& v) {
    if (frames_.empty()) {
      root = Value(std::forward<T>(v));
    } else {
      values_.emplace_back(std::forward<T>(v));
    }
  }

  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
};

}  // namespace

// Builds a Document's tape.
class TapeBuilder {
 public:
  explicit TapeBuilder(Document& d) : d_(d) {}

  void open(bool object) {
    counted();
    open_.push_back(static_cast<std::uint32_t>(d_.words_.size()));
    d_.words_.push_back(word(object ? Document::Kind::Object : Document::Kind::Array, 0));
    d_.words_.push_back(0);
  }
  void key(std::string_view k, std::string_view raw) {
    ++d_.words_[open_.back()];
    string(k, raw, false);
  }
  void string(std::string_view s, std::string_view raw) { string(s, raw, true); }
  void number(std::string_view text) {
    counted();
    d_.words_.push_back(word(Document::Kind::Number, offset(text)));
  }
  void literal(Document::Kind kind) {
    counted();
    d_.words_.push_back(word(kind, 0));
  }
  void close() {
    d_.words_[open_.back() + 1] = static_cast<std::uint32_t>(d_.words_.size());
    open_.pop_back();
  }

 private:
  static std::uint32_t word(Document::Kind kind, std::uint32_t low) {
    return static_cast<std::uint32_t>(kind) << Document::kKindShift | low;
  }
  std::uint32_t offset(std::string_view within) const {
    return static_cast<std::uint32_t>(within.data() - d_.text_.data());
  }

  // A new element of an open array (an object counts its members by key).
  void counted() {
    if (!open_.empty() && d_.kind(open_.back()) == Document::Kind::Array) ++d_.words_[open_.back()];
  }

  // A string without escapes is its raw bytes. One with escapes is decoded
  // over its raw bytes, which the reader has passed and which are at least
  // as long (every escape is longer than what it stands for).
  void string(std::string_view decoded, std::string_view raw, bool element) {
    if (element) counted();
    if (decoded.data() == raw.data()) {
      d_.words_.push_back(word(Document::Kind::String, offset(raw)));
      return;
    }
    std::memcpy(d_.text_.data() + offset(raw), decoded.data(), decoded.size());
    d_.words_.push_back(word(Document::Kind::String, offset(raw)) | Document::kDecoded);
    d_.words_.push_back(static_cast<std::uint32_t>(decoded.size()));
  }

  Document& d_;
  std::vector<std::uint32_t> open_;
};

double numberValue(std::string_view text) { return toDouble(text); }

Result<Value> parse(std::string_view text) {
  ValueBuilder builder;
  if (auto read = Reader<ValueBuilder>(text, builder).run(); !read) return std::unexpected(read.error());
  return std::move(builder.root);
}

Result<Document> Document::parse(std::string text) {
  // Offsets into the text and sizes of containers have 28 bits.
  if (text.size() > kOffsetMask) return fail("JSON text too long");
  Document d;
  d.text_ = std::move(text);
  // Every value takes at least as many bytes of text as it takes words (a
  // container two of each, a string with escapes two words for four bytes
  // or more), so the tape never holds more words than the text has bytes.
  // Reserving that much address space up front means the tape is never
  // moved while growing; only the pages it fills are ever touched.
  d.words_.reserve(d.text_.size() + 1);
  TapeBuilder builder(d);
  if (auto read = Reader<TapeBuilder>(d.text_, builder).run(); !read) return std::unexpected(read.error());
  return d;
}

}  // namespace qel::json
