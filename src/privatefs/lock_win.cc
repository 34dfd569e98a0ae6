// Exclusive, non-waiting lock files on Windows: the one open handle to the
// file, opened with no sharing at all, so that every other open of it fails
// at once, from this process as from any other. The waiting directory lock
// is a named mutex of the directory's file identity instead: any share mode
// that kept other lockers out of a directory would also refuse listing it
// or moving a file into it.
#include <cstdio>
#include <string>

#include "common/windows_win.h"
#include "privatefs/hooks.h"
#include "privatefs/internal_win.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs {

namespace {

HANDLE native(io::NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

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
  HANDLE h = detail::openNoFollow(lockPath, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) {
    detail::refused(lockPath, ::GetLastError() == ERROR_SHARING_VIOLATION ? "lock held by another open"
                                                                          : "lock file cannot be opened");
    return fail(std::string(words.busy));
  }
  const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  Lock lock(reinterpret_cast<io::NativeHandle>(h));
  auto info = detail::fileInformation(h);
  if (!info || !detail::singleLinkFile(*info)) return fail(std::string(words.unsafe));
  // A lock file made now is protected like any private file, so that the
  // next run finds it protected whatever its directory passes on. Setting
  // the access list needs no share of the open file.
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
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0], L"Global\\qel-directory-lock-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info->dwVolumeSerialNumber), static_cast<unsigned long>(info->nFileIndexHigh),
                static_cast<unsigned long>(info->nFileIndexLow));
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return fail(std::string(words.cannotLock));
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
