/*
 * Runs the 'secrets' subcommands against the service. runSecrets first picks an identity: a
 * managed token from the service config, or else the external identity, loaded or created from
 * --contact and --name. It then dispatches on the second word. create and set read the value from
 * standard input. request posts a body carrying an idempotency key, prints the answer and, with
 * --wait, polls until the request is fulfilled, ends or expires. deliver reads a secret's value
 * and writes it into a dotenv file without printing it.
 */
#include "secrets/secrets.h"

#include <chrono>
#include <cmath>
#include <memory>

#include "common/input.h"
#include "common/paths.h"
#include "common/unicode.h"
#include "crypto/uuid.h"
#include "dotenv/dotenv.h"
#include "http/url.h"
#include "secrets/external.h"
#include "service/client.h"
#include "service/config.h"
#include "service/metadata.h"

namespace qel::secrets {

namespace {

// How long a pending request is left alone before it is asked for again.
constexpr std::chrono::seconds kPollInterval{3};

// The client to call with; external is null when a managed token is used, and otherwise is the
// identity that runRequest hands to externalAttempt.
struct Identity {
  service::Client client;
  std::shared_ptr<ExternalConfig> external;  // set for an external client
};

// Missing positional words come back empty, so callers catch absent operands with their empty
// checks.
std::string word(const Args& args, std::size_t index) {
  return index < args.words.size() ? args.words[index] : std::string();
}

// A managed token in the service config always wins. --contact or --name alongside such a token is
// refused rather than ignored, and those flags are accepted only for "request".
Result<Identity> chooseIdentity(const Environment& env, const Args& args, const std::string& subcommand) {
  bool externalFlags = args.has("contact") || args.has("name");
  if (externalFlags && subcommand != "request") return fail("External first contact must request a key");
  auto config = service::readConfig(env);
  if (!config) return std::unexpected(config.error());
  if (!config->token.empty()) {
    if (externalFlags) return fail("Managed server identity is already installed; refusing external replacement");
    auto client = service::newClient(config->url, config->token);
    if (!client) return std::unexpected(client.error());
    return Identity{std::move(*client), nullptr};
  }
  auto external = loadExternal(env, args.flag("contact"), args.flag("name"));
  if (!external) return std::unexpected(external.error());
  return Identity{std::move(external->client), std::move(external->identity)};
}

Status printResponse(io::Writer& out, const json::Value& response) { return service::printMetadata(out, response); }

// Checks the variable name by encoding a sample line and discarding it; only the error matters,
// and it is raised before any network call.
Status validateVar(const std::string& name) {
  auto line = dotenv::encodeEnv(name, "validation");
  if (!line) return std::unexpected(line.error());
  return {};
}

// Reads the secret's value and writes it into the dotenv file; the value is
// never printed.
Status deliver(const service::Client& client, const std::string& id, const std::string& envPath,
               const std::string& var, io::Writer& out) {
  // The id is path-escaped so it stays a single path segment of the read endpoint.
  auto response = client.request("POST", "/api/secrets/" + url::pathEscape(id) + "/read");
  if (!response) return std::unexpected(response.error());
  const json::Value* value = response->find("value");
  if (value == nullptr || !value->isString()) return fail("Invalid secret response");
  if (auto saved = dotenv::saveEnv(envPath, var, value->asString()); !saved) return saved;
  // The message names the absolute path when it can be resolved, else the path as given.
  auto absolute = paths::absolute(envPath);
  return out.write("Saved " + var + " in " + absolute.value_or(envPath) + " (value not printed)\n");
}

// A decimal integer with an optional sign, as a count of seconds.
std::optional<long long> parseSeconds(const std::string& text) {
  // Examples: "+90" gives 90, "-5" gives -5 (rejected later by the caller's range), "" and "+"
  // give nullopt, and "12x" gives nullopt.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  long long n = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Clamping keeps n * 10 inside long long, and any clamped value is still outside 60–86400, so
    // the caller rejects it.
    if (n > 1000000000LL) n = 1000000000LL;  // far outside the range; avoids overflow
  }
  return negative ? -n : n;
}

// Each answer must hold a request object. "fulfilled" ends the loop, any status other than
// "pending" fails, and a pending request needs an id and an expiresAt in the future. After that
// the loop sleeps kPollInterval, fetches the request again, and checks the new answer the same
// way.
Status wait(const Args& args, const service::Client& client, json::Value response, io::Writer& out, Clock& clock) {
  for (;;) {
    const json::Value* request = response.find("request");
    if (request == nullptr || !request->isObject()) return fail("Invalid secret request response");
    const json::Value* statusValue = request->find("status");
    const json::Value* idValue = request->find("id");
    std::string status = statusValue != nullptr && statusValue->isString() ? statusValue->asString() : "";
    std::string id = idValue != nullptr && idValue->isString() ? idValue->asString() : "";

    if (status == "fulfilled") {
      // With --env, runRequest has already required --var, so the secret named by secretId can be
      // delivered.
      if (!args.has("env")) return printResponse(out, response);
      const json::Value* secretId = request->find("secretId");
      if (secretId == nullptr || !secretId->isString() || secretId->asString().empty()) {
        return fail("Invalid fulfilled secret request");
      }
      return deliver(client, secretId->asString(), args.flag("env"), args.flag("var"), out);
    }
    if (status != "pending") return fail("Secret request ended without fulfilment");
    const json::Value* expiresAt = request->find("expiresAt");
    if (expiresAt == nullptr || !expiresAt->isNumber() || id.empty()) return fail("Invalid pending secret request");
    // expiresAt is in milliseconds and is truncated first; an expiry equal to the clock's current
    // reading already counts as expired.
    double expires = std::trunc(expiresAt->asNumber().value);
    if (expires <= static_cast<double>(clock.nowMillis())) return fail("Secret request expired");

    clock.sleep(kPollInterval);
    auto next = client.request("GET", "/api/secrets/requests/" + url::pathEscape(id));
    if (!next) return std::unexpected(next.error());
    response = std::move(*next);
  }
}

Status runRequest(const Args& args, const Identity& identity, const std::string& name, io::Writer& out,
                  Clock& clock) {
  // The key name is the operand word.
  if (name.empty()) return fail("A key name is required");
  bool env = args.has("env"), var = args.has("var"), waitFlag = args.has("wait");
  // --env and --var must come together and need --wait. --wait alone passes; --env with --var but
  // no --wait fails.
  if (env != var || (env && !waitFlag)) {
    return fail("Automatic dotenv delivery requires --wait, --env and --var together");
  }
  if (var) {
    if (auto valid = validateVar(args.flag("var")); !valid) return valid;
  }

  // Members in the order of their names, as every object built at run time.
  json::Value body(json::Object{});
  if (args.has("expires-in")) {
    auto seconds = parseSeconds(args.flag("expires-in"));
    // Bounds are inclusive: 60 and 86400 pass, 59 fails, and so does any unparsable text.
    if (!seconds || *seconds < 60 || *seconds > 86400) return fail("--expires-in must be 60–86400 seconds");
    body.set("expiresInSeconds", json::Value(*seconds));
  }
  // An explicit --request-id is sent unchanged. idempotencyKey is set before name and purpose so
  // members are added in name order.
  std::string idempotencyKey = args.flag("request-id");
  body.set("idempotencyKey", idempotencyKey);
  body.set("name", name);
  body.set("purpose", args.has("purpose") ? args.flag("purpose") : std::string("Application configuration"));
  // With no explicit key, an external identity gets its remembered key for this same body from
  // externalAttempt, so a repeated command reuses it; a managed identity gets a fresh UUID on
  // every run.
  if (idempotencyKey.empty()) {
    auto key = identity.external ? externalAttempt(*identity.external, body) : crypto::uuid();
    if (!key) return std::unexpected(key.error());
    body.set("idempotencyKey", *key);
  }

  auto response = identity.client.request("POST", "/api/secrets/requests", body);
  if (!response) return std::unexpected(response.error());
  // The first answer is printed before any waiting, so the request is shown even if polling fails
  // later.
  if (auto printed = printResponse(out, *response); !printed) return printed;
  if (!waitFlag) return {};
  return wait(args, identity.client, std::move(*response), out, clock);
}

}  // namespace

