#include "secrets/secrets.h"

namespace qel::secrets {

// Placeholder until the secrets commands are built.
Status runSecrets(const cli::Args&, const io::Reader&, io::Writer&) { return fail("Unknown command. Run qel help"); }

}  // namespace qel::secrets
