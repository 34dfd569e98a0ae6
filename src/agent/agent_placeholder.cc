#include "agent/agent.h"

namespace qel::agent {

// Placeholder until this subsystem is built.
Status runAgent(const std::vector<std::string>&, const io::Reader&, io::Writer&) {
  return fail("Unknown command. Run qel help");
}

}  // namespace qel::agent
