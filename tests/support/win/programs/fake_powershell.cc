// A stand-in for the system's powershell.exe in the Windows tests; see
// fake_acl.h for what it accepts, keeps and answers.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/win/fake_acl.h"

namespace {

using namespace qel::test;

// The three scripts as the system must receive them, typed here apart from
// the program's own copy so that a slip in either shows.
const wchar_t* const kVerify =
    L"$ErrorActionPreference='Stop'; $a=Get-Acl -LiteralPath $env:QEL_PRIVATE_FILE; "
    L"$sid=[System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value; $allowed=@($sid,'S-1-5-18',"
    L"'S-1-5-32-544'); foreach($r in $a.Access){if($r.AccessControlType -eq 'Allow' -and $r.IdentityReference."
    L"Translate([System.Security.Principal.SecurityIdentifier]).Value -notin $allowed){exit 1}}";
const wchar_t* const kProtectFile =
    L"$ErrorActionPreference='Stop'; $sid=[System.Security.Principal.WindowsIdentity]::GetCurrent().User; "
    L"$acl=New-Object System.Security.AccessControl.FileSecurity; $acl.SetOwner($sid); "
    L"$acl.SetAccessRuleProtection($true,$false); $rule=New-Object System.Security.AccessControl."
    L"FileSystemAccessRule($sid,'FullControl','Allow'); $acl.AddAccessRule($rule); Set-Acl -LiteralPath "
    L"$env:QEL_PRIVATE_FILE -AclObject $acl";
const wchar_t* const kProtectDirectory =
    L"$ErrorActionPreference='Stop'; $sid=[System.Security.Principal.WindowsIdentity]::GetCurrent().User; "
    L"$acl=New-Object System.Security.AccessControl.DirectorySecurity; $acl.SetOwner($sid); "
    L"$acl.SetAccessRuleProtection($true,$false); $rule=New-Object System.Security.AccessControl."
    L"FileSystemAccessRule($sid,'FullControl','ContainerInherit,ObjectInherit','None','Allow'); "
    L"$acl.AddAccessRule($rule); Set-Acl -LiteralPath $env:QEL_PRIVATE_FILE -AclObject $acl";

std::wstring variable(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return L"";
  return std::wstring(buf, n);
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return "";
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void log(const std::string& verb, unsigned long long size, const std::wstring& path) {
  const std::wstring file = variable(L"QEL_FAKE_ACL_LOG");
  if (file.empty()) return;
  std::ofstream out(file.c_str(), std::ios::app | std::ios::binary);
  out << verb << ' ' << size << ' ' << utf8(path) << '\n';
}

// The state of the object with this key: the last line that names it, by
// its key or by its file index on any volume ("*-<index>"), else nullopt.
std::optional<std::string> stateOf(const std::wstring& file, const std::string& key) {
  const std::string anyVolume = "*" + key.substr(key.find('-'));
  std::optional<std::string> state;
  std::ifstream in(file.c_str(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string k, s;
    if (fields >> k >> s && (k == key || k == anyVolume)) state = s;
  }
  return state;
}

// Whether this run is the one QEL_FAKE_ACL_HOLD names: the log, this run's
// line included, has exactly <n> lines of <verb> whose path holds <text>.
bool held(const std::string& verb) {
  std::istringstream hold(utf8(variable(L"QEL_FAKE_ACL_HOLD")));
  std::string holdVerb, text;
  std::size_t n = 0;
  if (!(hold >> holdVerb >> n) || holdVerb != verb) return false;
  std::getline(hold >> std::ws, text);
  std::ifstream in(variable(L"QEL_FAKE_ACL_LOG").c_str(), std::ios::binary);
  std::size_t seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(verb + " ") && line.find(text) != std::string::npos) ++seen;
  }
  return seen == n;
}

// Waits until the process that started this one has ended (at most a
// minute), then fails as a Set-Acl cut short would.
int holdUntilParentEnds() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  ::CloseHandle(snapshot);
  if (HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, parent)) {
    ::WaitForSingleObject(process, 60000);
    ::CloseHandle(process);
  }
  return 1;
}

int invalid(const std::wstring& path) {
  log("invalid", 0, path);
  return 97;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  const std::wstring path = variable(L"QEL_PRIVATE_FILE");
  if (argv == nullptr || count != 6 || std::wstring(argv[1]) != L"-NoLogo" || std::wstring(argv[2]) != L"-NoProfile" ||
      std::wstring(argv[3]) != L"-NonInteractive" || std::wstring(argv[4]) != L"-Command" || path.empty()) {
    return invalid(path);
  }
  const std::wstring script = argv[5];
  std::string verb;
  if (script == kVerify) {
    verb = "verify";
  } else if (script == kProtectFile) {
    verb = "protect-file";
  } else if (script == kProtectDirectory) {
    verb = "protect-directory";
  } else {
    return invalid(path);
  }
  // Get-Acl and Set-Acl fail for a path that names nothing.
  const auto info = fakeacl::objectInfo(path);
  const unsigned long long size =
      info ? (static_cast<unsigned long long>(info->nFileSizeHigh) << 32) | info->nFileSizeLow : 0;
  log(verb, size, path);
  if (held(verb)) return holdUntilParentEnds();
  if (!info) return 1;
  const std::wstring stateFile = variable(L"QEL_FAKE_ACL_STATE");
  const auto listed = stateOf(stateFile, fakeacl::key(*info));
  const std::wstring unlisted = variable(L"QEL_FAKE_ACL_UNLISTED");
  const std::string state = listed ? *listed : unlisted.empty() ? "open" : utf8(unlisted);
  if (verb == "verify") return state == "private" || state == "locked" ? 0 : state == "broken" ? 2 : 1;
  if (verb == "protect-directory" && (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return 1;
  if (state == "locked") return 1;
  {
    std::ofstream out(stateFile.c_str(), std::ios::app | std::ios::binary);
    out << fakeacl::key(*info) << " private\n";
    if (!out) return 1;
  }
  // Another process moving a directory away while the protection ran.
  const std::wstring move = variable(L"QEL_FAKE_ACL_THEN_MOVE");
  if (const auto bar = move.find(L'|'); bar != std::wstring::npos) {
    (void)::MoveFileExW(move.substr(0, bar).c_str(), move.substr(bar + 1).c_str(), 0);
  }
  return 0;
}
