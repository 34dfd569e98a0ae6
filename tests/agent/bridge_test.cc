// The hook bridge end to end through `qel agent report`: what it writes into
// OpenClaw's hook settings (one batch, only what is missing, never over an
// owner's setting), when it refuses, and that a steady state runs no OpenClaw
// configuration command at all; and in process, its wait for the gateway to
// take the settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent/hook_bridge.h"
#include "mail_fixture.h"

namespace qel::test {
namespace {

using nlohmann::json;

json change(const std::string& path, json value) { return json{{"path", path}, {"value", std::move(value)}}; }

const json kRunningB1 = json::array({{{"bindingId", "b1"}, {"bindingVersion", 1}, {"state", "running"}}});

class BridgeTest : public MailAgentTest {};

TEST_F(BridgeTest, FreshOpenClawGetsOneBatchThenSteadyStateRunsNoCommand) {
  bindings(json::array({binding("b1", "mb1")}));
  EXPECT_EQ(reportListeners(), kRunningB1);

  const std::string token = bridgeToken();
  EXPECT_THAT(token, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(modeOf(tokenPath()), 0600);
  EXPECT_EQ(modeOf(recordPath()), 0600);
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0], json::array({change("hooks.enabled", true), change("hooks.token", token),
                                       change("hooks.allowRequestSessionKey", true),
                                       change("hooks.allowedSessionKeyPrefixes", json::array({"hook:qel-mail:"})),
                                       change("hooks.defaultSessionKey", "hook:qel-mail:default")}));
  auto calls = configCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "openclaw config get hooks --json");
  EXPECT_EQ(calls[1], "openclaw config get gateway.port --json");
  // The token travels in a private file that is gone afterwards, never on
  // a command line.
  EXPECT_EQ(calls[2], "openclaw config set --batch-file " + env.config + "/.qel-openclaw-batch.json");
  EXPECT_FALSE(exists(env.config + "/.qel-openclaw-batch.json"));
  for (const auto& call : env.calls()) EXPECT_EQ(call.find(token), std::string::npos) << call;

  EXPECT_EQ(reportListeners(), kRunningB1);
  EXPECT_EQ(configCalls().size(), 3u);
  EXPECT_EQ(bridgeToken(), token);

  // A binding with a new agent is not covered by what was applied: the
  // settings are read again; nothing is missing, so nothing is written.
  hooks(R"({"enabled":true,"token":"__OPENCLAW_REDACTED__","allowRequestSessionKey":true,)"
        R"("allowedSessionKeyPrefixes":["hook:qel-mail:"],"defaultSessionKey":"hook:qel-mail:default"})");
  json second = binding("b2", "mb2");
  second["agentId"] = "helper";
  bindings(json::array({binding("b1", "mb1"), second}));
  EXPECT_EQ(reportListeners().size(), 2u);
  EXPECT_EQ(configCalls().size(), 5u);
  EXPECT_EQ(batches().size(), 1u);
}

TEST_F(BridgeTest, SettingsWrittenByAnEarlierRunNeedNoChange) {
  // The record of what was applied is lost, the settings are still there
  // and the hook accepts the bridge's token.
  writeFile(tokenPath(), "abcdefghijabcdefghijabcdefghijabcdefghij123");
  hooks(R"({"enabled":true,"token":"__OPENCLAW_REDACTED__","defaultSessionKey":"hook:qel-mail:default",)"
        R"("allowRequestSessionKey":true,"allowedSessionKeyPrefixes":["hook:qel-mail:"]})");
  bindings(json::array({binding("b1", "mb1")}));
  EXPECT_EQ(reportListeners(), kRunningB1);
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(configCalls().size(), 2u);
  EXPECT_EQ(bridgeToken(), "abcdefghijabcdefghijabcdefghijabcdefghij123");
  EXPECT_TRUE(exists(recordPath()));
}

struct OwnerCase {
  const char* name;
  const char* hooks;
  json expected;  // the batch, with "TOKEN" for the bridge's token
};

