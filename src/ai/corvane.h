// Entry of the 'corvane' commands.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace qel::ai {

// Takes the words after the subsystem word, unparsed.
Status runCorvane(const std::vector<std::string>& words, const io::Reader& in, io::Writer& out);

}  // namespace qel::ai
