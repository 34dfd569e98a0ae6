// Soak runs (scripts/soak): routes that add mail in bulk, set the fault
// rates and show the state for the invariant checker, and the faults the
// Mail listener's calls meet. Every choice comes from one generator seeded at
// start, drawn in the order the calls arrive, so a seed replays the same
// sequence of faults for the same sequence of calls.
#include "world.h"

namespace qel::sandbox {

namespace {

// Which calls a fault may hit (the Mail listener's and the host agent's
// report), and the kinds each may get. "duplicate" only makes sense for the
// lease listing.
const char* routeOf(const Call& call) {
  if (call.is("GET", {"api", "mail", "agent", "deliveries"})) return "deliveries";
  if (call.is("GET", {"api", "mail", "agent", "bindings"})) return "bindings";
  if (call.is("POST", {"api", "agents", "report"})) return "agent-report";
  if (call.is("POST", {"api", "mail", "agent", "deliveries", "*", "ack"}) ||
      call.is("POST", {"api", "mail", "agent", "deliveries", "*", "uncertain"}))
    return "report";
  return nullptr;
}

void count(World& world, const std::string& kind, const std::string& route) {
  json& byRoute = world.state["soak"]["faults"][kind];
  if (!byRoute.is_object()) byRoute = json::object();
  byRoute[route] = byRoute.value(route, 0) + 1;
}

}  // namespace

std::string drawFault(World& world, const Call& call) {
  const char* route = routeOf(call);
  if (route == nullptr) return "";
  const int roll = static_cast<int>(world.faults() % 1000);
  int edge = 0;
  for (const char* kind : {"5xx", "cut", "stall", "duplicate"}) {
    if (std::string_view(kind) == "duplicate" && std::string_view(route) != "deliveries") continue;
    auto rate = world.faultRates.find(kind);
    edge += rate == world.faultRates.end() ? 0 : rate->second;
    if (roll < edge) {
      count(world, kind, route);
      world.note(std::string("fault ") + kind + " on " + route);
      return kind;
    }
  }
  return "";
}

std::optional<Reply> serveSoak(World& world, const Call& call) {
  const auto& s = call.segments;
  if (s.empty() || s[0] != "soak") return std::nullopt;
  const json body = call.request.method == "POST" ? call.body() : json();
  if (call.is("POST", {"soak", "mail"})) {
    const int n = body.is_object() ? body.value("count", 0) : 0;
    if (n < 1 || n > 1000) return errorReply(400, "invalid_count", "count must be 1 to 1000");
    const json& bindings = world.state["mail"]["bindings"];
    const std::string bindingId = body.value("bindingId", bindings[0]["id"].get<std::string>());
    if (!findBy(bindings, "id", bindingId)) return errorReply(404, "binding_not_found", "No such binding");
    for (int i = 0; i < n; ++i) enqueueSoakMail(world, bindingId);
    int queued = 0;
    for (const auto& d : world.state["mail"]["deliveries"]) queued += d["state"] == "queued";
    return jsonReply(200, json{{"queued", queued}});
  }
  if (call.is("POST", {"soak", "faults"})) {
    if (!body.is_object() || !body.contains("rates") || !body["rates"].is_object())
      return errorReply(400, "invalid_rates", "rates must be an object of permille values");
    std::map<std::string, int> rates;
    for (const auto& [kind, value] : body["rates"].items()) {
      if (!value.is_number_integer() || value.get<int>() < 0 || value.get<int>() > 1000)
        return errorReply(400, "invalid_rates", "each rate is 0 to 1000 permille");
      rates[kind] = value.get<int>();
    }
    // How long a stalled answer is held: longer than the client's limit,
    // which a test build may have shortened (QEL_TEST_TIME_SCALE).
    if (body.contains("stallMs")) {
      if (!body["stallMs"].is_number_integer() || body["stallMs"].get<long long>() < 0 ||
          body["stallMs"].get<long long>() > 600000)
        return errorReply(400, "invalid_stall", "stallMs is 0 to 600000");
      world.options.stallFor = std::chrono::milliseconds(body["stallMs"].get<long long>());
    }
    world.faultRates = std::move(rates);
    return jsonReply(200, json{{"ok", true}});
  }
  // A binding of the demo mailbox for a registered host's agent.
  if (call.is("POST", {"soak", "host-binding"})) {
    const std::string hostId = body.is_object() ? body.value("hostId", "") : "";
    if (!findBy(world.state["hosts"], "hostId", hostId))
      return errorReply(404, "host_not_found", "No registered host of this ID");
    return jsonReply(200, json{{"binding", addSoakHostBinding(world, hostId)}});
  }
  // The hook's fault "lease expiry while the hook runs": the lease ends now,
  // so the outcome the listener reports after the hook answers is refused.
  if (call.is("POST", {"soak", "expire", "*"})) {
    json* d = findBy(world.state["mail"]["deliveries"], "deliveryId", s[2]);
    if (!d || (*d)["state"] != "queued" || !d->contains("leaseExpiresAt"))
      return jsonReply(200, json{{"expired", false}});
    (*d)["leaseExpiresAt"] = world.now();
    count(world, "lease_expired", "hook");
    world.note("fault lease of " + s[2] + " ended while the hook runs");
    return jsonReply(200, json{{"expired", true}});
  }
  // An operator settles a delivery whose outcome the service refused (409):
  // it is no longer offered.
  if (call.is("POST", {"soak", "resolve", "*"})) {
    json* d = findBy(world.state["mail"]["deliveries"], "deliveryId", s[2]);
    if (!d || (*d)["state"] != "queued") return jsonReply(200, json{{"resolved", false}});
    (*d)["state"] = "resolved";
    world.note("delivery " + s[2] + " resolved by the operator");
    return jsonReply(200, json{{"resolved", true}});
  }
  if (call.is("GET", {"soak", "state"})) {
    json hosts = json::array();
    for (const auto& h : world.state["hosts"])
      hosts.push_back(json{{"hostId", h["hostId"]}, {"reports", h["reports"]},
                           {"listeners", h.contains("lastReport") ? h["lastReport"]["snapshot"].value("listeners", json::array())
                                                                  : json::array()}});
    return jsonReply(200, json{{"deliveries", world.state["mail"]["deliveries"]},
                               {"hosts", hosts},
                               {"faults", world.state["soak"].value("faults", json::object())}});
  }
  return errorReply(404, "not_found", "No such soak route");
}

}  // namespace qel::sandbox
