// The hook bridge: prepares the local OpenClaw gateway's hook so that the
// Mail listeners that the host agent runs can hand deliveries to it, and says
// where the hook listens and which token it accepts.
//
// What it changes in OpenClaw, only where something is missing and always in
// one batched `openclaw config set`: hooks enabled, the bridge's own token
// where no token is set, session keys allowed in requests, the prefix
// "hook:qel-mail:" and each existing-mode session key in the allowed
// prefixes, a default session key under those prefixes when none is set and
// "hook:" is not allowed, and the bindings' agents where an agent allowlist
// exists. An owner's setting is never removed, loosened or replaced; a token
// that someone else configured makes the bridge fail.
//
// The bridge keeps two protected files beside the agent identity: its hook
// token and a record of what it last applied. While that record covers the
// bindings and the hook answers an empty request with 400, no OpenClaw
// command runs at all. Otherwise it reads the settings (`openclaw config
// get`), plans what to add (agent/hook_plan.h, no I/O), applies the plan and
// probes the hook until the gateway has taken it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/mail_binding.h"
#include "common/environment.h"
#include "common/error.h"
#include "http/http.h"

namespace qel::agent {

inline constexpr const char* kBridgeTokenFile = "openclaw-hook-token";
inline constexpr const char* kBridgeRecordFile = "openclaw-hooks.json";
inline constexpr int kDefaultGatewayPort = 18789;
// `openclaw config get|set` each load the whole tool: 7 to 11 seconds on a
// quiet host, up to 46 seconds measured on a loaded one.
inline constexpr std::chrono::seconds kBridgeCommandDeadline{120};
inline constexpr std::chrono::milliseconds kHookProbeTimeout{3000};
// A running gateway applies hook settings within about a second of the write;
// the bridge probes the hook every half second until it is ready or the wait
// is over.
inline constexpr std::chrono::milliseconds kHookReloadWait{15000};
inline constexpr std::chrono::milliseconds kHookProbeInterval{500};

struct HookBridgeResult {
  int port = 0;
  std::string hookToken;  // empty: no binding can run
};

// The tool and the waits of the bridge; tests shorten the waits.
struct HookBridgeOptions {
  std::string openclaw = "openclaw";  // program run for `config get|set`
  std::chrono::milliseconds commandDeadline = kBridgeCommandDeadline;
  std::chrono::milliseconds reloadWait = kHookReloadWait;
  std::chrono::milliseconds probeInterval = kHookProbeInterval;
};

// Prepares the hook for the eligible bindings. With no eligible binding
// nothing is touched and the token is empty. Errors are never shown; any
// error means no binding runs. Where the platform does not let the host agent
// configure OpenClaw (Windows) it fails at once with "Automatic OpenClaw
// configuration currently supports Linux".
Result<HookBridgeResult> agentHookBridge(const Environment& env, const std::string& stateDir, const std::string& identityDir,
                                         const std::vector<AgentMailBinding>& eligible,
                                         const HookBridgeOptions& options = {});

// "http://127.0.0.1:<port>/hooks/agent"
std::string hookUrl(int port);

// Status of one POST of "{}" with the bearer token, or 0 when no answer came
// (refused connection, time-out, redirect).
long probeHook(const http::Client& client, const std::string& url, const std::string& token);

}  // namespace qel::agent
