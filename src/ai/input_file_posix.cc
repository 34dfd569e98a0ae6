/*
 * POSIX implementation of InputFile. open judges the path with a lookup that does not follow
 * links, then opens it with O_NOFOLLOW and compares the open file's type, device, inode and link
 * count with what was judged. readUpTo fills the string in 64 KiB chunks and retries a read
 * interrupted by EINTR. The destructor closes the descriptor.
 */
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
  if (handle_ != io::kNoHandle) ::close(static_cast<int>(handle_));
}

InputFile::State InputFile::open(const std::string& path, std::size_t bound, InputFile& into) {
  auto status = privatefs::statNoFollow(path);
  // A FIFO or device must never reach an open that could block or have side
  // effects, so the type is judged before the safe-file check opens the path.
  if (!status || !status->regular()) return State::Refused;
  if (!privatefs::safeFile(path, &*status)) return State::Refused;
  if (status->size > bound) return State::Refused;

  // O_NONBLOCK and O_NOCTTY keep the open from waiting on, or attaching, a special file swapped in
  // after the lookup; the fstat below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return State::OpenFailed;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    ::close(fd);
    return State::OpenFailed;
  }
  // The open file must be the same device and inode that was judged and still have one link;
  // otherwise something replaced it in between.
  if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_dev) != status->device ||
      static_cast<std::uint64_t>(opened.st_ino) != status->file || opened.st_nlink != 1) {
    ::close(fd);
    return State::Refused;
  }
  // A handle the target already holds is closed before it takes the new one.
  if (into.handle_ != io::kNoHandle) ::close(static_cast<int>(into.handle_));
  into.handle_ = fd;
  // size_ comes from the open file, not the earlier lookup.
  into.size_ = static_cast<std::size_t>(opened.st_size);
  return State::Ok;
}

bool InputFile::readUpTo(std::size_t limit, std::string& out) {
  std::size_t start = out.size();
  std::size_t done = 0;
  constexpr std::size_t kChunk = 1 << 16;
  while (done < limit) {
    std::size_t want = std::min(kChunk, limit - done);
    // The string grows before each read and shrinks back after it, so on return it holds exactly
    // the bytes read.
    out.resize(start + done + want);
    ssize_t n = ::read(static_cast<int>(handle_), out.data() + start + done, want);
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

bool InputFile::rewind() { return ::lseek(static_cast<int>(handle_), 0, SEEK_SET) == 0; }

}  // namespace qel::ai
