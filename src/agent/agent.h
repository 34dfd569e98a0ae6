// Entry of the 'agent' commands.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace qel::agent {

// Takes the words after the subsystem word, unparsed.
Status runAgent(const std::vector<std::string>& words, const io::Reader& in, io::Writer& out);

}  // namespace qel::agent
