#include "agent/cycle.h"

#include <thread>

#include "agent/identity.h"
#include "agent/mail_reconcile.h"
#include "common/version.h"

namespace qel::agent {

namespace {

}  // namespace

Status sendReport(const service::Client& client, const HostSnapshot& snapshot) {
  json::Object body{{"agentVersion", kVersion}, {"snapshot", snapshot.toJson()}};
  auto response = client.request("POST", kReportPath, json::Value(std::move(body)));
  if (!response) return std::unexpected(response.error());
  return {};
}

json::Object hostMonitoringObservation() {
  return json::Object{{"monitoringAttemptedAt", json::Value(nullptr)},
                      {"monitoringAvailable", false},
                      {"monitoringLastSuccessAt", json::Value(nullptr)},
                      {"monitoringReported", json::Value(nullptr)}};
}

Status reportCycle(io::Writer& out) {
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
    if (!reportCycle(out)) {
      // A closed standard output must not end the host's reporting.
      (void)out.write(std::string(kCycleFailedLine) + "\n");
    }
    std::this_thread::sleep_for(kRunInterval);
  }
}

}  // namespace qel::agent
