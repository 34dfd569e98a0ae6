// Reconciliation of the spool at the start of every poll, the configuration
// and command line of `qel mail listen`, the spool lock and the loop.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "fixture.h"
#include "service/mail_guidance.h"

namespace qel::test {
namespace {

using Spool = ListenerTest;

std::string recordText(const std::string& id, const std::string& state, bool acked, const std::string& binding = "bnd-1",
                       const std::string& extra = "") {
  return R"({"bindingId":")" + binding + "\"" + extra + R"(,"deliveryId":")" + id + R"(","eventId":"evt-)" + id +
         R"(","state":")" + state + R"(","reason":"r","leaseToken":"lease-)" + id + R"(","updatedAt":1,"acked":)" +
         (acked ? "true" : "false") + "}\n";
}

TEST_F(Spool, ReportsOnlyRecordsStillDue) {
  const std::string acked = recordText("d-acked", "admitted", true);
  const std::string manual = recordText("d-manual", "uncertain", false, "bnd-1", R"(,"manualResolution":true)");
  const std::string foreign = recordText("d-foreign", "uncertain", false, "bnd-9");
  seedRecord(crypto::sha256Hex("d-acked"), acked);
  seedRecord(crypto::sha256Hex("d-manual"), manual);
  seedRecord(crypto::sha256Hex("d-foreign"), foreign);
  // Upper-case digest names are visited too.
  std::string upper = crypto::sha256Hex("d-admitted");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  seedRecord(upper, recordText("d-admitted", "admitted", false));
  seedRecord(crypto::sha256Hex("d-uncertain"), recordText("d-uncertain", "uncertain", false));
  offer({});
  for (const char* id : {"d-acked", "d-manual", "d-foreign", "d-admitted", "d-uncertain"})
    for (const char* name : {"ack", "uncertain"})
      service.on("POST", std::string("/api/mail/agent/deliveries/") + id + "/" + name, answer(200, R"({"ok":true})"));

  auto r = listen();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(reports("d-admitted", "ack"), 1u);
  EXPECT_EQ(reports("d-uncertain", "uncertain"), 1u);
  std::size_t reportsSent = 0;
  for (const auto& req : service.requests())
    if (req.method == "POST") ++reportsSent;
  EXPECT_EQ(reportsSent, 2u);
  for (const auto& req : service.requests())
    if (req.path == "/api/mail/agent/deliveries/d-uncertain/uncertain") {
      EXPECT_EQ(req.body, R"({"leaseToken":"lease-d-uncertain"})");
    }
  EXPECT_EQ(readFile(spool() + "/" + crypto::sha256Hex("d-acked") + "/record.json"), acked);
  EXPECT_EQ(readFile(spool() + "/" + crypto::sha256Hex("d-manual") + "/record.json"), manual);
  EXPECT_EQ(readFile(spool() + "/" + crypto::sha256Hex("d-foreign") + "/record.json"), foreign);
  EXPECT_NE(readFile(spool() + "/" + upper + "/record.json").find(R"("acked":true)"), std::string::npos);
}

TEST_F(Spool, ForeignEntriesAreIgnored) {
  makeDirectory(spool());
  writeFile(spool() + "/notes.txt", "x");
  makeDirectory(spool() + "/" + std::string(63, 'a'));
  makeDirectory(spool() + "/" + std::string(64, 'g'));
  auto r = listen();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].path, "/api/mail/agent/deliveries");
  EXPECT_TRUE(exists(spool() + "/listener.lock"));
}

struct BrokenSpool {
  const char* name;
  std::function<void(const ListenerTest&)> arrange;
  const char* error;
  Platform platform = Platform::Both;
};
void PrintTo(const BrokenSpool& c, std::ostream* os) { *os << c.name; }

class BrokenSpools : public ListenerTest, public ::testing::WithParamInterface<BrokenSpool> {};

TEST_P(BrokenSpools, StopEveryPoll) {
  if (!runsOn(GetParam().platform)) GTEST_SKIP() << "not run against qel.exe: Wine shows no symbolic link";
  GetParam().arrange(*this);
  offer({delivery("dlv-1")});
  for (int run = 0; run < 2; ++run) {
    auto r = listen();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, std::string(GetParam().error) + "\n");
  }
  EXPECT_EQ(service.count("GET", "/api/mail/agent/deliveries"), 0u);
  EXPECT_EQ(hookCalls(), 0u);
}

