#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <thread>

#include <unistd.h>

#include "agent/hook_bridge.h"
#include "common/paths.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "privatefs/privatefs.h"
#include "process/process.h"

namespace qel::agent {

namespace {

constexpr const char* kInvalidSettings = "Invalid OpenClaw hook settings";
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

// What the bridge last applied and saw working.
struct Applied {
  std::string stateDir;
  int port = 0;
  std::string tokenSha256;
  std::vector<std::string> prefixes;
  std::vector<std::string> agentIds;
};

std::vector<std::string> stringList(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->isArray()) return out;
  for (const auto& item : v->asArray()) {
    if (item.isString()) out.push_back(item.asString());
  }
  return out;
}

std::optional<int> portValue(const json::Value* v) {
  if (v == nullptr || !v->isNumber()) return std::nullopt;
  const double d = v->asNumber().value;
  if (d < 1 || d > 65535 || d != static_cast<int>(d)) return std::nullopt;
  return static_cast<int>(d);
}

// A damaged or missing record only costs a fresh look at OpenClaw.
std::optional<Applied> readApplied(const std::string& identityDir) {
  auto read = privatefs::readProtected(paths::join(identityDir, kBridgeRecordFile), kBridgeFileLimit);
  if (read.state != privatefs::ReadState::Ok) return std::nullopt;
  auto v = json::parse(read.content);
  if (!v || !v->isObject()) return std::nullopt;
  Applied a;
  const json::Value* state = v->find("stateDir");
  const json::Value* hash = v->find("tokenSha256");
  auto port = portValue(v->find("port"));
  if (state == nullptr || !state->isString() || hash == nullptr || !hash->isString() || !port) return std::nullopt;
  a.stateDir = state->asString();
  a.tokenSha256 = hash->asString();
  a.port = *port;
  a.prefixes = stringList(v->find("prefixes"));
  a.agentIds = stringList(v->find("agentIds"));
  return a;
}

json::Value stringArray(const std::vector<std::string>& list) {
  json::Array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

Status saveApplied(const std::string& identityDir, const Applied& a) {
  json::Object record{{"agentIds", stringArray(a.agentIds)},
                      {"port", a.port},
                      {"prefixes", stringArray(a.prefixes)},
                      {"stateDir", a.stateDir},
                      {"tokenSha256", a.tokenSha256}};
  auto text = json::write(json::Value(std::move(record)));
  if (!text) return std::unexpected(text.error());
  return privatefs::atomicPrivate(paths::join(identityDir, kBridgeRecordFile), *text + "\n");
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void addMissing(std::vector<std::string>& list, const std::string& s) {
  if (!contains(list, s)) list.push_back(s);
}

bool startsWithAny(const std::string& key, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return !p.empty() && key.starts_with(p); });
}

// What the eligible bindings need from OpenClaw's hook settings.
struct Needs {
  std::vector<std::string> prefixes;
  std::vector<std::string> agentIds;
};

Needs needsOf(const std::vector<AgentMailBinding>& eligible) {
  Needs n;
  n.prefixes.push_back(kMailSessionPrefix);
  for (const auto& b : eligible) {
    if (b.contextMode == "existing") addMissing(n.prefixes, b.sessionKey);
    addMissing(n.agentIds, b.agentId);
  }
  return n;
}

bool covers(const Applied& a, const Needs& n, const std::string& stateDir, const std::string& tokenHash) {
  return a.stateDir == stateDir && a.tokenSha256 == tokenHash &&
         std::all_of(n.prefixes.begin(), n.prefixes.end(), [&](auto& p) { return contains(a.prefixes, p); }) &&
         std::all_of(n.agentIds.begin(), n.agentIds.end(), [&](auto& id) { return contains(a.agentIds, id); });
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
  const Needs needs = needsOf(eligible);

  auto applied = readApplied(identityDir);
  if (applied && covers(*applied, needs, stateDir, tokenHash) &&
      probeHook(probeClient(), hookUrl(applied->port), *token) == 400) {
    return HookBridgeResult{applied->port, *token};
  }

  auto got = configGet(options, stateDir, "hooks");
  if (!got) return std::unexpected(got.error());
  const json::Value hooks = got->value_or(json::Object{});
  if (!hooks.isObject()) return fail(kInvalidSettings);

  const json::Value* enabled = hooks.find("enabled");
  if (enabled != nullptr && !enabled->isNull() && !enabled->isBool()) return fail(kInvalidSettings);
  // An owner who turned the hooks off keeps them off.
  if (enabled != nullptr && enabled->isBool() && !enabled->asBool()) {
    return fail("OpenClaw hooks are turned off by their owner");
  }
  const bool isEnabled = enabled != nullptr && enabled->isBool() && enabled->asBool();
  const json::Value* tokenValue = hooks.find("token");
  const bool tokenSet = tokenValue != nullptr && tokenValue->isString() && !tokenValue->asString().empty();
  const json::Value* path = hooks.find("path");
  if (path != nullptr && !path->isNull() &&
      !(path->isString() && (path->asString().empty() || path->asString() == "/hooks"))) {
    return fail("OpenClaw hooks use another path than /hooks");
  }
  const json::Value* allowKey = hooks.find("allowRequestSessionKey");
  const bool keysAllowed = allowKey != nullptr && allowKey->isBool() && allowKey->asBool();
  const json::Value* prefixValue = hooks.find("allowedSessionKeyPrefixes");
  std::vector<std::string> prefixes = stringList(prefixValue);
  const json::Value* defaultKey = hooks.find("defaultSessionKey");
  const std::string defaultSession = defaultKey != nullptr && defaultKey->isString() ? defaultKey->asString() : "";
  const json::Value* agentValue = hooks.find("allowedAgentIds");
  std::vector<std::string> agentIds = stringList(agentValue);

  // A token that is already there is not known to be this bridge's: it was
  // either set by an earlier run (then the hook accepts ours) or by someone
  // else, whose token is never replaced.
  if (tokenSet && !isEnabled) return fail("OpenClaw hooks hold a token that Qel did not set");

  int port = envPort();
  if (port == 0) {
    auto gatewayPort = configGet(options, stateDir, "gateway.port");
    if (!gatewayPort) return std::unexpected(gatewayPort.error());
    if (!*gatewayPort) {
      port = kDefaultGatewayPort;
    } else if (auto p = portValue(&**gatewayPort)) {
      port = *p;
    } else {
      return fail("Invalid OpenClaw gateway port");
    }
  }
  const std::string url = hookUrl(port);
  if (tokenSet && probeHook(probeClient(), url, *token) == 401) {
    return fail(kForeignToken);
  }

  json::Array batch;
  const auto change = [&](const char* key, json::Value value) {
    batch.emplace_back(json::Object{{"path", key}, {"value", std::move(value)}});
  };
  if (!isEnabled) change("hooks.enabled", true);
  if (!tokenSet) change("hooks.token", *token);
  if (!keysAllowed) change("hooks.allowRequestSessionKey", true);
  const std::size_t before = prefixes.size();
  for (const auto& p : needs.prefixes) addMissing(prefixes, p);
  // A default session that the owner set must stay allowed once a prefix
  // list exists, or the gateway would refuse its own configuration.
  if (!defaultSession.empty() && !contains(prefixes, "hook:") && !startsWithAny(defaultSession, prefixes)) {
    addMissing(prefixes, defaultSession);
  }
  if (prefixes.size() != before || (prefixValue != nullptr && !prefixValue->isArray())) {
    change("hooks.allowedSessionKeyPrefixes", stringArray(prefixes));
  }
  if (defaultSession.empty() && !contains(prefixes, "hook:")) change("hooks.defaultSessionKey", kBridgeDefaultSessionKey);
  if (agentValue != nullptr && agentValue->isArray() && !contains(agentIds, "*")) {
    const std::size_t known = agentIds.size();
    for (const auto& id : needs.agentIds) addMissing(agentIds, id);
    if (agentIds.size() != known) change("hooks.allowedAgentIds", stringArray(agentIds));
  }

  if (!batch.empty()) {
    auto text = json::write(json::Value(std::move(batch)));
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

  Applied record{stateDir, port, tokenHash, needs.prefixes, needs.agentIds};
  if (auto saved = saveApplied(identityDir, record); !saved) return std::unexpected(saved.error());
  return HookBridgeResult{port, *token};
}

}  // namespace qel::agent
