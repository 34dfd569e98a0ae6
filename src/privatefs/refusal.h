// The diagnostic trace of refused private files, shared by the platforms'
// checks so that every refusal reads alike: the path and the rule it broke.
#pragma once

#include <string>
#include <string_view>

namespace qel::privatefs::detail {

// Writes "private file <path> refused: <rule>" when the trace is on.
void refused(const std::string& path, std::string_view rule);

}  // namespace qel::privatefs::detail
