/*
 * Runs the check subcommands submit, request, recent, cancel and recover, each as one
 * authenticated HTTP call under kBasePath. runCorvane parses the words and requires an application
 * key from the AI settings. It builds a client through aiClient, maps the subcommand to a
 * CheckRequest, and hands that request to send; the parsed JSON reply goes to corvanePrint. send
 * adds the bearer token, the content type and an optional idempotency key. Its error messages tell
 * a call that got some answer apart from one that got none, and both tell the user to keep the
 * same key or ID.
 */
#include "ai/corvane.h"

#include "ai/args.h"
#include "ai/config.h"
#include "ai/input_file.h"
#include "ai/print.h"
#include "common/patterns.h"
#include "http/http.h"
#include "json/json.h"

namespace qel::ai {
namespace {

constexpr const char* kBasePath = "/api/corvane/checks";
constexpr std::size_t kCheckInputLimit = 12582912;  // 12 MiB
constexpr std::size_t kCorvaneResponseLimit = 1048576;

// Only keys with the qel_api_ prefix that also pass the general AI key check qualify. An empty key
// never qualifies, so the machine identity cannot reach these calls through aiClient.
bool applicationKey(std::string_view key) { return key.starts_with("qel_api_") && patterns::aiKey(key); }

// Check IDs are exactly 32 lowercase hex characters; uppercase is refused. They are pasted into
// the URL path, so this check also keeps slashes and other path characters out.
bool checkID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The shape of one call: an empty idempotencyKey sends no such header, and an absent body sends
// none.
struct CheckRequest {
  std::string method = "GET";
  std::string path = {};
  std::string idempotencyKey = {};
  std::optional<std::string> body = {};
};

Result<json::Value> send(const service::Client& client, const CheckRequest& request) {
  const std::string& token = client.token();
  // A token holding CR, LF or NUL could break out of the Authorization header line, so it is
  // refused before any header is built.
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return fail("Invalid check request");

  http::Request wire;
  wire.method = request.method;
  // The url is the client origin joined directly to the request path.
  wire.url = client.origin() + request.path;
  wire.headers.emplace_back("Authorization", "Bearer " + token);
  wire.headers.emplace_back("Content-Type", "application/json");
  if (!request.idempotencyKey.empty()) wire.headers.emplace_back("Idempotency-Key", request.idempotencyKey);
  wire.body = request.body;

  // kCorvaneResponseLimit is passed to the transport as the bound on the response.
  auto response = client.transport().fetch(wire, kCorvaneResponseLimit);
  if (!response) {
    // answered() tells a failed call that got a response from one that never got an answer, and
    // the two get different advice.
    if (response.error().answered()) return fail("Invalid Corvane acknowledgement; retain original key/check ID");
    return fail(
        "Corvane connection interrupted; preserve the same submission key/check ID. Poll known IDs; never submit a "
        "replacement automatically");
  }
  const long status = response->head.status;
  // The body is judged before the status: a refusal that is not JSON means
  // something other than the service answered.
  auto value = json::parse(response->body);
  if (!value) return fail("Invalid Corvane acknowledgement; retain original key/check ID");
  // Example: a 403 with a JSON body reaches this branch and carries 403 in the error; a 403 with
  // an HTML body has already failed above as an invalid acknowledgement.
  if (status < 200 || status > 299) {
    return failStatus("Corvane request rejected (" + std::to_string(status) + "); check permissions, consent and limits",
                      static_cast<int>(status));
  }
  return std::move(*value);
}

}  // namespace

Status runCorvane(const std::vector<std::string>& words, const Context& ctx) {
  io::Writer& out = ctx.out;
  auto args = aiArgs(words);
  if (!args) return std::unexpected(args.error());
  if (args->words.empty()) return fail("Use qel corvane submit|request|recent|cancel|recover");
  if (!args->onlyFlags({"input", "request-id"})) return fail(kUnsupportedFlag);

  auto config = loadAIConfig(ctx.env);
  if (!config) return std::unexpected(config.error());
  // The key comes from loadAIConfig, so QEL_AI_API_KEY overrides ai.json here as well.
  if (!applicationKey(config->apiKey)) {
    return fail(
        "Configure an explicit application API key with corvane:read/check using qel ai config --key-stdin; managed "
        "identity is not a Corvane grant");
  }
  auto client = aiClient(ctx.env, config->url, config->apiKey);
  if (!client) return std::unexpected(client.error());

  const std::string& command = args->words[0];
  CheckRequest request;
  if (command == "recent") {
    if (args->words.size() != 1 || !args->flags.empty()) return fail("Use qel corvane recent");
    request = {.method = "GET", .path = kBasePath};
  } else if (command == "submit") {
    std::string input = args->flag("input");
    std::string key = args->flag("request-id");
    // The request id becomes the Idempotency-Key header, so repeating a submit with the same id
    // sends the same key.
    if (args->words.size() != 1 || input.empty() || !patterns::safeID(key)) {
      return fail("Use qel corvane submit --input check.json --request-id STABLE_KEY");
    }
    std::string bytes;
    // Refused and Grew share one message: a file that grows past the bound while it is read counts
    // as too large.
    switch (readInputFile(input, kCheckInputLimit, bytes)) {
      case ReadOutcome::Refused:
      case ReadOutcome::Grew:
        return fail("Check input must be a regular JSON file up to12 MiB");
      case ReadOutcome::Unreadable:
        return fail("Invalid check JSON");
      case ReadOutcome::Ok:
        break;
    }
    // The bytes are only checked to be JSON; they are sent as read, not re-encoded.
    if (!json::parse(bytes)) return fail("Invalid check JSON");
    request = {.method = "POST", .path = kBasePath, .idempotencyKey = key, .body = std::move(bytes)};
  } else if (command == "request" || command == "cancel" || command == "recover") {
    if (args->words.size() != 2 || !args->flags.empty() || !checkID(args->words[1])) {
      return fail("Use qel corvane request|cancel|recover CHECK_ID");
    }
    std::string path = std::string(kBasePath) + "/" + args->words[1];
    if (command == "request") {
      request = {.method = "GET", .path = path};
    } else {
      // cancel and recover are POSTs to CHECK_ID/cancel or CHECK_ID/recover with an empty JSON
      // object as body, while request is a plain GET of the check.
      request = {.method = "POST", .path = path + "/" + command, .body = "{}"};
    }
  } else {
    return fail("Unknown Corvane command");
  }

  auto value = send(*client, request);
  if (!value) return std::unexpected(value.error());
  return corvanePrint(out, *value);
}

}  // namespace qel::ai
