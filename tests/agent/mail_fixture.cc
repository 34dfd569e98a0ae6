/*
 * Builds the fixture's fakes and the helpers that read back what they recorded. The fake service
 * answers every report with an empty object, and lists bindings and deliveries from bodies that
 * tests swap under a mutex. The fake hook checks the bridge token and counts probes and admitted
 * runs. A shell script stands in for `openclaw`: it answers from files in the temporary directory
 * and appends each settings batch to batches.log. The constructor registers the host and writes
 * agents.json and port.json. Tests then set bindings, sessions or hooks before calling
 * reportListeners, which runs one report cycle and checks its first and last reports.
 */
#include "mail_fixture.h"

#include <sys/stat.h>

#include <sstream>

namespace qel::test {

using nlohmann::json;

MailAgentTest::MailAgentTest() {
  service.on("POST", "/api/agents/report", jsonReply(200, "{}"));
  // The lock pairs with the one in answer and bindingsStatus, so a status or body that a test
  // changes is read whole and never half-written.
  service.on("GET", "/api/mail/agent/bindings", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return jsonReply(bindingsStatus_, bindingsBody_);
  });
  service.on("GET", "/api/mail/agent/deliveries", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return jsonReply(200, deliveriesBody_);
  });
  hostId = env.registerHost(service.origin(), kHostToken);
  ::mkdir(env.state.c_str(), 0700);
  writeFile(file("agents.json"), "[{\"id\":\"main\",\"isDefault\":true},{\"id\":\"helper\"}]");
  writeFile(file("port.json"), std::to_string(hook.port()) + "\n");

  const std::string d = env.dir.path();
  // Exit codes tell failures apart. A missing sessions file or hooks.json exits 1, a state
  // directory other than env.state exits 9, config set without --batch-file exits 8, set-fails
  // makes config set exit 1, and any other command exits 2. Each batch is followed by a newline,
  // which batches() splits on.
  env.fakeOpenClaw(
      "case \"$1 $2\" in\n"
      "  'agents list') exec /bin/cat '" + d + "/agents.json' ;;\n"
      "  'sessions --agent') f='" + d + "/sessions-'\"$3\"'.json'\n"
      "    [ -f \"$f\" ] || exit 1\n"
      "    exec /bin/cat \"$f\" ;;\n"
      "  'config get')\n"
      "    [ \"$OPENCLAW_STATE_DIR\" = '" + env.state + "' ] || exit 9\n"
      "    case \"$3\" in\n"
      "      hooks) [ -f '" + d + "/hooks.json' ] && exec /bin/cat '" + d + "/hooks.json'\n"
      "        echo '{\"ok\":false,\"error\":{\"type\":\"cli_error\",\"message\":\"Config path is valid but unset: "
      "hooks.\"}}'\n"
      "        exit 1 ;;\n"
      "      gateway.port) exec /bin/cat '" + d + "/port.json' ;;\n"
      "    esac ;;\n"
      "  'config set')\n"
      "    [ \"$3\" = --batch-file ] || exit 8\n"
      "    [ -f '" + d + "/set-fails' ] && exit 1\n"
      "    /bin/cat \"$4\" >> '" + d + "/batches.log'; echo >> '" + d + "/batches.log'\n"
      "    echo 'Updated config paths.'; exit 0 ;;\n"
      "esac\nexit 2");

  hook.on("POST", "/hooks/agent", [this](const RecordedRequest& r) {
    // The token file is reread on each request, so the check follows whatever token the bridge
    // last wrote; before the file exists the expected token is "Bearer " alone.
    if (foreignToken || r.header("Authorization") != "Bearer " + bridgeToken()) {
      Reply reply = jsonReply(401, "Unauthorized");
      reply.contentType = "text/plain";
      return reply;
    }
    // An empty body is a readiness probe. With unreadyProbes 2 and readyProbes 3, probes 1 and 2
    // get 404, probe 3 gets 400, and probe 4 onward gets laterStatus.
    if (r.body == "{}") {
      const int n = ++probes;
      if (n <= unreadyProbes) return jsonReply(404, "Not Found");
      return jsonReply(n <= readyProbes ? 400 : laterStatus.load(), "{\"ok\":false,\"error\":\"message required\"}");
    }
    // Each admitted delivery bumps runs, so run ids go run-1, run-2, and so on.
    return jsonReply(200, "{\"ok\":true,\"runId\":\"run-" + std::to_string(++runs) + "\"}");
  });
}

std::string MailAgentTest::bridgeToken() const { return exists(tokenPath()) ? readFile(tokenPath()) : ""; }

void MailAgentTest::answer(const std::string& what, std::string body) {
  std::lock_guard lock(mutex_);
  (what == "bindings" ? bindingsBody_ : deliveriesBody_) = std::move(body);
}

json MailAgentTest::binding(const std::string& id, const std::string& mailboxId) const {
  return json{{"id", id},           {"version", 1},         {"status", "active"}, {"serverId", hostId},
              {"agentId", "main"},  {"contextMode", "mail"}, {"sessionKey", ""},   {"replyMode", "manual"},
              {"mailboxId", mailboxId}};
}

std::vector<json> MailAgentTest::batches() const {
  std::vector<json> out;
  if (!exists(file("batches.log"))) return out;
  std::istringstream in(readFile(file("batches.log")));
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped; any other line must be one whole JSON batch, or json::parse throws.
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

std::vector<std::string> MailAgentTest::configCalls() const {
  std::vector<std::string> out;
  for (const auto& call : env.calls()) {
    // Keeps only the config get and set calls, dropping the listing calls made for the host
    // snapshot.
    if (call.starts_with("openclaw config")) out.push_back(call);
  }
  return out;
}

json MailAgentTest::reportListeners() {
  // Counting earlier reports first lets several reportListeners calls run in one test.
  std::size_t before = service.count("POST", "/api/agents/report");
  auto r = env.run({"agent", "report"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<RecordedRequest> reports;
  for (const auto& req : service.requests()) {
    if (req.path == "/api/agents/report") reports.push_back(req);
  }
  // One run must post exactly two reports: the first with an empty listener list, and the last
  // with the reconciled listeners.
  EXPECT_EQ(reports.size(), before + 2);
  if (reports.size() != before + 2) return json();
  json listeners = json::parse(reports.back().body)["snapshot"]["listeners"];
  EXPECT_EQ(json::parse(reports[before].body)["snapshot"]["listeners"], json::array());
  // The command's own output must state the same count; three listeners must appear as
  // "listeners":3,.
  EXPECT_NE(r.out.find("\"listeners\":" + std::to_string(listeners.size()) + ","), std::string::npos) << r.out;
  return listeners;
}

}  // namespace qel::test
