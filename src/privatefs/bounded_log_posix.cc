// BoundedLog's file on POSIX: created exclusively without following links
// and made owner-only before the first byte; an existing file judged on the
// descriptor that is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "privatefs/internal_posix.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs {

Status BoundedLog::open() {
  if (path_.empty() || detail::hasNul(path_)) return fail("Cannot open private log");
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path_.c_str(), flags | O_CREAT | O_EXCL, 0600);
  const bool created = fd >= 0;
  if (!created) {
    if (errno != EEXIST) return fail("Cannot open private log");
    fd = ::open(path_.c_str(), flags);
    if (fd < 0) {
      // A symbolic link, a directory or a FIFO without a reader.
      const int err = errno;
      detail::refused(path_, std::string("cannot be opened: ") + std::strerror(err));
      return fail(err == ELOOP || err == EISDIR || err == ENXIO ? "Refusing unsafe file" : "Cannot open private log");
    }
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    detail::refused(path_, "not a regular file with one link");
    return fail("Refusing unsafe file");
  }
  if (created) {
    if (auto made = detail::protectDescriptor(fd, false); !made) {
      ::close(fd);
      return made;
    }
  } else {
    // Judged by path; the path must still name the file held open.
    auto after = verifyPrivate(path_) ? statNoFollow(path_) : std::nullopt;
    if (!after || !after->sameFile(detail::toStatus(st))) {
      ::close(fd);
      return fail("Refusing unsafe file");
    }
  }
  handle_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

bool BoundedLog::append(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void BoundedLog::close() {
  if (handle_ != io::kNoHandle) {
    ::close(static_cast<int>(handle_));
    handle_ = io::kNoHandle;
  }
}

}  // namespace qel::privatefs