const std::string kDigest = std::string(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Listener, BrokenSpools,
    ::testing::Values(
        BrokenSpool{"fileWithDigestName",
                    [](const ListenerTest& t) {
                      makeDirectory(t.spool());
                      writeFile(t.spool() + "/" + kDigest, "x");
                    },
                    "Unsafe Mail delivery directory"},
        BrokenSpool{"linkWithDigestName",
                    [](const ListenerTest& t) {
                      makeDirectory(t.spool());
                      makeDirectory(t.home.path() + "/elsewhere");
                      ASSERT_EQ(::symlink((t.home.path() + "/elsewhere").c_str(), (t.spool() + "/" + kDigest).c_str()), 0);
                    },
                    "Unsafe Mail delivery directory", Platform::Linux},
        BrokenSpool{"openDirectory",
                    [](const ListenerTest& t) {
                      t.seedRecord(kDigest, recordText("x", "uncertain", false));
                      setMode(t.spool() + "/" + kDigest, 0755);
                    },
                    "Unsafe Mail delivery directory"},
        BrokenSpool{"directoryWithoutRecord",
                    [](const ListenerTest& t) {
                      makeDirectory(t.spool());
                      makeDirectory(t.spool() + "/" + kDigest);
                    },
                    "Cannot read protected Mail delivery record"},
        BrokenSpool{"openRecord",
                    [](const ListenerTest& t) {
                      t.seedRecord(kDigest, recordText("x", "uncertain", false));
                      setMode(t.spool() + "/" + kDigest + "/record.json", 0644);
                    },
                    "Cannot read protected Mail delivery record"},
        BrokenSpool{"stateAck", [](const ListenerTest& t) { t.seedRecord(kDigest, recordText("x", "ack", false)); },
                    "Invalid Mail delivery record; operator resolution required"},
        BrokenSpool{"stateEmpty", [](const ListenerTest& t) { t.seedRecord(kDigest, recordText("x", "", false)); },
                    "Invalid Mail delivery record; operator resolution required"},
        BrokenSpool{"noDeliveryId",
                    [](const ListenerTest& t) { t.seedRecord(kDigest, R"({"state":"uncertain","acked":true})"); },
                    "Invalid Mail delivery record; operator resolution required"},
        BrokenSpool{"notJson", [](const ListenerTest& t) { t.seedRecord(kDigest, "{\"state\":"); },
                    "Invalid Mail delivery record; operator resolution required"},
        BrokenSpool{"oversized",
                    [](const ListenerTest& t) {
                      t.seedRecord(kDigest, recordText("x", "uncertain", true, "bnd-1",
                                                       R"(,"pad":")" + std::string(65536, 'p') + "\""));
                    },
                    "Invalid Mail delivery record; operator resolution required"},
        BrokenSpool{"spoolOpenToOthers",
                    [](const ListenerTest& t) {
                      makeDirectory(t.spool(), 0755);
                    },
                    "Mail spool directory must be private"}),
    [](const ::testing::TestParamInfo<BrokenSpool>& info) { return std::string(info.param.name); });

TEST_F(Spool, ReportedRecordsOfAnotherBindingMustStillBeValid) {
  seedRecord(crypto::sha256Hex("d-foreign"), recordText("d-foreign", "admitted", false, "bnd-9"));
  seedRecord(kDigest, R"({"bindingId":"bnd-9","deliveryId":"x","state":"done"})");
  auto r = listen();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Invalid Mail delivery record; operator resolution required\n");
  EXPECT_EQ(service.requests().size(), 0u);
}

// Every configuration refusal ends in the same guidance, whatever the reason.
struct ConfigCase {
  const char* name;
  std::function<void(ListenerTest&)> arrange;
  Platform platform = Platform::Both;
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigRefusals : public ListenerTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigRefusals, GiveTheListenerGuidance) {
  if (!runsOn(GetParam().platform)) GTEST_SKIP() << "not run against qel.exe: Wine shows no symbolic link";
  GetParam().arrange(*this);
  offer({delivery("dlv-1")});
  auto r = listen();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  const std::string sentence =
      "Mail listener is not configured or its local file is unsafe. Select an existing OpenClaw agent in mailbox "
      "Settings; do not copy hook credentials";
  EXPECT_EQ(r.err, service::mailGuidanceText(sentence, "", "") + "\n");
  EXPECT_TRUE(r.err.starts_with(sentence + "\nConfigure Mail: ")) << r.err;
  EXPECT_NE(r.err.find("/mail\nGuide: "), std::string::npos) << r.err;
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(exists(spool()));
}

