#include "agent/cycle.h"

#include <optional>
#include <string>

#include "agent/identity.h"
#include "agent/mail_reconcile.h"
#include "common/paths.h"
#include "common/version.h"
#include "privatefs/privatefs.h"
#include "service/config.h"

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

namespace {

// The agent log, found and opened at its first write, and again at every
// later one until that succeeds: the configuration directory may appear
// only once the host is installed. The directory is made private when this
// creates it and must be private when it exists.
class AgentLog final : public io::Writer {
 public:
  explicit AgentLog(const Environment& env) : env_(env) {}

  Status write(std::string_view data) override {
    if (!log_) {
      auto identity = agentPath(env_);
      if (!identity) return std::unexpected(identity.error());
      const std::string directory = paths::dir(*identity);
      if (auto made = privatefs::privateDirectory(directory, kLogDirectoryWords); !made) return made;
      log_.emplace(paths::join(directory, kAgentLogName), kAgentLogLimit);
    }
    return log_->write(data);
  }

 private:
  static constexpr privatefs::DirectoryWords kLogDirectoryWords{
      service::kIdentityLockWords.cannotCreate, service::kIdentityLockWords.unsafe,
      service::kIdentityLockWords.unsafe};
  const Environment& env_;
  std::optional<privatefs::BoundedLog> log_;
};

}  // namespace

void runAgentLoop(const Context& ctx) {
  AgentLog log(ctx.env);
  // A console made for this process alone is let go first: the task at
  // logon would otherwise leave its window open for the user to close.
  const bool released = ctx.out.releaseOwnConsole();
  const Context cycle{ctx.in, !released && ctx.out.available() ? ctx.out : log, ctx.err, ctx.env, ctx.clock};
  for (;;) {
    if (!reportCycle(cycle)) {
      // A failed write must not end the host's reporting.
      (void)cycle.out.write(std::string(kCycleFailedLine) + "\n");
    }
    cycle.clock.sleep(kRunInterval);
  }
}

}  // namespace qel::agent
