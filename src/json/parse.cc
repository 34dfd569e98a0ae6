// The parser: nlohmann-json's SAX events assembled into Values, keeping member
// order, duplicate keys and the source text of every number.
#include <charconv>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "json/json.h"

namespace qel::json {

namespace {

// Deeper documents are refused: the tree's destructor, equality, generic() and
// the writer all recurse once per level.
constexpr size_t kMaxDepth = 10000;

// Children wait on shared scratch stacks until their container closes; the
// container is then made once at its exact size. This avoids growing every
// array and object step by step and leaves no spare capacity behind.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool b) { return put(b); }

  bool number_integer(number_integer_t n) {
    // The lexer hands over a negative-signed integer token this way; the only
    // one whose value is 0 is "-0", which must keep its sign and its text.
    if (n == 0) return put(Number{-0.0, "-0"});
    return put(Number{static_cast<double>(n), toText(n)});
  }
  bool number_unsigned(number_unsigned_t n) {
    return put(Number{static_cast<double>(n), toText(n)});
  }
  bool number_float(number_float_t d, const string_t& text) { return put(Number{d, text}); }
  bool string(string_t& s) { return put(std::move(s)); }
  bool binary(binary_t&) { return false; }

  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool key(string_t& k) {
    keys_.push_back(std::move(k));
    return true;
  }

  bool end_array() {
    const size_t start = frames_.back().values;
    frames_.pop_back();
    Array a;
    a.reserve(values_.size() - start);
    for (size_t i = start; i < values_.size(); ++i) a.push_back(std::move(values_[i]));
    values_.resize(start);
    return put(std::move(a));
  }

  bool end_object() {
    const Frame f = frames_.back();
    frames_.pop_back();
    Object o;
    const size_t n = values_.size() - f.values;
    o.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      o.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(keys_[f.keys + i])),
                     std::forward_as_tuple(std::move(values_[f.values + i])));
    }
    values_.resize(f.values);
    keys_.resize(f.keys);
    return put(std::move(o));
  }

  bool parse_error(size_t, const std::string& /*token*/, const nlohmann::json::exception& e) {
    error_ = e.what();
    return false;
  }

  Value root;
  std::string error_;

 private:
  struct Frame {
    size_t values;  // where this container's children start on values_
    size_t keys;    // and its member keys on keys_
  };

  template <class T>
  static std::string toText(T n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
  }

  template <class T>
  bool put(T&& v) {
    if (frames_.empty()) {
      root = Value(std::forward<T>(v));
    } else {
      values_.emplace_back(std::forward<T>(v));
    }
    return true;
  }

  bool open(bool) {
    if (frames_.size() >= kMaxDepth) {
      error_ = "nesting too deep";
      return false;
    }
    frames_.push_back({values_.size(), keys_.size()});
    return true;
  }

  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  // nlohmann skips a leading byte order mark; a JSON text does not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid character at start of JSON text");
  // nlohmann's lexer takes a NUL byte for the end of the input, which would
  // let trailing data through. No valid JSON text holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return fail("invalid character NUL in JSON text");
  Builder builder;
  try {
    const char* begin = text.data();
    const bool ok = nlohmann::json::sax_parse(begin, begin + text.size(), &builder,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return fail(builder.error_.empty() ? "invalid JSON" : builder.error_);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("invalid JSON");
  }
  return std::move(builder.root);
}

}  // namespace qel::json
