// The command entry: dispatch of the program's words to the subsystems.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace qel::cli {

// The 45-line usage text, without a final newline.
const std::string& usageText();

Status run(const Context& ctx, const std::vector<std::string>& words);

// The whole program on the words after its name: a failed run's sentence
// goes to the context's error stream as one line. The exit status: 0 on
// success, 1 on failure.
int execute(const Context& ctx, const std::vector<std::string>& words);

}  // namespace qel::cli
