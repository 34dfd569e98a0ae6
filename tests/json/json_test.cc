#include "json/json.h"

#include "json/decode.h"
#include "json/document.h"

#include <gtest/gtest.h>

#include "support/double_numbers.h"

#include <cmath>
#include <optional>
#include <limits>
#include <string>

namespace qel::json {
namespace {

std::string compact(const Value& v) {
  auto r = write(v);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

Value parsed(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text);
  return r ? std::move(*r) : Value();
}

// Expected texts are what Go's encoding/json writes for the same float64.
TEST(JsonNumber, GoFloatFormat) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {100, "100"},
      {1e6, "1000000"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.5e-10, "1.5e-10"},
      {0.1, "0.1"},
      {0.000123, "0.000123"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatNumber(c.in), c.out) << c.in;
    EXPECT_EQ(compact(Value(c.in)), c.out) << c.in;
  }
}

TEST(JsonNumber, NonFiniteIsRefused) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(formatNumber(d), "");
    EXPECT_FALSE(write(Value(d)).has_value());
    EXPECT_FALSE(write(Value(Array{1, Object{{"x", Value(d)}}})).has_value());
  }
}

TEST(JsonNumber, ParsedTextAndValue) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* in;
    double value;
    const char* shortest;  // written from the double; empty: cannot be
  } cases[] = {
      {"12345678901234567890123", 12345678901234567890123.0, "1.2345678901234568e+22"},
      {"1.10", 1.1, "1.1"},
      {"0.1", 0.1, "0.1"},
      {"1E5", 1e5, "100000"},
      {"1E+2", 100, "100"},
      {"-1.5e-7", -1.5e-7, "-1.5e-7"},
      {"0.0000010", 1e-6, "0.000001"},
      {"9007199254740993", 9007199254740992.0, "9007199254740992"},
      {"18446744073709551615", 18446744073709551615.0, "18446744073709552000"},
      {"18446744073709551616", 18446744073709551616.0, "18446744073709552000"},
      {"-9223372036854775808", -9223372036854775808.0, "-9223372036854776000"},
      {"-9223372036854775809", -9223372036854775809.0, "-9223372036854776000"},
      {"0", 0, "0"},
      {"-0", -0.0, "-0"},
      {"-7", -7, "-7"},
      // Beyond a double's range: kept as text, infinite as a double.
      {"1e400", kInf, ""},
      {"-1e400", -kInf, ""},
      {"123456789e999999999999", kInf, ""},
      {"0.01e311", kInf, ""},
      {"0.000000001e309", 1e300, "1e+300"},
      // Too small to represent: rounds to a zero of its sign.
      {"1e-400", 0, "0"},
      {"-1e-400", -0.0, "-0"},
      {"10000e-328", 0, "0"},
  };
  for (const auto& c : cases) {
    Value v = parsed(c.in);
    ASSERT_TRUE(v.isNumber()) << c.in;
    EXPECT_EQ(v.asNumber().text, c.in);
    EXPECT_EQ(v.asNumber().value, c.value) << c.in;
    EXPECT_EQ(std::signbit(v.asNumber().value), std::signbit(c.value)) << c.in;
    // Exact mode writes the source text; otherwise the shortest form, which
    // an infinite value has not.
    EXPECT_EQ(*write(v, {.exactNumbers = true}), c.in);
    auto held = generic(Value(Array{v}));
    if (*c.shortest == 0) {
      EXPECT_FALSE(write(v).has_value()) << c.in;
      EXPECT_FALSE(held.has_value()) << c.in;
    } else {
      EXPECT_EQ(*write(v), c.shortest) << c.in;
      ASSERT_TRUE(held.has_value()) << c.in;
      EXPECT_EQ(*write(*held), std::string("[") + c.shortest + "]");
    }
  }
}

TEST(JsonNumber, NegativeZeroKeepsSign) {
  Value v = parsed("[-0, 0, -0.0]");
  const auto& a = v.asArray();
  EXPECT_EQ(a[0].asNumber().text, "-0");
  EXPECT_TRUE(std::signbit(a[0].asNumber().value));
  EXPECT_EQ(a[1].asNumber().text, "0");
  EXPECT_FALSE(std::signbit(a[1].asNumber().value));
  EXPECT_TRUE(std::signbit(a[2].asNumber().value));
  EXPECT_EQ(*write(v, {.exactNumbers = true}), "[-0,0,-0.0]");
  EXPECT_EQ(*write(v), "[-0,0,-0]");
}

