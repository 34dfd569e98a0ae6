#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.h"

namespace qel::io {

Reader standardInput() { return Reader{STDIN_FILENO, true}; }

Result<std::string> readUpTo(const Reader& in, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(static_cast<int>(in.handle), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("read error: ") + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool isTerminal(const Reader& in) { return in.processStdin && ::isatty(static_cast<int>(in.handle)) == 1; }

bool characterDevice(const Reader& in) {
  struct stat st {};
  if (::fstat(static_cast<int>(in.handle), &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

Status HandleWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string reason = std::strerror(errno);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return fail("write " + name_ + ": " + reason);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Whether a descriptor is open for writing.
bool usable(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Set by prepareStandardStreams: whether standard output was usable before
// a file the program opened could take a closed descriptor 1's number.
std::optional<bool> outputAtStart;

}  // namespace

// Child processes start with the default disposition again (see process).
void prepareStandardStreams() {
  (void)std::signal(SIGPIPE, SIG_IGN);
  outputAtStart = usable(STDOUT_FILENO);
}

HandleWriter standardOutput() {
  return HandleWriter(STDOUT_FILENO, "/dev/stdout", outputAtStart.value_or(usable(STDOUT_FILENO)));
}

// A terminal is never made for a process here: one started without a
// terminal has none.
bool HandleWriter::releaseOwnConsole() { return false; }

void writeStandardError(std::string_view line) { (void)!::write(STDERR_FILENO, line.data(), line.size()); }

}  // namespace qel::io
