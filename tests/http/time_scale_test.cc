// The test-only divisor of the exchanges' time limits: read only by a build
// with QEL_TEST_SETTINGS, only shortening, and in force for the real binary's
// whole command.
#include <gtest/gtest.h>

#include <string>

#include "http/time_scale.h"
#include "support/in_process.h"
#include "support/qel_runner.h"
#include "support/raw_server.h"

namespace qel::http {
namespace {

using namespace std::chrono_literals;

TEST(TestTimeScale, OnlyAnIntegerFromTwoToAThousandShortensTheLimits) {
  const struct {
    const char* value;  // nullptr: unset
    int scale;          // in a build that reads the variable
  } rows[] = {
      {nullptr, 1}, {"10", 10}, {"2", 2},  {"1000", 1000}, {"1", 1},    {"0", 1},    {"-10", 1},
      {"1001", 1},  {"", 1},    {"10x", 1}, {" 10", 1},     {"0.5", 1}, {"99999999999", 1},
  };
  for (const auto& row : rows) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (row.value) vars.emplace_back("QEL_TEST_TIME_SCALE", row.value);
    const test::FixedEnvironment env(vars);
    EXPECT_EQ(testTimeScale(env), testTimeScaleBuilt() ? row.scale : 1) << (row.value ? row.value : "unset");
    {
      const TestTimeScale scale(env);
      EXPECT_EQ(effectiveLimit(35000ms), 35000ms / testTimeScale(env)) << (row.value ? row.value : "unset");
      EXPECT_EQ(effectiveLimit(0ms), 1ms);
    }
    EXPECT_EQ(effectiveLimit(35000ms), 35000ms) << "restored after the command";
  }
}

// The service answers after two seconds, well within the production limit of
// 30: a test build asked to divide the limits by 100 gives up at 300 ms.
TEST(TestTimeScale, TheRealBinaryCutsASlowAnswerOnlyWhenScaled) {
  test::RawServer slow({.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
                                 "Connection: close\r\n\r\n{\"secrets\":[]}",
                        .delay = 2000ms});
  test::TempDir dir;
  const std::string machine = dir.path() + "/machine.json";
  test::writeFile(machine, "{\"url\":\"" + slow.origin() + "\",\"token\":\"t\"}");
  for (const bool scaled : {true, false}) {
    test::RunOptions o;
    o.stdinFromNull = true;
    o.env = {{"HOME", dir.path()}, {"QEL_CONFIG_FILE", machine}};
    o.unsetEnv = {"QEL_TEST_TIME_SCALE"};
    if (scaled) o.env.emplace_back("QEL_TEST_TIME_SCALE", "100");
    auto r = test::runQel({"secrets", "list"}, o);
    if (scaled && testTimeScaleBuilt()) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "Qel connection failed; check connection and console origin\n");
    } else {
      EXPECT_EQ(r.exitCode, 0) << (scaled ? "scaled" : "unscaled") << ": " << r.err;
    }
  }
}

}  // namespace
}  // namespace qel::http
