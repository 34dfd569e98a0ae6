// Crash safety: `qel mail listen` is killed with SIGKILL at every point where
// it can stop, started again, and the hook must never have received the same
// delivery twice while the record ends as its lifecycle says.
//
// The process is held at the point of interest by strace's syscall delay
// injection (or by a slow peer), the test waits for the state that proves it
// is there, and only then kills it: no timing guesses.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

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

  std::vector<std::string> lines;
  std::istringstream in(readFile(tracePath));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto after = [&](std::size_t from, const std::function<bool(const std::string&)>& match) {
    for (std::size_t i = from; i < lines.size(); ++i)
      if (match(lines[i])) return i;
    return lines.size();
  };
  const auto has = [](const std::string& line, std::initializer_list<std::string> parts) {
    return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; });
  };
  // strace names a descriptor by its resolved path.
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(spool().c_str(), resolved), nullptr);
  const std::string spoolDir = resolved;
  const std::string dir = spoolDir + "/" + deliveryDir("dlv-d").substr(spool().size() + 1);
  const std::string hookPort = "htons(" + hook.origin().substr(hook.origin().rfind(':') + 1) + ")";

  const std::size_t made = after(0, [&](const std::string& l) { return has(l, {"mkdir", deliveryDir("dlv-d") + "\""}); });
  ASSERT_LT(made, lines.size()) << readFile(tracePath);
  const std::size_t hookConnect = after(made, [&](const std::string& l) { return has(l, {"connect(", hookPort}); });
  ASSERT_LT(hookConnect, lines.size()) << readFile(tracePath);
  // This first run also made the spool: its name in the home directory
  // must be on disk too.
  ASSERT_NE(::realpath(home.path().c_str(), resolved), nullptr);
  const std::string homeDir = resolved;
  const std::size_t spoolMade = after(0, [&](const std::string& l) { return has(l, {"mkdir", spool() + "\""}); });
  ASSERT_LT(spoolMade, made) << readFile(tracePath);
  const std::size_t homeFlushed =
      after(spoolMade, [&](const std::string& l) { return has(l, {"fsync(", "<" + homeDir + ">)"}); });
  EXPECT_LT(homeFlushed, hookConnect) << "the home directory was not flushed after the spool was made\n"
                                      << readFile(tracePath);
  const std::size_t spoolFlushed = after(made, [&](const std::string& l) { return has(l, {"fsync(", "<" + spoolDir + ">)"}); });
  EXPECT_LT(spoolFlushed, hookConnect) << "the spool was not flushed after the reservation\n" << readFile(tracePath);
  const std::size_t recordPlaced =
      after(made, [&](const std::string& l) { return has(l, {"rename", deliveryDir("dlv-d") + "/record.json"}); });
  const std::size_t recordFlushed = after(recordPlaced, [&](const std::string& l) { return has(l, {"fsync(", "<" + dir + ">)"}); });
  EXPECT_LT(recordFlushed, hookConnect) << readFile(tracePath);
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
