#include "agent/skill.h"

namespace qel::agent {

// Placeholder until the skill installation is built.
const std::string& skillText() {
  static const std::string text;
  return text;
}

Status installSkillCommand(bool, io::Writer&) { return fail("OpenClaw is not installed for this user; install it before the Qel skill"); }

}  // namespace qel::agent
