// The Mail reconciliation of the report cycle end to end: which bindings of
// the service are listed and which run, one bounded listener cycle per
// binding with the hook's readiness checked after it, the spool lock shared
// with `qel mail listen`, and a delivery handed to the hook.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "listener/record.h"
#include "mail_fixture.h"
#include "privatefs/privatefs.h"
#include "support/background.h"
#include "support/strace_log.h"

namespace qel::test {
namespace {

using nlohmann::json;

json record(const std::string& id, long long version, const std::string& state) {
  return json{{"bindingId", id}, {"bindingVersion", version}, {"state", state}};
}

class ReconcileTest : public MailAgentTest {
 protected:
  std::size_t polls(const std::string& bindingId) const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) {
      if (r.path == "/api/mail/agent/deliveries" && r.query == "bindingId=" + bindingId) ++n;
    }
    return n;
  }
};

TEST_F(ReconcileTest, EligibilityDecidesWhatIsListedAndWhatRuns) {
  sessions("main", R"({"sessions":[{"key":"agent:main:main","updatedAt":1},{"key":"agent:main:side"}]})");
  const auto with = [&](const std::string& id, const std::string& key, json value) {
    json b = binding(id, "mb-" + id);
    b[key] = std::move(value);
    return b;
  };
  json existing = with("existing", "contextMode", "existing");
  existing["sessionKey"] = "agent:main:main";
  json unknownSession = with("unknown-session", "contextMode", "existing");
  unknownSession["sessionKey"] = "agent:helper:main";  // a session of another agent
  json helper = with("helper", "agentId", "helper");
  bindings(json::array({
      binding("plain", "mb-plain"),
      existing,
      unknownSession,
      with("mail-with-key", "sessionKey", "hook:qel-mail:mb-mail-with-key"),
      with("ghost-agent", "agentId", "ghost"),
      with("other-server", "serverId", "another-host"),
      with("paused", "status", "paused"),
      with("version-zero", "version", 0),
      with("odd-reply", "replyMode", "sometimes"),
      with("bad-mailbox", "mailboxId", "mb 1"),
      with("bad/id", "replyMode", "manual"),
      with("bad-agent", "agentId", "a b"),
      with("automatic", "replyMode", "automatic"),
      helper,
  }));

  EXPECT_EQ(reportListeners(), json::array({
                                   record("plain", 1, "running"),
                                   record("existing", 1, "running"),
                                   record("unknown-session", 1, "unavailable"),
                                   record("mail-with-key", 1, "unavailable"),
                                   record("ghost-agent", 1, "unavailable"),
                                   record("odd-reply", 1, "unavailable"),
                                   record("automatic", 1, "running"),
                                   record("helper", 1, "running"),
                               }));
  // Only the running ones were polled, each in a spool of its own.
  for (const char* id : {"plain", "existing", "automatic", "helper"}) {
    EXPECT_EQ(polls(id), 1u) << id;
    EXPECT_EQ(modeOf(spool(id)), 0700) << id;
    EXPECT_TRUE(exists(spool(id) + "/listener.lock")) << id;
  }
  EXPECT_EQ(polls("ghost-agent"), 0u);
  EXPECT_FALSE(exists(spool("ghost-agent")));
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0][3]["value"], json::array({"hook:qel-mail:", "agent:main:main"}));
}

TEST_F(ReconcileTest, UnusableBindingListsGiveAnEmptyList) {
  json many = json::array();
  for (int i = 0; i < 129; ++i) many.push_back(binding("b" + std::to_string(i), "mb"));
  bindings(many);
  EXPECT_EQ(reportListeners(), json::array());

  answer("bindings", R"({"bindings":{"id":"b1"}})");
  EXPECT_EQ(reportListeners(), json::array());
  answer("bindings", R"({"bindings":[{"id":"b1","version":"1"}]})");
  EXPECT_EQ(reportListeners(), json::array());
  bindingsStatus(503);
  EXPECT_EQ(reportListeners(), json::array());
  bindingsStatus(200);
  EXPECT_TRUE(configCalls().empty());

  // 128 bindings are within the bound.
  many.erase(many.size() - 1);
  many.erase(many.size() - 1);
  many.push_back(binding("b1", "mb1"));
  bindings(many);
  EXPECT_EQ(reportListeners().size(), 128u);
}

class ReadinessTest : public MailAgentTest, public ::testing::WithParamInterface<int> {};

