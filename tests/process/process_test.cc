#include "process/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/trace.h"
#include "support/in_process.h"
#include "support/qel_runner.h"

namespace qel::process {
namespace {

using namespace std::chrono_literals;

TEST(Process, ExitCodesAndOutput) {
  auto ok = run({"sh", "-c", "printf 'a b'; echo err >&2; exit 0"}, {.outputLimit = 100});
  EXPECT_TRUE(ok.started);
  EXPECT_TRUE(ok.exited);
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(ok.output, "a b");  // standard error not captured
  EXPECT_FALSE(ok.outputOverLimit);

  auto bad = run({"sh", "-c", "exit 3"});
  EXPECT_TRUE(bad.started);
  EXPECT_TRUE(bad.exited);
  EXPECT_EQ(bad.exitCode, 3);
  EXPECT_FALSE(bad.success());

  auto signalled = run({"sh", "-c", "kill -9 $$"});
  EXPECT_TRUE(signalled.started);
  EXPECT_FALSE(signalled.exited);
  EXPECT_FALSE(signalled.success());

  auto merged = run({"sh", "-c", "echo out; echo err >&2"}, {.outputLimit = 100, .mergeStderr = true});
  EXPECT_EQ(merged.output, "out\nerr\n");
}

// The program ignores SIGPIPE so that its own writes report a gone reader;
// a child must still start with the default, as a program expects it.
TEST(Process, ChildStartsWithTheDefaultBrokenPipeSignal) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto r = run({"sh", "-c", "kill -PIPE $$; exit 3"});
  std::signal(SIGPIPE, previous);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.exited) << r.exitCode;
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  auto r = run({"printf", "%s|", "$HOME", "a b", "; echo no"}, {.outputLimit = 100});
  ASSERT_TRUE(r.success());
  EXPECT_EQ(r.output, "$HOME|a b|; echo no|");
}

TEST(Process, EnvironmentIsExtendedAndOverridden) {
  setenv("QEL_PROCESS_TEST_KEEP", "kept", 1);
  setenv("LC_ALL", "en_US.UTF-8", 1);
  auto r = run({"sh", "-c", "printf '%s,%s,%s' \"$QEL_PROCESS_TEST_KEEP\" \"$LC_ALL\" \"$GIT_OPTIONAL_LOCKS\"; env | grep -c '^LC_ALL='"},
               {.env = {{"LC_ALL", "C"}, {"GIT_OPTIONAL_LOCKS", "0"}}, .outputLimit = 100});
  unsetenv("QEL_PROCESS_TEST_KEEP");
  unsetenv("LC_ALL");
  ASSERT_TRUE(r.success());
  EXPECT_EQ(r.output, "kept,C,0" "1\n");  // one LC_ALL only
}

TEST(Process, WorkingDirectoryAndStdin) {
  test::TempDir dir;
  auto r = run({"sh", "-c", "pwd; cat; echo end"}, {.workingDirectory = dir.path(), .outputLimit = 1000});
  ASSERT_TRUE(r.success());
  char real[4096];
  ASSERT_TRUE(realpath(dir.path().c_str(), real));
  EXPECT_EQ(r.output, std::string(real) + "\nend\n");  // stdin is empty, not the test's own
  EXPECT_FALSE(run({"true"}, {.workingDirectory = dir.file("missing")}).started);
}

TEST(Process, OutputBoundStopsTheChild) {
  auto r = run({"sh", "-c", "yes x; sleep 30"}, {.outputLimit = 1000, .deadline = 60s});
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.outputOverLimit);
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "x\n";
  EXPECT_EQ(r.output, expected);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.success());

  auto exact = run({"sh", "-c", "printf 1234567890"}, {.outputLimit = 10});
  EXPECT_TRUE(exact.success());
  EXPECT_FALSE(exact.outputOverLimit);
  EXPECT_EQ(exact.output, "1234567890");

  auto discarded = run({"sh", "-c", "yes | head -c 100000"});
  EXPECT_TRUE(discarded.success());
  EXPECT_EQ(discarded.output, "");
}

// Whether a process has ended: it is no longer listed, or it is a zombie that
// nobody has reaped yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t name = line.rfind(')');
  return name == std::string::npos || name + 2 >= line.size() || line[name + 2] == 'Z' || line[name + 2] == 'X';
}

