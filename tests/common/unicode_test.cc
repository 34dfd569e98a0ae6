#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::unicode {
namespace {

TEST(Unicode, Utf8AndBlank) {
  EXPECT_TRUE(validUtf8("plain \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(validUtf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(validUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(validUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(validUtf8("\xE2\x82"));          // truncated
  EXPECT_TRUE(blank(""));
  EXPECT_TRUE(blank(" \t\r\n\v\f\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));
  EXPECT_FALSE(blank("  x  "));
  EXPECT_FALSE(blank("\xC0\xA0"));  // an overlong space is no space
}

TEST(Unicode, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"\xC2\xA0 ops \xE3\x80\x80\n", "ops"},
      {"a\xE2\x80\x83" "b", "a\xE2\x80\x83" "b"},  // space inside stays
      {" \xE2\x80\x8A", ""},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // ZERO WIDTH SPACE is no white space
      {" \xC0\xA0x\xC0\xA0 ", "\xC0\xA0x\xC0\xA0"},  // an invalid sequence stops the trim
      {"x \xF0\x9F\x98\x80 ", "x \xF0\x9F\x98\x80"},
      {" \xE3\x80", "\xE3\x80"},  // cut off at the end
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.text), c.trimmed) << c.text;
}

TEST(Unicode, Utf16RoundTripsAndRefusesBrokenText) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"a\x7F", u"a\x7F"},
      {"\xC3\xA9", u"\u00E9"},                       // two bytes
      {"\xE2\x82\xAC\xEF\xBF\xBF", u"\u20AC\uFFFF"},  // three bytes, up to the plane's end
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},          // a surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},          // U+10FFFF
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(fromUtf16(c.utf16), c.utf8) << c.utf8;
  }
  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xFF"}) EXPECT_EQ(toUtf16(bad), std::nullopt) << bad;
  for (std::u16string bad : {std::u16string(u"\xD83D"), std::u16string(u"\xDE00x"), std::u16string(u"x\xD83Dy")}) {
    EXPECT_EQ(fromUtf16(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace qel::unicode
