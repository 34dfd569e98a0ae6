#include "agent/openclaw.h"

#include <cctype>
#include <string_view>

#include "process/process.h"

namespace qel::agent {

bool batchFile(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".cmd" || ext == ".bat";
}

std::optional<std::vector<std::string>> batchCommand(const std::string& interpreter, const std::string& script,
                                                     const std::vector<std::string>& args) {
  constexpr std::string_view kInterpreted = "%^&|<>\"";
  if (script.find_first_of(kInterpreted) != std::string::npos || script.find_first_of("()@") != std::string::npos) {
    return std::nullopt;
  }
  for (const auto& a : args) {
    if (a.empty() || a.find_first_of(kInterpreted) != std::string::npos ||
        a.find_first_of(" \t\n\r\v\f") != std::string::npos) {
      return std::nullopt;
    }
  }
  // "/d": no AutoRun commands from the registry, which would run before the
  // script and write into the output that is read as JSON.
  std::vector<std::string> argv{interpreter, "/d", "/c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<json::Value> openclawJSON(const std::vector<std::string>& args, const OpenClawRun& run) {
  auto argv = toolCommand(run.program, args);
  if (!argv) return fail("Local OpenClaw discovery unavailable");
  process::Options options;
  // Left to itself the tool starts Node a second time, in a detached child of
  // its own session: that costs a second start, and a kill at the deadline
  // reaches only the first process while the second runs on.
  options.env = {{"OPENCLAW_NO_RESPAWN", "1"}};
  options.outputLimit = kOpenClawOutputLimit;
  options.deadline = run.deadline;
  auto outcome = process::run(*argv, options);
  if (!outcome.success() || outcome.outputOverLimit) return fail("Local OpenClaw discovery unavailable");
  auto value = json::parse(outcome.output);
  if (!value) return fail("Local OpenClaw discovery unavailable");
  return std::move(*value);
}

}  // namespace qel::agent
