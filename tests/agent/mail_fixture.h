// A registered host whose report cycle reconciles Mail bindings: a fake
// service that lists bindings and deliveries, a fake OpenClaw hook, and a
// fake `openclaw` that answers the host snapshot and the hook settings from
// files and records every batch of settings it is asked to write.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_env.h"
#include "support/fake_service.h"

namespace qel::test {

class MailAgentTest : public ::testing::Test {
 protected:
  static constexpr const char* kHostToken = "hostTOKEN_0123456789-abcdefghijklmnopqrstuv";

  MailAgentTest();

  std::string file(const std::string& name) const { return env.dir.path() + "/" + name; }
  std::string tokenPath() const { return env.config + "/openclaw-hook-token"; }
  std::string recordPath() const { return env.config + "/openclaw-hooks.json"; }
  std::string spool(const std::string& bindingId) const { return env.config + "/mail-spool/" + bindingId; }
  // The bridge's token, or "" before it exists.
  std::string bridgeToken() const;

  // What `openclaw config get hooks --json` prints; without it the tool
  // answers that the setting is unset.
  void hooks(const std::string& json) const { writeFile(file("hooks.json"), json); }
  void sessions(const std::string& agentId, const std::string& json) const {
    writeFile(file("sessions-" + agentId + ".json"), json);
  }
  // What the service lists; the latest call holds for every later request.
  void bindings(const nlohmann::json& list) { answer("bindings", nlohmann::json{{"bindings", list}}.dump()); }
  void deliveries(const nlohmann::json& list) { answer("deliveries", nlohmann::json{{"deliveries", list}}.dump()); }
  void answer(const std::string& what, std::string body);
  // A binding of this host, active, version 1, agent "main", "mail" mode.
  nlohmann::json binding(const std::string& id, const std::string& mailboxId) const;

  // The batches given to `openclaw config set --batch-file`, in order.
  std::vector<nlohmann::json> batches() const;
  // The calls of the fake tool, without those of the host snapshot.
  std::vector<std::string> configCalls() const;

  // Runs `qel agent report` and returns the listeners of its second report.
  nlohmann::json reportListeners();

  FakeService service;
  FakeService hook;
  AgentEnv env;
  std::string hostId;
  // The fake hook: 401 for any token but the bridge's (or for every token
  // while `foreignToken` is set); an empty request answers 404 for the first
  // `unreadyProbes` probes (a gateway still loading its settings), then 400
  // up to the `readyProbes`th probe and `laterStatus` after it; a delivery is
  // admitted with a fresh runId.
  std::atomic<bool> foreignToken{false};
  std::atomic<int> unreadyProbes{0};
  std::atomic<int> readyProbes{1000000};
  std::atomic<int> laterStatus{400};
  std::atomic<int> probes{0};
  std::atomic<int> runs{0};

 private:
  std::mutex mutex_;
  std::string bindingsBody_ = "{\"bindings\":[]}";
  std::string deliveriesBody_ = "{\"deliveries\":[]}";
  int bindingsStatus_ = 200;

 public:
  void bindingsStatus(int status) {
    std::lock_guard lock(mutex_);
    bindingsStatus_ = status;
  }
};

}  // namespace qel::test
