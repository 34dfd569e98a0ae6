#include "agent/snapshot.h"

#include <chrono>

#include "agent/host.h"
#include "agent/knowledge.h"
#include "agent/openclaw.h"
#include "agent/text_rules.h"
#include "common/paths.h"
#include "json/decode.h"

namespace qel::agent {

namespace {

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// `openclaw agents list --json`: an array of objects (or nulls). `id` and
// `isDefault` are judged per element, so they are taken as they come.
struct RawAgent {
  json::Value id;
  json::Value isDefault;
};

std::optional<std::vector<RawAgent>> decodeAgentList(const json::Value& v) {
  if (!v.isArray()) return std::nullopt;
  std::vector<RawAgent> out;
  const auto agent = [](const json::Value& element, RawAgent& a) {
    return json::decode::object(element, {json::decode::field("id", a.id), json::decode::field("isDefault", a.isDefault)},
                                false);
  };
  if (!json::decode::list(v, out, agent)) return std::nullopt;
  return out;
}

struct RawSession {
  std::string key;
  std::int64_t updatedAt = 0;
};

// `openclaw sessions --agent ID --json`: an object whose `sessions` is an
// array of objects with a string `key` and an integer `updatedAt`. A member of
// another type fails the whole listing.
std::optional<std::vector<RawSession>> decodeSessions(const json::Value& v) {
  std::vector<RawSession> out;
  const auto session = [](const json::Value& element, RawSession& s) {
    return json::decode::object(element, {json::decode::field("key", s.key), json::decode::field("updatedAt", s.updatedAt)},
                                false);
  };
  const auto sessions = [&](const json::Value& list) { return json::decode::list(list, out, session); };
  if (!json::decode::object(v, {{"sessions", sessions}}, false)) return std::nullopt;
  return out;
}

}  // namespace

json::Value HostSnapshot::toJson() const {
  json::Array agentList;
  for (const auto& a : agents) agentList.push_back(json::Object{{"id", a.id}, {"isDefault", a.isDefault}});
  json::Array listenerList;
  for (const auto& l : listeners) {
    listenerList.push_back(json::Object{{"bindingId", l.bindingId},
                                        {"bindingVersion", static_cast<long long>(l.bindingVersion)},
                                        {"state", l.state}});
  }
  json::Array sessionList;
  for (const auto& s : sessions) {
    json::Object entry{{"agentId", s.agentId}, {"key", s.key}};
    if (s.updatedAt) entry.emplace_back("updatedAt", static_cast<long long>(*s.updatedAt));
    sessionList.push_back(std::move(entry));
  }
  return json::Object{{"agents", std::move(agentList)},
                      {"collectedAt", static_cast<long long>(collectedAt)},
                      {"installed", installed},
                      {"listeners", std::move(listenerList)},
                      {"reason", reason},
                      {"sessions", std::move(sessionList)},
                      {"supported", supported}};
}

HostSnapshot agentSnapshot(const Environment& env) {
  HostSnapshot snapshot;
  snapshot.collectedAt = nowMs();

  auto home = paths::homeDirectory(env);
  if (!home) return snapshot;
  auto state = knowledgeState(env, *home);
  if (!state || !hasOpenClaw(*home, *state)) return snapshot;
  snapshot.installed = true;
  listOpenClaw(snapshot);
  return snapshot;
}

void listOpenClaw(HostSnapshot& snapshot, const SnapshotOptions& options) {
  auto listing = openclawJSON({"agents", "list", "--json"}, options.run);
  std::optional<std::vector<RawAgent>> agents;
  if (listing) agents = decodeAgentList(*listing);
  if (!agents) {
    snapshot.reason = "local_configuration_unavailable";
    return;
  }

  const auto window = std::chrono::steady_clock::now() + options.sessionWindow;
  for (const auto& element : *agents) {
    if (snapshot.agents.size() >= kMaxAgents) break;
    if (!element.id.isString() || !safeIdentifier(element.id.asString())) continue;
    const std::string& id = element.id.asString();
    snapshot.agents.push_back({id, element.isDefault.isBool() && element.isDefault.asBool()});

    if (std::chrono::steady_clock::now() >= window) continue;
    auto listed = openclawJSON({"sessions", "--agent", id, "--json"}, options.run);
    if (!listed) continue;
    auto sessions = decodeSessions(*listed);
    if (!sessions) continue;
    for (const auto& s : *sessions) {
      if (snapshot.sessions.size() >= kMaxSessions) break;
      if (!sessionKey(s.key)) continue;
      SessionEntry entry{id, s.key, std::nullopt};
      if (s.updatedAt > 0 && s.updatedAt <= nowMs() + kClockSkewMs) entry.updatedAt = s.updatedAt;
      snapshot.sessions.push_back(std::move(entry));
    }
  }

  // Where the platform lets the host agent configure OpenClaw, the automatic
  // Mail listener configuration is available once the agents could be listed.
  snapshot.supported = automaticOpenClawConfiguration();
  snapshot.reason = snapshot.supported ? "supported" : "unsupported_openclaw";
}

}  // namespace qel::agent
