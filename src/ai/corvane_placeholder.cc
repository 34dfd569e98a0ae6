#include "ai/corvane.h"

namespace qel::ai {

// Placeholder until this subsystem is built.
Status runCorvane(const std::vector<std::string>&, const io::Reader&, io::Writer&) {
  return fail("Unknown command. Run qel help");
}

}  // namespace qel::ai
