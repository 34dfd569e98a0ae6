// Exclusive, non-waiting lock files on Windows: the one open handle to the
// file, opened with no sharing at all, so that every other open of it fails
// at once, from this process as from any other. The waiting directory lock
// is a named mutex of the directory's file identity instead, named in a
// namespace private to the user: any share mode that kept other lockers out
// of a directory would also refuse listing it or moving a file into it.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "common/trace.h"
#include "common/windows_win.h"
#include "privatefs/hooks.h"
#include "privatefs/internal_win.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs {

namespace {

using windows::currentUserSid;
using detail::Owned;
using detail::ownerOnly;
using detail::SecurityDescriptor;

HANDLE native(io::NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

// Where the directory locks are named: a private namespace whose boundary is
// the current user's SID. Only a process whose token holds that SID can
// create a namespace with this boundary, and its descriptor lets nobody but
// the user open it, so no other user can create a lock's name first (as any
// user could in the global namespace) and make every wait end in failure.
// Like the global namespace it spans the user's sessions.
//
// A namespace lasts while a handle to it is open. Each process opens it at
// its first directory lock and keeps that handle until it ends, so that a
// process that holds or waits for a lock keeps the namespace, and with it
// the lock's name, for every other process of the user.
constexpr wchar_t kBoundaryName[] = L"qel-directory-locks";
constexpr wchar_t kNamespaceAlias[] = L"qel";

struct LockNamespace {
  bool supported = true;  // false where the system has no private namespaces
  HANDLE handle = nullptr;
};

// The boundary of the user's namespace, or nullptr. *supported is cleared
// when no boundary descriptor can be made at all: Windows makes one in the
// process's own memory, so that fails only where private namespaces are
// missing (Wine has none), never because of another user.
HANDLE userBoundary(bool* supported) {
  HANDLE boundary = ::CreateBoundaryDescriptorW(kBoundaryName, 0);
  if (boundary == nullptr) {
    *supported = false;
    return nullptr;
  }
  PSID sid = nullptr;
  const bool added = !currentUserSid().empty() && ::ConvertStringSidToSidW(currentUserSid().c_str(), &sid) &&
                     ::AddSIDToBoundaryDescriptor(&boundary, sid);
  if (sid != nullptr) ::LocalFree(sid);
  if (!added) {
    ::DeleteBoundaryDescriptor(boundary);
    return nullptr;
  }
  return boundary;
}

LockNamespace lockNamespace() {
  static std::mutex guard;
  static LockNamespace opened;
  const std::lock_guard held(guard);
  if (opened.handle != nullptr || !opened.supported) return opened;
  HANDLE boundary = userBoundary(&opened.supported);
  const SecurityDescriptor* descriptor = ownerOnly(Owned::Object);
  if (boundary == nullptr || descriptor == nullptr) {
    if (boundary != nullptr) ::DeleteBoundaryDescriptor(boundary);
    return opened;
  }
  SECURITY_ATTRIBUTES attributes = descriptor->attributes();
  // Created by the first process, opened by the others. The namespace can
  // go between a creation refused because it exists and the open (its last
  // holder ended), so the creation is tried again; only this user's own
  // processes can make that happen, and each round that fails so saw one
  // of them end.
  for (int round = 0; round < 3 && opened.handle == nullptr; ++round) {
    opened.handle = ::CreatePrivateNamespaceW(&attributes, boundary, kNamespaceAlias);
    if (opened.handle != nullptr || ::GetLastError() != ERROR_ALREADY_EXISTS) break;
    opened.handle = ::OpenPrivateNamespaceW(boundary, kNamespaceAlias);
  }
  ::DeleteBoundaryDescriptor(boundary);
  return opened;
}

// The name of a directory's lock: in the user's namespace; where the system
// has none, in the global namespace under a name that holds the user's SID
// (which another user could still take first). Nullopt when neither can
// be had.
std::optional<std::wstring> directoryLockName(const BY_HANDLE_FILE_INFORMATION& info) {
  wchar_t identity[40];
  std::swprintf(identity, sizeof identity / sizeof identity[0], L"%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber), static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  const LockNamespace space = lockNamespace();
  if (space.handle != nullptr) return std::wstring(kNamespaceAlias) + L"\\directory-lock-" + identity;
  if (space.supported || currentUserSid().empty()) return std::nullopt;
  if (trace::on()) trace::write("directory lock: no private namespaces on this system; named in the global one");
  return L"Global\\qel-directory-lock-" + currentUserSid() + L"-" + identity;
}

}  // namespace

void Lock::release() {
  if (handle_ != io::kNoHandle) {
    // A directory lock holds a mutex, which must be given up before its
    // handle goes; for a file handle the call fails and changes nothing.
    (void)::ReleaseMutex(native(handle_));
    ::CloseHandle(native(handle_));
    handle_ = io::kNoHandle;
  }
}

Result<Lock> detail::openLockFile(const std::string& lockPath, bool, const LockWords& words) {
  if (!windows::wide(lockPath)) return fail(std::string(words.invalid));

  // No sharing: while this handle is open, every other open fails at once.
  HANDLE h = detail::createNoFollow(lockPath, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) {
    detail::refused(lockPath, ::GetLastError() == ERROR_SHARING_VIOLATION ? "lock held by another open"
                                                                          : "lock file cannot be opened");
    return fail(std::string(words.busy));
  }
  const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  Lock lock(reinterpret_cast<io::NativeHandle>(h));
  auto info = detail::fileInformation(h);
  if (!info || !detail::singleLinkFile(*info)) return fail(std::string(words.unsafe));
  // A lock file made now, born owner-only, is protected by the script like
  // any private file. Setting the access list needs no share of the open
  // file.
  if (created && !protectPath(lockPath, false)) return fail(std::string(words.unsafe));
  return lock;
}

Result<Lock> detail::lockExistingDirectory(const std::string& directory, const DirectoryLockWords& words,
                                           std::chrono::milliseconds wait) {
  HANDLE dir = detail::openNoFollow(directory, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  if (dir == INVALID_HANDLE_VALUE) return fail(std::string(words.cannotLock));
  auto info = detail::fileInformation(dir);
  ::CloseHandle(dir);
  if (!info || (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(std::string(words.cannotLock));
  // The directory's identity names the mutex, so that every path to the
  // same directory meets the same lock, across sessions.
  auto name = directoryLockName(*info);
  const SecurityDescriptor* descriptor = ownerOnly(Owned::Object);
  if (!name || descriptor == nullptr) {
    detail::refused(directory, "directory lock cannot be named where only this user can");
    return fail(std::string(words.cannotLock));
  }
  SECURITY_ATTRIBUTES attributes = descriptor->attributes();
  HANDLE mutex = ::CreateMutexW(&attributes, FALSE, name->c_str());
  if (mutex == nullptr) {
    detail::refused(directory, "directory lock cannot be made (" + windows::errorText(::GetLastError()) + ")");
    return fail(std::string(words.cannotLock));
  }
  const auto millis = std::min<long long>(std::max<long long>(wait.count(), 0), INFINITE - 1);
  const DWORD outcome = ::WaitForSingleObject(mutex, static_cast<DWORD>(millis));
  // An abandoned mutex is held now: its holder ended without letting go.
  if (outcome != WAIT_OBJECT_0 && outcome != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    detail::refused(directory,
                    "directory lock still held by another process after " + std::to_string(wait.count()) + " ms");
    return fail(std::string(words.cannotLock));
  }
  return Lock(reinterpret_cast<io::NativeHandle>(mutex));
}

}  // namespace qel::privatefs
