#include "agent/openclaw.h"

namespace qel::agent {

std::optional<std::vector<std::string>> toolCommand(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace qel::agent
