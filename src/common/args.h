// The flag parser of the top-level commands.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace qel {

struct Args {
  std::vector<std::string> words;             // positional words, command word included
  std::map<std::string, std::string> flags;   // name (without "--") to value; booleans "true"

  // The flag's value, or "" when absent (an empty value counts as not given).
  std::string flag(const std::string& name) const;
  bool has(const std::string& name) const { return !flag(name).empty(); }
};

// Errors: "Missing --%s value", "Unknown flag --%s".
Result<Args> parseArgs(const std::vector<std::string>& words);

}  // namespace qel
