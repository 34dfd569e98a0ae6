// The logon task that keeps the host agent running on Windows: a scheduled
// task "Qel Host Agent" that runs `"<executable>" agent run` at the user's
// logon with limited rights, registered and started with the system's task
// scheduler tool. Both runs are waited for; their output is never shown and
// only their exit status counts.
#pragma once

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

// The arguments of the two runs of the task scheduler tool.
struct LogonTaskRuns {
  std::vector<std::string> create;  // registration, replacing a task of the same name
  std::vector<std::string> start;   // start at once
};

// The runs for an executable path; nullopt when the path is empty or holds a
// line feed, a carriage return or a double quote, any of which would change
// the meaning of the task's action text.
std::optional<LogonTaskRuns> logonTaskRuns(std::string_view executable);

// Registers and starts the task for the running executable (nullopt when its
// path is unknown). Errors, in the order checked: "Unsafe executable
// location", "Windows automatic startup requires the default protected user
// identity path" (QEL_CONFIG_FILE set: the task would run with the default
// paths), "Cannot register current-user Qel logon task", "Qel logon task
// registered but not started". A failure undoes nothing.
Status registerLogonTask(const Environment& env, const std::optional<std::string>& executable);

}  // namespace qel::agent
