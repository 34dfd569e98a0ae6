#include "agent/mail_reconcile.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "agent/knowledge.h"
#include "agent/mail_binding.h"
#include "common/patterns.h"
#include "common/paths.h"
#include "json/decode.h"
#include "listener/delivery.h"
#include "listener/listener.h"
#include "listener/record.h"
#include "privatefs/privatefs.h"

namespace qel::agent {

namespace {

// The `bindings` list of the service's answer, decoded leniently; absent or
// null is an empty list.
std::optional<std::vector<AgentMailBinding>> decodeAgentBindings(const json::Value& response) {
  std::vector<AgentMailBinding> out;
  if (!response.isObject()) return out;
  const auto binding = [](const json::Value& item, AgentMailBinding& entry) {
    return listener::decodeBinding(item, entry) &&
           json::decode::object(item, {json::decode::field("mailboxId", entry.mailboxId)}, false);
  };
  const auto bindings = [&](const json::Value& list) { return json::decode::list(list, out, binding); };
  if (!json::decode::object(response, {{"bindings", bindings}}, false)) return std::nullopt;
  return out;
}

std::string sessionPair(const std::string& agentId, const std::string& key) {
  std::string pair = agentId;
  pair.push_back('\0');
  pair += key;
  return pair;
}

listener::MailConfig derivedConfig(const AgentMailBinding& b, const AgentIdentity& identity,
                                   const HookBridgeResult& bridge, const std::string& spoolDir) {
  listener::MailConfig c;
  c.hookUrl = hookUrl(bridge.port);
  c.hookToken = bridge.hookToken;
  c.agentId = b.agentId;
  c.serverId = identity.hostId;
  c.bindingId = b.id;
  c.contextMode = b.contextMode;
  c.sessionKey = b.sessionKey;
  c.replyMode = b.replyMode;
  c.spoolDir = spoolDir;
  if (b.contextMode == "existing") {
    c.allowedSessionKeyPrefixes = {b.sessionKey};
    c.allowedSessionKeys = {b.sessionKey};
  } else {
    c.allowedSessionKeyPrefixes = {std::string(kMailSessionPrefix) + b.mailboxId};
  }
  c.pollSeconds = 0;
  return c;
}

// One binding's steps; true only when every one succeeded.
bool runBinding(const AgentMailBinding& b, const AgentIdentity& identity, const service::Client& client,
                const HookBridgeResult& bridge, const std::string& home, const std::string& identityDir) {
  const std::string spoolDir = paths::join(paths::join(identityDir, kMailSpoolDirectory), b.id);
  if (!knowledgeDirectories(home, spoolDir)) return false;
  auto listener = listener::newMailListener(client, derivedConfig(b, identity, bridge, spoolDir));
  if (!listener) return false;
  {
    // An operator's `qel mail listen` on the same spool holds this lock.
    auto lock = privatefs::lockFile(paths::join(spoolDir, listener::kLockFileName), listener::kSpoolLockWords);
    if (!lock) return false;
    if (!listener->poll(listener::Context::withTimeout(kAgentPollDeadline))) return false;
  }
  return agentHookReady(listener->hook, listener->config);
}

}  // namespace

bool agentHookReady(const http::Client& hook, const listener::MailConfig& config) {
  http::Client client = hook;
  client.setTimeout(std::min(hook.options().timeout, std::chrono::milliseconds(kHookProbeTimeout)));
  return probeHook(client, config.hookUrl, config.hookToken) == 400;
}

std::vector<ListenerRecord> reconcileAgentMail(const Environment& env, const AgentIdentity& identity, const service::Client& client,
                                               const HostSnapshot& snapshot) {
  return reconcileAgentMail(env, identity, client, snapshot, HookBridgeOptions{});
}

std::vector<ListenerRecord> reconcileAgentMail(const Environment& env, const AgentIdentity& identity, const service::Client& client,
                                               const HostSnapshot& snapshot, const HookBridgeOptions& bridgeOptions) {
  auto response = client.request("GET", kBindingsPath);
  if (!response) return {};
  auto bindings = decodeAgentBindings(*response);
  if (!bindings || bindings->size() > kMaxAgentBindings) return {};

  auto home = paths::homeDirectory(env);
  if (!home) return {};
  auto stateDir = knowledgeState(env, *home);
  if (!stateDir) return {};

  std::set<std::string> agents;
  for (const auto& a : snapshot.agents) agents.insert(a.id);
  std::set<std::string> sessions;
  for (const auto& s : snapshot.sessions) sessions.insert(sessionPair(s.agentId, s.key));

  const auto ofThisHost = [&](const AgentMailBinding& b) {
    return patterns::safeID(b.id) && b.serverId == identity.hostId && b.status == "active" && b.version > 0;
  };
  std::vector<AgentMailBinding> eligible;
  std::set<std::string> eligibleIds;
  for (const auto& b : *bindings) {
    const bool context = (b.contextMode == "mail" && b.sessionKey.empty()) ||
                         (b.contextMode == "existing" && sessions.contains(sessionPair(b.agentId, b.sessionKey)));
    if (ofThisHost(b) && patterns::safeID(b.mailboxId) && agents.contains(b.agentId) && context &&
        (b.replyMode == "manual" || b.replyMode == "automatic")) {
      eligible.push_back(b);
      eligibleIds.insert(b.id);
    }
  }

  const std::string identityDir = paths::dir(identity.path);
  auto bridge = agentHookBridge(env, *stateDir, identityDir, eligible, bridgeOptions);
  if (!bridge) return {};

  const auto deadline = std::chrono::steady_clock::now() + kVisitDeadline;
  std::vector<ListenerRecord> records;
  for (const auto& b : *bindings) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!ofThisHost(b) || !patterns::safeID(b.agentId) || !patterns::safeID(b.mailboxId)) continue;
    const bool running = eligibleIds.contains(b.id) && !bridge->hookToken.empty() &&
                         runBinding(b, identity, client, *bridge, *home, identityDir);
    records.push_back(ListenerRecord{b.id, b.version, running ? "running" : "unavailable"});
  }
  return records;
}

}  // namespace qel::agent
