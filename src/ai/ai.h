// Entry of the 'ai' commands.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace qel::ai {

// Takes the words after the subsystem word, unparsed.
Status runAI(const std::vector<std::string>& words, const io::Reader& in, io::Writer& out);

}  // namespace qel::ai
