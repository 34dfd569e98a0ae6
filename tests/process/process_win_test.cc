// Child processes on Windows, run against a small child program of the tests
// (support/win/child.cc) that reports what it received.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "process/process.h"
#include "support/win/temp_dir.h"

namespace qel::process {
namespace {

using namespace test::win;

std::vector<std::string> fields(const std::string& output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\0') {
      out.push_back(output.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The build names the child program (support/win/programs/child.cc).
#ifndef QEL_TEST_CHILD
#define QEL_TEST_CHILD ""
#endif
#define QEL_NEED_CHILD() \
  if (std::string(QEL_TEST_CHILD).empty()) GTEST_SKIP() << "this build made no child program (QEL_TEST_CHILD is not defined)"

std::string childProgram() { return test::win::hostPath(QEL_TEST_CHILD); }

Outcome child(std::vector<std::string> words, Options options = {}) {
  words.insert(words.begin(), childProgram());
  if (options.outputLimit == 0) options.outputLimit = 1 << 20;
  return run(words, options);
}

TEST(ProcessWin, ArgumentsArriveUnchanged) {
  QEL_NEED_CHILD();
  // The command line is read back by the rules of CommandLineToArgvW.
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "tab\there",
      "quote\"inside",
      "\"",
      "back\\slash",
      "trailing\\",
      "trailing two\\\\",
      "a\\\"b",
      "a\\\\\"b c",
      "\\\\server\\share\\",
      "new\nline",
      "--flag=value with space",
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "%PATH%",
      "a&b|c<d>e^f",
  };
  std::vector<std::string> words = {"args"};
  words.insert(words.end(), args.begin(), args.end());
  const Outcome out = child(words);
  ASSERT_TRUE(out.success()) << out.exitCode;
  EXPECT_EQ(fields(out.output), args);
}

TEST(ProcessWin, EnvironmentIsExtendedAndUnicode) {
  QEL_NEED_CHILD();
  ScopedVariable inherited("qel_private_file", std::string("inherited"));
  ScopedVariable kept("QEL_TEST_KEPT", std::string("kept \xE2\x82\xAC"));
  Options options;
  options.env = {{"QEL_PRIVATE_FILE", "C:\\a b\\$x.json"}, {"ZZ_LATE", "z"}, {"AA_EARLY", "\xC3\xA9"},
                 {"ZZ_LATE", "last wins"}};
  const Outcome out = child({"env", "QEL_PRIVATE_FILE", "QEL_TEST_KEPT", "ZZ_LATE", "AA_EARLY"}, options);
  ASSERT_TRUE(out.success());
  EXPECT_EQ(fields(out.output),
            (std::vector<std::string>{"C:\\a b\\$x.json", "kept \xE2\x82\xAC", "last wins", "\xC3\xA9"}));

}

TEST(ProcessWin, StandardStreamsAndExitStatus) {
  QEL_NEED_CHILD();
  const Outcome in = child({"stdin"});
  ASSERT_TRUE(in.success());
  EXPECT_EQ(in.output, "0");

  const Outcome status = child({"exit", "7"});
  EXPECT_TRUE(status.started);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.exitCode, 7);
  EXPECT_FALSE(status.success());

  Options bounded;
  bounded.outputLimit = 1000;
  const Outcome spam = child({"spam", "100000"}, bounded);
  EXPECT_TRUE(spam.outputOverLimit);
  EXPECT_EQ(spam.output, std::string(1000, 'x'));
  EXPECT_FALSE(spam.success());

  Options discarded;
  const Outcome quiet = run({childProgram(), "spam", "100000"}, discarded);
  EXPECT_TRUE(quiet.success());
  EXPECT_EQ(quiet.output, "");

  EXPECT_FALSE(run({"C:\\no\\such\\program.exe"}).started);
  EXPECT_FALSE(run({}).started);
}

TEST(ProcessWin, DeadlineEndsTheWholeTree) {
  QEL_NEED_CHILD();
  Options options;
  // Long enough for two process starts under Wine on a loaded machine.
  options.deadline = std::chrono::milliseconds(4000);
  const auto started = std::chrono::steady_clock::now();
  const Outcome out = child({"tree"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(out.started);
  EXPECT_TRUE(out.timedOut);
  EXPECT_FALSE(out.exited);
  EXPECT_FALSE(out.success());
  // The grandchild went with it.
  ASSERT_FALSE(out.output.empty()) << "the grandchild did not start before the deadline";
  const DWORD pid = static_cast<DWORD>(std::stoul(out.output));
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (grandchild != nullptr) {  // else it is gone already
    EXPECT_EQ(::WaitForSingleObject(grandchild, 5000), WAIT_OBJECT_0);
    ::CloseHandle(grandchild);
  }
}

TEST(ProcessWin, FindOnPathSearchesOnlyPathWithItsExtensions) {
  QEL_NEED_CHILD();
  TempDir dir;
  const std::string first = dir.at("first");
  const std::string second = dir.at("second");
  ASSERT_TRUE(::CreateDirectoryW(widen(first).c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(widen(second).c_str(), nullptr));
  ASSERT_TRUE(writeFile(first + "\\tool.cmd", "@echo off\r\n"));
  ASSERT_TRUE(writeFile(second + "\\tool.exe", "MZ"));
  ASSERT_TRUE(writeFile(second + "\\cmd.exe", "MZ"));
  ASSERT_TRUE(writeFile(first + "\\noext", "x"));
  ScopedVariable path("PATH", "relative;;\"" + first + "\";" + second);
  ScopedVariable pathext("PATHEXT", std::string(".COM;.EXE;.BAT;.CMD"));
  // Directories in PATH order, each with every extension in turn.
  EXPECT_EQ(findOnPath("tool"), first + "\\tool.cmd");
  EXPECT_EQ(findOnPath("tool.exe"), second + "\\tool.exe");
  // The system directory is not searched first, nor at all.
  EXPECT_EQ(findOnPath("cmd"), second + "\\cmd.exe");
  EXPECT_EQ(findOnPath("noext"), std::nullopt);
  EXPECT_EQ(findOnPath("notepad"), std::nullopt);
  EXPECT_EQ(findOnPath("first\\tool.cmd"), std::nullopt);
  EXPECT_EQ(findOnPath(second + "\\tool.exe"), second + "\\tool.exe");
  {
    ScopedVariable relative("PATH", std::string("first;."));
    EXPECT_EQ(findOnPath("tool"), std::nullopt);
  }
  // A name is run from PATH; a relative name with a directory is not.
  ASSERT_TRUE(::CopyFileW(widen(childProgram()).c_str(), widen(second + "\\qelchild.exe").c_str(), FALSE));
  const Outcome found = run({"qelchild", "exit", "3"});
  EXPECT_TRUE(found.exited);
  EXPECT_EQ(found.exitCode, 3);
}

TEST(ProcessWin, BatchFilesGetNoArgumentTheirInterpreterWouldExpand) {
  TempDir dir;
  const std::string script = dir.at("tool.cmd");
  ASSERT_TRUE(writeFile(script, "@exit /b 0\r\n"));
  for (const char* unsafe : {"%PATH%", "a\"b", "!x!", "a\nb"}) {
    EXPECT_FALSE(run({script, unsafe}).started) << unsafe;
  }
}

}  // namespace
}  // namespace qel::process
