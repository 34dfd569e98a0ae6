// The model input file of 'qel ai quote' and 'qel ai run'.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qel::ai {

inline constexpr std::size_t kInputLimit = 33554432;  // 32 MiB

// The bytes of a regular JSON file holding one object, at most 32 MiB.
// Errors: "Use --input with a regular JSON file up to 32 MiB", "Invalid JSON
// input", "Model input must be a JSON object".
Result<std::string> aiJSONFile(const std::string& path);

// Valid JSON text compacted the way the program writes JSON: white space
// outside strings removed; "<", ">", "&", U+2028 and U+2029 inside strings
// escaped; everything else (escapes, numbers, member order) kept as written.
std::string compactJSON(std::string_view text);

}  // namespace qel::ai
