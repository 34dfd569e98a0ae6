#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <thread>

#include <unistd.h>

#include "agent/hook_bridge.h"
#include "agent/hook_plan.h"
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
constexpr std::chrono::milliseconds kProbeInterval{500};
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

// One run of the OpenClaw tool on the given state directory; its standard
// output when it succeeded. Without OPENCLAW_NO_RESPAWN the tool would run
// its command in a second, detached Node process that the deadline's kill
// of the process group cannot reach.
Result<std::string> openclaw(const HookBridgeOptions& options, const std::string& stateDir,
                             const std::vector<std::string>& args) {
  std::vector<std::string> argv{options.openclaw};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options run;
  run.env = {{"OPENCLAW_STATE_DIR", stateDir}, {"OPENCLAW_NO_RESPAWN", "1"}};
  run.outputLimit = kToolOutputLimit;
  run.deadline = options.commandDeadline;
  auto outcome = process::run(argv, run);
  if (!outcome.success() || outcome.outputOverLimit) return fail(kCommandFailed);
  return std::move(outcome.output);
}

// The JSON printed by `openclaw config get <path> --json`; nullopt for a
// setting that was never written (OpenClaw's default applies). The tool says
// so by failing with a JSON error object on standard output.
Result<std::optional<json::Value>> configGet(const HookBridgeOptions& options, const std::string& stateDir,
                                             const std::string& key) {
  std::vector<std::string> argv{options.openclaw, "config", "get", key, "--json"};
  process::Options run;
  run.env = {{"OPENCLAW_STATE_DIR", stateDir}, {"OPENCLAW_NO_RESPAWN", "1"}};
  run.outputLimit = kToolOutputLimit;
  run.deadline = options.commandDeadline;
  auto outcome = process::run(argv, run);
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

int envPort() {
  const char* text = std::getenv("OPENCLAW_GATEWAY_PORT");
  if (text == nullptr) return 0;
  std::string_view s(text);
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535) return 0;
  return port;
}

http::Client probeClient() {
  http::Options o;
  o.timeout = kHookProbeTimeout;
  o.noProxy = true;
  return http::Client(o);
}

// Probes until the hook answers 400 or the wait is over; the last status.
long probeUntilReady(const std::string& url, const std::string& token, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  const http::Client client = probeClient();
  for (;;) {
    const long status = probeHook(client, url, token);
    if (status == 400 || std::chrono::steady_clock::now() + kProbeInterval >= end) return status;
    std::this_thread::sleep_for(kProbeInterval);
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

Result<HookBridgeResult> agentHookBridge(const std::string& stateDir, const std::string& identityDir,
                                         const std::vector<AgentMailBinding>& eligible,
                                         const HookBridgeOptions& options) {
  // Nothing to serve: OpenClaw stays as it is and no binding runs.
  if (eligible.empty()) return HookBridgeResult{};

  auto token = bridgeToken(identityDir);
  if (!token) return std::unexpected(token.error());
  const std::string tokenHash = crypto::sha256Hex(*token);
  const HookNeeds needs = hookNeeds(eligible);

  auto applied = readApplied(identityDir);
  if (applied && appliedCovers(*applied, needs, stateDir, tokenHash) &&
      probeHook(probeClient(), hookUrl(applied->port), *token) == 400) {
    return HookBridgeResult{applied->port, *token};
  }

  auto got = configGet(options, stateDir, "hooks");
  if (!got) return std::unexpected(got.error());
  auto plan = planHookSettings(got->value_or(json::Object{}), needs, *token);
  if (!plan) return std::unexpected(plan.error());

  int port = envPort();
  if (port == 0) {
    auto gatewayPort = configGet(options, stateDir, "gateway.port");
    if (!gatewayPort) return std::unexpected(gatewayPort.error());
    if (!*gatewayPort) {
      port = kDefaultGatewayPort;
    } else if (auto p = settingsPort(**gatewayPort)) {
      port = *p;
    } else {
      return fail("Invalid OpenClaw gateway port");
    }
  }
  const std::string url = hookUrl(port);
  if (plan->tokenAlreadySet && probeHook(probeClient(), url, *token) == 401) {
    return fail(kForeignToken);
  }

  if (!plan->changes.empty()) {
    auto text = json::write(json::Value(std::move(plan->changes)));
    if (!text) return std::unexpected(text.error());
    // The batch holds the hook token: it goes through a private file, never
    // through the command line that other local users can read.
    const std::string batchPath = paths::join(identityDir, kBatchFile);
    if (auto saved = privatefs::atomicPrivate(batchPath, *text); !saved) return std::unexpected(saved.error());
    auto set = openclaw(options, stateDir, {"config", "set", "--batch-file", batchPath});
    ::unlink(batchPath.c_str());
    if (!set) return std::unexpected(set.error());
  }

  const long status = probeUntilReady(url, *token, options.reloadWait);
  if (status == 401) return fail(kForeignToken);
  if (status != 400) return fail("OpenClaw hook is not ready");

  AppliedHooks record{stateDir, port, tokenHash, needs.prefixes, needs.agentIds};
  if (auto saved = saveApplied(identityDir, record); !saved) return std::unexpected(saved.error());
  return HookBridgeResult{port, *token};
}

}  // namespace qel::agent
