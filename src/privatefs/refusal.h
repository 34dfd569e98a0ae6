// The diagnostic trace of refused private files, shared by the platforms'
// checks so that every refusal reads alike: the path and the rule it broke.
#pragma once

#include <string>
#include <string_view>

#include "privatefs/privatefs.h"

namespace qel::privatefs::detail {

// Writes "private file <path> refused: <rule>" when the trace is on.
void refused(const std::string& path, std::string_view rule);

// What a status found, as a refusal names it: "a regular file", "a
// directory", the platform's name of a link, or "a special file".
std::string fileType(const FileStatus& status);

// After the `attempt`-th look found the file replaced by another qel
// process: whether to look once more; false at the last look allowed
// (kSafeFileLooks). Both are traced.
bool lookAgain(const std::string& path, int attempt);

}  // namespace qel::privatefs::detail
