/*
 * Turns the eligible bindings and the OpenClaw hook settings already read into decisions, with no
 * I/O. hookNeeds collects the session prefixes and agents the bindings need. decodeAppliedHooks
 * and encodeAppliedHooks move the bridge's last-applied record to and from JSON, and appliedCovers
 * compares that record with the needs so the bridge can leave OpenClaw alone. planHookSettings
 * checks the owner's hook settings for conflicts and produces one path/value change per missing
 * setting, only ever appending to the owner's lists. settingsPort is the port check that the
 * record decoder relies on.
 */
#include "agent/hook_plan.h"

#include <algorithm>
#include <utility>

namespace qel::agent {

namespace {

constexpr const char* kInvalidSettings = "Invalid OpenClaw hook settings";

// A missing or non-array value gives an empty list and non-string items are dropped, so a
// malformed setting reads as having no entries instead of failing.
std::vector<std::string> stringList(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->isArray()) return out;
  for (const auto& item : v->asArray()) {
    if (item.isString()) out.push_back(item.asString());
  }
  return out;
}

json::Value stringArray(const std::vector<std::string>& list) {
  json::Array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Keeps the order of first insertion and lets each string in once; the search is linear on every
// call.
void addMissing(std::vector<std::string>& list, const std::string& s) {
  if (!contains(list, s)) list.push_back(s);
}

// Empty prefixes are skipped because every key starts with the empty string. For example, key
// "hook:qel-mail:x" against ["", "hook:"] matches only through "hook:".
bool startsWithAny(const std::string& key, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return !p.empty() && key.starts_with(p); });
}

bool containsAll(const std::vector<std::string>& list, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& s) { return contains(list, s); });
}

}  // namespace

HookNeeds hookNeeds(const std::vector<AgentMailBinding>& eligible) {
  HookNeeds n;
  // The mail prefix always comes first, so it is needed even when no binding is eligible.
  n.prefixes.push_back(kMailSessionPrefix);
  for (const auto& b : eligible) {
    // Only existing-mode bindings add their session key as a prefix, but every binding adds its
    // agent. Repeated keys or agents are added once.
    if (b.contextMode == "existing") addMissing(n.prefixes, b.sessionKey);
    addMissing(n.agentIds, b.agentId);
  }
  return n;
}

std::optional<AppliedHooks> decodeAppliedHooks(const json::Value& record) {
  if (!record.isObject()) return std::nullopt;
  const json::Value* state = record.find("stateDir");
  const json::Value* hash = record.find("tokenSha256");
  const json::Value* port = record.find("port");
  // The prefix and agent lists may be absent and then read as empty. The state directory, token
  // hash and port must be present, so a partial record decodes to nullopt.
  if (state == nullptr || !state->isString() || hash == nullptr || !hash->isString() || port == nullptr) {
    return std::nullopt;
  }
  auto portNumber = settingsPort(*port);
  if (!portNumber) return std::nullopt;
  AppliedHooks a;
  a.stateDir = state->asString();
  a.tokenSha256 = hash->asString();
  a.port = *portNumber;
  a.prefixes = stringList(record.find("prefixes"));
  a.agentIds = stringList(record.find("agentIds"));
  return a;
}

json::Value encodeAppliedHooks(const AppliedHooks& a) {
  return json::Object{{"agentIds", stringArray(a.agentIds)},
                      {"port", a.port},
                      {"prefixes", stringArray(a.prefixes)},
                      {"stateDir", a.stateDir},
                      {"tokenSha256", a.tokenSha256}};
}

bool appliedCovers(const AppliedHooks& a, const HookNeeds& needs, const std::string& stateDir,
                   const std::string& tokenSha256) {
  // Extra entries in the record are tolerated, but a new prefix or agent, another state directory
  // or another token hash each make it fail. For example, recorded prefixes [hook:qel-mail:]
  // against needed [hook:qel-mail:, s1] give false.
  return a.stateDir == stateDir && a.tokenSha256 == tokenSha256 && containsAll(a.prefixes, needs.prefixes) &&
         containsAll(a.agentIds, needs.agentIds);
}

std::optional<int> settingsPort(const json::Value& v) {
  if (!v.isNumber()) return std::nullopt;
  const double d = v.asNumber().value;
  // The range test runs before the cast, so huge values never reach it. 8080.5 fails because its
  // cast gives 8080, and 0 and 70000 fail on range.
  if (d < 1 || d > 65535 || d != static_cast<int>(d)) return std::nullopt;
  return static_cast<int>(d);
}

