// The flag reader shared by the 'ai' and 'corvane' command groups.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel::ai {

// The refusal of a flag the command does not take.
inline constexpr const char* kUnsupportedFlag = "Flag not supported by this AI command";

struct AIArgs {
  std::vector<std::string> words;            // plain words in order, subcommand included
  std::map<std::string, std::string> flags;  // name without "--" to value; --key-stdin is "true"

  bool given(const std::string& name) const { return flags.contains(name); }
  // The flag's value, "" when absent.
  std::string flag(const std::string& name) const;
  // True when no flag outside `allowed` was given.
  bool onlyFlags(std::initializer_list<std::string_view> allowed) const;
};

// Splits words into plain words and flags. Flags may stand anywhere.
// Errors: "Duplicate AI flag", "Unknown AI flag", "Missing AI flag value".
Result<AIArgs> aiArgs(const std::vector<std::string>& words);

}  // namespace qel::ai
