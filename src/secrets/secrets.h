// Entry of the 'secrets' commands.
#pragma once

#include "common/args.h"
#include "common/error.h"
#include "common/io.h"

namespace qel::secrets {

// Takes the parsed words (the first being "secrets", at least two words) and flags.
Status runSecrets(const Args& args, const io::Reader& in, io::Writer& out);

}  // namespace qel::secrets
