// The report cycle of a registered host: one report of the host snapshot, the
// Mail listener reconciliation, a second report with its result, and one line
// of JSON on standard output.
#pragma once

#include <chrono>
#include <cstdint>

#include "agent/snapshot.h"
#include "common/context.h"
#include "common/error.h"
#include "json/json.h"
#include "service/client.h"

namespace qel::agent {

inline constexpr std::chrono::seconds kCycleTimeout{20};
inline constexpr std::chrono::seconds kRunInterval{60};
inline constexpr const char* kReportPath = "/api/agents/report";
inline constexpr const char* kCycleFailedLine = "Qel host report unavailable; retrying with current identity";
// Where `qel agent run` keeps its lines when it has no standard output, or
// only a console of its own (the logon task starts it either way, depending
// on the system): "agent.log" beside the identity
// file, moved to "agent.log.1" before it would pass 1 MiB.
inline constexpr const char* kAgentLogName = "agent.log";
inline constexpr std::uint64_t kAgentLogLimit = 1 << 20;

// "POST /api/agents/report" with the agent version and the snapshot.
Status sendReport(const service::Client& client, const HostSnapshot& snapshot);

// The four monitoring members of the cycle line. Nothing in this program
// records monitoring results, so they always show the empty state.
json::Object hostMonitoringObservation();

// One report cycle; prints the cycle line on success.
Status reportCycle(const Context& ctx);

// `qel agent run`: a cycle, then the pause on the context's clock, without end.
// The lines go to the context's output, or to the agent log when that output
// is not available or was a console of the process's own that it let go.
[[noreturn]] void runAgentLoop(const Context& ctx);

}  // namespace qel::agent