Result<HookPlan> planHookSettings(const json::Value& hooks, const HookNeeds& needs, const std::string& token) {
  if (!hooks.isObject()) return fail(kInvalidSettings);

  const json::Value* enabled = hooks.find("enabled");
  // A null value counts as unset; any other non-boolean fails the whole plan.
  if (enabled != nullptr && !enabled->isNull() && !enabled->isBool()) return fail(kInvalidSettings);
  // An owner who turned the hooks off keeps them off.
  if (enabled != nullptr && enabled->isBool() && !enabled->asBool()) {
    return fail("OpenClaw hooks are turned off by their owner");
  }
  const bool isEnabled = enabled != nullptr && enabled->isBool() && enabled->asBool();
  const json::Value* tokenValue = hooks.find("token");
  // An empty string counts as no token, so the bridge's own token is planned in its place.
  const bool tokenSet = tokenValue != nullptr && tokenValue->isString() && !tokenValue->asString().empty();
  const json::Value* path = hooks.find("path");
  // Null, an empty string and "/hooks" all count as the default path. Any other value, including
  // one that is not a string, ends planning.
  if (path != nullptr && !path->isNull() &&
      !(path->isString() && (path->asString().empty() || path->asString() == "/hooks"))) {
    return fail("OpenClaw hooks use another path than /hooks");
  }
  // A token that is already there is not known to be this bridge's: it was
  // either set by an earlier run (then the hook accepts ours) or by someone
  // else, whose token is never replaced.
  if (tokenSet && !isEnabled) return fail("OpenClaw hooks hold a token that Qel did not set");

  const json::Value* allowKey = hooks.find("allowRequestSessionKey");
  const bool keysAllowed = allowKey != nullptr && allowKey->isBool() && allowKey->asBool();
  const json::Value* prefixValue = hooks.find("allowedSessionKeyPrefixes");
  std::vector<std::string> prefixes = stringList(prefixValue);
  const json::Value* defaultKey = hooks.find("defaultSessionKey");
  // A default that is not a string reads as empty, so the bridge's default is planned over it.
  const std::string defaultSession = defaultKey != nullptr && defaultKey->isString() ? defaultKey->asString() : "";
  const json::Value* agentValue = hooks.find("allowedAgentIds");
  std::vector<std::string> agentIds = stringList(agentValue);

  HookPlan plan;
  // Planning cannot tell whose token this is, so the flag lets the bridge check that the hook
  // accepts its token before anything is written.
  plan.tokenAlreadySet = tokenSet;
  // Changes are appended in the order of the checks below, and that order is the order of the
  // batch entries.
  const auto change = [&](const char* key, json::Value value) {
    plan.changes.emplace_back(json::Object{{"path", key}, {"value", std::move(value)}});
  };
  if (!isEnabled) change("hooks.enabled", true);
  if (!tokenSet) change("hooks.token", token);
  if (!keysAllowed) change("hooks.allowRequestSessionKey", true);
  // Because addMissing only appends, a larger list than this size is the sole sign that something
  // was missing.
  const std::size_t before = prefixes.size();
  for (const auto& p : needs.prefixes) addMissing(prefixes, p);
  // A default session that the owner set must stay allowed once a prefix
  // list exists, or the gateway would refuse its own configuration.
  if (!defaultSession.empty() && !contains(prefixes, "hook:") && !startsWithAny(defaultSession, prefixes)) {
    // For example, default "main" with prefixes [hook:qel-mail:] adds "main" itself to the allowed
    // prefixes.
    addMissing(prefixes, defaultSession);
  }
  // A prefix setting that is no list counts as empty, so it is always written
  // over with the prefixes needed.
  if (prefixes.size() != before) {
    change("hooks.allowedSessionKeyPrefixes", stringArray(prefixes));
  }
  // This is checked against the list after the additions, and it only writes a default when the
  // owner set none.
  if (defaultSession.empty() && !contains(prefixes, "hook:")) change("hooks.defaultSessionKey", kBridgeDefaultSessionKey);
  // Agents are added only to an existing list that lacks "*". An absent or non-array setting is
  // left as it is.
  if (agentValue != nullptr && agentValue->isArray() && !contains(agentIds, "*")) {
    const std::size_t known = agentIds.size();
    for (const auto& id : needs.agentIds) addMissing(agentIds, id);
    if (agentIds.size() != known) change("hooks.allowedAgentIds", stringArray(agentIds));
  }
  return plan;
}

}  // namespace qel::agent
