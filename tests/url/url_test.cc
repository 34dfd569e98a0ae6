#include "http/url.h"

#include <gtest/gtest.h>

namespace qel::url {
namespace {

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* opaque;
  bool hasUser;
  const char* host;
  const char* hostname;
  const char* port;
  const char* path;
  const char* rawQuery;
  bool forceQuery;
  const char* fragment;
  bool hasFragment;
};

// Expected values are those of Go's net/url.Parse.
const ParseCase kParse[] = {
    {"https://h", "https", "", false, "h", "h", "", "", "", false, "", false},
    {"HTTPS://h:8443/", "https", "", false, "h:8443", "h", "8443", "/", "", false, "", false},
    {"hTtP+Ws://H", "http+ws", "", false, "H", "H", "", "", "", false, "", false},
    {"MaILto:U@H", "mailto", "U@H", false, "", "", "", "", "", false, "", false},
    {"http://[::1]:80", "http", "", false, "[::1]:80", "::1", "80", "", "", false, "", false},
    {"http://[::1]", "http", "", false, "[::1]", "::1", "", "", "", false, "", false},
    {"http://[fe80::1%25en0]:8080/", "http", "", false, "[fe80::1%en0]:8080", "fe80::1%en0", "8080", "/", "", false, "", false},
    {"https://u@h", "https", "", true, "h", "h", "", "", "", false, "", false},
    {"https://u:p%40@h:1/", "https", "", true, "h:1", "h", "1", "/", "", false, "", false},
    {"https://@h", "https", "", true, "h", "h", "", "", "", false, "", false},
    {"https://h?q", "https", "", false, "h", "h", "", "", "q", false, "", false},
    {"https://h?", "https", "", false, "h", "h", "", "", "", true, "", false},
    {"https://h/?a=1?b", "https", "", false, "h", "h", "", "/", "a=1?b", false, "", false},
    {"https://h#f", "https", "", false, "h", "h", "", "", "", false, "f", true},
    {"https://h#", "https", "", false, "h", "h", "", "", "", false, "", true},
    {"https://h/p%20q#a%20b", "https", "", false, "h", "h", "", "/p q", "", false, "a b", true},
    {"mailto:x", "mailto", "x", false, "", "", "", "", "", false, "", false},
    {"https:h/p", "https", "h/p", false, "", "", "", "", "", false, "", false},
    {"localhost:8080", "localhost", "8080", false, "", "", "", "", "", false, "", false},
    {"https://h/p", "https", "", false, "h", "h", "", "/p", "", false, "", false},
    {"https://h/a%2Fb/", "https", "", false, "h", "h", "", "/a/b/", "", false, "", false},
    {"https://h:", "https", "", false, "h:", "h", "", "", "", false, "", false},
    {"https:///p", "https", "", false, "", "", "", "/p", "", false, "", false},
    {"//h/p", "", "", false, "h", "h", "", "/p", "", false, "", false},
    {"/just/path", "", "", false, "", "", "", "/just/path", "", false, "", false},
    {"http://127.0.0.1:8080", "http", "", false, "127.0.0.1:8080", "127.0.0.1", "8080", "", "", false, "", false},
    {"a+b-c.d://h", "a+b-c.d", "", false, "h", "h", "", "", "", false, "", false},
    {"", "", "", false, "", "", "", "", "", false, "", false},
};

TEST(Url, ParsesLikeGo) {
  for (const auto& c : kParse) {
    SCOPED_TRACE(c.text);
    auto u = parse(c.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->hasUser, c.hasUser);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->forceQuery, c.forceQuery);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->hasFragment, c.hasFragment);
  }
}

TEST(Url, RefusesWhatGoRefuses) {
  for (const char* text : {
           ":foo",                 // missing scheme
           "1http://h",            // no scheme, and a colon in the first segment
           "https://h:port",       // port not digits
           "https://[::1",         // missing ']'
           "https://[::1]x",       // junk after the bracket
           "https://h h",          // space in host
           "https://a b@h",        // space in user information
           "https://%41",          // escaped ASCII in host
           "https://h/%zz",        // bad escape in path
           "https://h/%4",         // truncated escape
           "https://h#%zz",        // bad escape in fragment
           "https://h\n",          // control character
           "https://h\x7f",
       }) {
    EXPECT_FALSE(parse(text)) << text;
  }
}

TEST(Url, PathEscapeLikeGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"-._~", "-._~"},
      {"$&+:=@", "$&+:=@"},
      {"a b", "a%20b"},
      {"a/b?c;d,e", "a%2Fb%3Fc%3Bd%2Ce"},
      {"!*'()", "%21%2A%27%28%29"},
      {"%#[]\"<>", "%25%23%5B%5D%22%3C%3E"},
      {"\xc3\xa9", "%C3%A9"},
      {"..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathEscape(in), want) << in;
  EXPECT_EQ(pathEscape(std::string_view("\0\n", 2)), "%00%0A");
}

TEST(Url, QueryEscapeLikeGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"-_.~", "-_.~"},
      {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},
      {"$@:;,", "%24%40%3A%3B%2C"},
      {"*!", "%2A%21"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(queryEscape(in), want) << in;
}

TEST(Url, EncodeQuerySortsByKeyKeepingValueOrder) {
  EXPECT_EQ(encodeQuery({{"b", "2"}, {"a", "x y"}, {"a", "1"}, {"c&d", "="}}), "a=x+y&a=1&b=2&c%26d=%3D");
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"limit", ""}}), "limit=");
}

}  // namespace
}  // namespace qel::url
