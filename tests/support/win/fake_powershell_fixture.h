// Puts the fake powershell.exe (fake_acl.h) where %SystemRoot% leads for the
// life of the object, with a state file and a log of its own, and reads and
// scripts what it keeps. For tests of anything that checks or protects files.
// A test skips itself, saying so, when the build made no fake (the build names
// it in QEL_FAKE_POWERSHELL): see QEL_NEED_FAKE_POWERSHELL.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/win/temp_dir.h"

namespace qel::test::win {

class FakePowerShell {
 public:
  struct Call {
    std::string verb;        // verify, protect-file, protect-directory, invalid
    unsigned long long size = 0;  // the object's size at the call
    std::string path;        // QEL_PRIVATE_FILE as received
  };

  // Copies the program (QEL_FAKE_POWERSHELL) into place and points
  // SystemRoot there; false when that failed.
  FakePowerShell();
  bool ready() const { return ready_; }
  // Whether this build made the program at all.
  static bool built();

  // The directory SystemRoot names while this object lives.
  const std::string& systemRoot() const { return systemRoot_; }
  // Scripts the access list of the object a path names.
  bool setAcl(const std::string& path, const std::string& state);
  // Every run so far, in order.
  std::vector<Call> calls() const;
  // The verbs of the runs for one path, in order.
  std::vector<std::string> verbsFor(const std::string& path) const;

 private:
  TempDir dir_;
  std::string systemRoot_;
  bool ready_ = false;
  std::optional<ScopedVariable> root_, state_, log_;
};

}  // namespace qel::test::win

#define QEL_NEED_FAKE_POWERSHELL()                \
  if (!::qel::test::win::FakePowerShell::built()) \
  GTEST_SKIP() << "this build made no fake powershell.exe (QEL_FAKE_POWERSHELL is not defined)"

namespace qel::test::win {

// A test with the fake powershell.exe in place and a fresh, empty directory
// of its own, work_, for the files it makes.
class FakePowerShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_NEED_FAKE_POWERSHELL();
    ASSERT_TRUE(fake_.ready());
    work_ = temp_.at("work");
    ASSERT_TRUE(::CreateDirectoryW(widen(work_).c_str(), nullptr));
  }

  TempDir temp_;
  FakePowerShell fake_;
  std::string work_;
};

}  // namespace qel::test::win
