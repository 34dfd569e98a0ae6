#include "common/environment.h"

namespace qel {

std::optional<std::string> Environment::nonEmpty(std::string_view name) const {
  auto value = get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace qel
