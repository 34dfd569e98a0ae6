/*
 * Reports this host's name through gethostname, names the platform linux, and always allows
 * automatic OpenClaw configuration.
 */
#include <climits>
#include <unistd.h>

#include "agent/host.h"

namespace qel::agent {

std::string systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is held back so the buffer stays NUL-terminated even when the name fills it.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

const char* platformName() { return "linux"; }

bool automaticOpenClawConfiguration() { return true; }

}  // namespace qel::agent
