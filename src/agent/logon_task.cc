#include "agent/logon_task.h"

#include "process/process.h"

namespace qel::agent {

namespace {

bool runScheduler(const std::string& tool, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Default options: nothing captured, standard error discarded, waited for.
  return process::run(argv).success();
}

}  // namespace

std::optional<LogonTaskRuns> logonTaskRuns(std::string_view executable) {
  if (executable.empty() || executable.find_first_of("\n\r\"") != std::string_view::npos) return std::nullopt;
  // One argument: the quoted path keeps a path with spaces whole when the
  // task runs it.
  std::string action = "\"" + std::string(executable) + "\" agent run";
  return LogonTaskRuns{
      {"/Create", "/F", "/SC", "ONLOGON", "/TN", kLogonTaskName, "/TR", std::move(action), "/RL", "LIMITED"},
      {"/Run", "/TN", kLogonTaskName},
  };
}

Status registerLogonTask(const Environment& env, const std::optional<std::string>& executable) {
  auto runs = executable ? logonTaskRuns(*executable) : std::nullopt;
  if (!runs) return fail("Unsafe executable location");
  if (env.nonEmpty("QEL_CONFIG_FILE")) {
    return fail("Windows automatic startup requires the default protected user identity path");
  }
  auto tool = process::findOnPath(kTaskScheduler);
  if (!tool || !runScheduler(*tool, runs->create)) return fail("Cannot register current-user Qel logon task");
  if (!runScheduler(*tool, runs->start)) return fail("Qel logon task registered but not started");
  return {};
}

}  // namespace qel::agent
