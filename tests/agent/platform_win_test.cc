// What the host agent does differently on Windows: the installation names the
// platform "windows"; a successful OpenClaw listing gives a snapshot that is
// not supported; the hook bridge and the update refuse at once; OpenClaw is
// found by PATHEXT and a batch file runs through the command interpreter;
// the knowledge directories and files never pass.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/hook_bridge.h"
#include "agent/host.h"
#include "agent/knowledge.h"
#include "agent/skill.h"
#include "agent/snapshot.h"
#include "common/build_config.h"
#include "support/in_process.h"
#include "support/win/scripted_tool.h"

namespace qel::test {
namespace {

// On Windows, the installation names the platform, still finds a host name, and turns automatic
// OpenClaw configuration off.
TEST(AgentPlatformWin, InstallationNamesWindowsAndTheHost) {
  EXPECT_STREQ(agent::platformName(), "windows");
  EXPECT_FALSE(agent::systemHostName().empty());
  EXPECT_FALSE(agent::automaticOpenClawConfiguration());
}

// A batch file in a directory with spaces in its name, as npm installs the
// tool; the command interpreter of the system directory runs it.
TEST(AgentPlatformWin, ListedAgentsGiveAnUnsupportedSnapshotThroughTheBatchFile) {
  WinTempDir dir{"npm global"};
  const std::string script = dir.file("openclaw.cmd");
  // The script logs its arguments to calls.log with CRLF line ends, and the last check compares
  // that log byte for byte.
  writeWinFile(script,
               "@echo off\r\n"
               "echo %*>>\"" + dir.file("calls.log") + "\"\r\n"
               "if \"%1\"==\"agents\" echo [{\"id\":\"main\",\"isDefault\":true},{\"id\":\"bad id\"}]\r\n"
               "if \"%1\"==\"sessions\" echo {\"sessions\":[{\"key\":\"agent:main:main\",\"updatedAt\":1}]}\r\n");
  agent::HostSnapshot snapshot;
  snapshot.installed = true;
  agent::SnapshotOptions options;
  options.run.program = script;
  agent::listOpenClaw(snapshot, options);
  // Even a listing that succeeds leaves the snapshot unsupported, yet its agents and sessions are
  // still filled in.
  EXPECT_FALSE(snapshot.supported);
  EXPECT_EQ(snapshot.reason, "unsupported_openclaw");
  // "bad id" holds a space and is dropped, leaving only main.
  ASSERT_EQ(snapshot.agents.size(), 1u);
  EXPECT_EQ(snapshot.agents[0].id, "main");
  EXPECT_TRUE(snapshot.agents[0].isDefault);
  ASSERT_EQ(snapshot.sessions.size(), 1u);
  EXPECT_EQ(snapshot.sessions[0].key, "agent:main:main");
  // Sessions were asked for main alone, so the dropped id never reached the tool.
  EXPECT_EQ(readWinFile(dir.file("calls.log")), "agents list --json\r\nsessions --agent main --json\r\n");
}

TEST(AgentPlatformWin, FailedListingStaysLocalConfigurationUnavailable) {
  WinTempDir dir;
  const std::string script = dir.file("openclaw.cmd");
  // The script exits with 3. This failure gives a different reason from the success case above.
  writeWinFile(script, "@echo off\r\nexit /b 3\r\n");
  agent::HostSnapshot snapshot;
  agent::SnapshotOptions options;
  options.run.program = script;
  agent::listOpenClaw(snapshot, options);
  EXPECT_FALSE(snapshot.supported);
  EXPECT_EQ(snapshot.reason, "local_configuration_unavailable");
}

TEST(AgentPlatformWin, HookBridgeFailsAtOnceAndTouchesNothing) {
  WinTempDir dir;
  agent::AgentMailBinding binding;
  binding.id = "b1";
  binding.mailboxId = "mb1";
  binding.agentId = "main";
  binding.contextMode = "mail";
  binding.replyMode = "manual";
  binding.status = "active";
  binding.version = 1;
  // An empty list and a one-binding list get the same refusal, so the result does not depend on
  // what is eligible.
  for (const auto& eligible : {std::vector<agent::AgentMailBinding>{}, std::vector<agent::AgentMailBinding>{binding}}) {
    auto bridge = agent::agentHookBridge(FixedEnvironment({}), dir.file("state"), dir.path(), eligible);
    ASSERT_FALSE(bridge);
    EXPECT_EQ(bridge.error().text, "Automatic OpenClaw configuration currently supports Linux");
  }
  // The refusal leaves no bridge token file behind.
  EXPECT_FALSE(std::filesystem::exists(winPath(dir.file(agent::kBridgeTokenFile))));
}

TEST(AgentPlatformWin, UpdateRefuses) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // The update fails both with and without arguments and writes nothing to out; with --now, the
  // text points to the form without arguments.
  for (const Case& c : std::vector<Case>{
           {{"update"}, "Automatic Agent updates currently require Linux with systemd"},
           {{"update", "--now"}, "Use qel agent update without arguments"},
       }) {
    FixedEnvironment env({});
    io::Reader in;
    io::StringWriter out, err;
    ManualClock clock;
    Context ctx{in, out, err, env, clock};
    auto status = agent::runAgent(c.words, ctx);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(out.text, "");
  }
}

// Refused before anything is looked at: the home directory below holds an
// OpenClaw state directory, which Linux would install into.
TEST(AgentPlatformWin, InstallSkillRefusesWithTheGuide) {
  WinTempDir home;
  std::filesystem::create_directories(winPath(home.file(".openclaw")));
  // Both values of ifOpenClaw give the same refusal, whose text ends with the guide URL from the
  // build configuration.
  for (bool ifOpenClaw : {false, true}) {
    FixedEnvironment env({{"USERPROFILE", home.path()}});
    io::Reader in;
    io::StringWriter out, err;
    ManualClock clock;
    Context ctx{in, out, err, env, clock};
    auto status = agent::installSkillCommand(ifOpenClaw, ctx);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text,
              std::string("Automatic OpenClaw knowledge installation currently supports Ubuntu/Linux; standalone Mail "
                          "commands also support Windows. Guide: ") +
                  QEL_CLI_OPENCLAW_GUIDE_URL);
    EXPECT_EQ(out.text, "");
    // The skills directory under the existing state directory is still not created.
    EXPECT_FALSE(std::filesystem::exists(winPath(home.file(".openclaw/skills"))));
  }
}

