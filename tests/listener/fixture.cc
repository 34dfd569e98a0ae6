#include "fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "crypto/crypto.h"

extern char** environ;

namespace qel::test {

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

void ListenerTest::SetUp() {
  makeDirectory(home.file(".config"));
  makeDirectory(home.file(".config/qel"));
  writeFile(home.file(".config/qel/machine.json"),
            "{\"url\":\"" + service.origin() + "\",\"token\":\"machine-token\"}");
  config = json::Object{
      {"hookUrl", json::Value(hook.origin() + "/hooks/agent")},
      {"hookToken", json::Value("hook-token")},
      {"agentId", json::Value("agent-1")},
      {"serverId", json::Value("srv-1")},
      {"bindingId", json::Value("bnd-1")},
      {"contextMode", json::Value("mail")},
      {"allowedSessionKeyPrefixes", json::Array{json::Value("hook:qel-mail:")}},
      {"replyMode", json::Value("manual")},
      {"spoolDir", json::Value(programPath(spool()))},
      {"pollSeconds", json::Value(0)},
  };
  binding = json::Object{
      {"id", json::Value("bnd-1")},         {"version", json::Value(3)},
      {"status", json::Value("active")},    {"serverId", json::Value("srv-1")},
      {"agentId", json::Value("agent-1")},  {"contextMode", json::Value("mail")},
      {"sessionKey", json::Value("")},      {"replyMode", json::Value("manual")},
  };
  writeConfig();
  service.on("GET", "/api/mail/agent/bindings", [this](const RecordedRequest&) {
    return answer(200, "{\"bindings\":[" + *json::write(binding) + "]}");
  });
  // Defaults are handlers, so that a test's own scripted replies replace
  // them rather than queue behind them.
  offerRaw("{\"deliveries\":[]}");
  hook.on("POST", "/hooks/agent",
          [](const RecordedRequest&) { return answer(200, "{\"ok\":true,\"runId\":\"run-1\"}"); });
}

void ListenerTest::writeConfig() { writeFile(configPath(), *json::write(config)); }

json::Value ListenerTest::delivery(const std::string& id) const {
  return json::Object{
      {"deliveryId", json::Value(id)},
      {"eventId", json::Value("evt-" + id)},
      {"leaseToken", json::Value("lease-" + id)},
      {"expiresAt", json::Value(nowMillis() + 600000)},
      {"mailboxId", json::Value("box-1")},
      {"binding", binding},
      {"message", json::Object{{"subject", json::Value("Hi <you> & me")},
                               {"id", json::Value("msg-1")},
                               {"mailboxId", json::Value("box-1")},
                               {"source", json::Object{{"connectorId", json::Value("conn-1")}}}}},
  };
}

void ListenerTest::offer(const std::vector<json::Value>& deliveries) {
  for (const auto& d : deliveries) {
    if (const json::Value* id = d.find("deliveryId"); id && id->isString()) {
      for (const char* name : {"ack", "uncertain"})
        service.on("POST", "/api/mail/agent/deliveries/" + id->asString() + "/" + name,
                   [](const RecordedRequest&) { return answer(200, "{\"ok\":true}"); });
    }
  }
  offerRaw(*json::write(json::Object{{"deliveries", json::Array(deliveries.begin(), deliveries.end())}}));
}

void ListenerTest::offerRaw(const std::string& body) {
  service.on("GET", "/api/mail/agent/deliveries", [body](const RecordedRequest&) { return answer(200, body); });
}

std::vector<std::pair<std::string, std::string>> ListenerTest::env() const { return {{"HOME", home.path()}}; }

RunResult ListenerTest::listen(std::vector<std::string> words) const {
  std::vector<std::string> args = {"mail", "listen"};
  for (auto& w : words) {
    if (w.starts_with(home.path())) w = programPath(w);
  }
  args.insert(args.end(), words.begin(), words.end());
  RunOptions options;
  options.env = env();
  options.unsetEnv = {"QEL_CONFIG_FILE"};
  options.stdinFromNull = true;
  return runQel(args, options);
}

RunResult ListenerTest::listenInProcess(std::vector<std::string> words) {
  std::vector<std::string> args = {"mail", "listen"};
  args.insert(args.end(), words.begin(), words.end());
  RunOptions options;
  options.env = env();
  options.stdinFromNull = true;
  // qel.exe runs on the real clock.
  return runInProcess(args, options, againstWindows() ? nullptr : &clock);
}

std::string ListenerTest::deliveryDir(const std::string& id) const {
  return spool() + "/" + crypto::sha256Hex(id);
}

std::string ListenerTest::record(const std::string& id) const {
  if (!exists(recordPath(id))) return "<missing>";
  return std::regex_replace(readFile(recordPath(id)), std::regex("\"updatedAt\":[0-9]+"), "\"updatedAt\":T");
}

std::size_t ListenerTest::deliveryDirs() const {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(spool().c_str()), ::closedir);
  if (!dir) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(dir.get()))
    if (std::string_view(e->d_name).size() == 64) ++n;
  return n;
}

void ListenerTest::seedRecord(const std::string& dirName, const std::string& content) const {
  makeDirectory(spool());
  const std::string dir = spool() + "/" + dirName;
  makeDirectory(dir);
  writeFile(dir + "/record.json", content);
}

Background spawnQel(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                    const std::vector<std::string>& straceArgs) {
  RunOptions options;
  options.env = env;
  options.unsetEnv = {"QEL_CONFIG_FILE"};
  return spawnBackground(args, options, straceArgs);
}

}  // namespace qel::test
