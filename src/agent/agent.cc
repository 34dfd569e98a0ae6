#include "agent/agent.h"

#include "agent/cycle.h"
#include "agent/identity.h"
#include "agent/knowledge.h"
#include "agent/release_keys.h"
#include "agent/service.h"
#include "agent/skill.h"
#include "agent/snapshot.h"
#include "agent/update.h"
#include "common/input.h"
#include "common/paths.h"
#include "json/json.h"

namespace qel::agent {

namespace {

Status printLine(io::Writer& out, json::Object object) {
  auto text = json::write(json::Value(std::move(object)));
  if (!text) return std::unexpected(text.error());
  return out.write(*text + "\n");
}

// The skill belongs to a successful installation only as a courtesy: its
// failure is reported in one line and the installation goes on.
Status installSkillAfterRegistration(const Environment& env, io::Writer& out) {
  std::string home = paths::homeDirectory(env).value_or("");
  auto state = knowledgeState(env, home);
  if (!state || !hasOpenClaw(home, *state)) return {};
  if (!installKnowledge(home, *state)) {
    return out.write("Existing OpenClaw skill retained; compare the shipped Qel instructions in the documentation\n");
  }
  return {};
}

Status installCommand(const std::vector<std::string>& words, const Context& ctx) {
  io::Writer& out = ctx.out;
  std::string name;
  bool ticketStdin = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--name") {
      if (i + 1 >= words.size()) return fail("Missing host name");
      name = words[++i];
    } else if (words[i] == "--ticket-stdin") {
      ticketStdin = true;
    } else {
      return fail("Unknown agent installation flag");
    }
  }
  if (!ticketStdin) return fail("Provide the private installation link on stdin, never a command argument");
  auto link = io::stdinValue(ctx.in);
  if (!link) return std::unexpected(link.error());
  auto identity = installAgent(ctx.env, *link, name);
  if (!identity) return std::unexpected(identity.error());

  if (auto printed = installSkillAfterRegistration(ctx.env, out); !printed) return printed;
  if (auto service = installAgentService(ctx.env); !service) {
    return fail(format("Host registered; background service not started: %s. Retry qel agent service",
                       service.error().text));
  }
  return printLine(out, {{"hostId", identity->hostId},
                         {"installed", true},
                         {"service", kServiceName},
                         {"setupUrl", identity->url + "/mail"}});
}

Status statusCommand(const Context& ctx) {
  auto agent = agentClient(ctx.env);
  if (!agent) return std::unexpected(agent.error());
  if (auto sent = sendReport(agent->client, agentSnapshot(ctx.env)); !sent) return sent;
  return printLine(ctx.out, {{"configurationPath", agent->identity.path},
                         {"hostId", agent->identity.hostId},
                         {"identityKind", kIdentityKind},
                         {"service", kServiceName},
                         {"setupUrl", agent->identity.url + "/mail"}});
}

}  // namespace

Status runAgent(const std::vector<std::string>& words, const Context& ctx) {
  if (words.empty()) return fail("Use qel agent install --ticket-stdin, status, report, run, service or update");
  const std::string& command = words.front();
  if (command == "install") return installCommand(words, ctx);
  if (command == "status") return statusCommand(ctx);
  if (command == "report") return reportCycle(ctx);
  if (command == "run") runAgentLoop(ctx);
  if (command == "service") {
    auto agent = agentClient(ctx.env);
    if (!agent) return std::unexpected(agent.error());
    return installAgentService(ctx.env);
  }
  if (command == "update") {
    if (words.size() > 1) return fail("Use qel agent update without arguments");
    return updateAgent(ctx.env, releaseKeys(), ctx.out);
  }
  return fail("Unknown agent command");
}

}  // namespace qel::agent
