// Exclusive, non-waiting lock files on POSIX: flock on a descriptor of our
// own. Each open makes a new open file description, so a second lock of the
// same file fails also within one process.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "privatefs/hooks.h"
#include "privatefs/internal_posix.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs {

namespace {

// How often a waiting directory lock looks at its deadline.
constexpr suseconds_t kWaitTickMicros = 100000;

// Does nothing: its arrival alone ends a waiting flock with EINTR.
void interruptWait(int) {}

}  // namespace

void Lock::release() {
  if (handle_ != io::kNoHandle) {
    ::close(static_cast<int>(handle_));
    handle_ = io::kNoHandle;
  }
}

Result<Lock> detail::openLockFile(const std::string& lockPath, bool missing, const LockWords& words) {
  // A lock file made now is protected like any private file: a default ACL
  // of its directory must not leave it unusable for the next run.
  bool created = false;
  int fd = -1;
  if (missing) {
    fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    created = fd >= 0;
  }
  if (fd < 0) fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string(words.busy));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    detail::refused(lockPath, "lock held by another process");
    return fail(std::string(words.busy));
  }
  Lock lock(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(std::string(words.unsafe));
  if (created && !detail::protectDescriptor(fd, false)) return fail(std::string(words.unsafe));
  return lock;
}

Result<Lock> detail::lockExistingDirectory(const std::string& directory, const DirectoryLockWords& words,
                                           std::chrono::milliseconds wait) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(words.cannotLock));
  Lock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK) return fail(std::string(words.cannotLock));
  // Waits in the kernel, in turn with the other writers, for the holder:
  // normally another writer between its read and its rename. But anybody who
  // may read the directory can take this lock too, so a repeating timer
  // interrupts the wait now and then, and it ends at the deadline rather
  // than never when the holder does not let go.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  struct sigaction interrupting {}, previousAction {};
  interrupting.sa_handler = interruptWait;
  sigemptyset(&interrupting.sa_mask);
  interrupting.sa_flags = 0;  // no SA_RESTART: an interrupted flock returns EINTR
  const itimerval tick{{0, kWaitTickMicros}, {0, kWaitTickMicros}};
  itimerval previousTimer{};
  if (::sigaction(SIGALRM, &interrupting, &previousAction) != 0) return fail(std::string(words.cannotLock));
  if (::setitimer(ITIMER_REAL, &tick, &previousTimer) != 0) {
    ::sigaction(SIGALRM, &previousAction, nullptr);
    return fail(std::string(words.cannotLock));
  }
  int rc;
  for (;;) {
    rc = ::flock(fd, LOCK_EX);
    if (rc == 0 || errno != EINTR || std::chrono::steady_clock::now() >= deadline) break;
  }
  ::setitimer(ITIMER_REAL, &previousTimer, nullptr);
  ::sigaction(SIGALRM, &previousAction, nullptr);
  if (rc != 0) {
    detail::refused(directory,
                    "directory lock still held by another process after " + std::to_string(wait.count()) + " ms");
    return fail(std::string(words.cannotLock));
  }
  return lock;
}

}  // namespace qel::privatefs
