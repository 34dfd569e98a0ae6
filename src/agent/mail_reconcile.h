// Hand-over point from the report cycle to the Mail listener reconciliation.
//
// The cycle calls reconcileAgentMail once per cycle, after the first report
// succeeded and only when the snapshot says this host supports the automatic
// Mail listener configuration. The reconciliation reads the snapshot's agents
// and sessions, acts with the registered identity and the cycle's client (20
// second time limit), and returns one record per Mail binding of this host.
// It never fails: whatever it cannot do yields an empty list or
// "unavailable" records. The cycle reports the list as the snapshot's
// `listeners` and counts it in its printed line.
//
// The listener subsystem replaces the body of mail_reconcile.cc; until then
// the list is empty.
#pragma once

#include <vector>

#include "agent/identity.h"
#include "agent/snapshot.h"
#include "service/client.h"

namespace qel::agent {

std::vector<ListenerRecord> reconcileAgentMail(const AgentIdentity& identity, const service::Client& client,
                                               const HostSnapshot& snapshot);

}  // namespace qel::agent
