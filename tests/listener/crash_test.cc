// Crash safety: `qel mail listen` is killed at every point where it can
// stop (SIGKILL for qel, TerminateProcess for qel.exe), started again, and
// the hook must never have received the same delivery twice while the record
// ends as its lifecycle says.
//
// The process is held at the point of interest, the test waits for the state
// that proves it is there, and only then kills it: no timing guesses. qel is
// held by strace's syscall delay injection or by a slow peer; qel.exe by a
// slow peer or by the fake powershell.exe, which holds its caller while it
// protects a chosen file of the delivery (QEL_FAKE_ACL_HOLD): each record is
// written to a new temporary file that is protected before it is filled, so
// those runs mark the steps of a delivery on Windows.
#include <signal.h>

#include <sstream>

#include "fixture.h"
#include "support/strace_log.h"

namespace qel::test {
namespace {

constexpr const char* kHold = "60000000";  // microseconds; far longer than any test waits

class Crash;

struct CrashCase {
  const char* name;
  Platform platform;
  // strace arguments holding qel; empty: run untraced.
  std::function<std::vector<std::string>(const Crash&)> trace;
  // "<verb> <n>": the fake powershell.exe holds qel.exe at the n-th run of
  // that verb on a file of the delivery; empty: not held there.
  const char* aclHold;
  std::function<void(Crash&)> arrange;
  // The state that shows the process is at the point.
  std::function<bool(const Crash&)> reached;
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

class Crash : public ListenerTest, public ::testing::WithParamInterface<CrashCase> {
 public:
  // The fake powershell.exe's log of this test's runs.
  std::string aclLog() const { return scratch.file("acl.log"); }
  // The name the delivery's directory and its files have in the log.
  std::string deliveryName(const std::string& id) const {
    const std::string dir = deliveryDir(id);
    return dir.substr(dir.rfind('/') + 1);
  }
  // Whether the log holds `count` runs of `verb` on the delivery's files.
  bool aclRuns(const std::string& verb, std::size_t count, const std::string& id) const {
    std::istringstream lines(readFile(aclLog()));
    std::size_t seen = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(verb + " ") && line.find(deliveryName(id)) != std::string::npos) ++seen;
    return seen == count;
  }

