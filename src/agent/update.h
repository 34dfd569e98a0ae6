// `qel agent update`: installs the latest official release in place of the
// running executable. Nothing runs that a built-in release key did not sign,
// and the executable's path always holds either the old or the new complete
// binary; the old one stays beside it as "<name>.previous". On Windows there
// is no automatic update: the command only refuses.
#pragma once

#include <string>
#include <vector>

#include "common/environment.h"
#include "common/error.h"
#include "common/io.h"

namespace qel::agent {

// Runs the whole update with the given trusted keys (empty: updates are not
// available in this build) and prints its one line of outcome.
Status updateAgent(const Environment& env, const std::vector<std::string>& trustedKeys, io::Writer& out);

}  // namespace qel::agent