// The poll succeeds, but a hook that does not refuse an empty request with
// 400 is not ready.
TEST_P(ReadinessTest, HookNotAnswering400LeavesTheBindingUnavailable) {
  bindings(json::array({binding("b1", "mb1"), binding("b2", "mb2")}));
  readyProbes = 1;  // the bridge's own probe after writing the settings
  laterStatus = GetParam();
  EXPECT_EQ(reportListeners(), json::array({record("b1", 1, "unavailable"), record("b2", 1, "unavailable")}));
  EXPECT_EQ(service.count("GET", "/api/mail/agent/deliveries"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Reconcile, ReadinessTest, ::testing::Values(401, 404, 200));

TEST_F(ReconcileTest, ASpoolHeldByMailListenIsUnavailable) {
  bindings(json::array({binding("b1", "mb1"), binding("b2", "mb2")}));
  ASSERT_EQ(::mkdir((env.config + "/mail-spool").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(spool("b1").c_str(), 0700), 0);
  // The very lock that `qel mail listen` holds while it runs.
  auto lock = privatefs::lockFile(spool("b1") + "/listener.lock", listener::kSpoolLockWords);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(reportListeners(), json::array({record("b1", 1, "unavailable"), record("b2", 1, "running")}));
  EXPECT_EQ(polls("b1"), 0u);
  EXPECT_EQ(polls("b2"), 1u);

  lock->release();
  EXPECT_EQ(reportListeners(), json::array({record("b1", 1, "running"), record("b2", 1, "running")}));
}

TEST_F(ReconcileTest, ADeliveryIsHandedToTheHookAndAcknowledged) {
  json b = binding("b1", "mb1");
  b["replyMode"] = "automatic";
  bindings(json::array({b}));
  json bindingOnly = b;
  bindingOnly.erase("mailboxId");
  json delivery = {{"deliveryId", "d1"},
                   {"eventId", "e1"},
                   {"leaseToken", "lease-1"},
                   {"expiresAt", nowMs() + 600000},
                   {"mailboxId", "mb1"},
                   {"binding", bindingOnly},
                   {"message", {{"id", "m1"}, {"mailboxId", "mb1"}, {"source", {{"connectorId", "c1"}}}}}};
  deliveries(json::array({delivery}));
  service.on("POST", "/api/mail/agent/deliveries/d1/ack", jsonReply(200, R"({"ok":true})"));

  EXPECT_EQ(reportListeners(), json::array({record("b1", 1, "running")}));

  std::vector<RecordedRequest> handed;
  for (const auto& r : hook.requests()) {
    if (r.body != "{}") handed.push_back(r);
  }
  ASSERT_EQ(handed.size(), 1u) << readFile(spool("b1") + "/" + opensslSha256Hex("d1") + "/record.json");
  EXPECT_EQ(handed[0].header("Authorization"), "Bearer " + bridgeToken());
  json body = json::parse(handed[0].body);
  EXPECT_EQ(body["agentId"], "main");
  EXPECT_EQ(body["sessionKey"], "hook:qel-mail:mb1");
  EXPECT_EQ(service.count("POST", "/api/mail/agent/deliveries/d1/ack"), 1u);
  // The spool sits beside the agent identity, one directory per delivery.
  json stored = json::parse(readFile(spool("b1") + "/" + opensslSha256Hex("d1") + "/record.json"));
  EXPECT_EQ(stored["state"], "admitted");
  EXPECT_EQ(stored["reason"], "hook_admission_confirmed");
  EXPECT_EQ(stored["runId"], "run-1");
  EXPECT_EQ(stored["acked"], true);

  // Offered again, the delivery is not handed over a second time.
  EXPECT_EQ(reportListeners(), json::array({record("b1", 1, "running")}));
  std::size_t handedTotal = 0;
  for (const auto& r : hook.requests()) handedTotal += r.body != "{}";
  EXPECT_EQ(handedTotal, 1u);
}

// The spool that the cycle makes for a new binding holds the delivery
// records: its name is flushed into its parent before the first delivery
// reaches the hook, or a power loss could take the records with it.
TEST_F(ReconcileTest, ANewSpoolIsOnDiskBeforeTheHookIsContacted) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not available";
  json b = binding("b1", "mb1");
  bindings(json::array({b}));
  json bindingOnly = b;
  bindingOnly.erase("mailboxId");
  deliveries(json::array({{{"deliveryId", "d1"},
                           {"eventId", "e1"},
                           {"leaseToken", "lease-1"},
                           {"expiresAt", nowMs() + 600000},
                           {"mailboxId", "mb1"},
                           {"binding", bindingOnly},
                           {"message", {{"id", "m1"}, {"mailboxId", "mb1"}}}}}));
  service.on("POST", "/api/mail/agent/deliveries/d1/ack", jsonReply(200, R"({"ok":true})"));

  TempDir traceDir;
  const std::string tracePath = traceDir.file("trace");
  Background bg = spawnBackground({"agent", "report"}, env.options(),
                                  {"-o", tracePath, "-y", "-e", "trace=mkdir,mkdirat,fsync,connect"});
  ASSERT_EQ(bg.wait(), 0);
  ASSERT_EQ(service.count("POST", "/api/mail/agent/deliveries/d1/ack"), 1u);

  const StraceLog trace(tracePath);
  const std::string spoolParent = straceDescriptor(env.config + "/mail-spool");
  ASSERT_FALSE(spoolParent.empty());
  const std::size_t made = trace.after(0, {"mkdir", spool("b1") + "\""});
  ASSERT_LT(made, trace.end()) << trace.text();
  const std::size_t hookConnect = trace.after(made, {"connect(", stracePort(hook.origin())});
  ASSERT_LT(hookConnect, trace.end()) << trace.text();
  EXPECT_LT(trace.after(made, {"fsync(", spoolParent + ")"}), hookConnect) << trace.text();
}

}  // namespace
}  // namespace qel::test
