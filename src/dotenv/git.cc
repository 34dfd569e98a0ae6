#include "dotenv/git.h"

#include "dotenv/save_platform.h"
#include "process/process.h"

namespace qel::dotenv {

namespace {
constexpr std::size_t kGitOutputLimit = 1 << 20;
}

GitOutcome gitCommand(const std::string& directory, const std::vector<std::string>& arguments, const GitRun& run) {
  std::vector<std::string> argv{run.program.empty() ? std::string(gitProgram()) : run.program, "-C", directory};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process::Options options;
  options.env = {{"LC_ALL", "C"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  options.outputLimit = kGitOutputLimit;
  options.mergeStderr = true;
  options.deadline = run.deadline;
  auto outcome = process::run(argv, options);
  GitOutcome result;
  result.started = outcome.started;
  result.exitCode = outcome.exited && !outcome.timedOut ? outcome.exitCode : -1;
  // A truncated answer cannot be judged, so it never counts as success.
  result.ok = outcome.success() && !outcome.outputOverLimit;
  result.output = std::move(outcome.output);
  return result;
}

}  // namespace qel::dotenv
