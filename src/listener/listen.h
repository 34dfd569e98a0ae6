// Entry of `qel mail listen`.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace qel::listener {

// Takes all the Mail words, "listen" included.
Status runMailListen(const std::vector<std::string>& words, const ::qel::Context& ctx);

}  // namespace qel::listener
