// The agent commands of a registered host end to end: the report cycle and
// its host snapshot built from a fake `openclaw`, status, the systemd
// service through a fake `systemctl`, the run loop and the dispatcher.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "agent/service.h"
#include "agent_env.h"
#include "common/build_config.h"
#include "support/fake_service.h"
#include "support/in_process.h"

namespace qel::test {
namespace {

using nlohmann::json;

// 43 characters, the same length as the replacement token in the identity test, so that case
// differs from this token in value only.
constexpr const char* kToken = "hostTOKEN_0123456789-abcdefghijklmnopqrstuv";

class ReportTest : public ::testing::Test {
 protected:
  // The reply is set up before registration, so every test in this fixture starts with a host
  // registered against the fake service.
  void SetUp() override {
    service.on("POST", "/api/agents/report", jsonReply(200, "{}"));
    hostId = env.registerHost(service.origin(), kToken);
  }

  // A fake openclaw that prints DIR/agents.json for the listing and
  // DIR/sessions-ID.json for an agent's sessions, failing where none exists.
  void openclawFromFiles() {
    // `$1` is the subcommand, and `$3` is the agent id in `sessions --agent ID --json`. Any other
    // subcommand exits with status 2.
    env.fakeOpenClaw("case \"$1\" in\n"
                     "  agents) exec /bin/cat '" + env.dir.path() + "/agents.json' ;;\n"
                     "  sessions) f='" + env.dir.path() + "/sessions-'\"$3\"'.json'\n"
                     "    [ -f \"$f\" ] || exit 1\n"
                     "    exec /bin/cat \"$f\" ;;\n"
                     "esac\nexit 2");
    ::mkdir(env.state.c_str(), 0700);
  }
  void agents(const std::string& text) { writeFile(env.dir.path() + "/agents.json", text); }
  void sessions(const std::string& id, const std::string& text) {
    writeFile(env.dir.path() + "/sessions-" + id + ".json", text);
  }

  std::vector<RecordedRequest> reports() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : service.requests()) {
      if (r.path == "/api/agents/report") out.push_back(r);
    }
    return out;
  }
  json lastSnapshot() const { return json::parse(reports().back().body)["snapshot"]; }

