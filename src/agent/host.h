// What the installation tells the service about this machine.
#pragma once

#include <string>

namespace qel::agent {

// The machine's host name; empty when the system does not say.
std::string systemHostName();

// The platform this build runs on, as the installation document names it.
const char* platformName();

}  // namespace qel::agent
