#include "agent/skill_platform.h"

namespace qel::agent {

Status skillCommandSupported() { return {}; }

}  // namespace qel::agent
