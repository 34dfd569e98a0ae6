#include "listener/listen.h"

namespace qel::listener {

// Placeholder until the listener is built.
Status runMailListen(const std::vector<std::string>&, const io::Reader&, io::Writer&) {
  return fail("Use qel mail help for connection, reply/send and listener commands");
}

}  // namespace qel::listener
