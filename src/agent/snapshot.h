// The host snapshot: what this host reports about the local OpenClaw agent
// host, built anew for every report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/openclaw.h"
#include "common/environment.h"
#include "json/json.h"

namespace qel::agent {

inline constexpr std::size_t kMaxAgents = 64;
inline constexpr std::size_t kMaxSessions = 200;
// Session queries start only within this time after the agent listing ended.
inline constexpr std::chrono::seconds kSessionWindow{25};
// A session time may lie at most this far ahead of the moment it is checked.
inline constexpr std::int64_t kClockSkewMs = 30000;

struct AgentEntry {
  std::string id;
  bool isDefault = false;
};

struct SessionEntry {
  std::string agentId;
  std::string key;
  std::optional<std::int64_t> updatedAt;
};

// A Mail listener as the reconciliation reports it.
struct ListenerRecord {
  std::string bindingId;
  std::int64_t bindingVersion = 0;
  std::string state;  // "running" or "unavailable"
};

struct HostSnapshot {
  std::vector<AgentEntry> agents;
  std::int64_t collectedAt = 0;
  bool installed = false;
  std::vector<ListenerRecord> listeners;
  std::string reason = "openclaw_absent";
  std::vector<SessionEntry> sessions;
  bool supported = false;

  // Members (and those of every entry) in the order of their names.
  json::Value toJson() const;
};

// How the snapshot asks OpenClaw; tests shorten the times.
struct SnapshotOptions {
  OpenClawRun run;
  std::chrono::milliseconds sessionWindow = kSessionWindow;
};

// Never fails: what could not be found shows in `installed` and `reason`.
HostSnapshot agentSnapshot(const Environment& env);

// The part after detection: lists the agents and their sessions into
// `snapshot` and sets `reason` and `supported`. One OpenClaw command at a
// time; the longest it can take is the listing's deadline, the session
// window, and one more command's deadline.
void listOpenClaw(HostSnapshot& snapshot, const SnapshotOptions& options = {});

}  // namespace qel::agent
