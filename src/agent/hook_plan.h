// What the hook bridge decides from what it read, without touching anything:
// which session prefixes and agents the eligible bindings need, whether the
// bridge's record of its last run still covers them, and which of OpenClaw's
// hook settings to add. The bridge itself (agent/hook_bridge.h) reads the
// settings, writes what is planned here and waits for the gateway.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/mail_binding.h"
#include "common/error.h"
#include "json/json.h"

namespace qel::agent {

// What the eligible bindings need from OpenClaw's hook settings: the session
// key prefixes of their listeners ("hook:qel-mail:", then the session key of
// each "existing" binding) and their agents, each once, in binding order.
struct HookNeeds {
  std::vector<std::string> prefixes;
  std::vector<std::string> agentIds;
};

HookNeeds hookNeeds(const std::vector<AgentMailBinding>& eligible);

// What the bridge last applied and saw working, as kept in kBridgeRecordFile.
struct AppliedHooks {
  std::string stateDir;
  int port = 0;
  std::string tokenSha256;
  std::vector<std::string> prefixes;
  std::vector<std::string> agentIds;
};

// nullopt for a record that is no object or lacks its state directory, token
// hash or a valid port: a damaged record only costs a fresh look at OpenClaw.
std::optional<AppliedHooks> decodeAppliedHooks(const json::Value& record);
json::Value encodeAppliedHooks(const AppliedHooks& applied);

// True when the record was made for this state directory and token and
// already holds every prefix and agent needed now.
bool appliedCovers(const AppliedHooks& applied, const HookNeeds& needs, const std::string& stateDir,
                   const std::string& tokenSha256);

// A TCP port as OpenClaw's settings hold it: an integral number from 1 to 65535.
std::optional<int> settingsPort(const json::Value& value);

struct HookPlan {
  // One {"path", "value"} entry per setting to write, for a single
  // `openclaw config set --batch-file`; empty when nothing is missing.
  json::Array changes;
  // The settings already hold a token: the hook must be seen to accept the
  // bridge's token before anything is written.
  bool tokenAlreadySet = false;
};

// Plans the changes to OpenClaw's `hooks` settings (an empty object where they
// were never written) for these needs, `token` being the bridge's own. Fails
// where the owner's settings rule the bridge out: hooks turned off, another
// hook path, a token while hooks are not enabled, or settings of the wrong
// types.
Result<HookPlan> planHookSettings(const json::Value& hooks, const HookNeeds& needs, const std::string& token);

}  // namespace qel::agent
