// The Mail listeners that the host agent runs itself.
//
// The report cycle calls reconcileAgentMail once per cycle, after the first
// report succeeded and only when the snapshot says this host supports the
// automatic Mail listener configuration. It lists the service's Mail
// bindings, keeps those that belong to this host and to an OpenClaw agent and
// session that exist here, prepares OpenClaw's hook through the hook bridge,
// and runs one bounded listener cycle per binding with a configuration built
// in memory (never written to a file). It never fails: whatever it cannot do
// yields an empty list or "unavailable" records.
#pragma once

#include <chrono>
#include <vector>

#include "agent/hook_bridge.h"
#include "agent/identity.h"
#include "agent/snapshot.h"
#include "http/http.h"
#include "listener/config.h"
#include "service/client.h"

namespace qel::agent {

inline constexpr const char* kBindingsPath = "/api/mail/agent/bindings";
inline constexpr std::size_t kMaxAgentBindings = 128;
inline constexpr std::chrono::seconds kVisitDeadline{45};
inline constexpr std::chrono::seconds kAgentPollDeadline{45};
inline constexpr const char* kMailSpoolDirectory = "mail-spool";

std::vector<ListenerRecord> reconcileAgentMail(const Environment& env, const AgentIdentity& identity, const service::Client& client,
                                               const HostSnapshot& snapshot);

// The same with the bridge's settings given (tests run their own tool).
std::vector<ListenerRecord> reconcileAgentMail(const Environment& env, const AgentIdentity& identity, const service::Client& client,
                                               const HostSnapshot& snapshot, const HookBridgeOptions& bridge);

// True only when the hook answers a POST of "{}" with 400 within 3 seconds:
// an authenticated hook that refuses an empty request.
bool agentHookReady(const http::Client& hook, const listener::MailConfig& config);

}  // namespace qel::agent
