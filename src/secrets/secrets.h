// Entry of the 'secrets' commands.
#pragma once

#include "common/args.h"
#include "common/context.h"
#include "common/error.h"

namespace qel::secrets {

// Takes the parsed words (the first being "secrets", at least two words) and flags.
Status runSecrets(const Args& args, const Context& ctx);

}  // namespace qel::secrets
