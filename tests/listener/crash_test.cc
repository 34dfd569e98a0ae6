// Crash safety: `qel mail listen` is killed with SIGKILL at every point where
// it can stop, started again, and the hook must never have received the same
// delivery twice while the record ends as its lifecycle says.
//
// The process is held at the point of interest by strace's syscall delay
// injection (or by a slow peer), the test waits for the state that proves it
// is there, and only then kills it: no timing guesses.
#include <signal.h>

#include "fixture.h"

namespace qel::test {
namespace {

constexpr const char* kHold = "60000000";  // microseconds; far longer than any test waits

struct CrashCase {
  const char* name;
  // strace arguments holding the process; empty: run untraced.
  std::function<std::vector<std::string>(const ListenerTest&)> trace;
  std::function<void(ListenerTest&)> arrange;
  // The state that shows the process is at the point.
  std::function<bool(const ListenerTest&)> reached;
  // The record's reason and state found after the kill, or "" when no record.
  const char* reasonAfterKill;
  std::size_t hookCallsAtKill;
  std::size_t reportsAtKill;
  // What the next run does.
  int rerunExit;
  const char* rerunError;
  const char* finalReport;  // "ack", "uncertain" or "" (none)
};
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> holdRename(const char* when, const char* phase) {
  return {"-e", "trace=rename,renameat,renameat2", "-e",
          std::string("inject=rename,renameat,renameat2:") + phase + "=" + kHold + ":when=" + when};
}

class Crash : public ListenerTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(Crash, NoSecondHandoffAfterSigkill) {
  const CrashCase& c = GetParam();
  std::vector<std::string> trace = c.trace(*this);
  if (!trace.empty() && !haveStrace()) GTEST_SKIP() << "strace is not available";
  offer({delivery("dlv-k")});
  if (c.arrange) c.arrange(*this);

  Background bg = spawnQel({"mail", "listen", "--once"}, env(), trace);
  ASSERT_TRUE(bg.waitFor([&] { return c.reached(*this); })) << "the listener never reached the point";
  bg.kill9();

  const std::string afterKill = exists(recordPath("dlv-k")) ? readFile(recordPath("dlv-k")) : "";
  if (std::string(c.reasonAfterKill).empty()) {
    EXPECT_EQ(afterKill, "");
  } else {
    EXPECT_NE(afterKill.find(std::string("\"reason\":\"") + c.reasonAfterKill + "\""), std::string::npos) << afterKill;
    EXPECT_NE(afterKill.find("\"acked\":false"), std::string::npos) << afterKill;
  }
  EXPECT_EQ(hookCalls(), c.hookCallsAtKill);
  EXPECT_EQ(reports("dlv-k", "ack") + reports("dlv-k", "uncertain"), c.reportsAtKill);

  // The hook answers at once from now on; the service offers the delivery again.
  hook.on("POST", "/hooks/agent", [](const RecordedRequest&) { return answer(200, R"({"ok":true,"runId":"run-1"})"); });
  for (int run = 0; run < 2; ++run) {
    auto r = listen();
    EXPECT_EQ(r.exitCode, c.rerunExit) << r.err;
    EXPECT_EQ(r.err, c.rerunExit == 0 ? std::string() : std::string(c.rerunError) + "\n");
  }
  EXPECT_EQ(hookCalls(), c.hookCallsAtKill) << "the delivery was handed to the hook again";
  const std::string finalReport = c.finalReport;
  if (finalReport.empty()) {
    EXPECT_EQ(reports("dlv-k", "ack") + reports("dlv-k", "uncertain"), c.reportsAtKill);
    return;
  }
  EXPECT_EQ(reports("dlv-k", finalReport), c.reportsAtKill + 1);
  for (const auto& req : service.requests())
    if (req.method == "POST") {
      EXPECT_EQ(req.body, R"({"leaseToken":"lease-dlv-k"})");
    }
  const std::string final = record("dlv-k");
  EXPECT_NE(final.find("\"acked\":true"), std::string::npos) << final;
  EXPECT_NE(final.find(std::string("\"reason\":\"") + c.reasonAfterKill + "\""), std::string::npos) << final;
}

INSTANTIATE_TEST_SUITE_P(
    Listener, Crash,
    ::testing::Values(
        CrashCase{"afterReservingTheDirectory",
                  [](const ListenerTest& t) {
                    return std::vector<std::string>{"-P", t.deliveryDir("dlv-k"), "-e", "trace=mkdir,mkdirat", "-e",
                                                    std::string("inject=mkdir,mkdirat:delay_exit=") + kHold};
                  },
                  nullptr, [](const ListenerTest& t) { return exists(t.deliveryDir("dlv-k")); }, "", 0, 0, 1,
                  "Cannot read protected Mail delivery record", ""},
        CrashCase{"afterTheFirstRecord", [](const ListenerTest&) { return holdRename("1", "delay_exit"); }, nullptr,
                  [](const ListenerTest& t) { return exists(t.recordPath("dlv-k")); }, "submission_may_have_started", 0,
                  0, 0, "", "uncertain"},
        CrashCase{"whileTheHookAnswersSlowly", [](const ListenerTest&) { return std::vector<std::string>{}; },
                  [](ListenerTest& t) {
                    Reply slow = answer(200, R"({"ok":true,"runId":"run-1"})");
                    slow.delay = std::chrono::milliseconds(60000);
                    t.hook.on("POST", "/hooks/agent", slow);
                  },
                  [](const ListenerTest& t) { return t.hookCalls() == 1; }, "submission_may_have_started", 1, 0, 0, "",
                  "uncertain"},
        CrashCase{"afterTheOutcomeRecord", [](const ListenerTest&) { return holdRename("2", "delay_exit"); }, nullptr,
                  [](const ListenerTest& t) {
                    return t.record("dlv-k").find("hook_admission_confirmed") != std::string::npos;
                  },
                  "hook_admission_confirmed", 1, 0, 0, "", "ack"},
        CrashCase{"afterTheReportBeforeAcked", [](const ListenerTest&) { return holdRename("3", "delay_enter"); },
                  nullptr, [](const ListenerTest& t) { return t.reports("dlv-k", "ack") == 1; },
                  "hook_admission_confirmed", 1, 1, 0, "", "ack"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test
