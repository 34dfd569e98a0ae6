#include "agent/skill.h"

#include "agent/knowledge.h"
#include "agent/skill_platform.h"
#include "common/paths.h"
#include "json/json.h"

namespace qel::agent {

namespace embedded {
// Generated at build time from src/agent/skill/SKILL.md.
extern const unsigned char skillBytes[];
extern const std::size_t skillSize;
}  // namespace embedded

const std::string& skillText() {
  static const std::string text(reinterpret_cast<const char*>(embedded::skillBytes), embedded::skillSize);
  return text;
}

Result<KnowledgeOutcome> installKnowledge(const std::string& home, const std::string& stateDir) {
  return installKnowledgeText(home, stateDir, skillText());
}

Status installSkillCommand(bool ifOpenClaw, const Context& ctx) {
  if (auto supported = skillCommandSupported(); !supported) return supported;
  auto home = paths::homeDirectory(ctx.env);
  if (!home) return fail("Cannot locate home directory");
  auto state = knowledgeState(ctx.env, *home);
  if (!state) return std::unexpected(state.error());

  json::Object result;
  if (!hasOpenClaw(*home, *state)) {
    if (!ifOpenClaw) return fail("OpenClaw is not installed for this user; install it before the Qel skill");
    result.emplace_back("status", "openclaw_absent");
  } else {
    auto outcome = installKnowledge(*home, *state);
    if (!outcome) return std::unexpected(outcome.error());
    result.emplace_back("path", paths::join(paths::join(*state, kSkillDirectory), kSkillFile));
    result.emplace_back("status", outcomeName(*outcome));
  }
  auto line = json::write(json::Value(std::move(result)));
  if (!line) return std::unexpected(line.error());
  return ctx.out.write(*line + "\n");
}

}  // namespace qel::agent
