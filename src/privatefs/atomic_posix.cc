// Private temporary files and moves on POSIX: a temporary file created
// exclusively and made owner-only through its descriptor; a move is a rename,
// after which the directories are flushed.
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
#include "privatefs/hooks.h"
#include "privatefs/internal_posix.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs {
namespace {

using detail::hasNul;

// A random decimal for temporary names; only uniqueness matters, so a failed
// read of the random source falls back to the process id and a counter.
std::string randomDecimal() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    static std::uint64_t counter = 0;
    value = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
  }
  return std::to_string(value >> 1);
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

// "<op> <path>: <reason>" with the system's reason in lower case unless it
// starts with an abbreviation, the form in which system errors are reported.
std::string systemError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string text(op);
  text += " ";
  text += path;
  text += ": ";
  text += reason;
  return text;
}

}  // namespace

Result<TempFile> TempFile::create(const std::string& directory, std::string_view prefix,
                                  std::string_view cannotCreate) {
  if (hasNul(directory)) return fail(std::string(cannotCreate));
  // A name that already exists is never reused; fresh draws settle a
  // collision with a leftover or a concurrent writer.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = paths::join(directory, std::string(prefix) + randomDecimal());
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    TempFile file;
    file.path_ = std::move(candidate);
    file.handle_ = fd;
    if (auto protectedFile = detail::protectDescriptor(fd, false); !protectedFile) {
      return std::unexpected(protectedFile.error());
    }
    return file;
  }
  return fail(std::string(cannotCreate));
}

void TempFile::discard() {
  if (handle_ != io::kNoHandle) {
    ::close(static_cast<int>(handle_));
    handle_ = io::kNoHandle;
  }
  // Removed only while the name is ours: after a move, somebody may have
  // created an unrelated file under that random name.
  if (!kept_ && !path_.empty()) (void)::unlink(path_.c_str());
  path_.clear();
}

bool TempFile::write(std::string_view data) {
  return handle_ != io::kNoHandle && writeAll(static_cast<int>(handle_), data);
}

Status TempFile::finish() {
  if (handle_ == io::kNoHandle) return fail(systemError("close", path_, EBADF));
  const int fd = static_cast<int>(handle_);
  handle_ = io::kNoHandle;
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(systemError("sync", path_, err));
  }
  if (!detail::closeFd(fd)) return fail(systemError("close", path_, errno));
  return {};
}

Status moveFile(const std::string& from, const std::string& to, bool replace) {
  if (hasNul(from) || hasNul(to)) return fail(std::strerror(EINVAL));
  if (auto flushed = flushSource(from); !flushed) return flushed;
  return renameFile(from, to, replace);
}

// The temporary file was flushed before; the move needs no second flush.
Status detail::replaceWithFlushed(const std::string& from, const std::string& to) {
  return renameFile(from, to, true);
}

}  // namespace qel::privatefs
