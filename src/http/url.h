// URL parsing and escaping with the rules of a Go-style net/url: what the
// origin checks, the hook address check and the request paths rely on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::url {

struct Url {
  std::string scheme;    // in lower case: a scheme is case-insensitive
  std::string opaque;    // set for "scheme:opaque" forms
  bool hasUser = false;  // user information present
  std::string host;      // host with port, brackets kept for IPv6 ("[::1]:80")
  std::string path;      // decoded path
  std::string rawQuery;  // after "?", without it
  bool forceQuery = false;   // a "?" with nothing after it
  std::string fragment;
  bool hasFragment = false;

  // Host without port and without IPv6 brackets.
  std::string hostname() const;
  std::string port() const;
};

// Parses an absolute or relative URL; nullopt when it does not parse.
std::optional<Url> parse(std::string_view text);

// Escapes text to stand as one path segment ("/" and "?" escaped, spaces as %20).
std::string pathEscape(std::string_view s);
// Escapes text for a query value in form encoding (spaces as "+").
std::string queryEscape(std::string_view s);
// key=value pairs joined by "&", sorted by key, each side query-escaped.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace qel::url
