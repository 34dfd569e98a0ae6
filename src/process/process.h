// Child processes: explicit argument vector (no shell), the program's own
// environment extended or overridden by given variables, empty standard input,
// standard output captured up to a bound, standard error discarded (or, on
// request, captured together with standard output), and an optional deadline
// after which the child is killed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::process {

struct Options {
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced in the child's environment
  std::string workingDirectory;                           // empty: inherit
  std::size_t outputLimit = 0;                            // bytes of stdout kept; 0 discards stdout
  std::optional<std::chrono::milliseconds> deadline;      // kill (SIGKILL) when passed
  bool mergeStderr = false;  // standard error goes to the captured output too (one pipe, as 2>&1)
};

struct Outcome {
  bool started = false;      // false: the program could not be started
  bool exited = false;       // ended by exit (not a signal)
  int exitCode = -1;         // valid when exited
  bool timedOut = false;     // killed at the deadline
  std::string output;        // at most outputLimit bytes
  bool outputOverLimit = false;  // more than outputLimit bytes were written
  bool success() const { return started && exited && exitCode == 0 && !timedOut; }
};

// Runs argv[0] (an absolute path, or a name looked up on PATH) and waits.
Outcome run(const std::vector<std::string>& argv, const Options& options = {});

// The absolute path of `name` found on PATH, or nullopt.
std::optional<std::string> findOnPath(const std::string& name);

}  // namespace qel::process
