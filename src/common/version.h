// The version of this build, as `qel version` prints it and as the service
// sees it in the User-Agent and in agent reports.
#pragma once

#include "common/build_config.h"

namespace qel {

inline constexpr const char* kVersion = QEL_VERSION;

}  // namespace qel
