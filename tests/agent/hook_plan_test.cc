// The hook bridge's decisions in process: which of OpenClaw's hook settings
// it adds for a set of bindings, where the owner's settings rule it out, and
// when its record of an earlier run spares it a look at OpenClaw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/hook_plan.h"

namespace qel::test {
namespace {

using agent::AgentMailBinding;

// Fills only the agent, the context mode and the session key; every other field of the binding
// keeps its default.
AgentMailBinding binding(const std::string& agentId, const std::string& contextMode, const std::string& sessionKey) {
  AgentMailBinding b;
  b.agentId = agentId;
  b.contextMode = contextMode;
  b.sessionKey = sessionKey;
  return b;
}

// Two "mail" bindings of agent main and an "existing" one of agent helper.
agent::HookNeeds needs() {
  // With main's mail binding repeated, the expected plans still name "hook:qel-mail:" once, ahead
  // of helper's own key "agent:helper:main", and list main once among the agents.
  return agent::hookNeeds({binding("main", "mail", ""), binding("helper", "existing", "agent:helper:main"),
                           binding("main", "mail", "")});
}

// A text that does not parse records a test failure but still yields a default json::Value, so the
// row goes on to plan from that value instead of stopping the test.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// One row of the plan table; `changes` is compared as parsed JSON, so spacing and member order
// inside each change don't matter, while the order of the changes and of list items does.
struct PlanCase {
  const char* name;
  const char* hooks;    // OpenClaw's hook settings as read
  const char* changes;  // the planned batch ("TOKEN" is the bridge's token), or nullptr on refusal
  bool tokenAlreadySet;
  const char* refusal;  // the error's sentence when `changes` is nullptr
};

// Prints only the row's name, so a failing row shows it instead of the bytes of its pointers.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class HookPlanTest : public ::testing::TestWithParam<PlanCase> {};

// Plans with the literal "TOKEN" as the bridge's token, so every expected batch can name it as it
// stands.
TEST_P(HookPlanTest, PlansOnlyWhatIsMissingAndRefusesWhatTheOwnerRulesOut) {
  const PlanCase& c = GetParam();
  auto plan = agent::planHookSettings(parsed(c.hooks), needs(), "TOKEN");
  if (c.changes == nullptr) {
    ASSERT_FALSE(plan) << "planned " << json::write(plan->changes).value_or("?");
    // On refusal only the error's sentence is compared, exactly as written in the row.
    EXPECT_EQ(plan.error().text, c.refusal);
    return;
  }
  ASSERT_TRUE(plan) << plan.error().text;
  // The plan's changes go through the project's own writer and come back through nlohmann, so the
  // check covers what is actually written out and not an in-memory form.
  auto written = json::write(json::Value(plan->changes));
  ASSERT_TRUE(written);
  EXPECT_EQ(nlohmann::json::parse(*written), nlohmann::json::parse(c.changes));
  // True only where the settings already hold a non-empty token ("t" or the one set earlier); a
  // null or empty token counts as none and is planned for writing.
  EXPECT_EQ(plan->tokenAlreadySet, c.tokenAlreadySet);
}

// The whole batch for settings that hold nothing needed: turn hooks on, set the token, allow
// request session keys, allow both needed prefixes, and give a default session key under the mail
// prefix, in that order.
constexpr const char* kFresh =
    R"([{"path":"hooks.enabled","value":true},{"path":"hooks.token","value":"TOKEN"},)"
    R"({"path":"hooks.allowRequestSessionKey","value":true},)"
    R"({"path":"hooks.allowedSessionKeyPrefixes","value":["hook:qel-mail:","agent:helper:main"]},)"
    R"({"path":"hooks.defaultSessionKey","value":"hook:qel-mail:default"}])";
// Every needed setting except the token and an agent allowlist; it is a macro and not a constant
// so it can join the adjacent string literals "{" and a trailing member into one literal.
#define CONFIGURED                                                                                 \
  R"("enabled":true,"allowRequestSessionKey":true,"defaultSessionKey":"hook:qel-mail:default",)" \
  R"("allowedSessionKeyPrefixes":["hook:qel-mail:","agent:helper:main"])"
// Refusal sentences are compared byte for byte with the plan's error text.
constexpr const char* kInvalid = "Invalid OpenClaw hook settings";
constexpr const char* kOtherPath = "OpenClaw hooks use another path than /hooks";
constexpr const char* kNotOurToken = "OpenClaw hooks hold a token that Qel did not set";

// The rows show the rules: a missing, null or empty path and "/hooks" count as the default path;
// an owner's false `enabled` refuses before any path check; a token while `enabled` is absent or
// null is someone else's; `allowRequestSessionKey` false is overwritten with true; an existing
// prefix list is kept and missing prefixes appended, a non-list replaced; the owner's default
// session joins a new list unless a needed prefix covers it; an allowlist gets missing agents
// unless it holds "*" or is null.
INSTANTIATE_TEST_SUITE_P(
    Plan, HookPlanTest,
    ::testing::Values(
        PlanCase{"NeverWritten", "{}", kFresh, false, nullptr},
        PlanCase{"NullsAndTheDefaultPath", R"({"enabled":null,"token":null,"path":"/hooks"})", kFresh, false, nullptr},
        PlanCase{"EmptyPath", R"({"path":""})", kFresh, false, nullptr},
        PlanCase{"AlreadyConfigured", "{" CONFIGURED R"(,"token":"__OPENCLAW_REDACTED__"})", "[]", true, nullptr},
        PlanCase{"EnabledWithoutToken", "{" CONFIGURED "}", R"([{"path":"hooks.token","value":"TOKEN"}])", false,
                 nullptr},
        PlanCase{"EmptyTokenIsNoToken", "{" CONFIGURED R"(,"token":""})", R"([{"path":"hooks.token","value":"TOKEN"}])",
                 false, nullptr},
        PlanCase{"SessionKeysRefusedByOwnerAreAllowed",
                 R"({"enabled":true,"token":"t","allowRequestSessionKey":false,"defaultSessionKey":"hook:qel-mail:d",)"
                 R"("allowedSessionKeyPrefixes":["hook:qel-mail:","agent:helper:main"]})",
                 R"([{"path":"hooks.allowRequestSessionKey","value":true}])", true, nullptr},
        // Mappings, presets and prefixes of other hooks are left as they are;
        // with "hook:" allowed no default session is needed.
        PlanCase{"OtherHooksAndMappingsKept",
                 R"({"enabled":true,"token":"t","allowRequestSessionKey":true,"allowedSessionKeyPrefixes":["hook:"],)"
                 R"("presets":["gmail"],"mappings":[{"match":{"path":"gmail"},"sessionKey":"hook:gmail:{{id}}"}]})",
                 R"([{"path":"hooks.allowedSessionKeyPrefixes",)"
                 R"("value":["hook:","hook:qel-mail:","agent:helper:main"]}])",
                 true, nullptr},
        PlanCase{"PartOfThePrefixesPresent",
                 R"({"enabled":true,"token":"t","allowRequestSessionKey":true,"defaultSessionKey":"hook:qel-mail:d",)"
                 R"("allowedSessionKeyPrefixes":["agent:helper:main","owner:"]})",
                 R"([{"path":"hooks.allowedSessionKeyPrefixes",)"
                 R"("value":["agent:helper:main","owner:","hook:qel-mail:"]}])",
                 true, nullptr},
        PlanCase{"PrefixesNotAListAreWrittenAsOne",
                 R"({"enabled":true,"token":"t","allowRequestSessionKey":true,"defaultSessionKey":"hook:qel-mail:d",)"
                 R"("allowedSessionKeyPrefixes":"hook:"})",
                 R"([{"path":"hooks.allowedSessionKeyPrefixes","value":["hook:qel-mail:","agent:helper:main"]}])",
                 true, nullptr},
        // The owner's default session stays allowed once a prefix list exists.
        PlanCase{"OwnDefaultSessionStaysAllowed", R"({"enabled":true,"token":"t","defaultSessionKey":"owner:inbox"})",
                 R"([{"path":"hooks.allowRequestSessionKey","value":true},)"
                 R"({"path":"hooks.allowedSessionKeyPrefixes",)"
                 R"("value":["hook:qel-mail:","agent:helper:main","owner:inbox"]}])",
                 true, nullptr},
        PlanCase{"OwnDefaultSessionUnderANeededPrefix",
                 R"({"enabled":true,"token":"t","allowRequestSessionKey":true,"defaultSessionKey":"hook:qel-mail:x"})",
                 R"([{"path":"hooks.allowedSessionKeyPrefixes","value":["hook:qel-mail:","agent:helper:main"]}])",
                 true, nullptr},
        PlanCase{"AgentAllowlistGetsTheMissingAgents", "{" CONFIGURED R"(,"token":"t","allowedAgentIds":["ops","main"]})",
                 R"([{"path":"hooks.allowedAgentIds","value":["ops","main","helper"]}])", true, nullptr},
        PlanCase{"AgentAllowlistComplete", "{" CONFIGURED R"(,"token":"t","allowedAgentIds":["helper","main"]})", "[]",
                 true, nullptr},
        PlanCase{"EveryAgentAllowed", "{" CONFIGURED R"(,"token":"t","allowedAgentIds":["*"]})", "[]", true, nullptr},
        PlanCase{"NoAgentAllowlistAddsNone", "{" CONFIGURED R"(,"token":"t","allowedAgentIds":null})", "[]", true,
                 nullptr},
        PlanCase{"NotAnObject", "[1]", nullptr, false, kInvalid},
        PlanCase{"EnabledNotABoolean", R"({"enabled":"yes"})", nullptr, false, kInvalid},
        PlanCase{"TurnedOffByOwner", R"({"enabled":false,"path":"/custom"})", nullptr, false,
                 "OpenClaw hooks are turned off by their owner"},
        PlanCase{"OtherPath", R"({"enabled":true,"path":"/custom"})", nullptr, false, kOtherPath},
        PlanCase{"PathNotAString", R"({"path":7})", nullptr, false, kOtherPath},
        PlanCase{"TokenWhileNotEnabled", R"({"token":"t","path":"/hooks"})", nullptr, false, kNotOurToken},
        PlanCase{"TokenWhileEnabledIsNull", R"({"enabled":null,"token":"t"})", nullptr, false, kNotOurToken}),
    [](const auto& info) { return std::string(info.param.name); });

#undef CONFIGURED

// The mail prefix comes first although the first binding is an existing one; session keys follow
// in binding order, a key equal to the mail prefix adds nothing, and agents keep strict binding
// order, helper then main.
TEST(HookNeedsTest, EachPrefixAndAgentOnceInBindingOrder) {
  const agent::HookNeeds n = agent::hookNeeds(
      {binding("helper", "existing", "agent:helper:a"), binding("main", "mail", ""),
       binding("helper", "existing", "agent:helper:a"), binding("main", "existing", "hook:qel-mail:")});
  EXPECT_EQ(n.prefixes, (std::vector<std::string>{"hook:qel-mail:", "agent:helper:a"}));
  EXPECT_EQ(n.agentIds, (std::vector<std::string>{"helper", "main"}));
}

// A record covering needs() with one extra prefix "x:", so coverage must allow entries beyond what
// is needed.
agent::AppliedHooks applied() {
  return agent::AppliedHooks{"/home/u/.openclaw", 18789, "HASH", {"hook:qel-mail:", "agent:helper:main", "x:"},
                             {"helper", "main"}};
}

// Coverage needs the same state directory and the same token hash, and every needed prefix and
// agent present in the record; dropping helper's key or the helper agent is enough to fail.
TEST(AppliedHooksTest, CoversOnlyTheSameStateAndTokenWithEveryNeed) {
  const auto n = needs();
  EXPECT_TRUE(agent::appliedCovers(applied(), n, "/home/u/.openclaw", "HASH"));
  EXPECT_FALSE(agent::appliedCovers(applied(), n, "/home/v/.openclaw", "HASH"));
  EXPECT_FALSE(agent::appliedCovers(applied(), n, "/home/u/.openclaw", "OTHER"));
  auto fewerPrefixes = applied();
  fewerPrefixes.prefixes = {"hook:qel-mail:"};
  EXPECT_FALSE(agent::appliedCovers(fewerPrefixes, n, "/home/u/.openclaw", "HASH"));
  auto fewerAgents = applied();
  fewerAgents.agentIds = {"main"};
  EXPECT_FALSE(agent::appliedCovers(fewerAgents, n, "/home/u/.openclaw", "HASH"));
}

TEST(AppliedHooksTest, RecordReadsBackAndADamagedOneIsNone) {
  // Encoding then decoding must give back every field unchanged, the lists in their order.
  auto back = agent::decodeAppliedHooks(agent::encodeAppliedHooks(applied()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stateDir, "/home/u/.openclaw");
  EXPECT_EQ(back->port, 18789);
  EXPECT_EQ(back->tokenSha256, "HASH");
  EXPECT_EQ(back->prefixes, applied().prefixes);
  EXPECT_EQ(back->agentIds, applied().agentIds);

  // Each record is refused as a whole: not an object, without stateDir, tokenSha256 or port, a
  // port of 0, 65536, a fraction or a string, or a stateDir that is not a string.
  for (const char* damaged : {R"([])", R"({"port":1,"tokenSha256":"H"})", R"({"stateDir":"/s","port":1})",
                              R"({"stateDir":"/s","tokenSha256":"H"})", R"({"stateDir":"/s","tokenSha256":"H","port":0})",
                              R"({"stateDir":"/s","tokenSha256":"H","port":65536})",
                              R"({"stateDir":"/s","tokenSha256":"H","port":80.5})",
                              R"({"stateDir":"/s","tokenSha256":"H","port":"80"})",
                              R"({"stateDir":1,"tokenSha256":"H","port":80})"}) {
    EXPECT_FALSE(agent::decodeAppliedHooks(parsed(damaged))) << damaged;
  }
}

}  // namespace
}  // namespace qel::test
