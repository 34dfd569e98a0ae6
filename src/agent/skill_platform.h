// Whether `qel mail install-skill` installs anything on this platform.
#pragma once

#include "common/error.h"

namespace qel::agent {

// Nothing on Linux. On Windows the command refuses, naming the CLI guide's
// OpenClaw section, before it looks at the home directory or OpenClaw.
Status skillCommandSupported();

}  // namespace qel::agent
