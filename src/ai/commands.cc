#include "ai/commands.h"

#include "ai/json_input.h"
#include "ai/print.h"
#include "ai/request.h"
#include "common/patterns.h"
#include "dotenv/dotenv.h"
#include "http/url.h"
#include "json/json.h"

namespace qel::ai {
namespace {

Status send(const service::Client& client, const AIRequest& request, io::Writer& out) {
  auto document = aiRequest(client, request);
  if (!document) return std::unexpected(document.error());
  return aiPrint(out, *document);
}

// The one ID of schema, request, poll and cancel.
Result<std::string> singleID(const AIArgs& args) {
  if (args.words.size() != 2 || args.words[1].empty()) return fail("Model or request ID required");
  if (!args.flags.empty()) return fail(kUnsupportedFlag);
  return args.words[1];
}

void member(std::string& body, bool& first, std::string_view name, std::string_view value) {
  body += first ? "" : ",";
  first = false;
  json::writeString(body, name);
  body += ':';
  json::writeString(body, value);
}

}  // namespace

Status runModels(const service::Client& client, const AIArgs& args, io::Writer& out) {
  if (args.words.size() != 1) return fail("Invalid model arguments");
  if (!args.onlyFlags({"query", "provider", "modality", "sort"})) return fail(kUnsupportedFlag);
  std::vector<std::pair<std::string, std::string>> query;
  for (auto [flag, key] : {std::pair{"query", "q"}, {"provider", "provider"}, {"modality", "modality"}, {"sort", "sort"}}) {
    if (args.given(flag)) query.emplace_back(key, args.flag(flag));
  }
  std::string path = "/models";
  // Appended piece by piece: `"?" + string` trips a GCC 12 -Wrestrict false positive at -O3.
  if (!query.empty()) path.append("?").append(url::encodeQuery(std::move(query)));
  return send(client, {.method = "GET", .path = path}, out);
}

Status runSchema(const service::Client& client, const AIArgs& args, io::Writer& out) {
  auto id = singleID(args);
  if (!id) return std::unexpected(id.error());
  return send(client, {.method = "GET", .path = "/models/" + url::pathEscape(*id)}, out);
}

Status runRequest(const service::Client& client, const AIArgs& args, io::Writer& out) {
  auto id = singleID(args);
  if (!id) return std::unexpected(id.error());
  return send(client, {.method = "GET", .path = "/requests/" + url::pathEscape(*id)}, out);
}

Status runCancel(const service::Client& client, const AIArgs& args, io::Writer& out) {
  auto id = singleID(args);
  if (!id) return std::unexpected(id.error());
  return send(client,
              {.method = "POST",
               .path = "/requests/" + url::pathEscape(*id) + "/cancel",
               .contentType = "application/json",
               .body = "{}"},
              out);
}

Status runModelCall(const service::Client& client, const AIArgs& args, ModelCall call, io::Writer& out) {
  const bool run = call == ModelCall::run;
  if (args.words.size() != 2 || args.words[1].empty()) return fail("Model ID required");
  const std::string& model = args.words[1];
  bool allowed = run ? args.onlyFlags({"input", "mode", "connection", "quote", "request-id"})
                     : args.onlyFlags({"input", "mode", "connection"});
  if (!allowed) return fail(kUnsupportedFlag);

  auto input = aiJSONFile(args.flag("input"));
  if (!input) return std::unexpected(input.error());

  std::string mode = args.flag("mode");
  if (mode != "managed" && mode != "byok") return fail("Explicit --mode managed or byok required");
  std::string connection = args.flag("connection");
  if ((mode == "byok") == connection.empty()) return fail("BYOK requires --connection; managed must not use one");

  std::string quote = args.flag("quote");
  std::string requestKey = args.flag("request-id");
  if (run) {
    // Without a stable key a paid run could not be repeated safely after a
    // lost answer, so an empty key is refused like a missing one.
    if (quote.empty() || requestKey.empty() || requestKey.size() > 128 ||
        requestKey.find_first_of("\r\n") != std::string::npos) {
      return fail("Run needs --quote and a stable --request-id (retain after errors)");
    }
  }

  // Members in the order of their names; the input goes in as its own
  // compacted text so that numbers and escapes reach the service unchanged.
  std::string body = "{";
  bool first = true;
  if (!connection.empty()) member(body, first, "connectionId", connection);
  body += first ? "" : ",";
  first = false;
  body += "\"input\":";
  body += compactJSON(*input);
  input->clear();
  input->shrink_to_fit();
  member(body, first, "mode", mode);
  if (run) {
    member(body, first, "quoteId", quote);
  } else {
    member(body, first, "modelId", model);
  }
  body += '}';

  AIRequest request{.method = "POST", .contentType = "application/json", .body = std::move(body)};
  if (run) {
    request.path = "/models/" + url::pathEscape(model) + "/run";
    request.idempotencyKey = requestKey;
  } else {
    request.path = "/quotes";
  }
  return send(client, request, out);
}

Status runKeyEnv(const std::string& key, const AIArgs& args, io::Writer& out) {
  if (!patterns::aiKey(key)) return fail("Managed AI authority is automatic and is not exported as an API key");
  if (args.words.size() != 1 || args.flag("env").empty() || !args.given("var")) {
    return fail("key-env requires --env and --var");
  }
  if (!args.onlyFlags({"env", "var"})) return fail(kUnsupportedFlag);
  if (auto saved = dotenv::saveEnv(args.flag("env"), args.flag("var"), key); !saved) {
    return std::unexpected(saved.error());
  }
  return out.write("AI key saved to protected dotenv\n");
}

}  // namespace qel::ai
