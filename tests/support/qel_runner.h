// Runs the real qel binary as a child process, for end-to-end tests.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

struct RunOptions {
  std::string stdinData;                                   // piped to the child; closed after writing
  bool stdinFromNull = false;                              // /dev/null instead of a pipe
  bool stdoutUnread = false;                               // standard output is a pipe already closed for reading
  std::vector<std::pair<std::string, std::string>> env;    // set or replaced
  std::vector<std::string> unsetEnv;                       // removed from the environment
  std::string cwd;                                         // empty: inherit
  std::string binary;                                      // empty: the program under test (program.h)
  bool onlyGivenEnvironment = false;                       // env is the whole environment
  // Resource limits of the child (soft and hard), such as RLIMIT_AS.
  std::vector<std::pair<int, unsigned long long>> limits;
  std::size_t keepOutput = static_cast<std::size_t>(-1);   // standard output past this is counted, not kept
  std::chrono::seconds timeout{120};                       // then the child's process group is killed
};

struct RunResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
  std::size_t outBytes = 0;  // all of standard output, kept or not
};

// Runs the program under test (support/program.h) or options.binary.
RunResult runQel(const std::vector<std::string>& args, const RunOptions& options = {});

// What runQel would execute for `args` and `options` (of which only env,
// unsetEnv, onlyGivenEnvironment and binary count here): the argument vector,
// program first (`wine64 qel.exe ...` against qel.exe), and the complete
// environment as NAME=value. For a test that starts and ends the program
// itself, such as a run that never ends by itself.
struct ProgramStart {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};
ProgramStart programStart(const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh private temporary directory, removed with its content on
// destruction (private for qel.exe too: see support/program.h).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Small file helpers for tests; writeFile scripts qel.exe's view of the
// file's protection to match `mode` (support/program.h).
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0600);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

}  // namespace qel::test
