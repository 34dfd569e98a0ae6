#include <gtest/gtest.h>

#include "common/args.h"

namespace qel {
namespace {

struct ArgsCase {
  std::vector<std::string> words;
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;
  std::string error;  // empty: parses
};

class ParseArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgsTest, ParsesOrRefuses) {
  const auto& c = GetParam();
  auto r = parseArgs(c.words);
  if (!c.error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    return;
  }
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->words, c.positional);
  EXPECT_EQ(r->flags, c.flags);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseArgsTest,
    ::testing::Values(
        ArgsCase{{"--wait", "--env", ".env"}, {}, {{"wait", "true"}, {"env", ".env"}}, ""},
        ArgsCase{{"--env", "--var", "X"}, {}, {}, "Missing --env value"},
        ArgsCase{{"secrets", "save", "--var"}, {}, {}, "Missing --var value"},
        ArgsCase{{"--purpose", "-x"}, {}, {{"purpose", "-x"}}, ""},
        ArgsCase{{"--env=.env"}, {}, {}, "Unknown flag --env=.env"},
        ArgsCase{{"--"}, {}, {}, "Unknown flag --"},
        ArgsCase{{"--output", "x"}, {}, {}, "Unknown flag --output"},
        ArgsCase{{"--env", "a", "--env", "b"}, {}, {{"env", "b"}}, ""},
        ArgsCase{{"--env", ""}, {}, {{"env", ""}}, ""},
        ArgsCase{{"-", "-x", "secrets", "--request-id", "--"}, {}, {}, "Missing --request-id value"},
        ArgsCase{{"-", "-x", "secrets", "--wait", "request", "N"},
                 {"-", "-x", "secrets", "request", "N"},
                 {{"wait", "true"}},
                 ""},
        ArgsCase{{"--name", "n", "--contact", "c", "--expires-in", "60", "--var", "V"},
                 {},
                 {{"name", "n"}, {"contact", "c"}, {"expires-in", "60"}, {"var", "V"}},
                 ""}));

TEST(ArgsFlag, EmptyValueCountsAsNotGiven) {
  auto r = parseArgs({"--env", "", "--var", "X"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has("env"));
  EXPECT_TRUE(r->has("var"));
  EXPECT_EQ(r->flag("missing"), "");
}

}  // namespace
}  // namespace qel
