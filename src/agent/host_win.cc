#include <windows.h>

#include <string>

#include "agent/host.h"
#include "common/windows_win.h"

namespace qel::agent {

std::string systemHostName() {
  // The DNS host name, as the machine calls itself on the network; the
  // NetBIOS name would be cut to 15 upper-case characters.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return "";
  name.resize(size);
  return windows::narrow(name).value_or("");
}

const char* platformName() { return "windows"; }

bool automaticOpenClawConfiguration() { return false; }

}  // namespace qel::agent
