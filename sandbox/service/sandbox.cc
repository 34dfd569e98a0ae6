#include "sandbox.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <mutex>

#include "privatefs/privatefs.h"
#include "world.h"

namespace qel::sandbox {

json seedMail();

json seedState() {
  const long long now = nowMs();
  auto secret = [now](const char* id, const char* name, std::string value) {
    return json{{"id", id}, {"name", name}, {"value", std::move(value)}, {"createdAt", now}, {"updatedAt", now}};
  };
  return json{
      {"format", 1},
      {"machine", {{"token", randomToken()}, {"serverId", "srv-sandbox"}}},
      {"apiKey", "qel_api_" + randomToken()},
      {"hookToken", randomToken()},
      {"install", {{"ticket", randomToken()}}},
      {"contact", randomToken()},
      {"secrets",
       json::array({secret("sec_database_url", "DATABASE_URL", "postgres://demo:sandbox-" + randomHex(6) +
                                                                   "@127.0.0.1:5432/demo"),
                    secret("sec_smtp_password", "SMTP_PASSWORD", "sandbox-smtp-" + randomHex(8))})},
      {"secretRequests", json::array()},
      {"ai", {{"quotes", json::array()}, {"requests", json::array()}, {"uploads", json::array()}}},
      {"checks", json::array()},
      {"hosts", json::array()},
      {"challenges", json::array()},
      {"externalClients", json::array()},
      {"externalChallenges", json::array()},
      {"mail", seedMail()},
  };
}

namespace {

constexpr std::size_t kStateBound = 64 << 20;

Caller identify(const World& world, const RecordedRequest& request) {
  const std::string authorization = request.header("Authorization");
  if (authorization.empty()) return {};
  if (!authorization.starts_with("Bearer ")) return {Caller::Unknown, "", ""};
  const std::string token = authorization.substr(7);
  const json& state = world.state;
  if (token == state["machine"]["token"]) return {Caller::Machine, "", ""};
  if (token == state["apiKey"]) return {Caller::ApiKey, "", ""};
  for (const auto& host : state["hosts"])
    if (token == host["token"]) return {Caller::Host, host["hostId"], ""};
  return {Caller::Unknown, "", ""};
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

struct Sandbox::Impl {
  std::mutex mutex;
  World world;
  std::unique_ptr<fake::FakeService> server;

  Reply handle(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    try {
      Call call{request, splitPath(request.path), splitQuery(request.query), identify(world, request)};
      std::optional<Reply> reply;
      if (world.options.soak) {
        reply = serveSoak(world, call);
        world.fault = reply ? "" : drawFault(world, call);
        // A 5xx answers before the service acts; the other faults hit the
        // answer of a call that took effect.
        if (world.fault == "5xx") reply = errorReply(503, "unavailable", "The service is briefly unavailable");
      }
      for (auto serve : {serveExternal, serveSecrets, serveAI, serveCorvane, serveAgents, serveMail}) {
        if (reply) break;
        reply = serve(world, call);
      }
      if (reply && world.fault == "cut") {
        // The connection drops halfway through the body.
        reply->body.resize(reply->body.size() / 2);
        reply->cutOff = true;
      } else if (reply && world.fault == "stall") {
        reply->delay = world.options.stallFor;
      }
      if (world.changed) {
        world.changed = false;
        if (auto saved = persist(); !saved) world.note("state file not written: " + saved.error().text);
      }
      if (reply) return *reply;
      return errorReply(404, "not_found", "The sandbox does not serve " + request.method + " " + request.path);
    } catch (const std::exception&) {
      return errorReply(500, "sandbox_error", "The sandbox could not handle this request");
    }
  }

  Status persist() {
    if (world.options.statePath.empty()) return {};
    return privatefs::atomicPrivate(world.options.statePath, world.state.dump(2) + "\n");
  }

  std::string file(const char* name) const { return world.options.dir + "/" + name; }
  std::string contactLink() const {
    return world.origin + "/secrets/contact/" + world.state["contact"].get<std::string>();
  }

  Status writeClientFiles() {
    const json& state = world.state;
    const std::string& dir = world.options.dir;
    const json machine = {{"url", world.origin}, {"token", state["machine"]["token"]}};
    const json ai = {{"url", world.origin}, {"apiKey", state["apiKey"]}};
    const json& binding = state["mail"]["bindings"][0];
    const json mail = {{"hookUrl", world.options.hookUrl},
                       {"hookToken", state["hookToken"]},
                       {"agentId", binding["agentId"]},
                       {"serverId", binding["serverId"]},
                       {"bindingId", binding["id"]},
                       {"contextMode", binding["contextMode"]},
                       {"allowedSessionKeyPrefixes", json::array({"hook:qel-mail:"})},
                       {"replyMode", binding["replyMode"]},
                       {"spoolDir", dir + "/mail-spool"},
                       {"pollSeconds", 5}};
    const std::string link = world.origin + "/agents/install#" + state["install"]["ticket"].get<std::string>();
    const std::string contact = contactLink();
    const std::string env = "export QEL_CONFIG_FILE=" + shellQuote(file(kMachineFile)) + "\n" +
                            "export QEL_AI_CONFIG_FILE=" + shellQuote(file(kAIFile)) + "\n" +
                            "QEL_SANDBOX_MAIL_CONFIG=" + shellQuote(file(kMailFile)) + "\n" +
                            "QEL_SANDBOX_CONTACT_LINK=" + shellQuote(contact) + "\n" +
                            "QEL_SANDBOX_ORIGIN=" + shellQuote(world.origin) + "\n";
    for (const auto& [name, content] : {std::pair{kMachineFile, machine.dump()}, std::pair{kAIFile, ai.dump() + "\n"},
                                        std::pair{kMailFile, mail.dump() + "\n"},
                                        std::pair{kHookTokenFile, state["hookToken"].get<std::string>() + "\n"},
                                        std::pair{kInstallLinkFile, link + "\n"},
                                        std::pair{kContactLinkFile, contact + "\n"}, std::pair{kEnvFile, env}}) {
      if (auto written = privatefs::atomicPrivate(file(name), content); !written) return written;
    }
    return {};
  }
};

Result<std::unique_ptr<Sandbox>> Sandbox::start(const Options& options) {
  auto impl = std::make_unique<Impl>();
  World& world = impl->world;
  world.options = options;
  if (options.dir.empty()) return fail("A directory for the sandbox's files is required");
  std::error_code ec;
  world.options.dir = std::filesystem::absolute(options.dir, ec).lexically_normal().string();
  if (ec) return fail("Cannot resolve the sandbox directory");
  while (world.options.dir.size() > 1 && world.options.dir.ends_with('/')) world.options.dir.pop_back();
  const bool created = ::mkdir(world.options.dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return fail("Cannot create the sandbox directory");
  if (!privatefs::privateIdentityDirectory(world.options.dir, created))
    return fail("The sandbox directory must be a private directory of this user");

  if (!options.statePath.empty()) {
    world.options.statePath = std::filesystem::absolute(options.statePath, ec).lexically_normal().string();
    if (ec) return fail("Cannot resolve the state file");
    auto read = privatefs::readProtected(world.options.statePath, kStateBound);
    if (read.state == privatefs::ReadState::Ok) {
      world.state = json::parse(read.content, nullptr, false);
      if (!world.state.is_object() || world.state.value("format", 0) != 1)
        return fail("The state file is not a sandbox state");
    } else if (read.state != privatefs::ReadState::Missing) {
      return fail("Cannot read the state file; it must be a private file of this user");
    }
  }
  if (world.state.is_null()) world.state = seedState();
  if (options.soak) {
    world.faults.seed(options.soakSeed);
    if (!world.state.contains("soak")) world.state["soak"] = json{{"faults", json::object()}};
  }
  // A state kept before external clients were served lacks their parts.
  if (!world.state.contains("contact") || !world.state["contact"].is_string()) world.state["contact"] = randomToken();
  for (const char* list : {"externalClients", "externalChallenges"})
    if (!world.state.contains(list) || !world.state[list].is_array()) world.state[list] = json::array();

  try {
    impl->server = std::make_unique<fake::FakeService>(fake::ServerOptions{options.port, false});
  } catch (const std::exception&) {
    return fail("Cannot listen on 127.0.0.1" + (options.port > 0 ? ":" + std::to_string(options.port) : ""));
  }
  world.origin = impl->server->origin();
  Impl* raw = impl.get();
  impl->server->otherwise([raw](const RecordedRequest& r) { return raw->handle(r); });

  if (auto saved = impl->persist(); !saved) return fail("Cannot write the state file: " + saved.error().text);
  if (auto written = impl->writeClientFiles(); !written)
    return fail("Cannot write the client files: " + written.error().text);
  return std::unique_ptr<Sandbox>(new Sandbox(std::move(impl)));
}

Sandbox::Sandbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Sandbox::~Sandbox() {
  // Stop serving before the state goes away.
  impl_->server.reset();
}

std::string Sandbox::origin() const { return impl_->world.origin; }

Status Sandbox::save() {
  std::lock_guard lock(impl_->mutex);
  return impl_->persist();
}

std::string Sandbox::banner() const {
  std::lock_guard lock(impl_->mutex);
  const World& world = impl_->world;
  const json& mail = world.state["mail"];
  const json& binding = mail["bindings"][0];
  auto file = [&](const char* name) { return shellQuote(impl_->file(name)); };
  std::string text =
      "qel-sandbox: a local stand-in for the Qel service with demo data. It is not the hosted service\n"
      "and holds no real secrets or mail; it listens on loopback only.\n"
      "\n"
      "Origin: " + world.origin + " (plain HTTP, which qel accepts for loopback only)\n"
      "Point qel at it (or run: . " + file(kEnvFile) + "):\n"
      "  export QEL_CONFIG_FILE=" + file(kMachineFile) + "   # the demo server's machine identity\n"
      "  export QEL_AI_CONFIG_FILE=" + file(kAIFile) + "   # a scoped key for qel ai and qel corvane\n"
      "Mail listener: qel mail listen --config " + file(kMailFile) + "\n"
      "  (its hook " + world.options.hookUrl + " takes the token in " + file(kHookTokenFile) + ")\n"
      "Host agent: qel agent install --ticket-stdin < " + file(kInstallLinkFile) + "\n"
      "  link: " + world.origin + "/agents/install#" + world.state["install"]["ticket"].get<std::string>() + "\n"
      "External client (a shell without the machine identity above, signing its own calls):\n"
      "  qel secrets request NAME --contact \"$(cat " + file(kContactLinkFile) + ")\" --name CLIENT_NAME\n"
      "  contact link: " + impl_->contactLink() + "\n"
      "Mailbox " + mail["mailboxes"][0]["id"].get<std::string>() + ", binding " + binding["id"].get<std::string>() +
      " (agent " + binding["agentId"].get<std::string>() + ", reply mode " + binding["replyMode"].get<std::string>() +
      "), with mail queued for the listener\n";
  if (!world.options.statePath.empty()) text += "State kept in " + world.options.statePath + "\n";
  return text;
}

}  // namespace qel::sandbox
