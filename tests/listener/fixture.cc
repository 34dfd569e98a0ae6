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
  ::mkdir(home.file(".config").c_str(), 0700);
  ::mkdir(home.file(".config/qel").c_str(), 0700);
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
      {"spoolDir", json::Value(spool())},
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
  args.insert(args.end(), words.begin(), words.end());
  RunOptions options;
  options.env = env();
  options.unsetEnv = {"QEL_CONFIG_FILE"};
  options.stdinFromNull = true;
  return runQel(args, options);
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
  ::mkdir(spool().c_str(), 0700);
  const std::string dir = spool() + "/" + dirName;
  ::mkdir(dir.c_str(), 0700);
  writeFile(dir + "/record.json", content);
}

bool haveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

Background spawnQel(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                    const std::vector<std::string>& straceArgs) {
  std::vector<std::string> argv;
  Background bg;
  if (!straceArgs.empty()) {
    bg.traced = true;
    argv = {"strace", "-f", "-qq", "-o", "/dev/null"};
    argv.insert(argv.end(), straceArgs.begin(), straceArgs.end());
  }
  argv.push_back(QEL_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());

  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = name == "QEL_CONFIG_FILE";
    for (const auto& [n, v] : env) replaced = replaced || n == name;
    if (!replaced) envText.push_back(entry);
  }
  for (const auto& [n, v] : env) envText.push_back(n + "=" + v);

  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envText) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  bg.pid = ::fork();
  if (bg.pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  return bg;
}

pid_t Background::qel() const {
  if (!traced) return pid;
  // The traced program is strace's child.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (const dirent* e = ::readdir(proc.get())) {
    const pid_t candidate = static_cast<pid_t>(std::atoi(e->d_name));
    if (candidate <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) return candidate;
  }
  return -1;
}

bool Background::waitFor(const std::function<bool()>& ready) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

namespace {

// Whether a process is gone or a zombie: either way its files are closed.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

}  // namespace

void Background::kill9() {
  if (pid <= 0) return;
  const pid_t target = qel();
  if (target > 0) ::kill(target, SIGKILL);
  if (traced) {
    // strace would sit out its injected delay before reaping; end it too.
    ::kill(pid, SIGKILL);
    wait();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (target > 0 && !ended(target) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return;
  }
  wait();
}

int Background::wait() {
  if (pid <= 0) return -1;
  int status = 0;
  const pid_t waited = ::waitpid(pid, &status, 0);
  pid = -1;
  if (waited < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Background::~Background() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace qel::test
