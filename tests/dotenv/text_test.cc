// The dotenv text itself: how one assignment is encoded and merged into an
// existing file without disturbing anything else.
#include <gtest/gtest.h>

#include <string>

#include "dotenv/dotenv.h"

namespace qel::dotenv {
namespace {

// One encoding case: a name and value, and either the single line encodeEnv must return or its
// error sentence.
struct EncodeCase {
  std::string name;
  std::string value;
  std::string line;   // expected line, or
  std::string error;  // expected sentence
};

// A single quote is tried first, then a double quote, then a backquote; for example "it's" holds '
// and so gets double quotes, while "it's \n" also holds backslash-n, which double quotes would
// expand, so it gets backquotes; a value with no quote left is refused, and carriage returns and
// NUL bytes are refused with a different sentence.
TEST(EncodeEnv, ChoosesTheFirstQuoteTheValueLacks) {
  // Accepted names start with a letter or underscore and hold only letters, digits and
  // underscores, while a leading digit, a dash, a space, a newline, an export prefix and an empty
  // name are refused.
  const EncodeCase cases[] = {
      {"API_KEY", "abc", "API_KEY='abc'", ""},
      {"_x9", "a b\t c ", "_x9='a b\t c '", ""},
      {"K", "it's", "K=\"it's\"", ""},
      {"K", "it's \\n", "K=`it's \\n`", ""},  // backslash-n would be expanded inside double quotes
      {"K", "a\\nb", "K='a\\nb'", ""},
      {"K", "say \"hi\"", "K='say \"hi\"'", ""},
      {"K", "'\"", "K=`'\"`", ""},
      {"K", "two\nlines", "K='two\nlines'", ""},
      {"K", "$HOME #x", "K='$HOME #x'", ""},
      {"K", "'\"`", "", "Value cannot be represented losslessly in a standard dotenv file"},
      {"K", "'`\\n", "", "Value cannot be represented losslessly in a standard dotenv file"},
      {"K", "a\rb", "", "Value cannot be represented safely in this dotenv file"},
      {"K", std::string("a\0b", 3), "", "Value cannot be represented safely in this dotenv file"},
      {"K", "line\r\n", "", "Value cannot be represented safely in this dotenv file"},
      {"1BAD", "x", "", "Invalid environment variable name"},
      {"", "x", "", "Invalid environment variable name"},
      {"A-B", "x", "", "Invalid environment variable name"},
      {"A B", "x", "", "Invalid environment variable name"},
      {"export API", "x", "", "Invalid environment variable name"},
      {"K\n", "x", "", "Invalid environment variable name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.value);
    auto line = encodeEnv(c.name, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(line.has_value()) << line.error().text;
      EXPECT_EQ(*line, c.line);
    } else {
      // *line is printed only on an unexpected success, where it holds a value.
      ASSERT_FALSE(line.has_value()) << *line;
      EXPECT_EQ(line.error().text, c.error);
    }
  }
}

// One merge case: the existing text, the assignment to set, and either the whole expected text or
// the error sentence.
struct UpdateCase {
  const char* what;
  std::string text;
  std::string name;
  std::string value;
  std::string expected;  // expected text, or
  std::string error;     // expected sentence
};

// The first assignment of the name is replaced in place, export prefix and blanks included, each
// later duplicate is emptied but keeps its newline, and an absent name is appended, with a newline
// added first if the text lacks one; quoted values, even over several lines, are skipped whole,
// and an unterminated quote anywhere fails the update.
TEST(UpdateEnv, MergesOneAssignment) {
  // In the CRLF case only the replaced line loses its \r, because the new assignment ends with a
  // bare newline, and a replacement at the very end of the text gains no newline.
  const UpdateCase cases[] = {
      {"empty file", "", "API_KEY", "abc", "API_KEY='abc'\n", ""},
      {"append after final newline", "A=1\n", "B", "x", "A=1\nB='x'\n", ""},
      {"newline added before append", "A=1", "B", "x", "A=1\nB='x'\n", ""},
      {"export prefix replaced", "export API_KEY=old\nOTHER=1\n", "API_KEY", "new", "API_KEY='new'\nOTHER=1\n", ""},
      {"leading blanks and spaces around =", "  \tAPI_KEY \t= old value\nX=1", "API_KEY", "new",
       "API_KEY='new'\nX=1", ""},
      {"duplicate leaves an empty line", "K=1\nA=2\nK=3\nB=4\n", "K", "v", "K='v'\nA=2\n\nB=4\n", ""},
      {"three copies, last without newline", "K=1\nK=2\nK=3", "K", "v", "K='v'\n\n", ""},
      {"multi-line value replaced whole", "K='one\ntwo'\nA=1\n", "K", "new", "K='new'\nA=1\n", ""},
      {"multi-line written then replaced", "K='a\nb'\n", "K", "c\nd", "K='c\nd'\n", ""},
      {"line inside a quoted value is no assignment", "A=\"x\nK=inside\n\"\nK=real\n", "K", "v",
       "A=\"x\nK=inside\n\"\nK='v'\n", ""},
      {"quoted value of another name hides K", "A=`\nK=1\n`\n", "K", "v", "A=`\nK=1\n`\nK='v'\n", ""},
      {"text after closing quote belongs to the assignment", "K='a' # note\nB=2\n", "K", "v", "K='v'\nB=2\n", ""},
      {"comments and other lines untouched", "# K=old\n\n  # comment\nKEY=1\nK2=3\n", "K", "v",
       "# K=old\n\n  # comment\nKEY=1\nK2=3\nK='v'\n", ""},
      {"letter case matters", "api_key=1\n", "API_KEY", "v", "api_key=1\nAPI_KEY='v'\n", ""},
      {"name export itself", "export=1\n", "export", "v", "export='v'\n", ""},
      {"empty value at end of text", "K=", "K", "v", "K='v'", ""},
      {"CRLF file keeps its carriage returns", "A=1\r\nK=old\r\nB=2\r\n", "K", "v", "A=1\r\nK='v'\nB=2\r\n", ""},
      {"unterminated quote of another name", "OTHER=\"open\nK=1\n", "K", "v", "",
       "Existing dotenv file has an unterminated quoted value"},
      {"unterminated quote after the target", "K=1\nZ='x\n", "K", "v", "",
       "Existing dotenv file has an unterminated quoted value"},
      {"unterminated backquote of the target", "K=`x", "K", "v", "",
       "Existing dotenv file has an unterminated quoted value"},
      {"bad value refused before the scan", "K=1\n", "K", "a\rb", "",
       "Value cannot be represented safely in this dotenv file"},
      {"bad name refused", "K=1\n", "9K", "v", "", "Invalid environment variable name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = updateEnv(c.text, c.name, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(text.has_value()) << text.error().text;
      EXPECT_EQ(*text, c.expected);
    } else {
      // *text is printed only on an unexpected success.
      ASSERT_FALSE(text.has_value()) << *text;
      EXPECT_EQ(text.error().text, c.error);
    }
  }
}

// Four writes, through a multi-line value and a double-quoted one, must end as one write of w
// would, so each update has to find and replace the whole previous assignment.
TEST(UpdateEnv, RepeatedUpdatesAreStable) {
  std::string text = "A=1\nK=old\nB=2\n";
  for (const char* value : {"x", "y\nz", "it's", "w"}) {
    auto next = updateEnv(text, "K", value);
    ASSERT_TRUE(next.has_value()) << next.error().text;
    text = *next;
  }
  // K keeps its place between A and B.
  EXPECT_EQ(text, "A=1\nK='w'\nB=2\n");
}

}  // namespace
}  // namespace qel::dotenv
