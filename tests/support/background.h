// A qel process running in the background, optionally held by strace at a
// chosen system call, for tests that kill it at a point of interest. Against
// qel.exe (support/program.h) it runs under kill_launcher.exe, which ends it
// with TerminateProcess, the way Windows kills a process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/qel_runner.h"

namespace qel::test {

struct Background {
  Background() = default;
  Background(Background&& other) noexcept : pid(other.pid), traced(other.traced), signal(std::move(other.signal)) {
    other.pid = -1;
    other.signal.clear();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid = -1;  // the process spawned (strace or qel)
  bool traced = false;
  // For qel.exe: the file whose appearance makes its launcher end it.
  std::string signal;
  // The qel process itself.
  pid_t qel() const;
  // Waits until `ready` holds (true) or the process ended / 30 s passed.
  bool waitFor(const std::function<bool()>& ready) const;
  // SIGKILL to qel, or TerminateProcess of qel.exe; returns once it has
  // ended and every file it held is closed.
  void kill9();
  int wait();    // exit status, -1 when killed
  ~Background();
};

// Starts qel (options.binary, or the program under test: support/program.h)
// with `args` under the given
// environment and working directory, standard streams on /dev/null. With
// straceArgs it runs under "strace -f -qq -o /dev/null <straceArgs>".
Background spawnBackground(const std::vector<std::string>& args, const RunOptions& options,
                           const std::vector<std::string>& straceArgs = {});
bool haveStrace();

}  // namespace qel::test
