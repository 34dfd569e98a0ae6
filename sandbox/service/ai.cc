// The AI gateway below /api/ai/v1: a small model catalogue, priced quotes,
// paid runs made idempotent by their Idempotency-Key, request polling and
// cancellation, and uploads that a model can take as input.
#include <algorithm>
#include <cctype>

#include "world.h"

namespace qel::sandbox {

namespace {

// Built once, on the first call, as a function-local static. Pointers that model() returns into it
// stay valid for the rest of the program.
const json& catalogue() {
  static const json models = json::array({
      {{"id", "sandbox-echo"},
       {"name", "Sandbox Echo"},
       {"provider", "sandbox"},
       {"modality", "text"},
       {"description", "Answers with the text it was given; finishes at once."},
       {"pricing", {{"currency", "USD"}, {"per1kCharacters", "0.0002"}, {"minimum", "0.0001"}}},
       {"inputSchema",
        {{"type", "object"}, {"required", {"text"}}, {"properties", {{"text", {{"type", "string"}}}}}}},
       {"outputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}},
      {{"id", "sandbox-summarize"},
       {"name", "Sandbox Summarize"},
       {"provider", "sandbox"},
       {"modality", "text"},
       {"description", "Keeps the first sentence of the text; takes a few seconds, so it can be polled."},
       {"pricing", {{"currency", "USD"}, {"per1kCharacters", "0.0010"}, {"minimum", "0.0005"}}},
       {"inputSchema",
        {{"type", "object"}, {"required", {"text"}}, {"properties", {{"text", {{"type", "string"}}}}}}},
       {"outputSchema",
        {{"type", "object"}, {"properties", {{"summary", {{"type", "string"}}}, {"words", {{"type", "integer"}}}}}}}},
      {{"id", "sandbox-inspect-file"},
       {"name", "Sandbox Inspect File"},
       {"provider", "sandbox"},
       {"modality", "file"},
       {"description", "Describes an uploaded file: its type, size and digest."},
       {"pricing", {{"currency", "USD"}, {"perFile", "0.0020"}, {"minimum", "0.0020"}}},
       {"inputSchema",
        {{"type", "object"}, {"required", {"uploadId"}}, {"properties", {{"uploadId", {{"type", "string"}}}}}}},
       {"outputSchema", {{"type", "object"}}}},
  });
  return models;
}

// The only provider connection id that a byok quote accepts. Any other id gets
// connection_not_found.
const char* kByokConnection = "conn-sandbox-byok";

// Linear search for an exact id match. Returns nullptr when no model matches.
const json* model(const std::string& id) {
  for (const auto& m : catalogue())
    if (m["id"] == id) return &m;
  return nullptr;
}

// The listing form of a model: a copy without its schemas. The full entry is served by GET
// models/{id}.
json summary(const json& m) {
  json out = m;
  out.erase("inputSchema");
  out.erase("outputSchema");
  return out;
}

// Lowercases byte by byte. Casting to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decimal text with four places from ten-thousandths of a dollar.
std::string usd(long long tenThousandths) {
  // Padding to five digits keeps at least one digit before the point. For example, 5 becomes
  // "00005", then "0.0005", and 123456 becomes "12.3456".
  std::string digits = std::to_string(tenThousandths);
  while (digits.size() < 5) digits.insert(digits.begin(), '0');
  return digits.substr(0, digits.size() - 4) + "." + digits.substr(digits.size() - 4);
}

// The model's own check of its input; "" when it is acceptable.
std::string inputProblem(const World& world, const json& m, const json& input) {
  if (!input.is_object()) return "input must be an object";
  if (m["modality"] == "file") {
    if (!input.contains("uploadId") || !input["uploadId"].is_string()) return "input needs uploadId";
    if (!findBy(world.state["ai"]["uploads"], "id", input["uploadId"])) return "unknown upload";
    return "";
  }
  if (!input.contains("text") || !input["text"].is_string()) return "input needs text";
  return "";
}

// Returns the price in ten-thousandths of a dollar. For text, chars times per1k over 1000 is
// rounded up, with the minimum as a floor. For example, summarizing 1500 bytes gives
// (15000+999)/1000 = 15, which is 0.0015 USD. Echoing 100 bytes gives (200+999)/1000 = 1, which
// equals its minimum.
long long priceOf(const json& m, const json& input, const std::string& mode) {
  if (mode == "byok") return 0;  // the provider bills the owner's own connection
  // These constants mirror the catalogue's pricing text: 0.0020 per file is 20, 0.0002 and 0.0010
  // per 1k are 2 and 10, and the minimums 0.0001 and 0.0005 are 1 and 5.
  if (m["modality"] == "file") return 20;
  // The length is counted in bytes of the UTF-8 string, not in characters.
  const long long chars = static_cast<long long>(input["text"].get<std::string>().size());
  const long long per1k = m["id"] == "sandbox-echo" ? 2 : 10;
  const long long minimum = m["id"] == "sandbox-echo" ? 1 : 5;
  return std::max(minimum, (chars * per1k + 999) / 1000);
}

// Computes the model's result at run time. It is stored with the request and shown only after
// success. It relies on the input having passed inputProblem.
json output(const World& world, const json& m, const json& input) {
  if (m["id"] == "sandbox-echo") return {{"text", input["text"]}};
  if (m["id"] == "sandbox-summarize") {
    const std::string text = input["text"];
    // The summary is the text up to and including the first '.', '!' or '?', or all of the text
    // when there is none. Words are runs of non-space characters. For example, "Hi there. Bye"
    // gives the summary "Hi there." and 3 words.
    std::size_t end = text.find_first_of(".!?");
    std::string first = end == std::string::npos ? text : text.substr(0, end + 1);
    long long words = 0;
    bool inWord = false;
    for (char c : text) {
      const bool space = std::isspace(static_cast<unsigned char>(c));
      if (!space && !inWord) ++words;
      inWord = !space;
    }
    return {{"summary", first}, {"words", words}};
  }
  // Returns the upload's stored metadata, never its content. The upload was already found by
  // inputProblem during quoting.
  const json* upload = findBy(world.state["ai"]["uploads"], "id", input["uploadId"]);
  return {{"uploadId", input["uploadId"]},
          {"filename", (*upload)["filename"]},
          {"contentType", (*upload)["contentType"]},
          {"bytes", (*upload)["bytes"]},
          {"sha256", (*upload)["sha256"]}};
}

// Runs finish when their work time has passed; a cancelled one stays so.
void advance(World& world, json& request) {
  // Only a running request whose completeAt has arrived changes. Succeeded and cancelled requests
  // are left alone. Status changes only when a replay, poll or cancel calls this.
  if (request["status"] != "running" || world.now() < request["completeAt"].get<long long>()) return;
  request["status"] = "succeeded";
  request["completedAt"] = world.now();
  world.note("AI request " + request["id"].get<std::string>() + " succeeded");
}

// The caller-facing form. It strips the idempotency key, fingerprint, completion time and stored
// result, and adds output only once the request has succeeded.
json view(const json& request) {
  json out = request;
  out.erase("idempotencyKey");
  out.erase("fingerprint");
  out.erase("completeAt");
  out.erase("result");
  if (request["status"] == "succeeded") out["output"] = request["result"];
  return json{{"request", out}};
}

}  // namespace

// Serves every path below /api/ai/v1. Anonymous and unknown callers get 401 before any route is
// matched, even for paths that match no route. Paths that match no route get no reply.
std::optional<Reply> serveAI(World& world, const Call& call) {
  const auto& s = call.segments;
  if (s.size() < 3 || s[0] != "api" || s[1] != "ai" || s[2] != "v1") return std::nullopt;
  if (call.caller.kind == Caller::Anonymous || call.caller.kind == Caller::Unknown)
    return errorReply(401, "unauthorized", "A scoped key or a machine token is required");
  json& ai = world.state["ai"];

  if (call.is("GET", {"api", "ai", "v1", "models"})) {
    // q matches a case-insensitive substring of the id, name and description joined by spaces.
    // provider and modality are exact filters. An empty parameter applies no filter.
    const std::string q = lower(call.param("q"));
    json list = json::array();
    for (const auto& m : catalogue()) {
      if (!q.empty() && lower(m["id"].get<std::string>() + " " + m["name"].get<std::string>() + " " +
                              m["description"].get<std::string>())
                                .find(q) == std::string::npos)
        continue;
      if (!call.param("provider").empty() && m["provider"] != call.param("provider")) continue;
      if (!call.param("modality").empty() && m["modality"] != call.param("modality")) continue;
      list.push_back(summary(m));
    }
    // Without sort=name, the list keeps catalogue order.
    if (call.param("sort") == "name")
      std::sort(list.begin(), list.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
    return jsonReply(200, json{{"models", list}});
  }
  if (call.is("GET", {"api", "ai", "v1", "models", "*"})) {
    const json* m = model(s[4]);
    if (!m) return errorReply(404, "model_not_found", "No such model");
    return jsonReply(200, json{{"model", *m}});
  }
  if (call.is("POST", {"api", "ai", "v1", "quotes"})) {
    const json body = call.body();
    if (!body.is_object()) return errorReply(400, "invalid_request", "The body must be an object");
    // A missing or non-string modelId is treated as an unknown model, so it gets 404 rather than
    // 400.
    const json* m = body.contains("modelId") && body["modelId"].is_string() ? model(body["modelId"]) : nullptr;
    if (!m) return errorReply(404, "model_not_found", "No such model");
    const std::string mode = body.value("mode", "");
    if (mode != "managed" && mode != "byok") return errorReply(400, "invalid_mode", "mode is managed or byok");
    const std::string connection = body.contains("connectionId") && body["connectionId"].is_string()
                                       ? body["connectionId"].get<std::string>()
                                       : "";
    // byok requires a connectionId and managed forbids one. The inequality is true exactly when
    // the mode and the presence of a connection disagree.
    if ((mode == "byok") != !connection.empty())
      return errorReply(400, "invalid_connection", "byok needs a connection; managed takes none");
    if (mode == "byok" && connection != kByokConnection)
      return errorReply(404, "connection_not_found", "No such provider connection");
    // A missing input becomes null, which inputProblem rejects because it is not an object.
    const json input = body.value("input", json());
    if (std::string problem = inputProblem(world, *m, input); !problem.empty())
      return errorReply(422, "invalid_input", problem);
    const long long now = world.now();
    // Quotes last 15 minutes, 900000 ms. inputSha256 hashes the serialized input, so a run can use
    // the quote only with the same input.
    json quote = {{"id", world.newId("quo_")},
                  {"modelId", (*m)["id"]},
                  {"mode", mode},
                  {"price", {{"amount", usd(priceOf(*m, input, mode))}, {"currency", "USD"}}},
                  {"createdAt", now},
                  {"expiresAt", now + 15 * 60 * 1000},
                  {"inputSha256", sha256Hex(input.dump())}};
    if (!connection.empty()) quote["connectionId"] = connection;
    ai["quotes"].push_back(quote);
    world.note("AI quote " + quote["id"].get<std::string>() + " for " + quote["modelId"].get<std::string>() + ": " +
               quote["price"]["amount"].get<std::string>() + " USD");
    // The input hash stays internal to the stored quote. The reply copy drops it.
    json shown = quote;
    shown.erase("inputSha256");
    return jsonReply(201, json{{"quote", shown}});
  }
  if (call.is("POST", {"api", "ai", "v1", "models", "*", "run"})) {
    // The idempotency key is checked before the model, body or quote. A replay therefore returns
    // the stored request even after its quote has been used or has expired.
    const std::string key = call.request.header("Idempotency-Key");
    if (key.empty()) return errorReply(400, "idempotency_key_required", "A paid run needs an Idempotency-Key");
    // The fingerprint covers the model id from the path and the raw body bytes. Reusing a key with
    // any byte changed gets 409. An identical replay gets 200 and the current view, advanced
    // first.
    const std::string fingerprint = sha256Hex(s[4] + "\n" + call.request.body);
    if (json* same = findBy(ai["requests"], "idempotencyKey", key)) {
      if ((*same)["fingerprint"] != fingerprint)
        return errorReply(409, "idempotency_key_reused", "This key was used for a different run");
      advance(world, *same);
      return jsonReply(200, view(*same));
    }
    const json* m = model(s[4]);
    if (!m) return errorReply(404, "model_not_found", "No such model");
    const json body = call.body();
    if (!body.is_object() || !body.contains("quoteId") || !body["quoteId"].is_string())
      return errorReply(400, "quote_required", "A paid run needs a quoteId");
    json* quote = findBy(ai["quotes"], "id", body["quoteId"]);
    if (!quote) return errorReply(404, "quote_not_found", "No such quote");
    // The run must repeat the quote's model, mode and connection. value() yields "" when a
    // connection is absent, so a managed quote matches a body without one.
    if ((*quote)["modelId"] != (*m)["id"] || (*quote)["mode"] != body.value("mode", ""))
      return errorReply(409, "quote_mismatch", "The quote is for another model or mode");
    if ((*quote).value("connectionId", "") != body.value("connectionId", ""))
      return errorReply(409, "quote_mismatch", "The quote is for another connection");
    if ((*quote)["inputSha256"] != sha256Hex(body.value("input", json()).dump()))
      return errorReply(409, "quote_mismatch", "The quote was priced for another input");
    // Expiry is tested before the used flag. The quote is consumed only after every check passes,
    // so each quote pays for at most one run.
    if (world.now() > (*quote)["expiresAt"].get<long long>()) return errorReply(409, "quote_expired", "Quote expired");
    if ((*quote).value("used", false)) return errorReply(409, "quote_already_used", "The quote paid for another run");
    (*quote)["used"] = true;
    const long long now = world.now();
    // Echo completes at once. The other models stay running for options.workFor and become
    // succeeded when advance() finds completeAt reached.
    const bool instant = (*m)["id"] == "sandbox-echo";
    json request = {{"id", world.newId("air_")},
                    {"modelId", (*m)["id"]},
                    {"quoteId", (*quote)["id"]},
                    {"mode", (*quote)["mode"]},
                    {"charge", (*quote)["price"]},
                    {"status", instant ? "succeeded" : "running"},
                    {"createdAt", now},
                    {"completeAt", instant ? now : now + world.options.workFor.count()},
                    {"idempotencyKey", key},
                    {"fingerprint", fingerprint},
                    {"result", output(world, *m, body["input"])}};
    if (instant) request["completedAt"] = now;
    ai["requests"].push_back(request);
    world.note("AI run " + request["id"].get<std::string>() + " of " + request["modelId"].get<std::string>() +
               " (" + request["status"].get<std::string>() + ")");
    // The view is built from the element stored in the requests array.
    return jsonReply(201, view(ai["requests"].back()));
  }
  if (call.is("GET", {"api", "ai", "v1", "requests", "*"})) {
    json* request = findBy(ai["requests"], "id", s[4]);
    if (!request) return errorReply(404, "request_not_found", "No such request");
    advance(world, *request);
    return jsonReply(200, view(*request));
  }
  // Advances the request first, so a run whose work time has passed becomes succeeded and can no
  // longer be cancelled. A cancelled run's charge is reset to 0.0000 USD.
  if (call.is("POST", {"api", "ai", "v1", "requests", "*", "cancel"})) {
    json* request = findBy(ai["requests"], "id", s[4]);
    if (!request) return errorReply(404, "request_not_found", "No such request");
    advance(world, *request);
    if ((*request)["status"] != "running")
      return errorReply(409, "request_not_cancellable", "Only a running request can be cancelled");
    (*request)["status"] = "cancelled";
    (*request)["charge"] = {{"amount", usd(0)}, {"currency", "USD"}};
    world.note("AI request " + s[4] + " cancelled");
    return jsonReply(200, view(*request));
  }
  if (call.is("POST", {"api", "ai", "v1", "uploads"})) {
    // The server's form parser reads only a disposition that names the field
    // first; for qel's (valid) "filename=...; name=file" it keeps the part
    // without its names. A single such part is the upload.
    const fake::FormFile* file = nullptr;
    for (const auto& f : call.request.files)
      if (f.name == "file") file = &f;
    // Falls back to the nameless part only when it is the sole file in the request. With two or
    // more unnamed parts, the call gets file_required.
    if (!file && call.request.files.size() == 1 && call.request.files[0].name.empty()) file = &call.request.files[0];
    if (!file) return errorReply(400, "file_required", "Send the file as the form field \"file\"");
    // A missing filename becomes "upload" and a missing content type becomes
    // "application/octet-stream". The content itself is not stored, only its size and digest.
    const std::string filename = file->filename.empty() ? "upload" : file->filename;
    json upload = {{"id", world.newId("upl_")},
                   {"filename", filename},
                   {"contentType", file->contentType.empty() ? "application/octet-stream" : file->contentType},
                   {"bytes", file->content.size()},
                   {"sha256", sha256Hex(file->content)},
                   {"status", "ready"},
                   {"createdAt", world.now()}};
    ai["uploads"].push_back(upload);
    world.note("upload " + upload["id"].get<std::string>() + " (" + std::to_string(file->content.size()) + " bytes)");
    return jsonReply(201, json{{"upload", upload}});
  }
  return std::nullopt;
}

}  // namespace qel::sandbox
