// Background service registration: `qel agent run` started by the user's
// service manager. On Linux a systemd user unit "qel-host-agent.service"; on
// Windows the logon task of agent/logon_task.h.
#pragma once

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

// Linux only. The unit text for an executable path; nullopt when the path
// cannot stand in it safely.
std::optional<std::string> serviceUnit(const std::string& executable);

// Linux only. $XDG_CONFIG_HOME/systemd/user/qel-host-agent.service, or the same under
// ~/.config; nullopt when neither directory can be located.
std::optional<std::string> serviceUnitPath(const Environment& env);

}  // namespace qel::agent
