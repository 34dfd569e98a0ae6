// The host snapshot's OpenClaw queries in process, with the tool's deadline
// and the session window shortened: a hanging command is killed with
// everything it started, a slow session query closes the window for the
// agents after it, and the tool runs without restarting itself.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/snapshot.h"
#include "support/qel_runner.h"

namespace qel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class SnapshotTest : public ::testing::Test {
 protected:
  // A fake openclaw whose `case "$1"` arms are `body`; every call is logged.
  void tool(const std::string& body) {
    writeFile(program(), "#!/bin/sh\necho \"$*\" >> '" + dir.path() + "/calls.log'\ncase \"$1\" in\n" + body +
                             "\n*) exit 2 ;;\nesac\n",
              0755);
  }
  std::string program() const { return dir.path() + "/openclaw"; }
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

  agent::HostSnapshot list(std::chrono::milliseconds deadline, std::chrono::milliseconds window = 25s) const {
    agent::HostSnapshot snapshot;
    snapshot.installed = true;
    agent::SnapshotOptions options;
    options.run.program = program();
    options.run.deadline = deadline;
    options.sessionWindow = window;
    agent::listOpenClaw(snapshot, options);
    return snapshot;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    if (!exists(path("calls.log"))) return out;
    const std::string all = readFile(path("calls.log"));
    for (std::size_t at = 0, end; at < all.size(); at = end + 1) {
      end = all.find('\n', at);
      out.push_back(all.substr(at, end - at));
    }
    return out;
  }

  // Whether the process whose id a fake wrote into `file` still runs (a
  // zombie does not); waits a little, since a kill takes effect at once but
  // not necessarily before this looks.
  bool stillRunning(const std::string& file) const {
    const std::string stat = "/proc/" + std::to_string(std::stoi(readFile(path(file)))) + "/stat";
    for (int i = 0; i < 50; ++i) {
      if (!exists(stat)) return false;
      const std::string text = readFile(stat);
      const std::size_t close = text.rfind(')');
      if (close != std::string::npos && text.compare(close, 3, ") Z") == 0) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  TempDir dir;
};

TEST_F(SnapshotTest, HangingSessionQueryIsKilledWithWhatItStarted) {
  // The slow agent's query leaves a background child and hangs; if it were
  // not killed it would answer late with a session of its own.
  tool("agents) echo '[{\"id\":\"slow\"},{\"id\":\"fine\"}]' ;;\n"
       "sessions) if [ \"$3\" = slow ]; then\n"
       "    /bin/sleep 60 & echo $! > '" + path("child.pid") + "'\n"
       "    echo $$ > '" + path("tool.pid") + "'; /bin/sleep 20\n"
       "    echo '{\"sessions\":[{\"key\":\"late\"}]}'; exit 0\n"
       "  fi\n"
       "  echo '{\"sessions\":[{\"key\":\"s1\",\"updatedAt\":1}]}' ;;");
  const auto snapshot = list(500ms);
  EXPECT_EQ(snapshot.reason, "supported");
  EXPECT_TRUE(snapshot.supported);
  ASSERT_EQ(snapshot.agents.size(), 2u);
  ASSERT_EQ(snapshot.sessions.size(), 1u);
  EXPECT_EQ(snapshot.sessions[0].agentId, "fine");
  EXPECT_EQ(snapshot.sessions[0].key, "s1");
  EXPECT_EQ(snapshot.sessions[0].updatedAt, 1);
  EXPECT_FALSE(stillRunning("tool.pid"));
  EXPECT_FALSE(stillRunning("child.pid"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"agents list --json", "sessions --agent slow --json",
                                               "sessions --agent fine --json"}));
}

TEST_F(SnapshotTest, HangingListingLeavesTheAgentsUnavailable) {
  tool("agents) echo $$ > '" + path("tool.pid") + "'; exec /bin/sleep 60 ;;");
  const auto snapshot = list(500ms);
  EXPECT_EQ(snapshot.reason, "local_configuration_unavailable");
  EXPECT_FALSE(snapshot.supported);
  EXPECT_TRUE(snapshot.agents.empty());
  EXPECT_FALSE(stillRunning("tool.pid"));
  EXPECT_EQ(calls(), std::vector<std::string>{"agents list --json"});
}

// The window is measured from the end of the listing: a query started inside
// it finishes (within its own deadline), and no query starts after it.
TEST_F(SnapshotTest, SessionQueriesStartOnlyWithinTheWindow) {
  tool("agents) /bin/sleep 1; echo '[{\"id\":\"a\"},{\"id\":\"b\"},{\"id\":\"c\"}]' ;;\n"
       "sessions) /bin/sleep 1; echo '{\"sessions\":[{\"key\":\"k-'\"$3\"'\"}]}' ;;");
  const auto snapshot = list(30s, 500ms);
  EXPECT_EQ(snapshot.reason, "supported");
  ASSERT_EQ(snapshot.agents.size(), 3u);
  ASSERT_EQ(snapshot.sessions.size(), 1u);
  EXPECT_EQ(snapshot.sessions[0].agentId, "a");
  EXPECT_EQ(snapshot.sessions[0].key, "k-a");
  EXPECT_FALSE(snapshot.sessions[0].updatedAt.has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{"agents list --json", "sessions --agent a --json"}));
}

