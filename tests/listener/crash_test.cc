// Crash safety: `qel mail listen` is killed with SIGKILL at every point where
// it can stop, started again, and the hook must never have received the same
// delivery twice while the record ends as its lifecycle says.
//
// The process is held at the point of interest by strace's syscall delay
// injection (or by a slow peer), the test waits for the state that proves it
// is there, and only then kills it: no timing guesses.
#include <signal.h>

#include "fixture.h"
#include "support/strace_log.h"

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

// A power loss must not take the reservation with it either: fsync of a
// directory's own content does not make its name in the parent durable, so
// the spool itself is flushed after the delivery directory was made, and
// the first record is flushed into place, all before the hook is contacted.
using Durability = ListenerTest;

TEST_F(Durability, ReservationIsOnDiskBeforeTheHookIsContacted) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not available";
  offer({delivery("dlv-d")});
  TempDir traceDir;
  const std::string tracePath = traceDir.file("trace");
  Background bg = spawnQel({"mail", "listen", "--once"}, env(),
                           {"-o", tracePath, "-y", "-e", "trace=mkdir,mkdirat,rename,renameat,renameat2,fsync,connect"});
  ASSERT_EQ(bg.wait(), 0);
  ASSERT_EQ(hookCalls(), 1u);

  const StraceLog trace(tracePath);
  const std::string spoolDir = straceDescriptor(spool());
  const std::string homeDir = straceDescriptor(home.path());
  const std::string dir = straceDescriptor(deliveryDir("dlv-d"));
  ASSERT_TRUE(!spoolDir.empty() && !homeDir.empty() && !dir.empty());
  const std::string hookPort = stracePort(hook.origin());

  const std::size_t made = trace.after(0, {"mkdir", deliveryDir("dlv-d") + "\""});
  ASSERT_LT(made, trace.end()) << trace.text();
  const std::size_t hookConnect = trace.after(made, {"connect(", hookPort});
  ASSERT_LT(hookConnect, trace.end()) << trace.text();
  // This first run also made the spool: its name in the home directory
  // must be on disk too.
  const std::size_t spoolMade = trace.after(0, {"mkdir", spool() + "\""});
  ASSERT_LT(spoolMade, made) << trace.text();
  const std::size_t homeFlushed = trace.after(spoolMade, {"fsync(", homeDir + ")"});
  EXPECT_LT(homeFlushed, hookConnect) << "the home directory was not flushed after the spool was made\n"
                                      << trace.text();
  const std::size_t spoolFlushed = trace.after(made, {"fsync(", spoolDir + ")"});
  EXPECT_LT(spoolFlushed, hookConnect) << "the spool was not flushed after the reservation\n" << trace.text();
  const std::size_t recordPlaced = trace.after(made, {"rename", deliveryDir("dlv-d") + "/record.json"});
  const std::size_t recordFlushed = trace.after(recordPlaced, {"fsync(", dir + ")"});
  EXPECT_LT(recordFlushed, hookConnect) << trace.text();
}

// A first record that cannot be written (the spool's disk is full) gives the
// reservation back: nothing went to the hook, so the delivery is handed over
// when it is offered again, rather than a directory without its record
// stopping every later poll until an operator removes it. Found by
// scripts/soak --seed 11, whose spool filled up between the reservation and
// the first record.
TEST_F(Durability, FirstRecordThatCannotBeWrittenGivesTheReservationBack) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not available";
  offer({delivery("dlv-f")});
  // The first rename of the run is the first record's move into place.
  Background bg = spawnQel({"mail", "listen", "--once"}, env(),
                           {"-e", "trace=rename,renameat,renameat2", "-e",
                            "inject=rename,renameat,renameat2:error=ENOSPC:when=1"});
  EXPECT_EQ(bg.wait(), 1);
  EXPECT_FALSE(exists(deliveryDir("dlv-f")));
  EXPECT_EQ(hookCalls(), 0u);
  EXPECT_EQ(reports("dlv-f", "ack") + reports("dlv-f", "uncertain"), 0u);

  auto r = listen();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(hookCalls(), 1u);
  EXPECT_EQ(reports("dlv-f", "ack"), 1u);
  EXPECT_NE(record("dlv-f").find(R"("acked":true)"), std::string::npos) << record("dlv-f");
}

}  // namespace
}  // namespace qel::test
