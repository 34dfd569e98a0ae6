// Secret values from standard input, and request identifiers.
#pragma once

#include <string>

#include "common/error.h"
#include "common/io.h"

namespace qel::cli {

// One value from standard input: a terminal is refused, at most 16384 bytes,
// one final LF and then one CR removed, empty refused.
Result<std::string> stdinValue(const io::Reader& in);

// A random version-4 UUID in lowercase text.
Result<std::string> uuid();

}  // namespace qel::cli
