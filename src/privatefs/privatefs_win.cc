// Private-file checks and protection on Windows. Whether a file is private is
// decided by its access list, which PowerShell reads and sets; the link count
// and reparse points come from the file information of a handle opened on the
// object itself.
#include <algorithm>
#include <vector>

#include "common/environment.h"
#include "common/paths.h"
#include "common/windows_win.h"
#include "privatefs/internal_win.h"
#include "privatefs/availability.h"
#include "privatefs/hooks.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs {

// The message of every permission failure in this file; powershell returns it for all failures
// except a missing SystemRoot.
const char* const kPermissionError = "Cannot verify or protect Windows file ACL";

namespace detail {

// Exits 0 only when every Allow rule of the access list names the current user's SID or one of the
// two fixed SIDs in $allowed; Deny rules are not looked at. With ErrorActionPreference set to
// Stop, any error, such as an identity that cannot be translated to a SID, ends the script with a
// nonzero exit.
const char* const kVerifyPrivateScript =
    "$ErrorActionPreference='Stop'; $a=Get-Acl -LiteralPath $env:QEL_PRIVATE_FILE; "
    "$sid=[System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value; "
    "$allowed=@($sid,'S-1-5-18','S-1-5-32-544'); foreach($r in $a.Access){if($r.AccessControlType -eq 'Allow' -and "
    "$r.IdentityReference.Translate([System.Security.Principal.SecurityIdentifier]).Value -notin $allowed){exit 1}}";

// Replaces the whole access list: the owner becomes the current user,
// SetAccessRuleProtection($true,$false) cuts inheritance and drops inherited rules, and one
// FullControl Allow rule for that user remains.
const char* const kProtectFileScript =
    "$ErrorActionPreference='Stop'; $sid=[System.Security.Principal.WindowsIdentity]::GetCurrent().User; "
    "$acl=New-Object System.Security.AccessControl.FileSecurity; $acl.SetOwner($sid); "
    "$acl.SetAccessRuleProtection($true,$false); "
    "$rule=New-Object System.Security.AccessControl.FileSystemAccessRule($sid,'FullControl','Allow'); "
    "$acl.AddAccessRule($rule); Set-Acl -LiteralPath $env:QEL_PRIVATE_FILE -AclObject $acl";

// Same as the file script, but the rule carries ContainerInherit and ObjectInherit, so files and
// subdirectories created inside later inherit the owner-only rule.
const char* const kProtectDirectoryScript =
    "$ErrorActionPreference='Stop'; $sid=[System.Security.Principal.WindowsIdentity]::GetCurrent().User; "
    "$acl=New-Object System.Security.AccessControl.DirectorySecurity; $acl.SetOwner($sid); "
    "$acl.SetAccessRuleProtection($true,$false); "
    "$rule=New-Object System.Security.AccessControl.FileSystemAccessRule($sid,'FullControl',"
    "'ContainerInherit,ObjectInherit','None','Allow'); "
    "$acl.AddAccessRule($rule); Set-Acl -LiteralPath $env:QEL_PRIVATE_FILE -AclObject $acl";

// Runs one of the three scripts and hands the path over in the QEL_PRIVATE_FILE variable, never
// inside the script text, so quotes or dollar signs in a path cannot change the script. Only an
// exit status of 0 is success; any other outcome is traced and fails.
Status powershell(const char* script, const std::string& path) {
  // The label is chosen by pointer identity: only the kVerifyPrivateScript constant itself reads
  // as the check.
  const char* what = script == kVerifyPrivateScript ? "access list check" : "access list protection";
  const auto root = processEnvironment().nonEmpty("SystemRoot");
  if (!root) {
    refused(path, std::string(what) + ": SystemRoot is empty");
    return fail("Windows system directory is unavailable");
  }
  // Always the system's own PowerShell, never one found on the search path.
  auto program = windows::wide(*root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  auto scriptText = windows::wide(script);
  auto block = windows::environmentBlock({{"QEL_PRIVATE_FILE", path}});
  // The program is wrapped in double quotes on the command line, so a quote inside its path is
  // refused rather than allowed to split it.
  if (!program || !scriptText || !block || program->find(L'"') != std::wstring::npos) return fail(kPermissionError);
  // -NoProfile keeps user profile scripts out of the run, and -NonInteractive keeps it from
  // waiting on a prompt.
  std::wstring line = L"\"" + *program + L"\" -NoLogo -NoProfile -NonInteractive -Command ";
  line += windows::quoteArgument(*scriptText);

  // Inheritable, so that the NUL handles below can become the child's standard handles.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  // Empty input; output and errors go nowhere.
  HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  HANDLE output = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE) {
    if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
    if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
    return fail(kPermissionError);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION info{};
  // Giving the program as the application name runs exactly that file; line.data() is passed
  // because CreateProcessW may write to the command-line buffer. The parent's copies of the NUL
  // handles are closed right after, whether the start succeeded or not.
  const BOOL started = ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block->data(), nullptr,
                                        &startup, &info);
  ::CloseHandle(input);
  ::CloseHandle(output);
  if (!started) {
    refused(path, std::string(what) + ": PowerShell did not start (" + windows::errorText(::GetLastError()) + ")");
    return fail(kPermissionError);
  }
  ::CloseHandle(info.hThread);
  // Starts at 1 so that a failed wait or exit-code query counts as failure.
  DWORD code = 1;
  // INFINITE: the caller blocks until PowerShell exits.
  const bool waited = ::WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                      ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  if (!waited || code != 0) {
    refused(path, std::string(what) + " failed: PowerShell exit status " + std::to_string(code));
    return fail(kPermissionError);
  }
  return {};
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link or reparse point itself rather than its target, and
// FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened, so callers can inspect whatever the path
// names.
HANDLE openNoFollow(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                    SECURITY_ATTRIBUTES* created) {
  auto name = windows::wide(path);
  // An unconvertible or empty name fails as ERROR_INVALID_NAME.
  if (!name || name->empty()) {
    ::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return ::CreateFileW(name->c_str(), access, share, created, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<BY_HANDLE_FILE_INFORMATION> fileInformation(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return info;
}

// The reparse test comes first, so a directory that is a reparse point reports as SymbolicLink; an
// object that is neither and not on disk keeps FileStatus's default type. Size and index join
// their 32-bit halves, e.g. high 1 and low 5 give 4294967301; the volume serial and file index
// fill the fields that st_dev and st_ino fill on POSIX.
FileStatus toStatus(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  FileStatus status;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    status.type = FileStatus::Type::SymbolicLink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    status.type = FileStatus::Type::Directory;
  } else if (::GetFileType(h) == FILE_TYPE_DISK) {
    status.type = FileStatus::Type::Regular;
  }
  status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.links = info.nNumberOfLinks;
  status.device = info.dwVolumeSerialNumber;
  status.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return status;
}

// True only for an object with exactly one link that is neither a reparse point nor a directory.
bool singleLinkFile(const BY_HANDLE_FILE_INFORMATION& info) {
  return info.nNumberOfLinks == 1 && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// For a path that already exists, true only if it is a directory; otherwise the missing parents
// are made first, stopping at "." or where dir returns the path unchanged, and then this one
// through createPrivateDirectory.
bool makeDirs(const std::string& path) {
  auto name = windows::wide(path);
  if (!name || name->empty()) return false;
  const DWORD attributes = ::GetFileAttributesW(name->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const std::string parent = paths::dir(path);
  if (parent != path && parent != "." && !makeDirs(parent)) return false;
  if (createPrivateDirectory(*name)) return true;
  // Somebody else may have created it meanwhile.
  const DWORD now = ::GetFileAttributesW(name->c_str());
  return now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool makeDirectories(const std::string& path) { return makeDirs(path); }

const char* const kLinkType = "a link or reparse point";

}  // namespace detail

namespace {

// Every share mode, so that other holders of the file neither block these opens nor are blocked by
// them.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Used only for readOpened's open error, where an invalid name also counts as missing;
// statNoFollow counts just the two not-found codes.
bool missingError(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME;
}

}  // namespace

// FILE_READ_ATTRIBUTES is enough for GetFileInformationByHandle. A failed information query
// returns nullopt with missing left false.
std::optional<FileStatus> statNoFollow(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  HANDLE h = detail::openNoFollow(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (missing != nullptr) *missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  auto info = detail::fileInformation(h);
  std::optional<FileStatus> status;
  if (info) status = detail::toStatus(h, *info);
  ::CloseHandle(h);
  return status;
}

// Compares what the path names now with the caller's earlier status: Unsafe for anything but a
// single-link regular file, Replaced for a different such file, Safe for the same one.
detail::Opened detail::openedFile(const std::string& path, const FileStatus& status) {
  // No access rights: only the attributes are queried, and nobody's use of
  // the file stands in the way.
  HANDLE h = detail::openNoFollow(path, 0, kShareAll, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    detail::refused(path, "cannot be opened");
    return Opened::Unsafe;
  }
  auto info = detail::fileInformation(h);
  const std::optional<FileStatus> opened = info ? std::optional(detail::toStatus(h, *info)) : std::nullopt;
  ::CloseHandle(h);
  if (!opened || !opened->regular()) {
    detail::refused(path, "replaced while it was checked");
    return Opened::Unsafe;
  }
  if (!detail::singleLinkFile(*info)) {
    detail::refused(path, info->nNumberOfLinks != 1 ? std::to_string(info->nNumberOfLinks) + " hard links, not 1"
                                                    : "a reparse point");
    return Opened::Unsafe;
  }
  return opened->sameFile(status) ? Opened::Safe : Opened::Replaced;
}

// Checks only SystemRoot, the one precondition powershell tests before it builds the program path.
Status accessChecksAvailable() {
  if (!processEnvironment().nonEmpty("SystemRoot")) return fail("Windows system directory is unavailable");
  return {};
}

Status verifyPrivate(const std::string& path) { return detail::powershell(detail::kVerifyPrivateScript, path); }

Status protectPath(const std::string& path, bool directory) {
  return detail::powershell(directory ? detail::kProtectDirectoryScript : detail::kProtectFileScript, path);
}

// A directory made now gets the owner-only list in its file form, without
// inheritance: what is created inside later gets the creator's default.
Status detail::protectNewDirectory(const std::string& path) { return protectPath(path, false); }

// The access list cannot be judged on the handle here, so the check runs by path while the handle
// stays open, and the path is looked up again afterwards.
detail::OpenedRead detail::readOpened(const std::string& path, const FileStatus& before, std::size_t bound) {
  OpenedRead opened;
  ProtectedRead& out = opened.read;
  HANDLE h = detail::openNoFollow(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // Access denied or a sharing violation means the file is there but cannot be read now; any
    // other error is Unsafe.
    out.state = missingError(err) ? ReadState::Missing
                : err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ? ReadState::Unreadable
                                                                                 : ReadState::Unsafe;
    return opened;
  }
  auto info = detail::fileInformation(h);
  if (!info || !detail::singleLinkFile(*info) || !detail::toStatus(h, *info).regular()) {
    ::CloseHandle(h);
    detail::refused(path, "replaced, linked or a reparse point when opened");
    out.state = ReadState::Unsafe;
    return opened;
  }
  // Replaced goes back to readProtected, which judges the path again from the start.
  if (!detail::toStatus(h, *info).sameFile(before)) {
    ::CloseHandle(h);
    opened.replaced = true;
    return opened;
  }
  // The access list is read by path; afterwards the path must still name
  // the file held open, which is the one read.
  auto after = verifyPrivate(path) ? statNoFollow(path) : std::nullopt;
  // The path now names a different single-link regular file, another replacement, so readProtected
  // looks again.
  if (after && !after->sameFile(before) && after->regular() && after->links == 1) {
    ::CloseHandle(h);
    opened.replaced = true;
    return opened;
  }
  // The access check or the new look failed, or the path names something unsuitable: refused
  // without another look.
  if (!after || !after->sameFile(before)) {
    ::CloseHandle(h);
    out.state = ReadState::Unsafe;
    return opened;
  }
  // A file already over the bound is refused before anything is read.
  if (detail::toStatus(h, *info).size > bound) {
    ::CloseHandle(h);
    out.state = ReadState::Unreadable;
    return opened;
  }
  // One byte past the bound, so that a file that grew meanwhile is caught.
  std::string content;
  const std::size_t limit = bound + 1;
  char buf[65536];
  bool failed = false;
  while (content.size() < limit) {
    DWORD got = 0;
    // Each read is capped so the total never passes limit: with bound 100, a file that grew to 150
    // bytes yields 101 bytes and is refused below.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, limit - content.size()));
    if (!::ReadFile(h, buf, want, &got, nullptr)) {
      failed = true;
      break;
    }
    if (got == 0) break;
    content.append(buf, got);
  }
  ::CloseHandle(h);
  if (failed || content.size() > bound) {
    out.state = ReadState::Unreadable;
    return opened;
  }
  out.state = ReadState::Ok;
  out.content = std::move(content);
  return opened;
}

// The names come from the * pattern joined to path, without . and ..; an empty path is refused.
std::optional<std::vector<std::string>> listDirectory(const std::string& path) {
  auto pattern = windows::wide(paths::join(path, "*"));
  if (!pattern || path.empty()) return std::nullopt;
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileW(pattern->c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    // No match at all gives an empty list rather than a failure.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> names;
  bool ok = true;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    auto narrow = windows::narrow(name);
    // A name that cannot be converted to a narrow string fails the whole listing.
    if (!narrow) {
      ok = false;
      break;
    }
    names.push_back(std::move(*narrow));
  } while (::FindNextFileW(find, &entry));
  // FindNextFileW ended the loop; only ERROR_NO_MORE_FILES means the listing is complete.
  if (ok && ::GetLastError() != ERROR_NO_MORE_FILES) ok = false;
  ::FindClose(find);
  if (!ok) return std::nullopt;
  return names;
}

// The file system keeps its own metadata consistent across a power loss;
// a directory handle cannot be flushed without write access to it.
void flushDirectory(const std::string&) {}

// New only when this call made the directory, Exists on ERROR_ALREADY_EXISTS, Failed on any other
// error. No flush follows, as flushDirectory does nothing here.
CreateOutcome createDirectory(const std::string& path) {
  auto name = windows::wide(path);
  if (!name || name->empty()) return CreateOutcome::Failed;
  if (detail::createPrivateDirectory(*name)) return CreateOutcome::New;
  return ::GetLastError() == ERROR_ALREADY_EXISTS ? CreateOutcome::Exists : CreateOutcome::Failed;
}

}  // namespace qel::privatefs
