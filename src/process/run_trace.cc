#include "process/run_trace.h"

#include "common/trace.h"

namespace qel::process::detail {

namespace {

// The arguments of every run are program names, paths, identifiers and fixed
// words: secrets reach a child only through files or its environment, whose
// values the trace leaves out.
std::string describeRun(const std::vector<std::string>& argv, const Options& options) {
  std::string line = "run";
  for (const auto& arg : argv) line += " " + trace::quote(arg);
  if (!options.env.empty()) {
    line += " (environment sets";
    for (const auto& [name, value] : options.env) line += " " + name;
    line += ")";
  }
  return line;
}

}  // namespace

void traceNotStarted(const std::vector<std::string>& argv, const Options& options, std::string_view why) {
  if (!trace::on()) return;
  trace::write(describeRun(argv, options) + ": " + std::string(why));
}

void traceEnded(const std::vector<std::string>& argv, const Options& options, const Outcome& outcome, int signal,
                std::chrono::nanoseconds elapsed) {
  if (!trace::on()) return;
  std::string line = describeRun(argv, options) + ": ";
  if (outcome.timedOut) {
    line += "killed at its deadline of " + trace::millis(options.deadline.value_or(std::chrono::milliseconds(0)));
  } else if (outcome.exited) {
    line += "exit status " + std::to_string(outcome.exitCode);
  } else if (signal != 0) {
    line += "ended by signal " + std::to_string(signal);
  } else {
    line += "ended without a status";
  }
  if (outcome.outputOverLimit) line += ", output over its bound of " + std::to_string(options.outputLimit) + " bytes";
  line += ", " + trace::millis(elapsed);
  trace::write(line);
}

}  // namespace qel::process::detail
