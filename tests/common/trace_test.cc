#include "common/trace.h"

#include <gtest/gtest.h>

#include "support/in_process.h"

namespace qel {
namespace {

TEST(Trace, OnlyANonEmptyValueOtherThanZeroAsksForIt) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}, {" ", true},
  };
  for (const auto& [value, on] : cases) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (value) vars.emplace_back("QEL_DEBUG", *value);
    const test::FixedEnvironment env(vars);
    io::StringWriter err;
    {
      const trace::Session session(env, err);
      EXPECT_EQ(trace::on(), on) << value.value_or("(unset)");
      trace::write("event");
      trace::configuration("machine.json", "/h/m.json", "default");
    }
    EXPECT_FALSE(trace::on());
    EXPECT_EQ(err.text, on ? "qel debug: event\nqel debug: configuration machine.json: \"/h/m.json\" (from default)\n" : "")
        << value.value_or("(unset)");
  }
}

TEST(Trace, OneEventIsOneLineWhateverItNames) {
  const test::FixedEnvironment env(std::vector<std::pair<std::string, std::string>>{{"QEL_DEBUG", "1"}});
  io::StringWriter err;
  const trace::Session session(env, err);
  trace::write("run \"a\nb\"\r\x1b[2J\x7f end");
  EXPECT_EQ(err.text, "qel debug: run \"a\\x0ab\"\\x0d\\x1b[2J\\x7f end\n");
  EXPECT_EQ(trace::quote("a \"b\" \\c\td"), "\"a \\\"b\\\" \\\\c\\x09d\"");
}

TEST(Trace, ASessionRestoresTheOneBefore) {
  const test::FixedEnvironment on(std::vector<std::pair<std::string, std::string>>{{"QEL_DEBUG", "1"}});
  const test::FixedEnvironment off(std::vector<std::pair<std::string, std::string>>{});
  io::StringWriter outer, inner;
  {
    const trace::Session first(on, outer);
    {
      const trace::Session second(off, inner);
      trace::write("kept by the first");
    }
    trace::write("after");
  }
  trace::write("none");
  EXPECT_EQ(outer.text, "qel debug: kept by the first\nqel debug: after\n");
  EXPECT_EQ(inner.text, "");
}

}  // namespace
}  // namespace qel
