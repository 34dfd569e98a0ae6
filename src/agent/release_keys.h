// The Ed25519 public keys that sign official releases (URL-safe base64). They
// are fixed when the program is built (the QEL_RELEASE_KEYS build setting)
// and never read from the network, the environment or a file. A build without
// keys never updates itself.
//
// The list is defined in a file of its own, generated at build time, so that a
// test build can link a list of test keys in its place.
#pragma once

#include <string>
#include <vector>

namespace qel::agent {

const std::vector<std::string>& releaseKeys();

}  // namespace qel::agent