TEST(JsonString, Escaping) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Invalid UTF-8: one replacement per byte that does not start a valid
      // sequence, decoding resuming at the next byte.
      {"a\xffz", R"("a\ufffdz")"},
      {"\x80\xbf", R"("\ufffd\ufffd")"},
      {"x\xc3", R"("x\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xc1\xbf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\xc3<", R"("\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    std::string out;
    writeString(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(compact(Value(c.in)), c.out);
  }
}

TEST(JsonWrite, CompactAndIndented) {
  Value v(Object{{"b", Array{1, 2}}, {"a", Object{}}, {"c", Array{}}, {"d", Object{{"y", nullptr}, {"x", true}}}});
  EXPECT_EQ(compact(v), R"({"b":[1,2],"a":{},"c":[],"d":{"y":null,"x":true}})");
  EXPECT_EQ(*write(v, {.sortKeys = true}), R"({"a":{},"b":[1,2],"c":[],"d":{"x":true,"y":null}})");
  EXPECT_EQ(*write(v, {.indent = 2, .sortKeys = true}),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"x\": true,\n"
            "    \"y\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(*write(Value(Array{Array{}, "s"}), {.indent = 2}), "[\n  [],\n  \"s\"\n]");
  EXPECT_EQ(*write(Value("x"), {.indent = 2}), "\"x\"");
  EXPECT_EQ(*write(Value(Object{}), {.indent = 2}), "{}");
  // Keys sort by bytes: upper case before lower case, UTF-8 after ASCII.
  Value keys(Object{{"\xc3\xa9", 1}, {"b", 2}, {"B", 3}, {"a", 4}, {"ab", 5}});
  EXPECT_EQ(*write(keys, {.sortKeys = true}), "{\"B\":3,\"a\":4,\"ab\":5,\"b\":2,\"\xc3\xa9\":1}");
  // Keys are escaped like any string.
  EXPECT_EQ(compact(Value(Object{{"<k>", "&"}})), R"({"\u003ck\u003e":"\u0026"})");
}

TEST(JsonParse, KeepsOrderAndDuplicates) {
  Value v = parsed(R"( {"b":1,"a":{"z":[true,false,null],"y":"s"},"b":2} )");
  const auto& m = v.asObject();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].first, "b");
  EXPECT_EQ(v.find("b")->asNumber().value, 2);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(compact(v), R"({"b":1,"a":{"z":[true,false,null],"y":"s"},"b":2})");

  Value g = *generic(v);
  EXPECT_EQ(compact(g), R"({"a":{"y":"s","z":[true,false,null]},"b":2})");
  EXPECT_TRUE(g.find("b")->asNumber().text.empty());
  // Duplicates inside nested objects and arrays are resolved too.
  EXPECT_EQ(compact(*generic(parsed(R"([{"k":1,"j":0,"k":{"q":1,"p":2,"q":3}}])"))),
            R"([{"j":0,"k":{"p":2,"q":3}}])");
}

TEST(JsonParse, Values) {
  Value v = parsed("\t\r\n[\"a\\u003cb\\ud83d\\ude00\\n\", {}, [], 1.5e2]\n");
  const auto& a = v.asArray();
  EXPECT_EQ(a[0].asString(), "a<b\xf0\x9f\x98\x80\n");
  EXPECT_TRUE(a[1].isObject());
  EXPECT_TRUE(a[2].isArray());
  EXPECT_EQ(a[3].asNumber().value, 150);
  EXPECT_TRUE(parsed("null").isNull());
  EXPECT_TRUE(parsed(" true ").asBool());
  EXPECT_EQ(parsed("\"\"").asString(), "");
}

