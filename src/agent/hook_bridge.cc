#include "agent/hook_bridge.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "agent/tool_file.h"
#include "agent/hook_plan.h"
#include "agent/host.h"
#include "common/paths.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "privatefs/privatefs.h"
#include "process/process.h"

namespace qel::agent {

namespace {

constexpr const char* kCommandFailed = "OpenClaw configuration command failed";
constexpr const char* kForeignToken = "OpenClaw hooks accept another token; Qel does not replace it";

constexpr std::size_t kTokenLength = 43;  // 32 random bytes, URL-safe base64
constexpr std::size_t kBridgeFileLimit = 65536;
constexpr std::size_t kToolOutputLimit = 1048576;
constexpr const char* kUnsetMessage = "Config path is valid but unset";
constexpr const char* kBatchFile = ".qel-openclaw-batch.json";

bool urlSafeToken(const std::string& s) {
  return s.size() == kTokenLength && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '-' || c == '_';
         });
}

// The bridge's own hook token, created on first need.
Result<std::string> bridgeToken(const std::string& identityDir) {
  const std::string path = paths::join(identityDir, kBridgeTokenFile);
  auto read = privatefs::readProtected(path, kBridgeFileLimit);
  if (read.state == privatefs::ReadState::Ok) {
    if (!urlSafeToken(read.content)) return fail("Invalid Qel OpenClaw hook token");
    return read.content;
  }
  if (read.state != privatefs::ReadState::Missing) return fail("Cannot read protected Qel OpenClaw hook token");
  auto bytes = crypto::randomBytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  std::string token = crypto::base64url(*bytes);
  if (auto saved = privatefs::atomicPrivate(path, token); !saved) return std::unexpected(saved.error());
  return token;
}

// A damaged or missing record only costs a fresh look at OpenClaw.
std::optional<AppliedHooks> readApplied(const std::string& identityDir) {
  auto read = privatefs::readProtected(paths::join(identityDir, kBridgeRecordFile), kBridgeFileLimit);
  if (read.state != privatefs::ReadState::Ok) return std::nullopt;
  auto v = json::parse(read.content);
  if (!v) return std::nullopt;
  return decodeAppliedHooks(*v);
}

Status saveApplied(const std::string& identityDir, const AppliedHooks& a) {
  auto text = json::write(encodeAppliedHooks(a));
  if (!text) return std::unexpected(text.error());
  return privatefs::atomicPrivate(paths::join(identityDir, kBridgeRecordFile), *text + "\n");
}

// The environment of every OpenClaw run. Without OPENCLAW_NO_RESPAWN the
// tool would run its command in a second, detached Node process that the
// deadline's kill of the process group cannot reach.
process::Options toolRun(const HookBridgeOptions& options, const std::string& stateDir) {
  process::Options run;
  run.env = {{"OPENCLAW_STATE_DIR", stateDir}, {"OPENCLAW_NO_RESPAWN", "1"}};
  run.outputLimit = kToolOutputLimit;
  run.deadline = options.commandDeadline;
  return run;
}

// The JSON printed by `openclaw config get <path> --json`; nullopt for a
// setting that was never written (OpenClaw's default applies). The tool says
// so by failing with a JSON error object on standard output.
Result<std::optional<json::Value>> configGet(const HookBridgeOptions& options, const std::string& stateDir,
                                             const std::string& key) {
  auto outcome = process::run({options.openclaw, "config", "get", key, "--json"}, toolRun(options, stateDir));
  if (!outcome.started || !outcome.exited || outcome.timedOut || outcome.outputOverLimit) {
    return fail(kCommandFailed);
  }
  auto value = json::parse(outcome.output);
  if (!value) return fail("Invalid OpenClaw configuration output");
  if (outcome.exitCode == 0) return std::optional<json::Value>(std::move(*value));
  const json::Value* ok = value->find("ok");
  const json::Value* error = value->find("error");
  const json::Value* message = error != nullptr ? error->find("message") : nullptr;
  if (ok != nullptr && ok->isBool() && !ok->asBool() && message != nullptr && message->isString() &&
      message->asString().starts_with(kUnsetMessage)) {
    return std::optional<json::Value>();
  }
  return fail(kCommandFailed);
}

int envPort(const Environment& env) {
  auto text = env.get("OPENCLAW_GATEWAY_PORT");
  if (!text) return 0;
  std::string_view s(*text);
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535) return 0;
  return port;
}

