// Secrets: the owner's stored secrets, and key requests that the owner grants
// a few seconds after they were made (so that `qel secrets request --wait`
// shows its polling), after which the value can be delivered into a dotenv
// file. Values leave the service only through ".../read".
//
// The demo machine acts for the owner and sees every secret. An external
// client (its calls arrive through the signed exchange) sees and reads only
// the secrets granted to it, keeps its own key requests, and may not create,
// change or delete secrets: the owner has not enabled "Create secrets" for it.
#include <algorithm>

#include "world.h"

namespace qel::sandbox {

namespace {

json metadata(const json& secret) {
  return json{{"id", secret["id"]},
              {"name", secret["name"]},
              {"createdAt", secret["createdAt"]},
              {"updatedAt", secret["updatedAt"]}};
}

bool validName(const json& name) {
  return name.is_string() && !name.get<std::string>().empty() && name.get<std::string>().size() <= 128;
}

bool validValue(const json& value) {
  return value.is_string() && !value.get<std::string>().empty() && value.get<std::string>().size() <= 65536;
}

bool nameTaken(const json& secrets, const std::string& name, const std::string& except = "") {
  for (const auto& s : secrets)
    if (s["name"] == name && s["id"] != except) return true;
  return false;
}

bool external(const Call& call) { return call.caller.kind == Caller::External; }

// The external client on whose behalf a call runs; nullptr for the machine.
json* clientOf(World& world, const Call& call) {
  return external(call) ? findBy(world.state["externalClients"], "id", call.caller.clientId) : nullptr;
}

bool grantedTo(const json* client, const json& secret) {
  if (client == nullptr) return true;
  const json& granted = (*client)["granted"];
  return granted.is_array() && std::find(granted.begin(), granted.end(), secret["id"]) != granted.end();
}

void grant(json* client, const json& secret) {
  if (client != nullptr && !grantedTo(client, secret)) (*client)["granted"].push_back(secret["id"]);
}

// A key request belongs to whoever made it: the machine (no clientId) or
// one external client.
bool ownedBy(const json& request, const Call& call) {
  return request.value("clientId", std::string()) == (external(call) ? call.caller.clientId : std::string());
}

json* findRequest(json& all, const char* key, const std::string& value, const Call& call) {
  for (auto& request : all)
    if (request.is_object() && request.contains(key) && request[key] == value && ownedBy(request, call)) return &request;
  return nullptr;
}

// A pending request ends when its time runs out, or is granted once the
// owner's "decision time" has passed: an existing secret of that name, or a
// new one with a generated demo value.
void advance(World& world, json& request) {
  if (request["status"] != "pending") return;
  const long long now = world.now();
  if (now >= request["expiresAt"].get<long long>()) {
    request["status"] = "expired";
    world.note("secret request " + request["id"].get<std::string>() + " expired");
    return;
  }
  if (now < request["approveAt"].get<long long>()) return;
  json& secrets = world.state["secrets"];
  const std::string name = request["name"];
  json* secret = findBy(secrets, "name", name);
  if (!secret) {
    secrets.push_back(json{{"id", world.newId("sec_")},
                           {"name", name},
                           {"value", "sandbox-" + randomHex(12)},
                           {"createdAt", now},
                           {"updatedAt", now}});
    secret = &secrets.back();
  }
  if (request.contains("clientId")) grant(findBy(world.state["externalClients"], "id", request["clientId"]), *secret);
  request["status"] = "fulfilled";
  request["secretId"] = (*secret)["id"];
  request["fulfilledAt"] = now;
  world.note("owner granted secret request " + request["id"].get<std::string>() + " for " + name);
}

json view(const json& request) {
  json out = {{"id", request["id"]},           {"name", request["name"]},
              {"purpose", request["purpose"]}, {"status", request["status"]},
              {"createdAt", request["createdAt"]}, {"expiresAt", request["expiresAt"]}};
  if (request.contains("secretId")) out["secretId"] = request["secretId"];
  return json{{"request", out}};
}

std::optional<Reply> requests(World& world, const Call& call) {
  json& all = world.state["secretRequests"];
  if (call.is("POST", {"api", "secrets", "requests"})) {
    const json body = call.body();
    if (!body.is_object() || !validName(body.value("name", json())) || !body.value("purpose", json()).is_string() ||
        !body.value("idempotencyKey", json()).is_string() || body["idempotencyKey"].get<std::string>().empty())
      return errorReply(400, "invalid_request", "A request needs name, purpose and idempotencyKey");
    if (json* same = findRequest(all, "idempotencyKey", body["idempotencyKey"], call)) {
      if ((*same)["name"] != body["name"])
        return errorReply(409, "idempotency_key_reused", "This idempotency key belongs to another request");
      advance(world, *same);
      return jsonReply(200, view(*same));
    }
    long long seconds = 3600;
    if (body.contains("expiresInSeconds")) {
      const json& e = body["expiresInSeconds"];
      if (!e.is_number_integer() || e.get<long long>() < 60 || e.get<long long>() > 86400)
        return errorReply(400, "invalid_expiry", "expiresInSeconds must be 60 to 86400");
      seconds = e.get<long long>();
    }
    const long long now = world.now();
    all.push_back(json{{"id", world.newId("req_")},
                       {"name", body["name"]},
                       {"purpose", body["purpose"]},
                       {"idempotencyKey", body["idempotencyKey"]},
                       {"status", "pending"},
                       {"createdAt", now},
                       {"expiresAt", now + seconds * 1000},
                       {"approveAt", now + world.options.approveAfter.count()}});
    const json* client = clientOf(world, call);
    if (client != nullptr) all.back()["clientId"] = call.caller.clientId;
    world.note("secret request " + all.back()["id"].get<std::string>() + " for " + body["name"].get<std::string>() +
               (client != nullptr ? " from external client " + (*client)["name"].get<std::string>() : "") +
               " waits for the owner");
    return jsonReply(201, view(all.back()));
  }
  if (call.is("GET", {"api", "secrets", "requests", "*"})) {
    json* request = findRequest(all, "id", call.segments[3], call);
    if (!request) return errorReply(404, "not_found", "No such secret request");
    advance(world, *request);
    return jsonReply(200, view(*request));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Reply> serveSecrets(World& world, const Call& call) {
  if (call.segments.size() < 2 || call.segments[0] != "api" || call.segments[1] != "secrets") return std::nullopt;
  if (call.caller.kind == Caller::Anonymous || call.caller.kind == Caller::Unknown)
    return errorReply(401, "unauthorized", "A machine or host token is required");
  if (call.caller.kind == Caller::ApiKey)
    return errorReply(403, "forbidden", "Scoped AI keys do not grant access to secrets");
  json* client = clientOf(world, call);
  if (external(call) && client == nullptr) return errorReply(401, "unauthorized", "Unknown external client");
  if (auto reply = requests(world, call)) return reply;

  json& secrets = world.state["secrets"];
  if (call.is("GET", {"api", "secrets"})) {
    json list = json::array();
    for (const auto& s : secrets)
      if (grantedTo(client, s)) list.push_back(metadata(s));
    return jsonReply(200, json{{"secrets", list}});
  }
  if (call.is("POST", {"api", "secrets"})) {
    if (client != nullptr && !client->value("createSecrets", false))
      return errorReply(403, "create_not_allowed", "The owner has not enabled Create secrets for this client");
    const json body = call.body();
    if (!body.is_object() || !validName(body.value("name", json())) || !validValue(body.value("value", json())))
      return errorReply(400, "invalid_secret", "A secret needs a name and a non-empty value");
    if (nameTaken(secrets, body["name"])) return errorReply(409, "secret_exists", "A secret of this name exists");
    const long long now = world.now();
    secrets.push_back(json{{"id", world.newId("sec_")},
                           {"name", body["name"]},
                           {"value", body["value"]},
                           {"createdAt", now},
                           {"updatedAt", now}});
    grant(client, secrets.back());
    world.note("secret " + body["name"].get<std::string>() + " created");
    return jsonReply(201, json{{"secret", metadata(secrets.back())}});
  }
  if (call.segments.size() < 3 || call.segments[2].empty()) return std::nullopt;
  json* secret = findBy(secrets, "id", call.segments[2]);
  const bool known = secret != nullptr;
  if (client != nullptr && (call.is("PATCH", {"api", "secrets", "*"}) || call.is("DELETE", {"api", "secrets", "*"})))
    return errorReply(403, "forbidden", "External clients cannot change the owner's secrets");
  if (client != nullptr && known && !grantedTo(client, *secret))
    return errorReply(403, "not_granted", "This secret was not granted to this client");
  if (call.is("PATCH", {"api", "secrets", "*"})) {
    if (!known) return errorReply(404, "not_found", "No such secret");
    const json body = call.body();
    const bool hasName = body.is_object() && body.contains("name");
    const bool hasValue = body.is_object() && body.contains("value");
    if (!hasName && !hasValue) return errorReply(400, "invalid_secret", "Give a new name or a new value");
    if (hasName && !validName(body["name"])) return errorReply(400, "invalid_secret", "Invalid secret name");
    if (hasValue && !validValue(body["value"])) return errorReply(400, "invalid_secret", "Invalid secret value");
    if (hasName && nameTaken(secrets, body["name"], (*secret)["id"]))
      return errorReply(409, "secret_exists", "A secret of this name exists");
    if (hasName) (*secret)["name"] = body["name"];
    if (hasValue) (*secret)["value"] = body["value"];
    (*secret)["updatedAt"] = world.now();
    world.note("secret " + (*secret)["name"].get<std::string>() + (hasValue ? " changed" : " renamed"));
    return jsonReply(200, json{{"secret", metadata(*secret)}});
  }
  if (call.is("DELETE", {"api", "secrets", "*"})) {
    if (!known) return errorReply(404, "not_found", "No such secret");
    const std::string id = (*secret)["id"];
    world.note("secret " + (*secret)["name"].get<std::string>() + " deleted");
    secrets.erase(std::find(secrets.begin(), secrets.end(), *secret));
    return jsonReply(200, json{{"deleted", true}, {"id", id}});
  }
  if (call.is("POST", {"api", "secrets", "*", "read"})) {
    if (!known) return errorReply(404, "not_found", "No such secret");
    world.note("value of secret " + (*secret)["name"].get<std::string>() + " delivered");
    return jsonReply(200, json{{"id", (*secret)["id"]}, {"name", (*secret)["name"]}, {"value", (*secret)["value"]}});
  }
  return std::nullopt;
}

}  // namespace qel::sandbox
