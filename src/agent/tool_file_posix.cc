#include <unistd.h>

#include "agent/tool_file.h"

namespace qel::agent {

void removeToolFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace qel::agent
