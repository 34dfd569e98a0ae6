// The host agent against a real OpenClaw gateway: `qel agent report`
// prepares the gateway's hook through the bridge, its listener hands a
// delivery to the real hook, and a second cycle changes nothing.
//
// Runs only when QEL_OPENCLAW names the openclaw executable and QEL_NODE_BIN
// the directory of the node it needs (scripts/openclaw-it installs both into a
// cache directory); skipped otherwise. The gateway runs on loopback with
// every outbound feature turned off and is stopped by its process id.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "crypto/crypto.h"
#include "http/http.h"
#include "process/process.h"
#include "support/fake_service.h"
#include "support/qel_runner.h"

namespace qel::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kHostToken = "hostTOKEN_0123456789-abcdefghijklmnopqrstuv";
constexpr const char* kHostId = "0123abcd-0123-4567-89ab-0123456789ab";
constexpr auto kGatewayStartWait = std::chrono::seconds(420);

const std::vector<std::pair<std::string, std::string>> kQuietEnv = {
    {"OPENCLAW_NO_AUTO_UPDATE", "1"}, {"DO_NOT_TRACK", "1"},           {"OPENCLAW_OFFLINE", "1"},
    {"OPENCLAW_DISABLE_BONJOUR", "1"}, {"OPENCLAW_SKIP_GMAIL_WATCHER", "1"}};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* openclaw = std::getenv("QEL_OPENCLAW");
    const char* node = std::getenv("QEL_NODE_BIN");
    if (openclaw == nullptr || node == nullptr || *openclaw == '\0' || *node == '\0') {
      GTEST_SKIP() << "QEL_OPENCLAW and QEL_NODE_BIN not set (scripts/openclaw-it runs this test)";
    }
    real = openclaw;
    nodeBin = node;
    home = dir.path() + "/home";
    bin = dir.path() + "/bin";
    state = home + "/.openclaw";
    config = home + "/.config/qel";
    for (const auto& d : {home, bin, state, home + "/.config", config}) ::mkdir(d.c_str(), 0700);
    port = freePort();
    // A local gateway on the chosen port that never refreshes a model catalogue.
    writeFile(state + "/openclaw.json",
              json{{"gateway", {{"mode", "local"}, {"port", port}}},
                   {"models", {{"catalogRefresh", {{"enabled", false}}}}}}
                  .dump());
  }

  void TearDown() override {
    if (gateway <= 0) return;
    ::kill(gateway, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(gateway, nullptr, WNOHANG) == gateway) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-gateway, SIGKILL);  // its own process group, started by setsid
    ::waitpid(gateway, nullptr, 0);
  }

  std::vector<std::pair<std::string, std::string>> toolEnv() const {
    auto env = kQuietEnv;
    env.emplace_back("HOME", home);
    env.emplace_back("OPENCLAW_STATE_DIR", state);
    env.emplace_back("PATH", nodeBin + ":/usr/bin:/bin");
    return env;
  }

  void startGateway() {
    const std::string log = dir.path() + "/gateway.log";
    gateway = ::fork();
    ASSERT_GE(gateway, 0);
    if (gateway == 0) {
      ::setsid();
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      for (const auto& [k, v] : toolEnv()) ::setenv(k.c_str(), v.c_str(), 1);
      const std::string p = std::to_string(port);
      ::execl(real.c_str(), real.c_str(), "gateway", "run", "--bind", "loopback", "--port", p.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // The wrapper that `qel` finds on its PATH: the real tool for everything
  // but the host snapshot's listings, which come from a real listing taken
  // once before (the listing alone outlasts the snapshot's 8-second limit
  // on a loaded machine).
  void wrapper() const {
    std::string env;
    for (const auto& [k, v] : toolEnv()) {
      if (k != "OPENCLAW_STATE_DIR") env += "export " + k + "='" + v + "'\n";
    }
    writeFile(bin + "/openclaw",
              "#!/bin/sh\necho \"openclaw $*\" >> '" + dir.path() + "/calls.log'\n" + env +
                  "case \"$1 $2\" in\n"
                  "  'agents list') exec /bin/cat '" + dir.path() + "/agents.json' ;;\n"
                  "  'sessions --agent') echo '{\"sessions\":[]}'; exit 0 ;;\n"
                  "esac\nexec '" + real + "' \"$@\"\n",
              0755);
  }

  RunResult agentReport() const {
    RunOptions o;
    o.env = {{"HOME", home}, {"OPENCLAW_STATE_DIR", state}, {"PATH", bin}, {"XDG_CONFIG_HOME", home + "/xdg"}};
    o.unsetEnv = {"QEL_CONFIG_FILE", "OPENCLAW_GATEWAY_PORT"};
    o.cwd = dir.path();
    return runQel({"agent", "report"}, o);
  }

  std::vector<std::string> configCalls() const {
    std::vector<std::string> out;
    if (!exists(dir.path() + "/calls.log")) return out;
    std::string all = readFile(dir.path() + "/calls.log");
    std::size_t at = 0;
    while (at < all.size()) {
      std::size_t end = all.find('\n', at);
      std::string line = all.substr(at, end - at);
      if (line.starts_with("openclaw config")) out.push_back(line);
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }

  json lastListeners() const {
    json last;
    for (const auto& r : service.requests()) {
      if (r.path == "/api/agents/report") last = json::parse(r.body)["snapshot"]["listeners"];
    }
    return last;
  }

  TempDir dir;
  FakeService service;
  std::string real, nodeBin, home, bin, state, config;
  int port = 0;
  pid_t gateway = -1;
};

TEST_F(GatewayTest, AgentReportHandsMailToTheRealHook) {
  startGateway();
  const auto gatewayStarted = Clock::now();

  // The listing the host snapshot uses, measured once against its 8 s limit.
  {
    process::Options o;
    o.env = toolEnv();
    o.outputLimit = 1 << 20;
    const auto start = Clock::now();
    auto listed = process::run({real, "agents", "list", "--json"}, o);
    const double took = secondsSince(start);
    std::printf("[measured] openclaw agents list --json: %.1f s (snapshot limit 8 s)\n", took);
    ASSERT_TRUE(listed.success()) << listed.output;
    auto agents = json::parse(listed.output);
    ASSERT_TRUE(agents.is_array());
    writeFile(dir.path() + "/agents.json", agents.dump());
  }
  wrapper();

  // The registered host and the service.
  crypto::init();
  auto keys = crypto::generateKeyPair();
  writeFile(config + "/agent.json", json{{"url", service.origin()},
                                         {"privateKey", crypto::base64url(keys->privateKey)},
                                         {"hostId", kHostId},
                                         {"token", kHostToken}}
                                        .dump());
  writeFile(config + "/machine.json", json{{"hostId", kHostId},
                                           {"identityKind", "registered-host"},
                                           {"token", kHostToken},
                                           {"url", service.origin()}}
                                          .dump());
  json binding = {{"id", "b1"},         {"version", 1},          {"status", "active"},
                  {"serverId", kHostId}, {"agentId", "main"},     {"contextMode", "mail"},
                  {"sessionKey", ""},    {"replyMode", "manual"}, {"mailboxId", "mb1"}};
  service.on("POST", "/api/agents/report", Reply{.status = 200, .body = "{}"});
  service.on("GET", "/api/mail/agent/bindings", Reply{.status = 200, .body = json{{"bindings", {binding}}}.dump()});
  service.on("GET", "/api/mail/agent/deliveries", Reply{.status = 200, .body = R"({"deliveries":[]})"});
  service.on("POST", "/api/mail/agent/deliveries/d1/ack", Reply{.status = 200, .body = R"({"ok":true})"});

  while (!portOpen(port) && Clock::now() - gatewayStarted < kGatewayStartWait) {
    ASSERT_EQ(::waitpid(gateway, nullptr, WNOHANG), 0) << readFile(dir.path() + "/gateway.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(portOpen(port)) << readFile(dir.path() + "/gateway.log");
  std::printf("[measured] gateway listening after %.1f s\n", secondsSince(gatewayStarted));

  // First cycle: the bridge writes the hook settings; the binding runs.
  auto start = Clock::now();
  auto first = agentReport();
  std::printf("[measured] first agent report (bridge configures OpenClaw): %.1f s\n", secondsSince(start));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(lastListeners(), json::array({{{"bindingId", "b1"}, {"bindingVersion", 1}, {"state", "running"}}}));
  auto calls = configCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().starts_with("openclaw config set --batch-file")) << calls.back();
  const std::string token = readFile(config + "/openclaw-hook-token");
  const std::string settings = readFile(state + "/openclaw.json");

  // The hook accepts the token: an empty request is refused with 400, and a
  // first real run warms up the agent's database (the gateway's first
  // admission can time out on a loaded machine).
  http::Options ho;
  ho.noProxy = true;
  ho.timeout = std::chrono::seconds(35);
  http::Client hook(ho);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hooks/agent";
  http::Request empty{"POST", url, {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, "{}"};
  auto probed = hook.fetch(empty, 65536);
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(probed->head.status, 400);
  http::Request warm = empty;
  warm.body = json{{"message", "warm-up"}, {"name", "test"}, {"agentId", "main"}, {"sessionKey", "hook:qel-mail:warm"}}
                  .dump();
  long warmStatus = 0;
  for (int i = 0; i < 6 && warmStatus != 200; ++i) {
    auto answer = hook.fetch(warm, 65536);
    warmStatus = answer ? answer->head.status : 0;
  }
  EXPECT_EQ(warmStatus, 200);

  // Second cycle: one delivery goes to the real hook; no configuration
  // command runs and the settings stay as they were.
  json bindingOnly = binding;
  bindingOnly.erase("mailboxId");
  json delivery = {{"deliveryId", "d1"},
                   {"eventId", "e1"},
                   {"leaseToken", "lease-1"},
                   {"expiresAt", std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                         .count() +
                                     600000},
                   {"mailboxId", "mb1"},
                   {"binding", bindingOnly},
                   {"message",
                    {{"id", "m1"}, {"mailboxId", "mb1"}, {"source", {{"connectorId", "c1"}}}, {"subject", "Hi"}}}};
  service.on("GET", "/api/mail/agent/deliveries", Reply{.status = 200, .body = json{{"deliveries", {delivery}}}.dump()});
  const auto callsBefore = configCalls().size();
  start = Clock::now();
  auto second = agentReport();
  std::printf("[measured] second agent report (steady state, one delivery): %.1f s\n", secondsSince(start));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(lastListeners(), json::array({{{"bindingId", "b1"}, {"bindingVersion", 1}, {"state", "running"}}}));
  EXPECT_EQ(configCalls().size(), callsBefore);
  EXPECT_EQ(readFile(state + "/openclaw.json"), settings);

  const std::string recordDir = config + "/mail-spool/b1/" + crypto::sha256Hex("d1");
  json record = json::parse(readFile(recordDir + "/record.json"));
  EXPECT_EQ(record["state"], "admitted");
  EXPECT_EQ(record["reason"], "hook_admission_confirmed");
  EXPECT_FALSE(record.value("runId", std::string()).empty());
  EXPECT_EQ(service.count("POST", "/api/mail/agent/deliveries/d1/ack"), 1u);
}

}  // namespace
}  // namespace qel::test