TEST(JsonParse, Errors) {
  const std::string cases[] = {
      "",
      "   ",
      "1 2",
      "{} {}",
      "{}x",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "[1",
      "01",
      "1.",
      ".5",
      "+1",
      "NaN",
      "'a'",
      "\"a",
      "\"\t\"",
      "\"\\x\"",
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      "\xef\xbb\xbf{}",
      "[1]/*c*/",
      // A NUL byte must not end the text early.
      std::string("1\0", 2),
      std::string("{}\0{}", 5),
      std::string("\"a\0\"", 4),
  };
  for (const auto& c : cases) {
    auto r = parse(c);
    EXPECT_FALSE(r.has_value()) << c;
    EXPECT_FALSE(Document::parse(c).has_value()) << c;
    if (!r) {
      EXPECT_FALSE(r.error().text.empty());
    }
  }
}

TEST(JsonParse, NestingLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = parse(nested(10000));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(write(*ok)->size(), 20000u);
  EXPECT_EQ(*generic(*ok), *ok);

  // Every whole-tree operation copes with the deepest accepted document, in
  // objects as well as arrays.
  std::string mixed;
  for (int i = 0; i < 5000; ++i) mixed += "{\"k\":[";
  mixed += "1.50";
  for (int i = 0; i < 5000; ++i) mixed += "]}";
  auto deep = parse(mixed);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(*write(*deep, {.exactNumbers = true}), mixed);
  std::string shortest = mixed;
  shortest.replace(shortest.find("1.50"), 4, "1.5");
  EXPECT_EQ(*write(*deep, {.sortKeys = true}), shortest);
  Value copy = *deep;
  EXPECT_EQ(copy, *deep);
  Value g = *generic(*deep);
  EXPECT_EQ(g, *deep);
  copy = g;
  copy = std::move(g);
  copy = Value(1);
  EXPECT_EQ(copy, Value(1));
  EXPECT_FALSE(parse(nested(10001)).has_value());
  EXPECT_FALSE(parse(nested(200000)).has_value());
  std::string objects;
  for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
  objects += "1" + std::string(10001, '}');
  EXPECT_FALSE(parse(objects).has_value());
}

// A Document prints what the writer prints for the parsed value with sorted
// keys and exact numbers, compact or indented, however deep.
TEST(JsonDocument, PrintsAsTheWriterDoes) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += i % 2 ? "{\"k\":" : "[";
  deep += "1.50";
  for (int i = 999; i >= 0; --i) deep += i % 2 ? "}" : "]";
  // Strings longer than a printed piece, with characters of every width and
  // escapes falling across the piece boundaries.
  std::string wide = "\"";
  for (int i = 0; i < 40000; ++i) wide += i % 7 ? "\xe2\x82\xac" : (i % 3 ? "<\\n" : "\xe2\x80\xa8\xc3\xa9\xf0\x9f\x98\x80");
  wide += "\"";
  const std::string ascii = "[\"" + std::string(65535, 'a') + "\xc3\xa9" + std::string(65534, 'b') + "\\u2028&\"]";
  std::string numbers, fitting;  // the shared numbers; those of them a double holds
  for (const auto& n : test::kDoubleNumbers) {
    numbers += (numbers.empty() ? "" : ",") + n.number;
    if (!n.printed.empty()) fitting += n.number + ",";
  }
  const std::string docs[] = {
      wide, ascii,
      R"({"b":[)" + numbers + R"(],"a":{"y":null,"x":[true,false]}})",
      "\"a\\u003c\\n\\ud83d\\ude00\\u00e9\xc3\xa9\"",
      R"({"z":{},"\u00e9":[],"e\u0301":[[[]]],"":"",)" "\"\xe2\x80\xa8\":\"<&>\"}",
      "[]", "{}", "-0", "null", " [ 1 , { \"k\" : \"v\" } ] ",
      deep,
  };
  for (const auto& doc : docs) {
    auto value = parse(doc);
    ASSERT_TRUE(value) << doc;
    auto document = Document::parse(doc);
    ASSERT_TRUE(document) << doc;
    for (int indent : {0, 2}) {
      io::StringWriter out;
      ASSERT_TRUE(document->writeTo(out, {.indent = indent, .sortKeys = true, .dropTopLevel = {}}, "\n"));
      EXPECT_EQ(out.text, *write(*value, {.indent = indent, .sortKeys = true, .exactNumbers = true}) + "\n") << doc;
    }
  }
  // Printed from doubles, a Document gives what the writer gives for the
  // generic value; a number beyond the range of a double is found first.
  const std::string generics[] = {
      docs[2], docs[4], deep, wide, "[" + fitting + "1.50,-1.5e-7,1e21,-2]",
      R"({"b":1,"t":{"t":2.50},"a":{"b":1,"a":2,"b":3e0},"b":4,"t":5})", "1e400", R"({"x":[-1e400]})",
  };
  for (const auto& doc : generics) {
    SCOPED_TRACE(doc);
    auto document = Document::parse(doc);
    ASSERT_TRUE(document);
    auto held = generic(*parse(doc));
    EXPECT_EQ(document->numbersFitDouble(), held.has_value());
    if (!held) continue;
    for (int indent : {0, 2}) {
      io::StringWriter out;
      ASSERT_TRUE(document->writeTo(out, {.indent = indent, .sortKeys = true, .dropTopLevel = {}, .exactNumbers = false}, "\n"));
      EXPECT_EQ(out.text, *write(*held, {.indent = indent, .sortKeys = true}) + "\n");
    }
  }
  {
    auto beyond = Document::parse(R"({"a":1,"b":[1e400]})");
    io::StringWriter out;
    EXPECT_FALSE(beyond->writeTo(out, {.indent = 0, .sortKeys = true, .dropTopLevel = {}, .exactNumbers = false}, ""));
  }

  // Sorting keeps one member per key, the last one read; only a top-level
  // object loses the members named.
  auto document = Document::parse(R"({"b":1,"t":{"t":2},"a":{"b":1,"a":2,"b":3},"b":4,"t":5})");
  ASSERT_TRUE(document);
  io::StringWriter out;
  ASSERT_TRUE(document->writeTo(out, {.indent = 0, .sortKeys = true, .dropTopLevel = {"b"}}, ""));
  EXPECT_EQ(out.text, R"({"a":{"a":2,"b":3},"t":5})");
  io::StringWriter kept;
  ASSERT_TRUE(document->writeTo(kept, {.indent = 0, .sortKeys = false, .dropTopLevel = {}}, ""));
  EXPECT_EQ(kept.text, R"({"b":1,"t":{"t":2},"a":{"b":1,"a":2,"b":3},"b":4,"t":5})");
}