  // Runs `qel agent report` and checks what every successful cycle shares:
  // two identical reports with the bearer token and the cycle line.
  json reportOnce() {
    // Reports from earlier runs are counted first and then erased, so only the two sent by this
    // run are compared.
    const auto before = reports().size();
    auto r = env.run({"agent", "report"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto sent = reports();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    EXPECT_EQ(sent.size(), 2u);
    // Returning a null value when the count is wrong avoids indexing past the end of `sent`.
    if (sent.size() != 2) return json();
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(sent[0].header("User-Agent"), std::string("QEL-CLI/") + QEL_VERSION);
    json body = json::parse(sent[1].body);
    EXPECT_EQ(body["agentVersion"], QEL_VERSION);
    json snapshot = body["snapshot"];
    // The cycle line always shows zero listeners and null monitoring fields. `openclaw` mirrors
    // the snapshot's `supported`, and `reportedAt` equals its `collectedAt`.
    EXPECT_EQ(r.out, "{\"hostId\":\"" + hostId + "\",\"listeners\":0,\"monitoringAttemptedAt\":null,"
                     "\"monitoringAvailable\":false,\"monitoringLastSuccessAt\":null,\"monitoringReported\":null,"
                     "\"openclaw\":" + (snapshot["supported"].get<bool>() ? "true" : "false") +
                     ",\"reportedAt\":" + std::to_string(snapshot["collectedAt"].get<long long>()) + "}\n");
    return snapshot;
  }

  FakeService service;
  AgentEnv env;
  std::string hostId;
};

TEST_F(ReportTest, WithoutOpenClawReportsAnEmptySnapshot) {
  const long long before = nowMs();
  json snapshot = reportOnce();
  const long long at = snapshot["collectedAt"];
  EXPECT_GE(at, before);
  EXPECT_LE(at, nowMs());
  // The exact body also pins the member order, which is alphabetical.
  EXPECT_EQ(reports()[0].body, "{\"agentVersion\":\"" QEL_VERSION "\",\"snapshot\":{\"agents\":[],\"collectedAt\":" +
                                   std::to_string(at) +
                                   ",\"installed\":false,\"listeners\":[],\"reason\":\"openclaw_absent\","
                                   "\"sessions\":[],\"supported\":false}}");
  // Without an executable, openclaw is never run at all.
  EXPECT_THAT(env.calls(), ::testing::IsEmpty());
}

TEST_F(ReportTest, StateDirectoryWithoutExecutableIsAbsent) {
  makeDirectory(env.state);
  EXPECT_EQ(reportOnce()["reason"], "openclaw_absent");
}

TEST_F(ReportTest, SnapshotKeepsValidAgentsAndSessions) {
  QEL_ONLY_ON(Linux, "OpenClaw is a shell script here (Windows: ListedAgentsAreReportedButNotSupported)");
  openclawFromFiles();
  // Entries with a numeric id, an id containing a space, or null are dropped. A string "true"
  // counts as false for isDefault, and the entry spelled with "ID" is kept as "quiet".
  agents(R"([{"id":"main","isDefault":true,"extra":{"x":1}},{"id":"ops","isDefault":"true"},{"id":5},)"
         R"({"id":"has space"},null,{"ID":"quiet"}])");
  const long long now = nowMs();
  // Timestamps that are zero, negative or two minutes in the future lose only their `updatedAt`,
  // and a session without one is kept. Invalid keys, 257-character keys and null entries drop the
  // whole session.
  sessions("main", "{\"sessions\":[{\"key\":\"agent:main:mail/1\",\"updatedAt\":" + std::to_string(now - 1000) +
                       "},{\"key\":\"zero\",\"updatedAt\":0},{\"key\":\"neg\",\"updatedAt\":-5},"
                       "{\"key\":\"future\",\"updatedAt\":" + std::to_string(now + 120000) +
                       "},{\"key\":\"bad key!\",\"updatedAt\":1},{\"key\":\"no.time\"},null,{\"key\":\"" +
                       std::string(257, 'k') + "\"}]}");
  // A fractional `updatedAt` drops this whole session, unlike the out-of-range integers above.
  sessions("ops", R"({"sessions":[{"key":"k","updatedAt":1.5}]})");
  json snapshot = reportOnce();
  EXPECT_EQ(snapshot["agents"], json::parse(R"([{"id":"main","isDefault":true},{"id":"ops","isDefault":false},)"
                                            R"({"id":"quiet","isDefault":false}])"));
  EXPECT_EQ(snapshot["sessions"],
            json::parse("[{\"agentId\":\"main\",\"key\":\"agent:main:mail/1\",\"updatedAt\":" + std::to_string(now - 1000) +
                        "},{\"agentId\":\"main\",\"key\":\"zero\"},{\"agentId\":\"main\",\"key\":\"neg\"},"
                        "{\"agentId\":\"main\",\"key\":\"future\"},{\"agentId\":\"main\",\"key\":\"no.time\"}]"));
  EXPECT_EQ(snapshot["installed"], true);
  EXPECT_EQ(snapshot["supported"], true);
  EXPECT_EQ(snapshot["reason"], "supported");
  EXPECT_EQ(snapshot["listeners"], json::array());
  // Members of the snapshot and its entries stand in the order of their names.
  const std::string body = reports()[0].body;
  EXPECT_NE(body.find("{\"agents\":[{\"id\":\"main\",\"isDefault\":true},"), std::string::npos);
  EXPECT_NE(body.find("\"installed\":true,\"listeners\":[],\"reason\":\"supported\",\"sessions\":[{\"agentId\":"
                      "\"main\",\"key\":\"agent:main:mail/1\",\"updatedAt\":"),
            std::string::npos);
  // "quiet" has no sessions file, so its call exits with status 1. The snapshot stays supported
  // anyway, and the agent simply has no sessions.
  EXPECT_THAT(env.calls(), ::testing::ElementsAre("openclaw agents list --json", "openclaw sessions --agent main --json",
                                                  "openclaw sessions --agent ops --json",
                                                  "openclaw sessions --agent quiet --json"));
}

// On Windows OpenClaw is the batch file that npm puts on the search path; the
// agents and sessions it lists are reported, but the host agent cannot
// configure OpenClaw there, so the snapshot is not supported.
TEST_F(ReportTest, ListedAgentsAreReportedButNotSupported) {
  QEL_ONLY_ON(Windows, "OpenClaw is a batch file run by the command interpreter");
  writeFile(env.bin + "/openclaw.cmd",
            "@echo off\r\n"
            "if \"%1\"==\"agents\" echo [{\"id\":\"main\",\"isDefault\":true},{\"id\":\"bad id\"}]\r\n"
            "if \"%1\"==\"sessions\" echo {\"sessions\":[{\"key\":\"agent:main:main\",\"updatedAt\":1}]}\r\n",
            0755);
  makeDirectory(env.state);
  json snapshot = reportOnce();
  EXPECT_EQ(snapshot["agents"], json::parse(R"([{"id":"main","isDefault":true}])"));
  EXPECT_EQ(snapshot["sessions"], json::parse(R"([{"agentId":"main","key":"agent:main:main","updatedAt":1}])"));
  EXPECT_EQ(snapshot["installed"], true);
  EXPECT_EQ(snapshot["supported"], false);
  EXPECT_EQ(snapshot["reason"], "unsupported_openclaw");
}

TEST_F(ReportTest, SnapshotLimitsAgentsAndSessions) {
  QEL_ONLY_ON(Linux, "OpenClaw is a shell script here");
  openclawFromFiles();
  // One invalid entry comes first, then 70 valid agents. The kept agents are a0 to a63, because
  // the invalid entry does not count toward the limit of 64.
  json list = json::array({{{"id", 5}}});
  for (int i = 0; i < 70; ++i) list.push_back({{"id", "a" + std::to_string(i)}});
  agents(list.dump());
  // 150 sessions from a0 plus 50 from a1 reach the cap of 200: a1-49 is the last one kept, and a2
  // contributes nothing.
  for (auto [id, count] : {std::pair{"a0", 150}, std::pair{"a1", 100}, std::pair{"a2", 10}}) {
    json s = json::array();
    for (int i = 0; i < count; ++i) s.push_back({{"key", std::string(id) + "-" + std::to_string(i)}, {"updatedAt", 1}});
    sessions(id, json{{"sessions", s}}.dump());
  }
  json snapshot = reportOnce();
  ASSERT_EQ(snapshot["agents"].size(), 64u);
  EXPECT_EQ(snapshot["agents"][63]["id"], "a63");
  ASSERT_EQ(snapshot["sessions"].size(), 200u);
  EXPECT_EQ(snapshot["sessions"][149]["key"], "a0-149");
  EXPECT_EQ(snapshot["sessions"][199]["key"], "a1-49");
  // Sessions are still asked for every kept agent, none for the others.
  auto calls = env.calls();
  // One listing call plus one sessions call for each of the 64 kept agents gives 65.
  EXPECT_EQ(calls.size(), 65u);
  EXPECT_EQ(calls.back(), "openclaw sessions --agent a63 --json");
}

TEST_F(ReportTest, BrokenOpenClawOnlyChangesTheReason) {
  QEL_ONLY_ON(Linux, "OpenClaw is a shell script here");
  openclawFromFiles();
  // The 1048574 spaces plus two brackets make 1048576 bytes, so "over 1 MiB" is one byte past the
  // limit.
  const std::string fits = "[" + std::string(1048574, ' ') + "]";  // exactly 1 MiB
  struct Case {
    std::string label;
    std::string script;  // empty: the file-based fake with `listing`
    std::string listing;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"object", "", R"({"agents":[]})", "local_configuration_unavailable"},
      {"garbage", "", "[{\"id\":\"a\"}", "local_configuration_unavailable"},
      {"trailing", "", "[] []", "local_configuration_unavailable"},
      {"element", "", "[1]", "local_configuration_unavailable"},
      {"over 1 MiB", "", "[" + std::string(1048575, ' ') + "]", "local_configuration_unavailable"},
      {"2 MiB", "", "[" + std::string(2 << 20, ' ') + "]", "local_configuration_unavailable"},
      {"exactly 1 MiB", "", fits, "supported"},
      {"exit status", "echo '[]'\nexit 1", "", "local_configuration_unavailable"},
      {"crash", "echo '[]'\nkill -SEGV $$", "", "local_configuration_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The file-based fake is written again because an earlier scripted case may have replaced the
    // executable.
    if (c.script.empty()) {
      openclawFromFiles();
      agents(c.listing);
    } else {
      env.fakeOpenClaw(c.script);
    }
    json snapshot = reportOnce();
    EXPECT_EQ(snapshot["reason"], c.reason);
    EXPECT_EQ(snapshot["installed"], true);
    // In every failure the listing is discarded and openclaw still counts as installed, even when
    // it printed a valid "[]" before a bad exit status or a crash.
    EXPECT_EQ(snapshot["supported"], c.reason == "supported");
    EXPECT_EQ(snapshot["agents"], json::array());
  }
}

// A refused first report ends the cycle; so does a refused second one.
TEST(RefusedReport, FailsTheCycle) {
  for (bool firstAccepted : {false, true}) {
    AgentEnv env;
    FakeService fake;
    // The counts show that the second report is sent only after the first has been accepted, and
    // that no retry follows a refusal.
    if (firstAccepted) fake.on("POST", "/api/agents/report", jsonReply(200, "{}"));
    fake.on("POST", "/api/agents/report", jsonReply(firstAccepted ? 503 : 403, "{}"));
    env.registerHost(fake.origin(), kToken);
    auto r = env.run({"agent", "report"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, firstAccepted ? "Qel request failed (503); check connection and permissions\n"
                                   : "Qel request failed (403); check connection and permissions\n");
    EXPECT_EQ(fake.count("POST", "/api/agents/report"), firstAccepted ? 2u : 1u);
  }
}

TEST_F(ReportTest, StatusReportsOnceAndPrintsSafeMetadata) {
  // The extra argument is ignored. Status sends a single report, not the two that a report cycle
  // sends.
  auto r = env.run({"agent", "status", "ignored"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"configurationPath\":" + json(programPath(env.agentPath())).dump() + ",\"hostId\":\"" + hostId +
                       "\",\"identityKind\":\"registered-host\",\"service\":\"qel-host-agent\",\"setupUrl\":\"" +
                       service.origin() + "/mail\"}\n");
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(json::parse(reports()[0].body)["snapshot"]["reason"], "openclaw_absent");
  // The token never appears in the printed metadata.
  EXPECT_EQ(r.out.find(kToken), std::string::npos);

  service.on("POST", "/api/agents/report", jsonReply(500, "{}"));
  auto refused = env.run({"agent", "status"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Qel request failed (500); check connection and permissions\n");
}

TEST_F(ReportTest, CommandsNeedTheMatchingRegisteredIdentity) {
  const std::string notInstalled = "Registered agent identity is not installed\n";
  const std::string differs = "Installed agent identity differs from protected machine configuration\n";
  const std::string agentText = readFile(env.agentPath());
  const std::string machineText = readFile(env.machinePath());
  struct Case {
    std::string agent;    // "" removes the file
    std::string machine;  // "" removes the file
    std::string error;
  };
  json frozen = json::parse(agentText);
  frozen.erase("hostId");
  frozen.erase("token");
  // Without hostId and token the file is not a registered identity, whatever its installation
  // value.
  frozen["installation"] = "e30";
  json otherToken = json::parse(machineText);
  otherToken["token"] = std::string(43, 'o');
  json otherUrl = json::parse(machineText);
  otherUrl["url"] = "http://localhost:1";
  const std::vector<Case> cases = {
      {"", machineText, notInstalled},
      {frozen.dump(), machineText, notInstalled},
      {agentText, "", differs},
      {agentText, otherToken.dump(), differs},
      {agentText, otherUrl.dump(), differs},
      {agentText, "[]", differs},
  };
  env.fakeSystemctl();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ::unlink(env.agentPath().c_str());
    ::unlink(env.machinePath().c_str());
    if (!c.agent.empty()) writeFile(env.agentPath(), c.agent);
    if (!c.machine.empty()) writeFile(env.machinePath(), c.machine);
    // Each command must fail on identity before doing anything. The checks after the loop confirm
    // this: no report was sent, systemctl was never called and no unit file was written.
    for (std::string command : {"status", "report", "service"}) {
      auto r = env.row(i, {"agent", command});
      EXPECT_EQ(r.exitCode, 1) << command;
      EXPECT_EQ(r.err, c.error) << command << " " << c.agent << " " << c.machine;
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(reports().size(), 0u);
  EXPECT_THAT(env.calls(), ::testing::IsEmpty());
  EXPECT_FALSE(exists(env.unitPath()));
}

TEST_F(ReportTest, ServiceRegistersTheUserUnit) {
  QEL_ONLY_ON(Linux, "the service is a systemd user unit (Windows: ServiceRegistersTheLogonTask)");
  env.fakeSystemctl();
  for (int i = 0; i < 2; ++i) {
    auto r = env.run({"agent", "service", "extra"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Each run makes three calls, so index 3 is the first call of the second run. The second run
  // therefore repeats the reload and the restart.
  EXPECT_EQ(env.calls().size(), 6u);
  EXPECT_EQ(env.calls()[3], "systemctl --user daemon-reload");
  EXPECT_EQ(env.calls()[5], "systemctl --user restart qel-host-agent.service");
  EXPECT_EQ(modeOf(env.unitPath()), 0600);
  EXPECT_NE(readFile(env.unitPath()).find("\" agent run\n"), std::string::npos);

  // Without XDG_CONFIG_HOME the unit goes below ~/.config.
  auto options = env.options();
  // This removes the second environment entry, and XDG_CONFIG_HOME is also unset explicitly.
  options.env.erase(options.env.begin() + 1);
  options.unsetEnv.push_back("XDG_CONFIG_HOME");
  auto r = runQel({"agent", "service"}, options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(modeOf(env.home + "/.config/systemd/user/qel-host-agent.service"), 0600);
}

TEST_F(ReportTest, ServiceRegistersTheLogonTask) {
  QEL_ONLY_ON(Windows, "the service is a logon task of the Windows task scheduler");
  env.fakeSchtasks({{"/Create", 0}, {"/Run", 0}});
  auto r = env.run({"agent", "service", "extra"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(env.schtasksCalls(), env.logonTaskRuns());
  env.expectTaskDefinition("\"" + programPath(windowsProgram()) + "\"");
  // A task that cannot start is still registered, and says so.
  env.fakeSchtasks({{"/Create", 0}, {"/Run", 1}});
  r = env.run({"agent", "service"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Qel logon task registered but not started\n");
}

// Each step of the service manager that fails stops the registration there
// (systemctl: reload, enable, restart; Windows: register, start the task).
TEST_F(ReportTest, ServiceFailures) {
  struct Case {
    std::string failing;
    bool present;
    std::string error;
    // `calls` counts the steps that ran up to and including the failing one. A missing systemctl
    // gives 0.
    std::size_t calls;
  };
  const std::vector<Case> linuxCases = {
      {"daemon-reload", true, "Cannot register current-user Qel systemd service", 1},
      {"enable", true, "Cannot register current-user Qel systemd service", 2},
      {"restart", true, "Qel systemd service registered but not started", 3},
      {"", false, "Cannot register current-user Qel systemd service", 0},
  };
  const std::vector<Case> windowsCases = {
      {"/Create", true, "Cannot register current-user Qel logon task", 1},
      {"/Run", true, "Qel logon task registered but not started", 2},
  };
  const std::vector<Case>& cases = againstWindows() ? windowsCases : linuxCases;
  const std::string callLog = againstWindows() ? env.dir.path() + "/schtasks.log" : env.log;
  for (const auto& c : cases) {
    ::unlink(callLog.c_str());
    ::unlink((env.bin + "/systemctl").c_str());
    // The systemctl unlinked above is written again only when the case expects it to be present.
    if (c.present) env.fakeServiceManager(c.failing);
    auto r = env.run({"agent", "service"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_EQ(env.serviceManagerRuns(), c.calls) << c.failing;
  }

  // With QEL_CONFIG_FILE set nothing is registered.
  ::unlink(callLog.c_str());
  env.fakeServiceManager();
  ::unlink(env.unitPath().c_str());
  auto options = env.options();
  options.unsetEnv.erase(options.unsetEnv.begin());
  // Pointing QEL_CONFIG_FILE at the machine file makes the identity path a non-default one, which
  // the service registration refuses before calling the service manager.
  options.env.emplace_back("QEL_CONFIG_FILE", env.machinePath());
  auto r = runQel({"agent", "service"}, options);
  EXPECT_EQ(r.err, std::string(againstWindows() ? "Windows" : "Linux") +
                       " automatic startup requires the default protected user identity path\n");
  EXPECT_EQ(env.serviceManagerRuns(), 0u);
  EXPECT_FALSE(exists(env.unitPath()));
}

// A service manager that never answers cannot hold `qel agent service`: the
// hung run ends at its deadline, with everything it started, as the failure
// of its step, and no later step runs.
TEST(ServiceRegistration, HungServiceManagerEndsAtTheDeadline) {
  using namespace std::chrono_literals;
  AgentEnv env;
  const FixedEnvironment vars({{"HOME", env.home}, {"XDG_CONFIG_HOME", env.xdg}});
  struct Case {
    std::string verb;
    std::string error;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"daemon-reload", "Cannot register current-user Qel systemd service", 1},
      {"enable", "Cannot register current-user Qel systemd service", 2},
      {"restart", "Qel systemd service registered but not started", 3},
  };
  for (const auto& c : cases) {
    ::unlink(env.log.c_str());
    // Past a deadline it never met, the hung step would succeed after 30 s.
    env.script("systemctl", "if [ \"$2\" = '" + c.verb + "' ]; then sleep 30 & wait; fi\nexit 0");
    auto registered = agent::installAgentService(vars, {.program = env.bin + "/systemctl", .deadline = 3s});
    ASSERT_FALSE(registered) << c.verb;
    EXPECT_EQ(registered.error().text, c.error);
    EXPECT_EQ(env.calls().size(), c.calls) << c.verb;
  }
}

TEST(ServiceUnit, QuotesTheExecutable) {
  // '%' and '$' are doubled for systemd, and the whole path is put in double quotes. Paths that
  // would break this quoting, such as those with a quote, a backslash or a line break, are
  // refused, as are empty and relative paths.
  auto unit = agent::serviceUnit("/opt/my tools/100%/$HOME/qel");
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("\nExecStart=\"/opt/my tools/100%%/$$HOME/qel\" agent run\n"), std::string::npos);
  for (std::string bad : {"/a\"b/qel", "/a\\b/qel", "/a\nb/qel", "/a\rb/qel", "", "relative/qel"}) {
    EXPECT_FALSE(agent::serviceUnit(bad)) << bad;
  }
}

TEST(AgentDispatch, FixedSentences) {
  AgentEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"agent"}, "Use qel agent install --ticket-stdin, status, report, run, service or update"},
      {{"agent", "Status"}, "Unknown agent command"},
      {{"agent", "--help"}, "Unknown agent command"},
      {{"agent", "update"},
       againstWindows() ? "Automatic Agent updates currently require Linux with systemd"
                        : "Automatic Agent updates are not available in this build yet"},
      {{"agent", "update", "now"}, "Use qel agent update without arguments"},
  };
  for (const auto& c : cases) {
    auto r = env.run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// Where `qel agent run` finds its standard output: a pipe, none (closed), or
// a descriptor open only for reading.
enum class RunOutput { Pipe, Closed, ReadOnly };

// `qel agent run` never ends by itself: it is started, its first line read,
// and then it is killed. Without a usable standard output, the line is the
// first that it appends to the agent log.
std::string firstLineOfRun(const AgentEnv& env, bool* stillRunning, RunOutput output = RunOutput::Pipe) {
  const std::string log = env.config + "/agent.log";
  // Only what the run appends after this size is read, so lines from earlier runs are not
  // returned.
  const std::size_t logged = exists(log) ? readFile(log).size() : 0;
  RunOptions options = env.options();
  options.unsetEnv.push_back("QEL_CONFIG_FILE");
  ProgramStart start = programStart({"agent", "run"}, options);
  // argv and envp point into `start`'s strings and are built before the fork, so the child only
  // rewires descriptors and calls exec.
  std::vector<char*> argv, envp;
  for (auto& a : start.argv) argv.push_back(a.data());
  for (auto& e : start.env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Standard input and error go to /dev/null. The child closes both pipe ends so the parent's
    // reader sees end of file once the child has gone, and `_exit(127)` reports a failed exec.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    if (output == RunOutput::Pipe) {
      ::dup2(out[1], 1);
    } else if (output == RunOutput::ReadOnly) {
      ::dup2(::open("/dev/null", O_RDONLY), 1);
    } else {
      ::close(1);
    }
    ::close(out[0]);
    ::close(out[1]);
    ::close(null);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent closes its write end at this point, otherwise `read` could never return 0.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (output != RunOutput::Pipe) {
      // Without a pipe, the log is read again every 50 ms from the saved offset until a whole line
      // appears or the 60 s deadline passes.
      if (exists(log)) text = readFile(log).substr(logged);
      if (text.find('\n') == std::string::npos) ::poll(nullptr, 0, 50);
      continue;
    }
    pollfd p{out[0], POLLIN, 0};
    // The 1 s poll timeout lets the loop recheck the deadline.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // A return of 0 or less means end of file or an error, and no more output will come.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Still running a moment after its first cycle.
  pollfd p{out[0], POLLIN, 0};
  ::poll(&p, 1, 300);
  // After the 300 ms wait, WNOHANG returns 0 only if the child is still alive. It is then killed
  // and reaped, so no zombie is left.
  int status = 0;
  *stillRunning = ::waitpid(pid, &status, WNOHANG) == 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  return text;
}

TEST_F(ReportTest, RunPrintsTheCycleLineAndGoesOn) {
  bool running = false;
  std::string line = firstLineOfRun(env, &running);
  EXPECT_TRUE(running);
  EXPECT_TRUE(line.starts_with("{\"hostId\":\"" + hostId + "\",\"listeners\":0,")) << line;
  // The first cycle has sent its two reports before the line appears.
  EXPECT_EQ(reports().size(), 2u);

  ::unlink(env.agentPath().c_str());
  // Without the agent file the cycle fails, but the run keeps going and says it will retry.
  line = firstLineOfRun(env, &running);
  EXPECT_TRUE(running);
  EXPECT_EQ(line, "Qel host report unavailable; retrying with current identity\n");
  // With a standard output, nothing is logged.
  EXPECT_FALSE(exists(env.config + "/agent.log"));
}

// Started without a usable standard output (as the logon task starts it), the
// run appends the same lines to the owner-only agent log beside the identity.
TEST_F(ReportTest, RunWithoutStandardOutputAppendsItsLinesToTheAgentLog) {
  QEL_ONLY_ON(Linux, "Wine gives qel.exe a standard output whatever the Linux descriptor is "
                     "(qel.exe without one: tests/cli/agent_log_win_test.cc)");
  const std::string log = env.config + "/agent.log";
  std::string expected;
  for (RunOutput output : {RunOutput::Closed, RunOutput::ReadOnly}) {
    bool running = false;
    const std::string line = firstLineOfRun(env, &running, output);
    EXPECT_TRUE(running);
    EXPECT_TRUE(line.starts_with("{\"hostId\":\"" + hostId + "\",\"listeners\":0,")) << line;
    // Exactly one newline means the log holds this line only once.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    expected += line;
    // The log is appended across runs, so it holds every line returned so far.
    EXPECT_EQ(readFile(log), expected);
    EXPECT_EQ(protection(log), "private");
  }
  ::unlink(env.agentPath().c_str());
  bool running = false;
  EXPECT_EQ(firstLineOfRun(env, &running, RunOutput::Closed),
            "Qel host report unavailable; retrying with current identity\n");
  EXPECT_TRUE(running);
  // The failure line is also appended to the log, and no second log file is created.
  EXPECT_FALSE(exists(log + ".1"));
}

}  // namespace
}  // namespace qel::test
