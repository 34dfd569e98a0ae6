// Environment variables as a command sees them. The entry point hands the
// commands the process's own; a test hands them a fixed set, so that a
// command run in-process reads nothing of the test runner's setup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; nullopt when it is unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // The value when it is set and not empty (an empty value counts as unset
  // for every variable this program reads).
  std::optional<std::string> nonEmpty(std::string_view name) const;
};

// The process's own environment.
const Environment& processEnvironment();

}  // namespace qel
