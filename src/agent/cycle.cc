#include "agent/cycle.h"

#include "agent/identity.h"
#include "agent/mail_reconcile.h"
#include "common/version.h"

namespace qel::agent {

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

Status reportCycle(const Context& ctx) {
  auto agent = agentClient(ctx.env);
  if (!agent) return std::unexpected(agent.error());
  agent->client.transport().setTimeout(kCycleTimeout);

  HostSnapshot snapshot = agentSnapshot(ctx.env);
  if (auto sent = sendReport(agent->client, snapshot); !sent) return sent;

  if (snapshot.supported) snapshot.listeners = reconcileAgentMail(ctx.env, agent->identity, agent->client, snapshot);
  if (auto sent = sendReport(agent->client, snapshot); !sent) return sent;

  json::Object line{{"hostId", agent->identity.hostId},
                    {"listeners", static_cast<long long>(snapshot.listeners.size())}};
  for (auto& member : hostMonitoringObservation()) line.push_back(std::move(member));
  line.emplace_back("openclaw", snapshot.supported);
  line.emplace_back("reportedAt", static_cast<long long>(snapshot.collectedAt));
  auto text = json::write(json::Value(std::move(line)));
  if (!text) return std::unexpected(text.error());
  return ctx.out.write(*text + "\n");
}

void runAgentLoop(const Context& ctx) {
  for (;;) {
    if (!reportCycle(ctx)) {
      // A closed standard output must not end the host's reporting.
      (void)ctx.out.write(std::string(kCycleFailedLine) + "\n");
    }
    ctx.clock.sleep(kRunInterval);
  }
}

}  // namespace qel::agent
