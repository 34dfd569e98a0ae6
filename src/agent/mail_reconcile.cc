#include "agent/mail_reconcile.h"

namespace qel::agent {

// No Mail listener is reconciled yet: the listener subsystem takes this over.
std::vector<ListenerRecord> reconcileAgentMail(const AgentIdentity&, const service::Client&, const HostSnapshot&) {
  return {};
}

}  // namespace qel::agent
