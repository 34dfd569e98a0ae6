// A Mail binding that the host agent runs, and the session keys under which
// its listener hands deliveries to OpenClaw's hook. Shared by the hook bridge
// (agent/hook_bridge.h), its planner (agent/hook_plan.h) and the reconciler.
#pragma once

#include <string>

#include "listener/delivery.h"

namespace qel::agent {

inline constexpr const char* kMailSessionPrefix = "hook:qel-mail:";
inline constexpr const char* kBridgeDefaultSessionKey = "hook:qel-mail:default";

// A Mail binding as the service lists it for this host: the binding's fields
// and its mailbox, one flat object.
struct AgentMailBinding : listener::MailBinding {
  std::string mailboxId;
};

}  // namespace qel::agent
