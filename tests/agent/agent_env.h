// A private home for end-to-end runs of `qel agent`: its own HOME,
// XDG_CONFIG_HOME and OpenClaw state directory, and a bin directory that is
// the whole executable search path, where tests put fake `openclaw` and
// `systemctl` scripts.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/program.h"
#include "support/qel_runner.h"

namespace qel::test {

class AgentEnv {
 public:
  AgentEnv();

  TempDir dir;
  std::string home;     // dir/home
  std::string bin;      // dir/bin, the only PATH entry
  std::string state;    // home/.openclaw (not created)
  std::string xdg;      // home/xdg
  std::string config;   // home/.config/qel
  std::string log;      // dir/calls.log, where fake tools record their arguments

  std::string machinePath() const { return config + "/machine.json"; }
  std::string agentPath() const { return config + "/agent.json"; }
  std::string unitPath() const { return xdg + "/systemd/user/qel-host-agent.service"; }
  std::string skillPath() const { return state + "/skills/qel-client/SKILL.md"; }
  std::string provenancePath() const { return state + "/skills/qel-client/.qel-install.json"; }

  RunOptions options(const std::string& stdinData = "") const;
  RunResult run(const std::vector<std::string>& args, const std::string& stdinData = "") const;
  // The same in-process, with exactly these variables. Only for runs that
  // start no program: a program started in-process searches the test
  // process's own PATH, not bin.
  RunResult runInProcess(const std::vector<std::string>& args, const std::string& stdinData = "") const;
  // Row `index` of a table: in-process, but the first row through the real
  // binary, so that every table keeps one end-to-end run.
  RunResult row(std::size_t index, const std::vector<std::string>& args, const std::string& stdinData = "") const;

  // A shell script in bin; `body` follows "#!/bin/sh" and a line that
  // appends the tool's name and arguments to the log.
  void script(const std::string& name, const std::string& body) const;
  // systemctl that records its calls and fails for the given verb ("" never).
  void fakeSystemctl(const std::string& failingVerb = "") const;
  // openclaw that records its calls; `body` handles "$1" ... (default: exit 0).
  void fakeOpenClaw(const std::string& body) const;
  // The lines that fake tools have logged.
  std::vector<std::string> calls() const;
  // Against qel.exe: the scripted tool (QEL_TEST_SCRIPTED_TOOL) as
  // bin/schtasks.exe, answering each first argument as given: {argument,
  // exit status}.
  void fakeSchtasks(const std::vector<std::pair<std::string, int>>& answers) const;
  // The runs of the scripted tool, each its argument list.
  std::vector<std::vector<std::string>> schtasksCalls() const;
  // The two runs of a logon task registration as qel.exe makes them.
  std::vector<std::vector<std::string>> logonTaskRuns() const;
  // Checks the task definition the scripted tool was given last (it keeps a
  // copy): every element, for the action `command` and the user it names,
  // a SID; and that qel.exe removed the file once the tool was done.
  void expectTaskDefinition(const std::string& command) const;
  // The service manager of the program under test, recording its runs:
  // systemctl failing for the verb `failing` (as fakeSystemctl), or against
  // qel.exe schtasks.exe failing with status 1 for the first argument
  // `failing` ("/Create" or "/Run"); "" fails nothing.
  void fakeServiceManager(const std::string& failing = "") const;
  // How many times the service manager ran.
  std::size_t serviceManagerRuns() const;

  // Writes a registered identity (agent.json and machine.json, both 0600)
  // for `origin` and returns its host id.
  std::string registerHost(const std::string& origin, const std::string& token = std::string(43, 't')) const;
};

// A JSON reply of the fake service.
inline Reply jsonReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The current time in milliseconds since 1970.
long long nowMs();
// File mode bits (permission part), or -1 when the file is missing.
int modeOf(const std::string& path);
// SHA-256 as lowercase hex, by OpenSSL.
std::string opensslSha256Hex(const std::string& data);

}  // namespace qel::test