TEST(JsonFold, FindFoldAndFoldEquals) {
  EXPECT_TRUE(foldEquals("hookToken", "HOOKTOKEN"));
  EXPECT_TRUE(foldEquals("URL", "url"));
  EXPECT_TRUE(foldEquals("", ""));
  EXPECT_FALSE(foldEquals("url", "urls"));
  EXPECT_FALSE(foldEquals("url", "ur"));
  EXPECT_FALSE(foldEquals("a_b", "a-b"));
  EXPECT_FALSE(foldEquals("[", "{"));  // differ by 0x20 but are no letters
  EXPECT_FALSE(foldEquals("@", "`"));
  // The two non-ASCII runes that fold to ASCII letters.
  EXPECT_TRUE(foldEquals("hoo\xe2\x84\xaaToken", "hookToken"));
  EXPECT_TRUE(foldEquals("\xc5\xbf" "ecret", "secret"));
  EXPECT_FALSE(foldEquals("\xc3\xa9", "e"));

  // A decoded record matches names the same way: every member that matches a
  // field sets it in turn, so the last one stands, exact or folded.
  std::string token, url, nothing;
  using decode::field;
  ASSERT_TRUE(decode::object(parsed(R"({"Token":"t","URL":"u1","url":"u2","Other":1})"),
                             {field("token", token), field("Url", url), field("nothing", nothing)}, false));
  EXPECT_EQ(token, "t");
  EXPECT_EQ(url, "u2");
  EXPECT_EQ(nothing, "");
  Value w = parsed(R"({"url":"exact","URL":"later"})");
  ASSERT_TRUE(decode::object(w, {field("url", url)}, false));
  EXPECT_EQ(url, "later");
  EXPECT_EQ(w.find("url")->asString(), "exact");
  // A key that equals one field exactly goes to it, not to another that it
  // matches only by letter case.
  std::string upper, lower;
  ASSERT_TRUE(decode::object(parsed(R"({"url":"x"})"), {field("URL", upper), field("url", lower)}, false));
  EXPECT_EQ(upper, "");
  EXPECT_EQ(lower, "x");
}

