#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai/input_file.h"
#include "privatefs/privatefs.h"

namespace qel::ai {

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

InputFile::State InputFile::open(const std::string& path, std::size_t bound, InputFile& into) {
  auto status = privatefs::statNoFollow(path);
  // A FIFO or device must never reach an open that could block or have side
  // effects, so the type is judged before the safe-file check opens the path.
  if (!status || !status->regular()) return State::Refused;
  if (!privatefs::safeFile(path, &*status)) return State::Refused;
  if (status->size > bound) return State::Refused;

  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return State::OpenFailed;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    ::close(fd);
    return State::OpenFailed;
  }
  if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_dev) != status->device ||
      static_cast<std::uint64_t>(opened.st_ino) != status->file || opened.st_nlink != 1) {
    ::close(fd);
    return State::Refused;
  }
  if (into.fd_ >= 0) ::close(into.fd_);
  into.fd_ = fd;
  into.size_ = static_cast<std::size_t>(opened.st_size);
  return State::Ok;
}

bool InputFile::readUpTo(std::size_t limit, std::string& out) {
  std::size_t start = out.size();
  std::size_t done = 0;
  constexpr std::size_t kChunk = 1 << 16;
  while (done < limit) {
    std::size_t want = std::min(kChunk, limit - done);
    out.resize(start + done + want);
    ssize_t n = ::read(fd_, out.data() + start + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(start + done);
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(start + done);
  return true;
}

bool InputFile::rewind() { return ::lseek(fd_, 0, SEEK_SET) == 0; }

ReadOutcome readInputFile(const std::string& path, std::size_t bound, std::string& out) {
  InputFile file;
  switch (InputFile::open(path, bound, file)) {
    case InputFile::State::Refused:
      return ReadOutcome::Refused;
    case InputFile::State::OpenFailed:
      return ReadOutcome::Unreadable;
    case InputFile::State::Ok:
      break;
  }
  out.clear();
  out.reserve(file.size() + 1);
  if (!file.readUpTo(bound + 1, out)) return ReadOutcome::Unreadable;
  if (out.size() > bound) return ReadOutcome::Grew;
  return ReadOutcome::Ok;
}

}  // namespace qel::ai