TEST(AgentPlatformWin, KnowledgeDirectoriesFailAtTheHomeDirectory) {
  WinTempDir home;
  const std::string state = home.file(".openclaw");
  // A target inside the home directory fails the ownership check, while a target elsewhere gets
  // the unsafe-directory message instead.
  auto status = agent::knowledgeDirectories(home.path(), state + "\\skills\\qel-client");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Qel knowledge directories must be ordinary-user owned and not shared writable");
  // Nothing below the home directory was made on the way.
  EXPECT_FALSE(std::filesystem::exists(winPath(state)));

  WinTempDir other;
  status = agent::knowledgeDirectories(home.path(), other.file("x"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Unsafe Qel knowledge directory");

  // Even after the state directory exists, installKnowledge stops at the same ownership check.
  std::filesystem::create_directories(winPath(state));
  auto installed = agent::installKnowledge(home.path(), state);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "Qel knowledge directories must be ordinary-user owned and not shared writable");
}

// Inside the home directory as Windows names it: letter case aside, drive
// letter included.
TEST(AgentPlatformWin, StateDirectoryInsideTheHomeDirectoryIgnoresLetterCase) {
  // The non-ASCII letters check that case folding reaches beyond ASCII, so ÆRØ matches ærø.
  const std::string home = "C:\\Users\\Ærø Ann";
  const std::string refused =
      "Automatic Qel knowledge installation requires OpenClaw state inside the ordinary user's home";
  struct Case {
    std::string state;
    std::string result;  // the state directory, or the refusal
  };
  // An accepted state comes back normalized, with "..", "State\.." resolved and forward slashes
  // turned into backslashes, while the caller's letter case is kept. Refused are the home itself,
  // a path that leaves it through "..", a sibling whose name only begins with the home's name
  // ("Ærø Anne"), and another drive.
  for (const Case& c : std::vector<Case>{
           {"c:\\users\\ærø ann\\.openclaw", "c:\\users\\ærø ann\\.openclaw"},
           {"C:\\USERS\\ÆRØ ANN\\State\\..\\.openclaw", "C:\\USERS\\ÆRØ ANN\\.openclaw"},
           {"c:/Users/Ærø Ann/oc", "c:\\Users\\Ærø Ann\\oc"},
           {"c:\\users\\ærø ann", refused},
           {"C:\\Users\\Ærø Ann\\..\\Bob\\.openclaw", refused},
           {"C:\\Users\\Ærø Anne\\.openclaw", refused},
           {"D:\\Users\\Ærø Ann\\.openclaw", refused},
       }) {
    SCOPED_TRACE(c.state);
    auto state = agent::knowledgeState(FixedEnvironment({{"OPENCLAW_STATE_DIR", c.state}}), home);
    // Both outcomes are turned into one string, so a single comparison covers a path and a refusal
    // alike.
    EXPECT_EQ(state ? *state : state.error().text, c.result);
  }
}

TEST(AgentPlatformWin, ExistingKnowledgeFileNeverPasses) {
  WinTempDir dir;
  // A missing file is not an error; it reads as exists == false.
  auto missing = agent::readKnowledgeFile(dir.file("SKILL.md"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  writeWinFile(dir.file("SKILL.md"), "text");
  auto existing = agent::readKnowledgeFile(dir.file("SKILL.md"));
  // Any existing file, even four bytes of text, is refused.
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().text, "Unsafe or oversized existing Qel knowledge file");
}

TEST(AgentPlatformWin, OpenClawIsFoundByAnExecutableExtension) {
  struct Case {
    std::string name;
    std::string file;  // below the home directory; empty: none
    bool state;
    std::string pathext;
    bool found;
  };
  // A file is found only when .openclaw exists and the file's extension appears in PATHEXT, which
  // is compared without regard to letter case. The candidates lie under .local\bin,
  // .npm-global\bin and an nvm node version's bin.
  const std::vector<Case> cases = {
      {"npm batch file", ".local\\bin\\openclaw.cmd", true, ".COM;.EXE;.BAT;.CMD", true},
      {"executable in a candidate directory", ".npm-global\\bin\\openclaw.exe", true, ".COM;.EXE;.BAT;.CMD", true},
      {"lower-case PATHEXT entry", ".local\\bin\\openclaw.cmd", true, ".exe;.cmd", true},
      {"extension PATHEXT leaves out", ".local\\bin\\openclaw.cmd", true, ".COM;.EXE", false},
      {"file without extension", ".local\\bin\\openclaw", true, ".COM;.EXE;.BAT;.CMD", false},
      {"node version directory", ".nvm\\versions\\node\\v22.1.0\\bin\\openclaw.cmd", true, ".CMD", true},
      {"no state directory", ".local\\bin\\openclaw.cmd", false, ".CMD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinTempDir home;
    WinTempDir empty;
    ScopedVariables variables;
    // PATH names an empty directory, so only the candidate directories below the home can supply
    // the tool.
    variables.set("PATH", empty.path());
    variables.set("PATHEXT", c.pathext);
    const auto file = winPath(home.file(c.file));
    std::filesystem::create_directories(file.parent_path());
    writeWinFile(utf8Path(file), "@echo []\r\n");
    if (c.state) std::filesystem::create_directories(winPath(home.file(".openclaw")));
    EXPECT_EQ(agent::hasOpenClaw(home.path(), home.file(".openclaw")), c.found);
  }
}

TEST(AgentPlatformWin, OpenClawIsFoundOnTheSearchPath) {
  WinTempDir home, bin;
  std::filesystem::create_directories(winPath(home.file(".openclaw")));
  ScopedVariables variables;
  variables.set("PATHEXT", ".COM;.EXE;.BAT;.CMD");
  variables.set("PATH", bin.path());
  // With nothing on PATH the tool is missing. Once openclaw.cmd is written into the PATH directory
  // it is found, even though no home candidate holds it.
  EXPECT_FALSE(agent::hasOpenClaw(home.path(), home.file(".openclaw")));
  writeWinFile(bin.file("openclaw.cmd"), "@echo []\r\n");
  EXPECT_TRUE(agent::hasOpenClaw(home.path(), home.file(".openclaw")));
}

}  // namespace
}  // namespace qel::test