class OwnerSettingsTest : public MailAgentTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(OwnerSettingsTest, OwnerSettingsAreKeptAndOnlyMissingOnesAdded) {
  sessions("main", R"({"sessions":[{"key":"agent:main:main","updatedAt":1}]})");
  json existing = binding("b2", "mb2");
  existing["contextMode"] = "existing";
  existing["sessionKey"] = "agent:main:main";
  bindings(json::array({binding("b1", "mb1"), existing}));
  hooks(GetParam().hooks);
  json listeners = reportListeners();
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0]["state"], "running");
  EXPECT_EQ(listeners[1]["state"], "running");
  json expected = GetParam().expected;
  for (auto& c : expected) {
    if (c["value"] == "TOKEN") c["value"] = bridgeToken();
  }
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0], expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, OwnerSettingsTest,
    ::testing::Values(
        OwnerCase{"OwnPrefixesAndAgentAllowlist",
                  R"({"allowedSessionKeyPrefixes":["hook:","owner:"],"allowedAgentIds":["ops"],"mappings":[]})",
                  json::array({change("hooks.enabled", true), change("hooks.token", "TOKEN"),
                               change("hooks.allowRequestSessionKey", true),
                               change("hooks.allowedSessionKeyPrefixes",
                                      json::array({"hook:", "owner:", "hook:qel-mail:", "agent:main:main"})),
                               change("hooks.allowedAgentIds", json::array({"ops", "main"}))})},
        OwnerCase{"OwnDefaultSessionStaysAllowed", R"({"enabled":null,"defaultSessionKey":"hook:ops"})",
                  json::array({change("hooks.enabled", true), change("hooks.token", "TOKEN"),
                               change("hooks.allowRequestSessionKey", true),
                               change("hooks.allowedSessionKeyPrefixes",
                                      json::array({"hook:qel-mail:", "agent:main:main", "hook:ops"}))})},
        OwnerCase{"EveryAgentAllowedAndKeysAllowed",
                  R"({"allowedAgentIds":["*"],"allowRequestSessionKey":true,"defaultSessionKey":"hook:qel-mail:x",)"
                  R"("allowedSessionKeyPrefixes":["hook:qel-mail:"]})",
                  json::array({change("hooks.enabled", true), change("hooks.token", "TOKEN"),
                               change("hooks.allowedSessionKeyPrefixes",
                                      json::array({"hook:qel-mail:", "agent:main:main"}))})}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  const char* hooks;  // nullptr: unset
  bool foreignToken;
  const char* file;  // a marker file the fake tool reacts to, or nullptr
  const char* port;  // what `config get gateway.port` prints, or nullptr
};

