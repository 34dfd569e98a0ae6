#include "common/environment.h"

#include <cstdlib>

namespace qel {

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

std::optional<std::string> Environment::nonEmpty(std::string_view name) const {
  auto value = get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

const Environment& processEnvironment() {
  static const ProcessEnvironment environment;
  return environment;
}

}  // namespace qel
