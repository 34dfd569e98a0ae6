// Secret values from standard input.
#pragma once

#include <string>

#include "common/error.h"
#include "common/io.h"

namespace qel::io {

// One value from standard input: a terminal is refused, at most 16384 bytes,
// one final LF and then one CR removed, empty refused.
Result<std::string> stdinValue(const io::Reader& in);

}  // namespace qel::io
