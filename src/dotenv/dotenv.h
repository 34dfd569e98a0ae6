// Dotenv delivery: a granted value written into a protected, Git-ignored
// dotenv file without disturbing its other variables.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "dotenv/git.h"

namespace qel::dotenv {

// The assignment line "NAME=<encoded value>" (no line feed).
Result<std::string> encodeEnv(std::string_view name, std::string_view value);
// The dotenv text with NAME set to value.
Result<std::string> updateEnv(std::string_view text, std::string_view name, std::string_view value);
// Writes NAME=value into the dotenv file at `path` (as given on the command
// line), after the Git checks run as `git` says.
Status saveEnv(const std::string& path, const std::string& name, const std::string& value, const GitRun& git = {});

}  // namespace qel::dotenv