// Read: where the gateway listens. OPENCLAW_GATEWAY_PORT wins as it does for
// the gateway itself; an unset `gateway.port` means OpenClaw's default.
Result<int> readGatewayPort(const Environment& env, const HookBridgeOptions& options, const std::string& stateDir) {
  if (const int port = envPort(env); port != 0) return port;
  auto got = configGet(options, stateDir, "gateway.port");
  if (!got) return std::unexpected(got.error());
  if (!*got) return kDefaultGatewayPort;
  if (auto port = settingsPort(**got)) return *port;
  return fail("Invalid OpenClaw gateway port");
}

// Apply: every change in one `openclaw config set`. The batch holds the hook
// token: it goes through a private file, never through the command line that
// other local users can read, and the file goes as soon as the tool is done.
Status applyChanges(const HookBridgeOptions& options, const std::string& stateDir, const std::string& identityDir,
                    json::Array changes) {
  auto text = json::write(json::Value(std::move(changes)));
  if (!text) return std::unexpected(text.error());
  const std::string batchPath = paths::join(identityDir, kBatchFile);
  if (auto saved = privatefs::atomicPrivate(batchPath, *text); !saved) return std::unexpected(saved.error());
  auto set = process::run({options.openclaw, "config", "set", "--batch-file", batchPath}, toolRun(options, stateDir));
  removeToolFile(batchPath);
  if (!set.success() || set.outputOverLimit) return fail(kCommandFailed);
  return {};
}

http::Client probeClient() {
  http::Options o;
  o.timeout = kHookProbeTimeout;
  o.noProxy = true;
  return http::Client(o);
}

// Verify: probes until the hook answers 400 or the reload wait is over; the
// last status.
long probeUntilReady(const std::string& url, const std::string& token, const HookBridgeOptions& options) {
  const auto end = std::chrono::steady_clock::now() + options.reloadWait;
  const http::Client client = probeClient();
  for (;;) {
    const long status = probeHook(client, url, token);
    if (status == 400 || std::chrono::steady_clock::now() + options.probeInterval >= end) return status;
    std::this_thread::sleep_for(options.probeInterval);
  }
}

}  // namespace

std::string hookUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/hooks/agent"; }

long probeHook(const http::Client& client, const std::string& url, const std::string& token) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = "{}";
  auto response = client.fetch(request, 0, [](const http::ResponseHead&) { return false; });
  return response ? response->head.status : 0;
}

Result<HookBridgeResult> agentHookBridge(const Environment& env, const std::string& stateDir, const std::string& identityDir,
                                         const std::vector<AgentMailBinding>& eligible,
                                         const HookBridgeOptions& options) {
  if (!automaticOpenClawConfiguration()) return fail("Automatic OpenClaw configuration currently supports Linux");
  // Nothing to serve: OpenClaw stays as it is and no binding runs.
  if (eligible.empty()) return HookBridgeResult{};

  auto token = bridgeToken(identityDir);
  if (!token) return std::unexpected(token.error());
  const std::string tokenHash = crypto::sha256Hex(*token);
  const HookNeeds needs = hookNeeds(eligible);

  // Steady state: what was applied last still covers the bindings and the
  // hook takes the token, so no OpenClaw command runs at all.
  auto applied = readApplied(identityDir);
  if (applied && appliedCovers(*applied, needs, stateDir, tokenHash) &&
      probeHook(probeClient(), hookUrl(applied->port), *token) == 400) {
    return HookBridgeResult{applied->port, *token};
  }

  // Read and plan; nothing is written before every refusal had its say.
  auto hooks = configGet(options, stateDir, "hooks");
  if (!hooks) return std::unexpected(hooks.error());
  auto plan = planHookSettings(hooks->value_or(json::Object{}), needs, *token);
  if (!plan) return std::unexpected(plan.error());
  auto port = readGatewayPort(env, options, stateDir);
  if (!port) return std::unexpected(port.error());
  const std::string url = hookUrl(*port);
  if (plan->tokenAlreadySet && probeHook(probeClient(), url, *token) == 401) return fail(kForeignToken);

  if (!plan->changes.empty()) {
    if (auto set = applyChanges(options, stateDir, identityDir, std::move(plan->changes)); !set) {
      return std::unexpected(set.error());
    }
  }

  const long status = probeUntilReady(url, *token, options);
  if (status == 401) return fail(kForeignToken);
  if (status != 400) return fail("OpenClaw hook is not ready");

  AppliedHooks record{stateDir, *port, tokenHash, needs.prefixes, needs.agentIds};
  if (auto saved = saveApplied(identityDir, record); !saved) return std::unexpected(saved.error());
  return HookBridgeResult{*port, *token};
}

}  // namespace qel::agent
