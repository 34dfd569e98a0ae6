// What the sandbox's request handlers share: the state document, the caller
// of a request, and small helpers for answers, identifiers and encodings.
#pragma once

#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake/fake_service.h"
#include "sandbox.h"

namespace qel::sandbox {

using nlohmann::json;
using fake::RecordedRequest;
using fake::Reply;

// Who sent a request, judged by its bearer token; an external client is
// known only from a verified signed exchange, never from a header.
struct Caller {
  enum Kind { Anonymous, Unknown, Machine, Host, ApiKey, External };
  Kind kind = Anonymous;
  std::string hostId;    // for Host
  std::string clientId;  // for External
};

// One request as the handlers see it.
struct Call {
  const RecordedRequest& request;
  std::vector<std::string> segments;  // the path split at "/", each piece percent-decoded
  std::map<std::string, std::string> query;
  Caller caller;

  // The body as JSON; a discarded value when it is not JSON.
  json body() const;
  std::string param(const std::string& name) const;  // "" when absent
  bool is(const char* method, std::initializer_list<const char*> path) const;  // "*" matches any piece
};

long long nowMs();  // the system clock, milliseconds since the epoch

// The whole service state, one JSON document so that it can be kept in a
// file between runs; guarded by the sandbox's lock.
struct World {
  json state;
  Options options;
  std::string origin;
  bool changed = false;

  // Soak runs: the fault generator and each kind's rate in permille.
  std::mt19937_64 faults;
  std::map<std::string, int> faultRates;
  std::string fault;  // the fault drawn for the call being served

  long long now() const { return options.clock ? options.clock() : nowMs(); }
  void note(const std::string& line);  // a state change worth a log line
  std::string newId(const std::string& prefix);
};

std::string randomToken();               // 43 URL-safe characters, the service's token form
std::string randomHex(std::size_t bytes);
std::string uuid4();
std::string sha256Hex(std::string_view data);
std::string base64(std::string_view data);     // standard alphabet, padded (MIME)
std::string base64Url(std::string_view data);  // URL-safe, unpadded

Reply jsonReply(int status, const json& body);
Reply errorReply(int status, const std::string& code, const std::string& message);

// The first element of `array` whose `key` equals `value`, or nullptr.
json* findBy(json& array, const char* key, const std::string& value);
const json* findBy(const json& array, const char* key, const std::string& value);

// The initial demo data and credentials.
json seedState();

// A request path split at "/" (leading "/" dropped), each piece percent-decoded.
std::vector<std::string> splitPath(const std::string& path);
std::map<std::string, std::string> splitQuery(const std::string& query);

// Each serves its area of the API; nullopt when the path is not theirs.
std::optional<Reply> serveSecrets(World& world, const Call& call);
// The external client's signed exchange; runs the signed secrets call as that client.
std::optional<Reply> serveExternal(World& world, const Call& call);
std::optional<Reply> serveAI(World& world, const Call& call);
std::optional<Reply> serveCorvane(World& world, const Call& call);
std::optional<Reply> serveAgents(World& world, const Call& call);
std::optional<Reply> serveMail(World& world, const Call& call);
// Soak runs: the /soak/ routes (no credentials: loopback, soak mode only).
std::optional<Reply> serveSoak(World& world, const Call& call);
// Soak runs: the fault drawn for a Mail listener call ("" for none), counted.
std::string drawFault(World& world, const Call& call);
// Adds a Mail delivery of a fresh copy of the welcome message for the binding.
void enqueueSoakMail(World& world, const std::string& bindingId);
// A binding of the demo mailbox for a registered host, so that the host
// agent's report cycle serves it (the demo binding is the machine's).
const json& addSoakHostBinding(World& world, const std::string& hostId);

}  // namespace qel::sandbox
