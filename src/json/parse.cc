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

class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }

  bool number_integer(number_integer_t n) {
    // The lexer hands over a negative-signed integer token this way; the only
    // one whose value is 0 is "-0", which must keep its sign and its text.
    if (n == 0) return put(Value(Number{-0.0, "-0"}));
    return put(Value(Number{static_cast<double>(n), toText(n)}));
  }
  bool number_unsigned(number_unsigned_t n) {
    return put(Value(Number{static_cast<double>(n), toText(n)}));
  }
  bool number_float(number_float_t d, const string_t& text) {
    return put(Value(Number{d, text}));
  }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t&) { return false; }

  bool start_object(size_t) { return open(Value(Object{})); }
  bool start_array(size_t) { return open(Value(Array{})); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    // Built in place: moving a fresh null Value in trips GCC 12's
    // maybe-uninitialized warning on the variant's unused alternatives.
    stack_.back()->asObject().emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(k)),
                                           std::forward_as_tuple());
    return true;
  }

  bool parse_error(size_t, const std::string& /*token*/, const nlohmann::json::exception& e) {
    error_ = e.what();
    return false;
  }

  Value root;
  std::string error_;

 private:
  template <class T>
  static std::string toText(T n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
  }

  // Places a finished value where the parser is: the root, the next element of
  // the open array, or the value of the member whose key came last.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    if (top->isArray()) {
      auto& a = top->asArray();
      a.push_back(std::move(v));
      return &a.back();
    }
    auto& slot = top->asObject().back().second;
    slot = std::move(v);
    return &slot;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting too deep";
      return false;
    }
    // Pointers on the stack stay valid: a container only grows while it is
    // on top, and then nothing below it is touched.
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Value*> stack_;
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
