#include "support/program.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "support/program_internal.h"

namespace qel::test {

namespace {

// The access-list states of this test process, in the fake powershell.exe's
// format (support/win/fake_acl.h), under a directory removed at exit. Each
// test starts with none: a file index of an earlier test's file may be
// reused by the kernel for a new one.
class AclState {
 public:
  ~AclState() {
    if (dir_.empty()) return;
    ::unlink(file().c_str());
    ::rmdir(dir_.c_str());
  }

  // The state file, emptied when a new test has started since the last use.
  std::string current() {
    if (dir_.empty()) {
      const char* base = ::getenv("TMPDIR");
      std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qel-acl-XXXXXX";
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
      dir_ = tmpl;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test != test_ || !started_) {
      test_ = test;
      started_ = true;
      std::ofstream(file(), std::ios::trunc);
    }
    return file();
  }

 private:
  std::string file() const { return dir_ + "/state"; }
  std::string dir_;
  const ::testing::TestInfo* test_ = nullptr;
  bool started_ = false;
};

AclState& aclState() {
  static AclState state;
  return state;
}

std::optional<ino_t> inodeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// The fake names an object "<volume>-<index>"; Wine's index is the inode.
std::string indexKey(ino_t inode) {
  char text[32];
  std::snprintf(text, sizeof text, "-%016llx", static_cast<unsigned long long>(inode));
  return text;
}

void recordAccessList(const std::string& path, const std::string& state) {
  const auto inode = inodeOf(path);
  if (!inode) throw std::runtime_error("no file to script an access list for: " + path);
  std::ofstream out(aclState().current(), std::ios::app);
  out << "*" << indexKey(*inode) << ' ' << state << '\n';
}

std::atomic<long> windowsRuns{0};
std::atomic<long> windowsRestarts{0};

}  // namespace

const std::string& windowsProgram() {
  static const std::string program = [] {
    const char* exe = ::getenv("QEL_TEST_WINDOWS_EXE");
    return std::string(exe != nullptr ? exe : "");
  }();
  return program;
}

bool runsOn(Platform platform) {
  return platform == Platform::Both || (platform == Platform::Windows) == againstWindows();
}

std::string programPath(const std::string& path) {
  if (!againstWindows()) return path;
  std::string out = path.starts_with("/") ? "Z:" + path : path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string fakeAclStateFile() { return aclState().current(); }

void noteCreated(const std::string& path, unsigned mode) {
  if (againstWindows()) recordAccessList(path, (mode & 077) == 0 ? "private" : "open");
}

std::string protection(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (!againstWindows()) {
    const unsigned mode = st.st_mode & 07777;
    if ((S_ISREG(st.st_mode) && mode == 0600) || (S_ISDIR(st.st_mode) && mode == 0700)) return "private";
    char text[32];
    std::snprintf(text, sizeof text, "mode %04o", mode);
    return text;
  }
  // The last line naming the object wins, whatever its volume part.
  const std::string key = indexKey(st.st_ino);
  std::ifstream in(aclState().current());
  std::string state = "open";
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string k, s;
    if (fields >> k >> s && k.find('-') != std::string::npos && k.substr(k.find('-')) == key) state = s;
  }
  return state == "private" ? state : "access list " + state;
}

void setMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw std::runtime_error("chmod " + path);
  noteCreated(path, mode);
}

bool makeDirectory(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return false;
  setMode(path, mode);
  return true;
}

void setAccessList(const std::string& path, const std::string& state) {
  if (againstWindows()) recordAccessList(path, state);
}

void countWindowsRun() {
  static const bool registered = [] {
    std::atexit([] {
      std::fprintf(stderr, "test support: %ld runs of %s under Wine\n", windowsRuns.load(), windowsProgram().c_str());
      if (windowsRestarts.load() > 0) {
        std::fprintf(stderr, "test support: started again after a silent end: %ld\n", windowsRestarts.load());
      }
    });
    return true;
  }();
  (void)registered;
  ++windowsRuns;
}

void countWindowsRestart() { ++windowsRestarts; }

}  // namespace qel::test
