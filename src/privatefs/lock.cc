// Locks: the checks of a lock file's path, the identity lock and what a Lock
// does when it moves. Opening and taking a lock, and letting it go, are the
// platform's.
#include <string>

#include "common/paths.h"
#include "privatefs/hooks.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs {

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = io::kNoHandle;
  }
  return *this;
}

Result<Lock> lockFile(const std::string& lockPath, const LockWords& words) {
  // Checked first: with an embedded NUL the status query below would look at
  // another file than the one named.
  if (lockPath.empty() || lockPath.find('\0') != std::string::npos) return fail(std::string(words.invalid));
  bool missing = false;
  auto existing = statNoFollow(lockPath, &missing);
  if (existing) {
    if (!safeFile(lockPath, &*existing) || !verifyPrivate(lockPath)) return fail(std::string(words.unsafe));
  } else if (!missing) {
    return fail(std::string(words.unsafe));
  }
  return detail::openLockFile(lockPath, missing, words);
}

Result<Lock> lockDirectory(const std::string& directory, const DirectoryLockWords& words,
                           std::chrono::milliseconds wait) {
  if (directory.empty() || directory.find('\0') != std::string::npos || !detail::makeDirectories(directory)) {
    return fail(std::string(words.cannotCreate));
  }
  return detail::lockExistingDirectory(directory, words, wait);
}

Result<Lock> identityLock(const std::string& identityPath, const IdentityLockWords& words) {
  const std::string directory = paths::dir(identityPath);
  bool missing = false;
  (void)statNoFollow(directory, &missing);
  if (!detail::makeDirectories(directory)) return fail(std::string(words.cannotCreate));
  auto st = statNoFollow(directory);
  if (!st || !st->directory()) return fail(std::string(words.unsafe));
  if (!privateIdentityDirectory(directory, missing)) return fail(std::string(words.unsafe));
  auto lock = lockFile(identityPath + ".lock", {words.busy, words.busy, words.busy});
  if (!lock) return fail(std::string(words.busy));
  return lock;
}

}  // namespace qel::privatefs
