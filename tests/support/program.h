// Which program the end-to-end tests drive: this build's qel, or, when
// QEL_TEST_WINDOWS_EXE names one, the Windows build's qel.exe under Wine
// (WINEPREFIX names a prefix prepared by scripts/test-win). The fakes stay
// Linux processes either way; what crosses over is a program start, paths
// and the protection of files, each through the helpers below.
//
// Against qel.exe, runQel starts `wine64 qel.exe ...` and runInProcess runs
// its row through qel.exe as well, so every row that is not tied to one
// platform runs against both programs. The environment a fixture gives is
// carried over as Windows programs see it: HOME becomes USERPROFILE, PATH
// becomes WINEPATH (a directory that holds Linux Git brings the git.exe that
// runs it, QEL_TEST_WINDOWS_PATH), and the fake powershell.exe of the prefix
// keeps its access-list state in a file of this test process, which the file
// helpers (writeFile, TempDir, setMode, protection) write and read.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qel::test {

// The Windows program under test; empty when the tests drive this build's qel.
const std::string& windowsProgram();
inline bool againstWindows() { return !windowsProgram().empty(); }

// The platform a row or test is about: both programs, or only one of them.
enum class Platform { Both, Linux, Windows };
// Whether a row of `platform` runs against the program under test.
bool runsOn(Platform platform);

// A path of this machine as the program under test names it: unchanged for
// qel; for qel.exe its form on Wine's drive Z:, which maps "/"
// ("/tmp/a b/.env" is "Z:\tmp\a b\.env"). Relative paths keep their form
// with the separator of the program's platform.
std::string programPath(const std::string& path);

// How a file or directory is protected, by the rule of the program's
// platform: "private" when only the owner may use it (on Linux mode 0600 for
// a file, 0700 for a directory; for qel.exe, the access-list state that the
// fake powershell.exe keeps for the object), "missing" when it does not
// exist, else a description ("mode 0644", "access list open").
std::string protection(const std::string& path);
// Makes a directory with these permission bits, and for qel.exe scripts its
// access list to match (as setMode does); false when it cannot be made.
bool makeDirectory(const std::string& path, unsigned mode = 0700);
// Sets a file's or directory's permission bits; for qel.exe also its access
// list in the fake's state: owner-only bits are a private list, any other an
// open one.
void setMode(const std::string& path, unsigned mode);
// Scripts the fake's access-list state of an existing object ("private",
// "open", "broken" or "locked"); nothing happens against qel.
void setAccessList(const std::string& path, const std::string& state);

// The runs of the Windows program in this test process, for its summary.
void countWindowsRun();
// A run of the Windows program that was started once more because Wine
// ended it without anything qel.exe would say (see runQel); the summary
// names how many.
void countWindowsRestart();

}  // namespace qel::test

// Skips a test (saying why) unless the program under test is of `platform`,
// for behaviour that only one platform has, or for a test that needs what
// only an in-process run gives (a clock that does not wait).
#define QEL_ONLY_ON(platform, reason)                          \
  if (!::qel::test::runsOn(::qel::test::Platform::platform))   \
  GTEST_SKIP() << "not run against " << (::qel::test::againstWindows() ? "qel.exe" : "qel") << ": " << (reason)
