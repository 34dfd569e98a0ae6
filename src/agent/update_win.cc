#include "agent/update.h"

namespace qel::agent {

// There is no automatic update on Windows: the command refuses before it
// looks at the identity, the service or the executable.
Status updateAgent(const Environment&, const std::vector<std::string>&, io::Writer&) {
  return fail("Automatic Agent updates currently require Linux with systemd");
}

}  // namespace qel::agent
