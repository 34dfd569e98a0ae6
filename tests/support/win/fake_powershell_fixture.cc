#include "support/win/fake_powershell_fixture.h"

#include <fstream>
#include <sstream>

#include "support/win/fake_acl.h"

// The build names the program (support/win/programs/fake_powershell.cc); a
// build that does not cannot run the tests that need it.
#ifndef QEL_FAKE_POWERSHELL
#define QEL_FAKE_POWERSHELL ""
#endif

namespace qel::test::win {

bool FakePowerShell::built() { return std::string(QEL_FAKE_POWERSHELL).size() > 0; }

FakePowerShell::FakePowerShell() : systemRoot_(dir_.at("sys")) {
  std::string dir = systemRoot_;
  ready_ = ::CreateDirectoryW(widen(dir).c_str(), nullptr);
  for (const char* part : {"System32", "WindowsPowerShell", "v1.0"}) {
    dir += "\\";
    dir += part;
    ready_ = ready_ && ::CreateDirectoryW(widen(dir).c_str(), nullptr);
  }
  ready_ = ready_ && ::CopyFileW(widen(hostPath(QEL_FAKE_POWERSHELL)).c_str(), widen(dir + "\\powershell.exe").c_str(), FALSE);
  root_.emplace("SystemRoot", systemRoot_);
  state_.emplace("QEL_FAKE_ACL_STATE", dir_.at("acl-state"));
  log_.emplace("QEL_FAKE_ACL_LOG", dir_.at("acl-log"));
}

bool FakePowerShell::setAcl(const std::string& path, const std::string& state) {
  auto info = fakeacl::objectInfo(widen(path));
  if (!info) return false;
  std::ofstream out(widen(dir_.at("acl-state")).c_str(), std::ios::app | std::ios::binary);
  out << fakeacl::key(*info) << ' ' << state << '\n';
  return static_cast<bool>(out.flush());
}

std::vector<FakePowerShell::Call> FakePowerShell::calls() const {
  std::vector<Call> lines;
  if (!exists(dir_.at("acl-log"))) return lines;
  std::istringstream in(readFile(dir_.at("acl-log")));
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    Call call;
    call.verb = line.substr(0, first);
    call.size = std::stoull(line.substr(first + 1, second - first - 1));
    call.path = line.substr(second + 1);
    lines.push_back(call);
  }
  return lines;
}

std::vector<std::string> FakePowerShell::verbsFor(const std::string& path) const {
  std::vector<std::string> verbs;
  for (const auto& c : calls()) {
    if (c.path == path) verbs.push_back(c.verb);
  }
  return verbs;
}

}  // namespace qel::test::win
