// End-to-end setting for the listener: a home directory with a machine
// identity and a listener configuration, a fake service and a fake OpenClaw
// hook, and helpers to offer deliveries and run `qel mail listen`.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/fake_service.h"
#include "support/background.h"
#include "support/in_process.h"
#include "support/program.h"
#include "support/qel_runner.h"

namespace qel::test {

class ListenerTest : public ::testing::Test {
 public:
  void SetUp() override;

  std::string spool() const { return home.file("spool"); }
  std::string configPath() const { return home.file(".config/qel/mail.json"); }
  void writeConfig();  // writes `config` as the protected mail.json

  // The binding as the service routes it (`binding`), and a delivery for it.
  json::Value delivery(const std::string& id) const;
  // Offers these deliveries on every fetch and accepts their reports.
  void offer(const std::vector<json::Value>& deliveries);
  void offerRaw(const std::string& body);

  RunResult listen(std::vector<std::string> words = {"--once"}) const;
  // The same run in-process, on `clock` (qel.exe: on the real clock).
  RunResult listenInProcess(std::vector<std::string> words = {"--once"});
  std::vector<std::pair<std::string, std::string>> env() const;

  std::string deliveryDir(const std::string& id) const;
  std::string recordPath(const std::string& id) const { return deliveryDir(id) + "/record.json"; }
  // The record with its updatedAt digits replaced by "T".
  std::string record(const std::string& id) const;
  // Writes a record file (and its private directory) by hand.
  void seedRecord(const std::string& dirName, const std::string& content) const;
  // Entries of the spool named like a delivery directory.
  std::size_t deliveryDirs() const;
  std::size_t hookCalls() const { return hook.count("POST", "/hooks/agent"); }
  std::size_t reports(const std::string& id, const std::string& name) const {
    return service.count("POST", "/api/mail/agent/deliveries/" + id + "/" + name);
  }

  TempDir home;
  ManualClock clock;  // of runs in-process
  FakeService service;
  FakeService hook;
  json::Value config;
  json::Value binding;
};

// A scripted answer (the fake's Reply with only status and body set).
inline Reply answer(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// JSON string escaping as the program's writer does it for these tests' texts.
std::string jsonQuote(const std::string& s);
long long nowMillis();

// A background run of the program under test; QEL_CONFIG_FILE is removed
// unless `env` sets it.
Background spawnQel(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                    const std::vector<std::string>& straceArgs = {});

}  // namespace qel::test