class BridgeRefusalTest : public MailAgentTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refusing or broken OpenClaw never fails the cycle: no binding runs, no
// spool is touched, and the owner's settings are never written to.
TEST_P(BridgeRefusalTest, NoBindingRunsAndNothingIsWritten) {
  const auto& c = GetParam();
  if (c.hooks != nullptr) hooks(c.hooks);
  foreignToken = c.foreignToken;
  if (c.file != nullptr) writeFile(file(c.file), "");
  if (c.port != nullptr) writeFile(file("port.json"), c.port);
  bindings(json::array({binding("b1", "mb1")}));
  EXPECT_EQ(reportListeners(), json::array());
  EXPECT_TRUE(batches().empty());
  EXPECT_FALSE(exists(recordPath()));
  EXPECT_FALSE(exists(env.config + "/mail-spool"));
  EXPECT_EQ(service.count("GET", "/api/mail/agent/deliveries"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeRefusalTest,
    ::testing::Values(
        RefusalCase{"ForeignToken", R"({"enabled":true,"token":"__OPENCLAW_REDACTED__"})", true, nullptr, nullptr},
        RefusalCase{"TokenWhileNotEnabled", R"({"token":"__OPENCLAW_REDACTED__"})", false, nullptr, nullptr},
        RefusalCase{"TurnedOffByOwner", R"({"enabled":false})", false, nullptr, nullptr},
        RefusalCase{"OtherHookPath", R"({"path":"/custom"})", false, nullptr, nullptr},
        RefusalCase{"GarbageSettings", "hooks: {enabled: true", false, nullptr, nullptr},
        RefusalCase{"SettingsNotAnObject", "[1]", false, nullptr, nullptr},
        RefusalCase{"GarbagePort", nullptr, false, nullptr, "\"x\""},
        RefusalCase{"SetFails", nullptr, false, "set-fails", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct WaitCase {
  const char* name;
  const char* port;  // what `config get gateway.port` prints, or nullptr for the fake hook's
  int unreadyProbes;
  bool foreignToken;
  const char* error;  // nullptr: the bridge succeeds
};

// The wait for the gateway after the settings were written, in process with
// the reload wait and the probe interval shortened: the bridge succeeds once
// the hook answers 400, and fails without a record when the wait ends first.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class BridgeWaitTest : public MailAgentTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(BridgeWaitTest, WaitsForTheHookToTakeTheSettings) {
  using namespace std::chrono_literals;
  const auto& c = GetParam();
  if (c.port != nullptr) writeFile(file("port.json"), c.port);
  unreadyProbes = c.unreadyProbes;
  foreignToken = c.foreignToken;
  agent::AgentMailBinding b;
  b.agentId = "main";
  b.contextMode = "mail";
  agent::HookBridgeOptions options;
  options.openclaw = env.bin + "/openclaw";
  // Four unready probes fit into the wait only at the shortened interval.
  options.reloadWait = 1000ms;
  options.probeInterval = 20ms;
  auto bridge = agent::agentHookBridge(processEnvironment(), env.state, env.config, {b}, options);

  // The settings were written in every case; the batch file is gone.
  EXPECT_EQ(batches().size(), 1u);
  EXPECT_FALSE(exists(env.config + "/.qel-openclaw-batch.json"));
  if (c.error != nullptr) {
    ASSERT_FALSE(bridge);
    EXPECT_EQ(bridge.error().text, c.error);
    EXPECT_FALSE(exists(recordPath()));
    return;
  }
  ASSERT_TRUE(bridge) << bridge.error().text;
  EXPECT_EQ(bridge->port, hook.port());
  EXPECT_EQ(bridge->hookToken, bridgeToken());
  EXPECT_GT(probes.load(), c.unreadyProbes);
  EXPECT_TRUE(exists(recordPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeWaitTest,
    ::testing::Values(WaitCase{"ReadyAtOnce", nullptr, 0, false, nullptr},
                      WaitCase{"ReadyAfterTheGatewayReloaded", nullptr, 4, false, nullptr},
                      WaitCase{"NeverReady", nullptr, 1000000, false, "OpenClaw hook is not ready"},
                      // Nothing listens on port 1: the hook never answers the probe.
                      WaitCase{"GatewayDown", "1", 0, false, "OpenClaw hook is not ready"},
                      // The gateway takes its token from elsewhere than the settings.
                      WaitCase{"TokenRefusedAfterTheWrite", nullptr, 0, true,
                               "OpenClaw hooks accept another token; Qel does not replace it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeTest, WithoutEligibleBindingsOpenClawIsLeftAlone) {
  json ghost = binding("b1", "mb1");
  ghost["agentId"] = "ghost";
  bindings(json::array({ghost}));
  EXPECT_EQ(reportListeners(), json::array({{{"bindingId", "b1"}, {"bindingVersion", 1}, {"state", "unavailable"}}}));
  EXPECT_TRUE(configCalls().empty());
  EXPECT_FALSE(exists(tokenPath()));
  EXPECT_FALSE(exists(env.config + "/mail-spool"));
  EXPECT_EQ(hook.requests().size(), 0u);
}

}  // namespace
}  // namespace qel::test
