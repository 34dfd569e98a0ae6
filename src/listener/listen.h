// Entry of `qel mail listen`.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace qel::listener {

// Takes all the Mail words, "listen" included.
Status runMailListen(const std::vector<std::string>& words, const io::Reader& in, io::Writer& out);

}  // namespace qel::listener