void setConfig(ListenerTest& t, const std::string& key, json::Value v) {
  t.config.set(key, std::move(v));
  t.writeConfig();
}

INSTANTIATE_TEST_SUITE_P(
    Listener, ConfigRefusals,
    ::testing::Values(
        ConfigCase{"missing", [](ListenerTest& t) { ::unlink(t.configPath().c_str()); }},
        ConfigCase{"readableByOthers", [](ListenerTest& t) { setMode(t.configPath(), 0644); }},
        ConfigCase{"symlink",
                   [](ListenerTest& t) {
                     ::rename(t.configPath().c_str(), t.home.file("real.json").c_str());
                     ASSERT_EQ(::symlink(t.home.file("real.json").c_str(), t.configPath().c_str()), 0);
                   },
                   Platform::Linux},
        ConfigCase{"oversized",
                   [](ListenerTest& t) {
                     std::string text = *json::write(t.config);
                     text.append(65537 - text.size(), ' ');
                     writeFile(t.configPath(), text);
                   }},
        ConfigCase{"unknownKey", [](ListenerTest& t) { setConfig(t, "extra", json::Value(1)); }},
        ConfigCase{"twoObjects",
                   [](ListenerTest& t) { writeFile(t.configPath(), *json::write(t.config) + *json::write(t.config)); }},
        ConfigCase{"wrongType", [](ListenerTest& t) { setConfig(t, "pollSeconds", json::Value("5")); }},
        ConfigCase{"hostName", [](ListenerTest& t) { setConfig(t, "hookUrl", "http://localhost:1/hooks/agent"); }},
        ConfigCase{"noToken", [](ListenerTest& t) { setConfig(t, "hookToken", nullptr); }},
        ConfigCase{"relativeSpool", [](ListenerTest& t) { setConfig(t, "spoolDir", "spool"); }},
        ConfigCase{"poll301", [](ListenerTest& t) { setConfig(t, "pollSeconds", json::Value(301)); }}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

TEST_F(Spool, CommandLine) {
  auto r = listen({"--once", "--config"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Missing Mail configuration path\n");
  r = listen({"--once", "box-1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Unknown Mail listener flag\n");

  // The later --config wins; an empty path means the default one.
  const std::string other = home.file("other.json");
  writeFile(other, "{}");
  r = listen({"--config", other, "--config", configPath(), "--once", "--once"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = listen({"--config", configPath(), "--config", other, "--once"});
  EXPECT_EQ(r.exitCode, 1);
  r = listen({"--config", "", "--once"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(Spool, WithoutMachineIdentity) {
  ::unlink(home.file(".config/qel/machine.json").c_str());
  auto r = listen();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with(
      "Managed server identity is not installed. Mail requires this server's existing Qel identity\n"))
      << r.err;
}

TEST_F(Spool, SecondListenerIsRefusedWhileTheFirstRuns) {
  config.set("pollSeconds", json::Value(300));
  writeConfig();
  offer({});
  Background first = spawnQel({"mail", "listen"}, env());
  ASSERT_TRUE(first.waitFor([&] { return service.count("GET", "/api/mail/agent/deliveries") >= 1; }));
  auto r = listen();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Another Mail listener owns this spool or its lock is unavailable\n");
  EXPECT_EQ(::kill(first.pid, 0), 0) << "the first listener must keep running";
  EXPECT_EQ(service.count("GET", "/api/mail/agent/deliveries"), 1u);
  first.kill9();
  // Once the holder is gone the lock is free again.
  r = listen();
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// In-process on the test's clock: the pause between polls is the configured
// one (5 seconds when none is), and nothing follows the failed poll.
TEST_F(Spool, LoopPausesAndStopsAtTheFirstFailedPoll) {
  QEL_ONLY_ON(Linux, "runs in process on a clock that does not wait");
  std::size_t polls = 0;
  for (int seconds : {7, 0}) {
    config.set("pollSeconds", json::Value(seconds));
    writeConfig();
    service.on("GET", "/api/mail/agent/deliveries", answer(200, "{}"));
    service.on("GET", "/api/mail/agent/deliveries", answer(200, R"({"deliveries":null})"));
    service.on("GET", "/api/mail/agent/deliveries", answer(503, ""));
    auto r = listenInProcess({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Qel request failed (503); check connection and permissions\n");
    polls += 3;
    EXPECT_EQ(service.count("GET", "/api/mail/agent/deliveries"), polls);
  }
  using std::chrono::seconds;
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{seconds(7), seconds(7), seconds(5), seconds(5)}));
}

}  // namespace
}  // namespace qel::test
