// The trusted release keys of the test build qel_test_release, linked in place
// of the list generated from the QEL_RELEASE_KEYS build setting.
#include "agent/release_keys.h"
#include "support/test_release_keys.h"

namespace qel::agent {

const std::vector<std::string>& releaseKeys() {
  static const std::vector<std::string> keys{test::kReleaseKeyOne.publicKey, test::kReleaseKeyTwo.publicKey};
  return keys;
}

}  // namespace qel::agent
