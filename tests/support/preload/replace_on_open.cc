// Preloaded into qel to stand for another qel process that replaces a file
// at the worst moment: just before qel opens the path named by
// QEL_TEST_REPLACE_PATH, for its first QEL_TEST_REPLACE_TIMES opens, a new
// file is renamed over it, as qel's atomic private write does. The new file
// holds the old content followed by QEL_TEST_REPLACE_LINE, is owner-only and
// has one link, unless QEL_TEST_REPLACE_LINKED is set: then it keeps a second
// hard link ("<path>.link"), which no qel writer ever leaves.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Open = int (*)(const char*, int, ...);

Open realOpen() {
  static const Open next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  return next;
}

std::string readAll(const char* path) {
  std::string text;
  const int fd = realOpen()(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

void replace(const char* path) {
  const std::string temp = std::string(path) + ".replacing";
  const std::string text = readAll(path) + (std::getenv("QEL_TEST_REPLACE_LINE") ? std::getenv("QEL_TEST_REPLACE_LINE") : "");
  const int fd = realOpen()(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
  if (std::getenv("QEL_TEST_REPLACE_LINKED") && ::link(temp.c_str(), (std::string(path) + ".link").c_str()) != 0) {
    std::abort();
  }
  if (::rename(temp.c_str(), path) != 0) std::abort();
}

void beforeOpen(const char* path) {
  static int done = 0;
  const char* target = std::getenv("QEL_TEST_REPLACE_PATH");
  const char* times = std::getenv("QEL_TEST_REPLACE_TIMES");
  if (path == nullptr || target == nullptr || times == nullptr || std::strcmp(path, target) != 0) return;
  if (done >= std::atoi(times)) return;
  ++done;
  replace(path);
}

int openWith(const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = static_cast<mode_t>(va_arg(args, int));
  beforeOpen(path);
  return realOpen()(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openWith(path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openWith(path, flags, args);
  va_end(args);
  return fd;
}