  TempDir scratch;
};

// The report of a delivery, answered only after a minute.
void slowReports(Crash& t) {
  Reply slow = answer(200, "{}");
  slow.delay = std::chrono::milliseconds(60000);
  t.service.on("POST", "/api/mail/agent/deliveries/dlv-k/ack", slow);
}

TEST_P(Crash, NoSecondHandoffAfterAKill) {
  const CrashCase& c = GetParam();
  if (!runsOn(c.platform)) {
    GTEST_SKIP() << (c.platform == Platform::Linux ? "held by strace, which holds only the Linux program"
                                                   : "held by the fake powershell.exe, which only qel.exe runs");
  }
  std::vector<std::string> trace = c.trace ? c.trace(*this) : std::vector<std::string>{};
  if (!trace.empty() && !haveStrace()) GTEST_SKIP() << "strace is not available";
  offer({delivery("dlv-k")});
  if (c.arrange) c.arrange(*this);

  auto environment = env();
  if (againstWindows()) {
    environment.emplace_back("QEL_FAKE_ACL_LOG", programPath(aclLog()));
    if (*c.aclHold) environment.emplace_back("QEL_FAKE_ACL_HOLD", c.aclHold + (" " + deliveryName("dlv-k")));
  }
  Background bg = spawnQel({"mail", "listen", "--once"}, environment, trace);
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

  // The hook and the service answer at once from now on; the service offers
  // the delivery again.
  hook.on("POST", "/hooks/agent", [](const RecordedRequest&) { return answer(200, R"({"ok":true,"runId":"run-1"})"); });
  offer({delivery("dlv-k")});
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
        // qel, held by strace.
        CrashCase{"afterReservingTheDirectory", Platform::Linux,
                  [](const Crash& t) {
                    return std::vector<std::string>{"-P", t.deliveryDir("dlv-k"), "-e", "trace=mkdir,mkdirat", "-e",
                                                    std::string("inject=mkdir,mkdirat:delay_exit=") + kHold};
                  },
                  "", nullptr, [](const Crash& t) { return exists(t.deliveryDir("dlv-k")); }, "", 0, 0, 1,
                  "Cannot read protected Mail delivery record", ""},
        CrashCase{"afterTheFirstRecord", Platform::Linux,
                  [](const Crash&) { return holdRename("1", "delay_exit"); }, "", nullptr,
                  [](const Crash& t) { return exists(t.recordPath("dlv-k")); }, "submission_may_have_started", 0, 0,
                  0, "", "uncertain"},
        CrashCase{"afterTheOutcomeRecord", Platform::Linux,
                  [](const Crash&) { return holdRename("2", "delay_exit"); }, "", nullptr,
                  [](const Crash& t) {
                    return t.record("dlv-k").find("hook_admission_confirmed") != std::string::npos;
                  },
                  "hook_admission_confirmed", 1, 0, 0, "", "ack"},
        CrashCase{"afterTheReportBeforeAcked", Platform::Linux,
                  [](const Crash&) { return holdRename("3", "delay_enter"); }, "", nullptr,
                  [](const Crash& t) { return t.reports("dlv-k", "ack") == 1; }, "hook_admission_confirmed", 1, 1, 0,
                  "", "ack"},
        // Either program, held by a slow peer.
        CrashCase{"whileTheHookAnswersSlowly", Platform::Both, nullptr, "",
                  [](Crash& t) {
                    Reply slow = answer(200, R"({"ok":true,"runId":"run-1"})");
                    slow.delay = std::chrono::milliseconds(60000);
                    t.hook.on("POST", "/hooks/agent", slow);
                  },
                  [](const Crash& t) { return t.hookCalls() == 1; }, "submission_may_have_started", 1, 0, 0, "",
                  "uncertain"},
        CrashCase{"whileTheServiceTakesTheReport", Platform::Both, nullptr, "", slowReports,
                  [](const Crash& t) { return t.reports("dlv-k", "ack") == 1; }, "hook_admission_confirmed", 1, 1, 0,
                  "", "ack"},
        // qel.exe, held while it protects the delivery's directory or the
        // temporary file of its first, second or third record. A directory
        // whose protection was cut short stays refused, as a directory
        // without its record does.
        CrashCase{"whileProtectingTheReservedDirectory", Platform::Windows, nullptr, "protect-directory 1", nullptr,
                  [](const Crash& t) { return t.aclRuns("protect-directory", 1, "dlv-k"); }, "", 0, 0, 1,
                  "Unsafe Mail delivery directory", ""},
        CrashCase{"whileProtectingTheFirstRecord", Platform::Windows, nullptr, "protect-file 1", nullptr,
                  [](const Crash& t) { return t.aclRuns("protect-file", 1, "dlv-k"); }, "", 0, 0, 1,
                  "Cannot read protected Mail delivery record", ""},
        CrashCase{"afterTheHookAnsweredBeforeTheOutcomeRecord", Platform::Windows, nullptr, "protect-file 2", nullptr,
                  [](const Crash& t) { return t.aclRuns("protect-file", 2, "dlv-k"); }, "submission_may_have_started",
                  1, 0, 0, "", "uncertain"},
        CrashCase{"afterTheReportBeforeAcked", Platform::Windows, nullptr, "protect-file 3", nullptr,
                  [](const Crash& t) { return t.aclRuns("protect-file", 3, "dlv-k"); }, "hook_admission_confirmed", 1,
                  1, 0, "", "ack"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
      return std::string(info.param.name) + (info.param.platform == Platform::Windows ? "OnWindows" : "");
    });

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
