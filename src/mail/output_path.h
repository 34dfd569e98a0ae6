// The rules for an explicit Mail output file: a plain local path without
// traversal, device names or symbolic-link directories above it, naming either
// nothing yet or a regular single-link file that may be replaced.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qel::mail {

inline constexpr const char* kUnsafeOutput =
    "Unsafe Mail output path; use a regular local file without traversal or symlink directories";
inline constexpr const char* kOutputExists = "Mail output exists; choose a new path or explicitly use --overwrite";

// The name checks alone (no file system access): empty, "-", network paths,
// NUL/CR/LF, "..", colons (outside a leading drive designator on Windows), pieces ending in
// "." or " ", and device names (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9,
// LPT0-9, with or without extension, in any letter case).
bool outputNameAcceptable(std::string_view path);

// Checks a path for saving and returns it absolute. Errors kUnsafeOutput, or
// kOutputExists for an existing regular file when overwrite is not set.
Result<std::string> mailOutputPath(std::string_view path, bool overwrite);

}  // namespace qel::mail
