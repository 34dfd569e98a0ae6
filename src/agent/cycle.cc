#include "agent/cycle.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "agent/identity.h"
#include "agent/mail_reconcile.h"
#include "common/version.h"

namespace qel::agent {

namespace {

// Monitoring results as a monitoring component would record them. Nothing in
// this program records any yet, so every observation shows the empty state.
struct MonitoringState {
  std::shared_mutex mutex;
  std::optional<json::Value> lastReport;
  std::optional<long long> lastAttemptAt;
  std::optional<long long> lastSuccessAt;
  bool available = false;
};

MonitoringState& monitoringState() {
  static MonitoringState state;
  return state;
}

json::Value orNull(const std::optional<long long>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

Status sendReport(const service::Client& client, const HostSnapshot& snapshot) {
  json::Object body{{"agentVersion", kVersion}, {"snapshot", snapshot.toJson()}};
  auto response = client.request("POST", kReportPath, json::Value(std::move(body)));
  if (!response) return std::unexpected(response.error());
  return {};
}

json::Object hostMonitoringObservation() {
  auto& state = monitoringState();
  std::shared_lock lock(state.mutex);
  return json::Object{{"monitoringAttemptedAt", orNull(state.lastAttemptAt)},
                      {"monitoringAvailable", state.available},
                      {"monitoringLastSuccessAt", orNull(state.lastSuccessAt)},
                      {"monitoringReported", state.lastReport ? *state.lastReport : json::Value(nullptr)}};
}

Status agentCycleDiscovery(io::Writer& out) {
  auto agent = agentClient();
  if (!agent) return std::unexpected(agent.error());
  agent->client.transport().setTimeout(kCycleTimeout);

  HostSnapshot snapshot = agentSnapshot();
  if (auto sent = sendReport(agent->client, snapshot); !sent) return sent;

  if (snapshot.supported) snapshot.listeners = reconcileAgentMail(agent->identity, agent->client, snapshot);
  if (auto sent = sendReport(agent->client, snapshot); !sent) return sent;

  json::Object line{{"hostId", agent->identity.hostId},
                    {"listeners", static_cast<long long>(snapshot.listeners.size())}};
  for (auto& member : hostMonitoringObservation()) line.push_back(std::move(member));
  line.emplace_back("openclaw", snapshot.supported);
  line.emplace_back("reportedAt", static_cast<long long>(snapshot.collectedAt));
  auto text = json::write(json::Value(std::move(line)));
  if (!text) return std::unexpected(text.error());
  return out.write(*text + "\n");
}

void runAgentLoop(io::Writer& out) {
  for (;;) {
    if (!agentCycleDiscovery(out)) {
      // A closed standard output must not end the host's reporting.
      (void)out.write(std::string(kCycleFailedLine) + "\n");
    }
    std::this_thread::sleep_for(kRunInterval);
  }
}

}  // namespace qel::agent
