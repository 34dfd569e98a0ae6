#include <string>

#include "agent/skill_platform.h"
#include "common/build_config.h"

namespace qel::agent {

Status skillCommandSupported() {
  return fail(std::string("Automatic OpenClaw knowledge installation currently supports Ubuntu/Linux; standalone Mail "
                          "commands also support Windows. Guide: ") +
              QEL_CLI_OPENCLAW_GUIDE_URL);
}

}  // namespace qel::agent
