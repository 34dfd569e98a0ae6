/*
 * Test fixture for end-to-end runs of qel agent inside a temporary directory. The constructor lays
 * out the paths and creates only home and bin. options builds the environment for every run; run
 * and runInProcess execute the binary or the in-process entry point with it, and row splits a
 * table between the two. The fake tools share files under the directory: scripts append to
 * calls.log, while the scripted schtasks tool reads schtasks.script, logs to schtasks.log and
 * keeps a copy of the definition in schtasks.kept. The reader methods parse those files back, and
 * registerHost writes identity files for tests that need a registered host.
 */
#include "agent_env.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "crypto/crypto.h"
#include "support/in_process.h"
#include "support/task_xml.h"

namespace qel::test {

// state, xdg and config are only named here; registerHost creates config, and nothing here creates
// state or xdg.
AgentEnv::AgentEnv() {
  home = dir.path() + "/home";
  bin = dir.path() + "/bin";
  state = home + "/.openclaw";
  xdg = home + "/xdg";
  config = home + "/.config/qel";
  log = dir.path() + "/calls.log";
  makeDirectory(home);
  makeDirectory(bin);
}

RunOptions AgentEnv::options(const std::string& stdinData) const {
  RunOptions o;
  o.stdinData = stdinData;
  // PATH holds only bin, so any tool the program looks up by name is either a fake placed there or
  // is not found.
  o.env = {{"HOME", home}, {"XDG_CONFIG_HOME", xdg}, {"OPENCLAW_STATE_DIR", programPath(state)}, {"PATH", bin}};
  if (againstWindows()) {
    // These variables point the scripted schtasks tool at its log, its answer script and the file
    // where it keeps a copy of what follows /XML. They are the same paths that schtasksCalls,
    // fakeSchtasks and expectTaskDefinition read or write.
    o.env.emplace_back("QEL_FAKE_LOG", programPath(dir.path() + "/schtasks.log"));
    o.env.emplace_back("QEL_FAKE_SCRIPT", programPath(dir.path() + "/schtasks.script"));
    o.env.emplace_back("QEL_FAKE_KEEP_AFTER", "/XML");
    o.env.emplace_back("QEL_FAKE_KEEP", programPath(dir.path() + "/schtasks.kept"));
  }
  // Removing these keeps variables from the test process's own environment from sending
  // configuration or AI settings away from this private home.
  o.unsetEnv = {"QEL_CONFIG_FILE", "QEL_EXTERNAL_CONFIG_FILE", "QEL_AI_CONFIG_FILE", "QEL_AI_API_KEY",
                "QEL_AI_ORIGIN"};
  o.cwd = dir.path();
  return o;
}

RunResult AgentEnv::run(const std::vector<std::string>& args, const std::string& stdinData) const {
  return runQel(args, options(stdinData));
}

RunResult AgentEnv::runInProcess(const std::vector<std::string>& args, const std::string& stdinData) const {
  RunOptions o = options(stdinData);
  o.cwd.clear();  // nothing of the agent reads the working directory: every path here is absolute
  return qel::test::runInProcess(args, o);
}

RunResult AgentEnv::row(std::size_t index, const std::vector<std::string>& args, const std::string& stdinData) const {
  return index == 0 ? run(args, stdinData) : runInProcess(args, stdinData);
}

void AgentEnv::script(const std::string& name, const std::string& body) const {
  // The log line is appended before body runs, so a call is recorded even when body then exits
  // with a failure.
  writeFile(bin + "/" + name,
            "#!/bin/sh\necho \"" + name + " $*\" >> '" + log + "'\n" + body + "\n", 0755);
}

void AgentEnv::fakeSystemctl(const std::string& failingVerb) const {
  // The verb is compared with the script's second argument ($2). A match exits 3 and every other
  // call exits 0, e.g. with failingVerb "stop", "systemctl x stop" exits 3.
  script("systemctl", failingVerb.empty() ? "exit 0" : "[ \"$2\" = '" + failingVerb + "' ] && exit 3\nexit 0");
}

void AgentEnv::fakeOpenClaw(const std::string& body) const { script("openclaw", body); }

std::vector<std::string> AgentEnv::calls() const {
  std::vector<std::string> out;
  // No log file means no fake tool has run yet, which gives an empty list rather than an error.
  if (!exists(log)) return out;
  std::istringstream in(readFile(log));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void AgentEnv::fakeSchtasks(const std::vector<std::pair<std::string, int>>& answers) const {
  const char* tool = std::getenv("QEL_TEST_SCRIPTED_TOOL");
  // An ASSERT failure in a void helper only returns from this helper, so the calling test goes on
  // unless it checks for a fatal failure.
  ASSERT_TRUE(tool != nullptr && *tool) << "QEL_TEST_SCRIPTED_TOOL names no scripted tool";
  writeFile(bin + "/schtasks.exe", readFile(tool), 0755);
  std::string script;
  // Each answer becomes one line of argument, tab, status and tab; for example {"/Run", 1} becomes
  // "/Run\t1\t\n".
  for (const auto& [argument, status] : answers) script += argument + "\t" + std::to_string(status) + "\t\n";
  writeFile(dir.path() + "/schtasks.script", script);
}

std::vector<std::vector<std::string>> AgentEnv::schtasksCalls() const {
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> run;
  std::istringstream in(exists(dir.path() + "/schtasks.log") ? readFile(dir.path() + "/schtasks.log") : "");
  for (std::string line; std::getline(in, line);) {
    // A line holding "." closes a run, and every other line has its first character dropped before
    // it is kept. Lines after the last "." are not returned.
    if (line == ".") {
      runs.push_back(std::move(run));
      run.clear();
    } else {
      run.push_back(line.substr(1));
    }
  }
  return runs;
}

std::vector<std::vector<std::string>> AgentEnv::logonTaskRuns() const {
  // The expected runs depend only on the task name and on the definition path under home, which
  // qel.exe is expected to use.
  const std::string task = "Qel Host Agent";
  return {{"/Create", "/F", "/TN", task, "/XML", programPath(home + "/.config/qel/.qel-logon-task.xml")},
          {"/Run", "/TN", task}};
}

void AgentEnv::expectTaskDefinition(const std::string& command) const {
  const std::string kept = exists(dir.path() + "/schtasks.kept") ? readFile(dir.path() + "/schtasks.kept") : "";
  // A missing copy file and text that is not valid UTF-16 both become an empty string, which
  // parseTaskXml fails on, so the assertion below stops the check.
  auto doc = parseTaskXml(utf16File(kept).value_or(""));
  ASSERT_TRUE(doc) << "no readable task definition was kept";
  const std::string userEntry = "Task/Principals/Principal/UserId=";
  auto user = std::find_if(doc->entries.begin(), doc->entries.end(),
                           [&](const std::string& e) { return e.starts_with(userEntry); });
  ASSERT_NE(user, doc->entries.end());
  const std::string sid = user->substr(userEntry.size());
  // Only the SID's prefix is checked. The full SID is then passed into the expected entries, so
  // the comparison does not depend on which user runs the test.
  EXPECT_TRUE(sid.starts_with("S-1-5-")) << sid;
  EXPECT_EQ(doc->entries, logonTaskEntries(command, sid));
  EXPECT_FALSE(exists(home + "/.config/qel/.qel-logon-task.xml"));
}

void AgentEnv::fakeServiceManager(const std::string& failing) const {
  if (!againstWindows()) return fakeSystemctl(failing);
  // Only /Create and /Run get answers; with failing "" both exit 0.
  fakeSchtasks({{"/Create", failing == "/Create" ? 1 : 0}, {"/Run", failing == "/Run" ? 1 : 0}});
}

std::size_t AgentEnv::serviceManagerRuns() const {
  // Against qel.exe this counts schtasks runs; otherwise it counts systemctl lines in the shared
  // log, so openclaw calls are not counted.
  if (againstWindows()) return schtasksCalls().size();
  const auto lines = calls();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("systemctl "); }));
}

std::string AgentEnv::registerHost(const std::string& origin, const std::string& token) const {
  crypto::init();
  auto keys = crypto::generateKeyPair();
  const std::string hostId = "0123abcd-0123-4567-89ab-0123456789ab";
  makeDirectory(home + "/.config");
  makeDirectory(config);
  // The JSON is built by string concatenation, so origin and token must not contain characters
  // that JSON requires to be escaped.
  writeFile(agentPath(), "{\"url\":\"" + origin + "\",\"privateKey\":\"" + crypto::base64url(keys->privateKey) +
                             "\",\"hostId\":\"" + hostId + "\",\"token\":\"" + token + "\"}");
  writeFile(machinePath(), "{\"hostId\":\"" + hostId + "\",\"identityKind\":\"registered-host\",\"token\":\"" +
                               token + "\",\"url\":\"" + origin + "\"}");
  return hostId;
}

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  // lstat reports a symlink's own mode, not its target's.
  return static_cast<int>(st.st_mode & 07777);
}

std::string opensslSha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest sets length, which is 32 for SHA-256, so the output has 64 hex characters; if
  // length stays 0, the result is empty.
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Three bytes hold the two hex digits plus the terminator that snprintf writes.
  char buf[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

}  // namespace qel::test
