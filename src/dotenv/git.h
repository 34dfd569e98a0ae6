// Git as the dotenv protection checks run it: in the C locale and without
// optional repository locks, so that its messages can be recognised and a
// check never interferes with the user's own Git commands.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qel::dotenv {

// Each check reads the index or the ignore files once: milliseconds, and a
// few seconds for a very large index on a slow or network disk with nothing
// cached. A run still going after a minute is hung (a stalled mount, a hook
// or lock it waits on); it and every process it started are ended and the
// check fails as Git failing.
inline constexpr std::chrono::seconds kGitDeadline{60};

struct GitRun {
  std::string program;  // empty: Git as the executable search path finds it
  std::chrono::milliseconds deadline = kGitDeadline;
};

struct GitOutcome {
  bool started = false;  // false when Git could not be run at all
  bool ok = false;       // started, exited normally with status 0
  int exitCode = -1;     // the exit status when it exited normally, else -1
  std::string output;    // standard output and standard error together
};

// Runs "git -C <directory> <arguments...>" and waits for it, at most until
// the run's deadline (then it is no success and has no exit status).
GitOutcome gitCommand(const std::string& directory, const std::vector<std::string>& arguments,
                      const GitRun& run = {});

}  // namespace qel::dotenv
