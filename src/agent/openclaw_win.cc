#include "agent/openclaw.h"

#include "common/environment.h"
#include "common/paths.h"
#include "process/process.h"

namespace qel::agent {

std::optional<std::vector<std::string>> toolCommand(const std::string& program, const std::vector<std::string>& args) {
  // A bare name is found the way the command interpreter would find it, with
  // PATHEXT: npm installs the tool as "openclaw.cmd".
  std::string path = program;
  if (paths::base(program) == program) {
    auto found = process::findOnPath(program);
    if (!found) return std::nullopt;
    path = *found;
  }
  if (!batchFile(path)) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // The interpreter from the system directory, never from the search path.
  auto systemRoot = processEnvironment().nonEmpty("SystemRoot");
  if (!systemRoot) return std::nullopt;
  return batchCommand(paths::join(*systemRoot, "System32\\cmd.exe"), path, args);
}

}  // namespace qel::agent
