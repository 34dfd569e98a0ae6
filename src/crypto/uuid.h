// Request identifiers.
#pragma once

#include <string>

#include "common/error.h"

namespace qel::crypto {

// A random version-4 UUID in lowercase text.
Result<std::string> uuid();

}  // namespace qel::crypto
