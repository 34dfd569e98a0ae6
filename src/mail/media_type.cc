/*
 * Parses a Content-Type header value into its lower-case "type/subtype" and checks the parameters
 * after the first semicolon, without keeping their values. Each parameter must be a token name,
 * "=", then a token or a double-quoted string, with whitespace allowed around the separators. A
 * repeated parameter name makes the whole value invalid. mediaTypeIs compares the parsed type with
 * an expected lower-case string. The helpers treat bytes as ASCII: only A–Z are lowered, and bytes
 * 0x80 and above are never token characters.
 */
#include "mail/media_type.h"

#include <set>

namespace qel::mail {

namespace {

// Only visible ASCII can be a token character: control bytes, space, DEL and 0x80 and above are
// refused, and so are the listed separators.
bool tokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return false;
    default:
      return true;
  }
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Length of the leading run of token characters; 0 means the view does not start with a token.
std::size_t token(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && tokenChar(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

}  // namespace

std::optional<std::string> parseMediaType(std::string_view value) {
  // With no semicolon this is npos, and substr(0, npos) takes the whole value as the type.
  std::size_t semi = value.find(';');
  std::string type = lower(trim(value.substr(0, semi)));
  // type "/" subtype, both tokens.
  std::string_view t = type;
  std::size_t n = token(t);
  if (n == 0) return std::nullopt;
  t.remove_prefix(n);
  if (t.empty() || t.front() != '/') return std::nullopt;
  t.remove_prefix(1);
  n = token(t);
  // The subtype must reach the end of the trimmed type part, so "text/plain x" fails: the space
  // ends the token with bytes left over.
  if (n == 0 || n != t.size()) return std::nullopt;

  std::set<std::string> seen;
  // The rest starts at the semicolon itself, so the loop's first check finds the ';' it requires.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  for (;;) {
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    // A value such as "text/plain;" is therefore accepted as "text/plain".
    if (rest.empty()) break;  // a trailing semicolon
    std::size_t k = token(rest);
    if (k == 0) return std::nullopt;
    std::string key = lower(rest.substr(0, k));
    rest.remove_prefix(k);
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      while (i < rest.size()) {
        // A backslash skips the byte after it, so \" does not close the string; a backslash as the
        // last byte only advances by one, leaving the string unclosed.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          i += 2;
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          ++i;
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i);
    } else {
      std::size_t v = token(rest);
      if (v == 0) return std::nullopt;
      rest.remove_prefix(v);
    }
    // The check runs after the value is consumed; names are lower-cased, so "Charset=a; charset=b"
    // is refused as a duplicate.
    if (!seen.insert(key).second) return std::nullopt;
  }
  return type;
}

bool mediaTypeIs(std::string_view value, std::string_view expected) {
  auto type = parseMediaType(value);
  return type && *type == expected;
}

}  // namespace qel::mail