// OpenClaw restarts itself in a detached child unless told not to; such a
// child would escape the kill at the deadline.
TEST_F(SnapshotTest, ToolRunsWithoutRestartingItselfAndWithEmptyInput) {
  tool("agents) read line && exit 3\n"
       "  echo '[{\"id\":\"respawn-'\"${OPENCLAW_NO_RESPAWN:-unset}\"'\"}]' ;;\n"
       "sessions) echo '{\"sessions\":[]}' ;;");
  const auto snapshot = list(30s);
  ASSERT_EQ(snapshot.agents.size(), 1u);
  EXPECT_EQ(snapshot.agents[0].id, "respawn-1");
}

// Members of OpenClaw's answers decode by one rule: names ignore letter case,
// a later duplicate overrides an earlier one but a null one leaves the value
// as it was, and a member of the wrong type anywhere in a session listing
// fails that listing. `id` and `isDefault` are judged on the value that
// stands last, null included.
TEST_F(SnapshotTest, AnswersDecodeByOneMemberRule) {
  struct Case {
    const char* agent;
    const char* sessions;  // the agent's listing
    std::vector<std::string> keys;  // "key@updatedAt" of its sessions kept, "key" without a time
  };
  const std::vector<Case> cases = {
      {"nulls", R"({"sessions":[{"key":"kept","key":null,"UpdatedAt":7,"updatedAt":null}]})", {"kept@7"}},
      {"case", R"({"SESSIONS":[{"KEY":"upper"}],"unknown":{"x":[1]}})", {"upper"}},
      {"wrongfirst", R"({"sessions":[{"key":5,"key":"later"}]})", {}},
      {"wrongunused", R"({"sessions":[{"key":"k","updatedAt":"1"}]})", {}},
      {"exponent", R"({"sessions":[{"key":"k","updatedAt":1e3}]})", {}},
      {"fraction", R"({"sessions":[{"key":"k","updatedAt":1.0}]})", {}},
      {"resetlist", R"({"sessions":[{"key":"gone"}],"sessions":null})", {}},
      {"nullelement", R"({"sessions":[null,{"key":"after"}]})", {"after"}},
  };
  std::string listing = "[";
  std::string arms;
  for (const Case& c : cases) {
    listing += std::string(listing.size() > 1 ? "," : "") + "{\"id\":\"" + c.agent + "\"}";
    arms += std::string("  ") + c.agent + ") echo '" + c.sessions + "' ;;\n";
  }
  // Agents whose id stands last as something else than a safe string are
  // skipped; isDefault is true only for a literal true that stands last.
  listing += R"(,{"id":"dup","id":5},{"id":5,"Id":"typed","isDefault":true},{"id":"reset","isDefault":true,"ISDEFAULT":null}])";
  tool("agents) echo '" + listing + "' ;;\nsessions) case \"$3\" in\n" + arms + "  *) echo '{}' ;;\n  esac ;;");
  const auto snapshot = list(30s);
  ASSERT_EQ(snapshot.reason, "supported");

  std::vector<std::string> agents;
  for (const auto& a : snapshot.agents) agents.push_back(a.id + (a.isDefault ? "*" : ""));
  std::vector<std::string> expectedAgents;
  for (const Case& c : cases) expectedAgents.push_back(c.agent);
  expectedAgents.push_back("typed*");
  expectedAgents.push_back("reset");
  EXPECT_EQ(agents, expectedAgents);

  for (const Case& c : cases) {
    std::vector<std::string> kept;
    for (const auto& s : snapshot.sessions) {
      if (s.agentId == c.agent) kept.push_back(s.key + (s.updatedAt ? "@" + std::to_string(*s.updatedAt) : ""));
    }
    EXPECT_EQ(kept, c.keys) << c.agent;
  }
}

}  // namespace
}  // namespace qel::test
