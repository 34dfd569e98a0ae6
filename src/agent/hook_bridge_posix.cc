/*
 * Removes the file at a path with unlink; failures are not reported.
 */
#include <unistd.h>

#include "agent/hook_batch_file.h"

namespace qel::agent {

void removeBatchFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace qel::agent