Status runSecrets(const Args& args, const Context& ctx) {
  io::Writer& out = ctx.out;
  std::string subcommand = word(args, 1);
  // The identity is chosen before dispatch, so every subcommand, an unknown one included, fails
  // first when none can be chosen.
  auto identity = chooseIdentity(ctx.env, args, subcommand);
  if (!identity) return std::unexpected(identity.error());
  const service::Client& client = identity->client;
  std::string operand = word(args, 2);

  auto printed = [&out](const Result<json::Value>& response) -> Status {
    if (!response) return std::unexpected(response.error());
    return printResponse(out, *response);
  };

  if (subcommand == "list") return printed(client.request("GET", "/api/secrets"));
  if (subcommand == "create" || subcommand == "set") {
    if (operand.empty()) return fail("A key name or ID is required");
    auto value = io::stdinValue(ctx.in);
    if (!value) return std::unexpected(value.error());
    // JSON carries only UTF-8: other bytes would reach the service as U+FFFD
    // and the stored secret would silently differ from the one given.
    if (!unicode::validUtf8(*value)) return fail("Secret value must be valid UTF-8 text");
    if (subcommand == "create") {
      return printed(client.request("POST", "/api/secrets", json::Value(json::Object{{"name", operand}, {"value", *value}})));
    }
    return printed(client.request("PATCH", "/api/secrets/" + url::pathEscape(operand),
                                  json::Value(json::Object{{"value", *value}})));
  }
  if (subcommand == "rename") {
    // The new name is the fourth word; the operand is the key ID.
    if (operand.empty() || args.words.size() < 4) return fail("A key ID and name are required");
    return printed(client.request("PATCH", "/api/secrets/" + url::pathEscape(operand),
                                  json::Value(json::Object{{"name", args.words[3]}})));
  }
  if (subcommand == "delete") {
    if (operand.empty()) return fail("A key ID is required");
    auto response = client.request("DELETE", "/api/secrets/" + url::pathEscape(operand));
    if (!response) return std::unexpected(response.error());
    // The delete answer is not printed, only a confirmation once the call succeeds.
    return out.write("Key deleted\n");
  }
  if (subcommand == "status") {
    if (operand.empty()) return fail("A request ID is required");
    return printed(client.request("GET", "/api/secrets/requests/" + url::pathEscape(operand)));
  }
  if (subcommand == "request") return runRequest(args, *identity, operand, out, ctx.clock);
  if (subcommand == "save") {
    // save needs no --wait; it delivers an existing secret by its ID.
    if (operand.empty() || !args.has("env") || !args.has("var")) return fail("A key ID, --env and --var are required");
    if (auto valid = validateVar(args.flag("var")); !valid) return valid;
    return deliver(client, operand, args.flag("env"), args.flag("var"), out);
  }
  return fail("Unknown command or missing flags. Run qel help");
}

}  // namespace qel::secrets
