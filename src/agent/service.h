// Background service registration: `qel agent run` started by the user's
// service manager. On Linux a systemd user unit "qel-host-agent.service"; on
// Windows the logon task of agent/logon_task.h.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/environment.h"
#include "common/error.h"

namespace qel::agent {

inline constexpr const char* kServiceName = "qel-host-agent";
inline constexpr const char* kUnitName = "qel-host-agent.service";

// Linux: writes the unit for the running executable, reloads the user
// manager, enables and restarts the unit. Errors: "Unsafe executable
// location", "Linux automatic startup requires the default protected user
// identity path", "Cannot register current-user Qel systemd service", "Qel
// systemd service registered but not started".
// Windows: registers and starts the logon task (errors in logon_task.h).
Status installAgentService(const Environment& env);

// Linux: a restart waits while the service manager stops the running agent,
// which systemd allows 90 seconds by default before it kills it, and then
// starts it again; a reload or an enable takes seconds even on a loaded host
// with a slow disk. A systemctl run still going after two minutes is hung:
// it and every process it started are ended and its step fails.
inline constexpr std::chrono::seconds kServiceToolDeadline{120};

// Linux only: how registration runs systemctl.
struct ServiceToolRun {
  std::string program = "systemctl";  // a name looked up on PATH, or an absolute path
  std::chrono::milliseconds deadline = kServiceToolDeadline;
};
// Linux only: installAgentService with systemctl run as `tool` says.
Status installAgentService(const Environment& env, const ServiceToolRun& tool);

// Linux only. The unit text for an executable path; nullopt when the path
// cannot stand in it safely.
std::optional<std::string> serviceUnit(const std::string& executable);

// Linux only. $XDG_CONFIG_HOME/systemd/user/qel-host-agent.service, or the same under
// ~/.config; nullopt when neither directory can be located.
std::optional<std::string> serviceUnitPath(const Environment& env);

}  // namespace qel::agent
