// Entry of the 'agent' commands.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace qel::agent {

// Takes the words after the subsystem word, unparsed.
Status runAgent(const std::vector<std::string>& words, const Context& ctx);

}  // namespace qel::agent