TEST(Process, DeadlineKillsTheWholeGroup) {
  test::TempDir dir;
  const std::string marker = dir.file("survived");
  const std::string pidFile = dir.file("grandchild");
  // The child waits on a grandchild that holds the output pipe. The
  // grandchild writes its process ID first and would write a marker if it
  // lived past the deadline.
  const std::string grandchild = "sh -c 'echo $$ > " + pidFile + "; sleep 2; touch " + marker + "'";
  for (const std::string& script : {std::string("sleep 30"), grandchild + " & sleep 30", grandchild + " & exec sleep 30"}) {
    SCOPED_TRACE(script);
    ::unlink(pidFile.c_str());
    auto r = run({"sh", "-c", script}, {.outputLimit = 100, .deadline = 300ms});
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.exited);
    EXPECT_FALSE(r.success());
    // A grandchild that had not written its ID yet was killed before it
    // could do anything else. One that had is waited for until it ends: at
    // once when the kill reached it, else after writing the marker.
    const std::string id = test::exists(pidFile) ? test::readFile(pidFile) : "";
    if (id.empty() || id.back() != '\n') continue;
    const pid_t pid = std::stoi(id);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!ended(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended(pid));
  }
  EXPECT_FALSE(test::exists(marker));
}

TEST(Process, AGrandchildHoldingThePipeDoesNotHoldTheCaller) {
  // The child ends at once; its background grandchild keeps the pipe open
  // for 30 seconds. The run returns with the child's output and status.
  auto r = run({"sh", "-c", "echo hi; sleep 30 & exit 0"}, {.outputLimit = 100});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.output, "hi\n");
}

TEST(Process, MissingProgram) {
  EXPECT_FALSE(run({"qel-no-such-program-here"}).started);
  EXPECT_FALSE(run({"/nonexistent/bin/x"}).started);
  EXPECT_FALSE(run({}).started);
  EXPECT_FALSE(findOnPath("qel-no-such-program-here"));
  auto sh = findOnPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
}

// The trace names the program, its arguments and the names (not the values)
// of the variables set for it, and how and when it ended.
TEST(Process, TraceTellsHowEachRunEnded) {
  struct Case {
    std::vector<std::string> argv;
    Options options;
    std::string start;  // the line up to its time
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 3"}, {.env = {{"QEL_TEST_SECRET", "s3cret-value"}}},
       "run \"sh\" \"-c\" \"exit 3\" (environment sets QEL_TEST_SECRET): exit status 3, "},
      {{"sh", "-c", "kill -9 $$"}, {}, "run \"sh\" \"-c\" \"kill -9 $$\": ended by signal 9, "},
      {{"sh", "-c", "sleep 30"}, {.deadline = 200ms},
       "run \"sh\" \"-c\" \"sleep 30\": killed at its deadline of 200 ms, "},
      {{"sh", "-c", "yes"}, {.outputLimit = 10},
       "run \"sh\" \"-c\" \"yes\": ended by signal 9, output over its bound of 10 bytes, "},
      {{"qel-no-such-program-here", "a b"}, {}, "run \"qel-no-such-program-here\" \"a b\": not found on PATH"},
  };
  const test::FixedEnvironment env(std::vector<std::pair<std::string, std::string>>{{"QEL_DEBUG", "1"}});
  for (const auto& c : cases) {
    io::StringWriter err;
    {
      const trace::Session session(env, err);
      (void)run(c.argv, c.options);
    }
    EXPECT_TRUE(err.text.starts_with("qel debug: " + c.start)) << err.text;
    EXPECT_TRUE(err.text.ends_with("\n")) << err.text;
    EXPECT_EQ(std::count(err.text.begin(), err.text.end(), '\n'), 1) << err.text;
    EXPECT_EQ(err.text.find("s3cret"), std::string::npos) << err.text;
  }
}

TEST(Process, PathLookupSkipsRelativeEntries) {
  test::TempDir dir;
  test::writeFile(dir.file("qel-test-tool"), "#!/bin/sh\necho found\n", 0755);
  const std::string oldPath = getenv("PATH");
  const std::string oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  setenv("PATH", (".:" + oldPath).c_str(), 1);
  auto relative = findOnPath("qel-test-tool");
  setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  auto absolute = findOnPath("qel-test-tool");
  auto ran = run({"qel-test-tool"}, {.outputLimit = 100});
  setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::current_path(oldCwd);
  EXPECT_FALSE(relative);
  EXPECT_EQ(absolute, dir.file("qel-test-tool"));
  EXPECT_EQ(ran.output, "found\n");
}

}  // namespace
}  // namespace qel::process
