#include "agent/logon_task.h"

#include "agent/tool_file.h"
#include "common/paths.h"
#include "common/unicode.h"
#include "privatefs/privatefs.h"
#include "process/process.h"

namespace qel::agent {

namespace {

constexpr const char* kCannotRegister = "Cannot register current-user Qel logon task";

// Text as XML character data: the three characters that could end it or
// start markup are written as references.
std::string xmlText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool runScheduler(const std::string& tool, const std::vector<std::string>& arguments,
                  std::chrono::milliseconds deadline) {
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Nothing captured, standard error discarded, waited for until the
  // deadline, when it and everything it started are ended.
  process::Options options;
  options.deadline = deadline;
  return process::run(argv, options).success();
}

}  // namespace

std::optional<LogonTaskAction> logonTaskAction(std::string_view executable) {
  if (executable.empty() || executable.find_first_of("\n\r\"") != std::string_view::npos) return std::nullopt;
  return LogonTaskAction{"\"" + std::string(executable) + "\"", "agent run"};
}

std::string logonTaskDefinition(const LogonTaskAction& action, std::string_view userId) {
  const std::string user = xmlText(userId);
  // Interactive token: the task runs in the user's own session while the
  // user is logged on, and no password is stored. Restarts: a scheduler
  // retry a minute apart, three times, when the program cannot be started or
  // ends in failure; the agent itself never ends on its own.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <Triggers>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "      <UserId>" + user + "</UserId>\n"
         "    </LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <UserId>" + user + "</UserId>\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>LeastPrivilege</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
         "    <RestartOnFailure>\n"
         "      <Interval>PT1M</Interval>\n"
         "      <Count>3</Count>\n"
         "    </RestartOnFailure>\n"
         "    <Enabled>true</Enabled>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>" + xmlText(action.command) + "</Command>\n"
         "      <Arguments>" + xmlText(action.arguments) + "</Arguments>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

std::string logonTaskFile(std::string_view definition) {
  std::string out = "\xFF\xFE";
  // The definition is built from well-formed UTF-8 (a path the system gave
  // and a SID); anything else yields an empty file the tool refuses.
  const auto wide = unicode::toUtf16(definition);
  if (!wide) return out;
  for (char16_t unit : *wide) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

std::vector<std::string> logonTaskCreate(const std::string& definitionPath) {
  return {"/Create", "/F", "/TN", kLogonTaskName, "/XML", definitionPath};
}

std::vector<std::string> logonTaskStart() { return {"/Run", "/TN", kLogonTaskName}; }

Status registerLogonTask(const Environment& env, const LogonTaskSetup& setup) {
  auto action = setup.executable ? logonTaskAction(*setup.executable) : std::nullopt;
  if (!action) return fail("Unsafe executable location");
  if (env.nonEmpty("QEL_CONFIG_FILE")) {
    return fail("Windows automatic startup requires the default protected user identity path");
  }
  auto directory = paths::configDirectory(env);
  auto tool = process::findOnPath(kTaskScheduler);
  if (!setup.userId || setup.userId->empty() || !directory || !tool) return fail(kCannotRegister);
  const std::string definitionPath = paths::join(*directory, kLogonTaskDefinitionFile);
  if (!privatefs::atomicPrivate(definitionPath, logonTaskFile(logonTaskDefinition(*action, *setup.userId)))) {
    return fail(kCannotRegister);
  }
  const bool registered = runScheduler(*tool, logonTaskCreate(definitionPath), setup.deadline);
  removeToolFile(definitionPath);
  if (!registered) return fail(kCannotRegister);
  if (!runScheduler(*tool, logonTaskStart(), setup.deadline)) return fail("Qel logon task registered but not started");
  return {};
}

}  // namespace qel::agent
