// Entry of the 'mail' commands: the word that chooses a Mail command, the
// listener or the skill.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace qel::cli {

// The Mail usage text, without a final line feed.
const std::string& mailUsageText();

// Takes the words after the subsystem word, unparsed.
Status runMail(const std::vector<std::string>& words, const Context& ctx);

}  // namespace qel::cli
