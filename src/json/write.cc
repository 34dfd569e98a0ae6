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

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& o) : out_(out), opt_(o) {}

  bool value(const Value& v, int depth) {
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
      case 4:
        return array(v.asArray(), depth);
      default:
        return object(v.asObject(), depth);
    }
  }

 private:
  bool number(const Number& n) {
    if (opt_.exactNumbers && !n.text.empty()) {
      out_ += n.text;
      return true;
    }
    if (!std::isfinite(n.value)) return false;
    appendNumber(out_, n.value);
    return true;
  }

  void newline(int depth) {
    if (opt_.indent <= 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * static_cast<size_t>(opt_.indent), ' ');
  }

  bool array(const Array& a, int depth) {
    if (a.empty()) {
      out_ += "[]";
      return true;
    }
    out_ += '[';
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out_ += ',';
      newline(depth + 1);
      if (!value(a[i], depth + 1)) return false;
    }
    newline(depth);
    out_ += ']';
    return true;
  }

  bool member(const Member& m, int depth) {
    newline(depth + 1);
    writeString(out_, m.first);
    out_ += opt_.indent > 0 ? ": " : ":";
    return value(m.second, depth + 1);
  }

  bool object(const Object& o, int depth) {
    if (o.empty()) {
      out_ += "{}";
      return true;
    }
    out_ += '{';
    if (opt_.sortKeys && !std::is_sorted(o.begin(), o.end(), byKey)) {
      std::vector<const Member*> order;
      order.reserve(o.size());
      for (const auto& m : o) order.push_back(&m);
      std::stable_sort(order.begin(), order.end(),
                       [](const Member* x, const Member* y) { return byKey(*x, *y); });
      for (size_t i = 0; i < order.size(); ++i) {
        if (i) out_ += ',';
        if (!member(*order[i], depth)) return false;
      }
    } else {
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) out_ += ',';
        if (!member(o[i], depth)) return false;
      }
    }
    newline(depth);
    out_ += '}';
    return true;
  }

  static bool byKey(const Member& x, const Member& y) { return x.first < y.first; }

  std::string& out_;
  const WriteOptions& opt_;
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

Result<std::string> write(const Value& v, const WriteOptions& options) {
  std::string out;
  Writer w(out, options);
  if (!w.value(v, 0)) return fail("json: unsupported value: NaN or infinity");
  return out;
}

}  // namespace qel::json
