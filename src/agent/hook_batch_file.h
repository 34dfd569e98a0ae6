// What the hook bridge needs from the platform: the batch of settings it
// hands to `openclaw config set` holds the hook token and must not outlive
// the command.
#pragma once

#include <string>

namespace qel::agent {

// Removes the batch file, as far as it can; nothing is reported.
void removeBatchFile(const std::string& path);

}  // namespace qel::agent
