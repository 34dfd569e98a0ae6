#include "agent/openclaw.h"

#include "process/process.h"

namespace qel::agent {

Result<json::Value> openclawJSON(const std::vector<std::string>& args, const OpenClawRun& run) {
  std::vector<std::string> argv{run.program};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options options;
  // Left to itself the tool starts Node a second time, in a detached child of
  // its own session: that costs a second start, and a kill at the deadline
  // reaches only the first process while the second runs on.
  options.env = {{"OPENCLAW_NO_RESPAWN", "1"}};
  options.outputLimit = kOpenClawOutputLimit;
  options.deadline = run.deadline;
  auto outcome = process::run(argv, options);
  if (!outcome.success() || outcome.outputOverLimit) return fail("Local OpenClaw discovery unavailable");
  auto value = json::parse(outcome.output);
  if (!value) return fail("Local OpenClaw discovery unavailable");
  return std::move(*value);
}

}  // namespace qel::agent
