// What the agent needs from the platform for a file it hands to a tool: the
// hook bridge's batch of settings holds the hook token, the logon task's
// definition names the user, and neither may outlive the command that reads
// it.
#pragma once

#include <string>

namespace qel::agent {

// Removes the file, as far as it can; nothing is reported.
void removeToolFile(const std::string& path);

}  // namespace qel::agent
