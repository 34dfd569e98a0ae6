// The logon task that keeps the host agent running on Windows: a scheduled
// task "Qel Host Agent" that runs `"<executable>" agent run` at the user's
// logon with limited rights, registered and started with the system's task
// scheduler tool. Both runs are waited for; their output is never shown and
// only their exit status counts.
//
// The task is registered from a task definition rather than from the tool's
// short flags: a task made with those alone takes the scheduler's defaults,
// which stop it after 72 hours, keep it from starting on battery power and
// stop it when the machine unplugs, and trigger it at any user's logon, which
// a standard user may not register. The definition says instead: this user's
// logon only, least privilege, no time limit, no battery conditions, one
// instance at a time, restarted a few times after a failure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.h"
#include "common/error.h"

namespace qel::agent {

inline constexpr const char* kLogonTaskName = "Qel Host Agent";
// Found on the executable search path.
inline constexpr const char* kTaskScheduler = "schtasks.exe";
// The definition, written privately beside the identity for the tool to
// read, and removed once it has.
inline constexpr const char* kLogonTaskDefinitionFile = ".qel-logon-task.xml";
// Each run of the tool takes a second or two; one still going after a minute
// is hung (an unanswering scheduler service), and it and whatever it started
// are ended and its step fails.
inline constexpr std::chrono::seconds kTaskSchedulerDeadline{60};

// The command and arguments of the task's action: the path in double quotes,
// which keeps a path with spaces whole, and "agent run"; nullopt when the
// path is empty or holds a line feed, a carriage return or a double quote,
// any of which would change the action's meaning.
struct LogonTaskAction {
  std::string command;
  std::string arguments;
};
std::optional<LogonTaskAction> logonTaskAction(std::string_view executable);

// The task definition in the scheduler's XML form, as UTF-8 text (the file
// gets it in UTF-16, see logonTaskFile): `userId` (the user's SID) both
// triggers the task and runs it.
std::string logonTaskDefinition(const LogonTaskAction& action, std::string_view userId);
// The bytes of the definition file: UTF-16 little-endian after a byte order
// mark, which is what the scheduler tool reads (the definition declares
// that encoding).
std::string logonTaskFile(std::string_view definition);

// The arguments of the two runs of the task scheduler tool.
std::vector<std::string> logonTaskCreate(const std::string& definitionPath);
std::vector<std::string> logonTaskStart();

struct LogonTaskSetup {
  std::optional<std::string> executable;  // the running program; nullopt when its path is unknown
  std::optional<std::string> userId;      // the running user's SID; nullopt when unknown
  std::chrono::milliseconds deadline = kTaskSchedulerDeadline;  // for each run of the tool
};

// Registers and starts the task. Errors, in the order checked: "Unsafe
// executable location", "Windows automatic startup requires the default
// protected user identity path" (QEL_CONFIG_FILE set: the task would run with
// the default paths), "Cannot register current-user Qel logon task" (also
// when the user or the definition file cannot be had, and when the tool
// passes its deadline), "Qel logon task registered but not started". A
// failure undoes nothing, except that the definition file never stays.
Status registerLogonTask(const Environment& env, const LogonTaskSetup& setup);

}  // namespace qel::agent
