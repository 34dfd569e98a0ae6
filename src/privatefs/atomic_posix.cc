// Atomic private writes and moves on POSIX: a private temporary file in the
// destination's directory, flushed, then renamed over the destination.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/paths.h"
#include "privatefs/internal_posix.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs {
namespace {

using detail::hasNul;

// A random decimal for temporary names; only uniqueness matters, so a failed
// read of the random source falls back to the process id and a counter.
std::string randomName() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    static std::uint64_t counter = 0;
    value = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
  }
  return ".qel-" + std::to_string(value >> 1);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushes a regular file's data before it becomes visible under a new name.
// A source that cannot be opened is left to the rename to report.
Status flushSource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  Status result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) != 0) result = fail(std::strerror(errno));
  ::close(fd);
  return result;
}

bool refusesNoReplace(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// The move itself: rename (or link and unlink where the file system cannot
// refuse to replace), then the directories are flushed.
Status renameFile(const std::string& from, const std::string& to, bool replace) {
  if (hasNul(from) || hasNul(to)) return fail(std::strerror(EINVAL));
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(std::strerror(errno));
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (!refusesNoReplace(errno)) return fail(std::strerror(errno));
    // The file system cannot rename without replacing; a hard link can
    // never replace an existing name either.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(std::strerror(errno));
    if (::unlink(from.c_str()) != 0) {
      const int err = errno;
      (void)::unlink(to.c_str());
      return fail(std::strerror(err));
    }
  }
  const std::string toDir = paths::dir(to);
  detail::syncDirectory(toDir);
  const std::string fromDir = paths::dir(from);
  if (fromDir != toDir) detail::syncDirectory(fromDir);
  return {};
}

}  // namespace

Status moveMailFile(const std::string& from, const std::string& to, bool replace) {
  if (hasNul(from) || hasNul(to)) return fail(std::strerror(EINVAL));
  if (auto flushed = flushSource(from); !flushed) return flushed;
  return renameFile(from, to, replace);
}

Status atomicPrivate(const std::string& path, std::string_view content) {
  const std::string directory = paths::dir(path);
  if (!detail::makeDirs(directory, 0700)) return fail("Cannot create dotenv directory");

  bool missing = false;
  auto existing = statNoFollow(path, &missing);
  if (existing) {
    if (!safeFile(path, &*existing)) return fail("Refusing unsafe file");
  } else if (!missing) {
    return fail("Cannot inspect destination");
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = paths::join(directory, randomName());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail("Cannot create private file");

  // From here on the temporary name exists and is removed on every way out;
  // after a successful move the removal finds nothing (or, should somebody
  // have created a new file under that random name meanwhile, an unrelated
  // file, which is why the name is only removed while it is ours).
  bool moved = false;
  auto removeTemp = [&]() {
    if (!moved) (void)::unlink(temp.c_str());
  };

  if (auto protectedFile = protectDescriptor(fd, false); !protectedFile) {
    ::close(fd);
    removeTemp();
    return protectedFile;
  }
  bool written = writeAll(fd, content);
  written = written && ::fsync(fd) == 0;
  written = detail::closeFd(fd) && written;
  if (!written) {
    removeTemp();
    return fail("Cannot write private file");
  }
  // The temporary file was flushed above; the move needs no second flush.
  if (!renameFile(temp, path, true)) {
    removeTemp();
    return fail("Cannot replace private file");
  }
  moved = true;
  return {};
}

}  // namespace qel::privatefs