// The one decoding rule every record of the program goes through.
TEST(JsonDecode, OneRuleForNullDuplicatesTypesAndIntegers) {
  struct Case {
    const char* text;
    const char* record;  // the fields after decoding; "fail" when decoding fails
  };
  const Case cases[] = {
      {"null", "s= o=- n=0 b=0 any=null"},
      {"[]", "fail"},
      {R"({"s":"a","s":null,"n":5,"n":null,"b":true,"b":null})", "s=a o=- n=5 b=1 any=null"},
      {R"({"o":"a","o":null})", "s= o=- n=0 b=0 any=null"},
      {R"({"o":"a"})", "s= o=a n=0 b=0 any=null"},
      {R"({"any":5,"any":null})", "s= o=- n=0 b=0 any=null"},
      {R"({"any":null,"ANY":[1,"x"]})", "s= o=- n=0 b=0 any=[1,\"x\"]"},
      {R"({"s":5,"s":"later"})", "fail"},
      {R"({"b":"true"})", "fail"},
      {R"({"n":-9223372036854775808})", "s= o=- n=-9223372036854775808 b=0 any=null"},
      {R"({"n":9223372036854775808})", "fail"},
      {R"({"n":1.0})", "fail"},
      {R"({"n":1e2})", "fail"},
      {R"({"n":"1"})", "fail"},
      {R"({"unknown":{"n":"x"}})", "s= o=- n=0 b=0 any=null"},
  };
  for (const Case& c : cases) {
    std::string str;
    std::optional<std::string> opt;
    long long n = 0;
    bool b = false;
    Value any;
    using decode::field;
    const bool ok = decode::object(
        parsed(c.text), {field("s", str), field("o", opt), field("n", n), field("b", b), field("any", any)},
        false);
    const std::string record = "s=" + str + " o=" + opt.value_or("-") + " n=" + std::to_string(n) + " b=" +
                               std::to_string(b) + " any=" + *decode::compact(any);
    EXPECT_EQ(ok ? record : "fail", c.record) << c.text;
  }
  // A strict decoding refuses what a lenient one skips.
  long long n = 0;
  EXPECT_FALSE(decode::object(parsed(R"({"n":1,"other":null})"), {decode::field("n", n)}, true));
  EXPECT_TRUE(decode::object(parsed(R"({"N":1})"), {decode::field("n", n)}, true));
  EXPECT_EQ(n, 1);
  // A number held as a double (a service answer, after generic()) is an
  // integer when its value is one.
  EXPECT_TRUE(decode::integer(*generic(parsed("1e3")), n));
  EXPECT_EQ(n, 1000);
  EXPECT_FALSE(decode::integer(*generic(parsed("2.5")), n));
  EXPECT_FALSE(decode::integer(*generic(parsed("1e19")), n));
  EXPECT_EQ(n, 1000);
}

TEST(JsonValue, SetAndEquality) {
  Value v;
  v.set("b", 1);
  v.set("a", "x");
  v.set("b", 2);
  EXPECT_EQ(compact(v), R"({"b":2,"a":"x"})");
  Value d = parsed(R"({"k":1,"j":2,"k":3})");
  d.set("k", 4);
  EXPECT_EQ(compact(d), R"({"k":4,"j":2})");

  EXPECT_TRUE(d.erase("k"));
  EXPECT_FALSE(d.erase("k"));
  EXPECT_EQ(compact(d), R"({"j":2})");
  Value twice = parsed(R"({"t":1,"u":2,"t":3})");
  EXPECT_TRUE(twice.erase("t"));
  EXPECT_EQ(compact(twice), R"({"u":2})");
  EXPECT_FALSE(Value("s").erase("t"));

  const size_t size = 3;
  EXPECT_EQ(compact(Value(Array{size, 7u, 18446744073709551615ull, -5L})), "[3,7,18446744073709552000,-5]");

  EXPECT_EQ(parsed("[1.10, {\"a\":null}]"), Value(Array{1.1, Object{{"a", nullptr}}}));
  EXPECT_FALSE(parsed("[1]") == parsed("[true]"));
  EXPECT_FALSE(parsed(R"({"a":1,"b":2})") == parsed(R"({"b":2,"a":1})"));
  EXPECT_EQ(*generic(parsed(R"({"a":1,"b":2})")), *generic(parsed(R"({"b":2,"a":1})")));
}

}  // namespace
}  // namespace qel::json
