// What the installation tells the service about this machine, and what this
// platform lets the host agent do with the local OpenClaw.
#pragma once

#include <string>

namespace qel::agent {

// The machine's host name; empty when the system does not say.
std::string systemHostName();

// The platform this build runs on, as the installation document names it.
const char* platformName();

// Whether the host agent may configure OpenClaw's hook itself and serve the
// owner's Mail bindings (the snapshot's `supported`). Where it may not, the
// snapshot says "unsupported_openclaw" and the hook bridge refuses.
bool automaticOpenClawConfiguration();

}  // namespace qel::agent
