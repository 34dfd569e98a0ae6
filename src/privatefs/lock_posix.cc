// Exclusive, non-waiting lock files on POSIX: flock on a descriptor of our
// own. Each open makes a new open file description, so a second lock of the
// same file fails also within one process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/paths.h"
#include "privatefs/internal_posix.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs {
namespace {

constexpr const char* kUnsafeLock = "Unsafe Mail listener lock";
constexpr const char* kLockBusy = "Another Mail listener owns this spool or its lock is unavailable";

}  // namespace

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Lock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<Lock> lockMailSpool(const std::string& lockPath) {
  // Checked first: with an embedded NUL the status query below would look at
  // another file than the one named.
  if (lockPath.empty() || detail::hasNul(lockPath)) return fail("Invalid Mail listener lock");
  bool missing = false;
  auto existing = statNoFollow(lockPath, &missing);
  if (existing) {
    if (!safeFile(lockPath, &*existing) || !verifyPrivate(lockPath)) return fail(kUnsafeLock);
  } else if (!missing) {
    return fail(kUnsafeLock);
  }

  // A lock file made now is protected like any private file: a default ACL
  // of its directory must not leave it unusable for the next run.
  bool created = false;
  int fd = -1;
  if (missing) {
    fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    created = fd >= 0;
  }
  if (fd < 0) fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(kLockBusy);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail(kLockBusy);
  }
  Lock lock(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(kUnsafeLock);
  if (created && !protectDescriptor(fd, false)) return fail(kUnsafeLock);
  return lock;
}

Result<Lock> lockDirectory(const std::string& directory) {
  if (directory.empty() || detail::hasNul(directory) || !detail::makeDirs(directory, 0700)) {
    return fail("Cannot create dotenv directory");
  }
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot lock dotenv directory");
  Lock lock(fd);
  // Waits: the holder is another writer between its read and its rename.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail("Cannot lock dotenv directory");
  return lock;
}

Result<Lock> externalLock(const std::string& identityPath) {
  const std::string directory = paths::dir(identityPath);
  bool missing = false;
  (void)statNoFollow(directory, &missing);
  if (!detail::makeDirs(directory, 0700)) return fail("Cannot create external identity directory");
  auto st = statNoFollow(directory);
  if (!st || S_ISLNK(st->st_mode) || !S_ISDIR(st->st_mode)) return fail("Unsafe external identity directory");
  if (!privateIdentityDirectory(directory, missing)) return fail("Unsafe external identity directory");
  auto lock = lockMailSpool(identityPath + ".lock");
  if (!lock) return fail("External identity is busy or unsafe");
  return lock;
}

}  // namespace qel::privatefs
