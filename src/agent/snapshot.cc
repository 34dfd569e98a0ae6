#include "agent/snapshot.h"

#include <chrono>

#include "agent/knowledge.h"
#include "agent/openclaw.h"
#include "agent/text_rules.h"
#include "common/paths.h"

namespace qel::agent {

namespace {

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// `openclaw agents list --json`: an array of objects. `id` and `isDefault`
// are judged per element, so they are taken as they come.
std::optional<json::Array> decodeAgentList(const json::Value& v) {
  if (!v.isArray()) return std::nullopt;
  for (const auto& element : v.asArray()) {
    if (!element.isObject() && !element.isNull()) return std::nullopt;
  }
  return v.asArray();
}

struct RawSession {
  std::string key;
  std::int64_t updatedAt = 0;
};

// `openclaw sessions --agent ID --json`: an object whose `sessions` is an
// array of objects with a string `key` and an integer `updatedAt`. A member of
// another type fails the whole listing, as a typed decoder would.
std::optional<std::vector<RawSession>> decodeSessions(const json::Value& v) {
  std::vector<RawSession> out;
  if (v.isNull()) return out;
  if (!v.isObject()) return std::nullopt;
  const json::Value* sessions = v.findFold("sessions");
  if (sessions == nullptr || sessions->isNull()) return out;
  if (!sessions->isArray()) return std::nullopt;
  for (const auto& element : sessions->asArray()) {
    RawSession s;
    if (element.isNull()) {
      out.push_back(s);
      continue;
    }
    if (!element.isObject()) return std::nullopt;
    if (const json::Value* key = element.findFold("key"); key != nullptr && !key->isNull()) {
      if (!key->isString()) return std::nullopt;
      s.key = key->asString();
    }
    if (const json::Value* at = element.findFold("updatedAt"); at != nullptr && !at->isNull()) {
      auto n = jsonInteger(*at);
      if (!n) return std::nullopt;
      s.updatedAt = *n;
    }
    out.push_back(std::move(s));
  }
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

HostSnapshot agentSnapshot() {
  HostSnapshot snapshot;
  snapshot.collectedAt = nowMs();

  auto home = paths::homeDirectory();
  if (!home) return snapshot;
  auto state = knowledgeState(*home);
  if (!state || !hasOpenClaw(*home, *state)) return snapshot;
  snapshot.installed = true;
  listOpenClaw(snapshot);
  return snapshot;
}

void listOpenClaw(HostSnapshot& snapshot, const SnapshotOptions& options) {
  auto listing = openclawJSON({"agents", "list", "--json"}, options.run);
  std::optional<json::Array> agents;
  if (listing) agents = decodeAgentList(*listing);
  if (!agents) {
    snapshot.reason = "local_configuration_unavailable";
    return;
  }

  const auto window = std::chrono::steady_clock::now() + options.sessionWindow;
  for (const auto& element : *agents) {
    if (snapshot.agents.size() >= kMaxAgents) break;
    const json::Value* id = element.isObject() ? element.findFold("id") : nullptr;
    if (id == nullptr || !id->isString() || !safeIdentifier(id->asString())) continue;
    const json::Value* isDefault = element.findFold("isDefault");
    snapshot.agents.push_back({id->asString(), isDefault != nullptr && isDefault->isBool() && isDefault->asBool()});

    if (std::chrono::steady_clock::now() >= window) continue;
    auto listed = openclawJSON({"sessions", "--agent", id->asString(), "--json"}, options.run);
    if (!listed) continue;
    auto sessions = decodeSessions(*listed);
    if (!sessions) continue;
    for (const auto& s : *sessions) {
      if (snapshot.sessions.size() >= kMaxSessions) break;
      if (!sessionKey(s.key)) continue;
      SessionEntry entry{id->asString(), s.key, std::nullopt};
      if (s.updatedAt > 0 && s.updatedAt <= nowMs() + kClockSkewMs) entry.updatedAt = s.updatedAt;
      snapshot.sessions.push_back(std::move(entry));
    }
  }

  // On Linux the automatic Mail listener configuration is available once the
  // agents could be listed.
  snapshot.supported = true;
  snapshot.reason = "supported";
}

}  // namespace qel::agent
