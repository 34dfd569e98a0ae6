// The command entry: dispatch of the program's words to the subsystems.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace qel::cli {

// The 45-line usage text, without a final newline.
const std::string& usageText();

Status run(const std::vector<std::string>& words, const io::Reader& in, io::Writer& out);

}  // namespace qel::cli
