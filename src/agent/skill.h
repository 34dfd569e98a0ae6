// The program's OpenClaw skill file and its installation into OpenClaw.
#pragma once

#include <string>

#include "agent/knowledge.h"
#include "common/context.h"
#include "common/error.h"

namespace qel::agent {

// The embedded OpenClaw instruction (SKILL.md), byte for byte.
const std::string& skillText();

// Installs skillText() into OpenClaw's skills directory (installKnowledgeText,
// agent/knowledge.h, with its errors).
Result<KnowledgeOutcome> installKnowledge(const std::string& home, const std::string& stateDir);

// `qel mail install-skill [--if-openclaw]` after its argument check: installs
// the skill when OpenClaw is detected and prints the one-line JSON result.
// Refused on Windows (skill_platform.h).
Status installSkillCommand(bool ifOpenClaw, const Context& ctx);

}  // namespace qel::agent
