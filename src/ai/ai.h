// Entry of the 'ai' commands.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace qel::ai {

// Takes the words after the subsystem word, unparsed.
Status runAI(const std::vector<std::string>& words, const Context& ctx);

}  // namespace qel::ai
