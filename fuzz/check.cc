/*
 * Backs the helpers declared in check.h with one scratch directory, made on the first call that
 * needs a path. Every helper aborts through require on a failed system call, so a broken scratch
 * file is reported like a property failure.
 */
#include "check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qel::fuzz {

namespace {

const std::string& scratchDir() {
  // Never destroyed, so that the removal at exit can still name it.
  static const std::string* dir = [] {
    // Memory-backed when available: the decoders run once per input.
    auto* pattern = new std::string((access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/qel-fuzz-XXXXXX"));
    require(mkdtemp(pattern->data()) != nullptr, "scratch directory");
    // The handler calls scratchDir again, which returns the pointer already made and does not
    // create a second directory.
    std::atexit([] { std::filesystem::remove_all(scratchDir()); });
    return pattern;
  }();
  return *dir;
}

}  // namespace

// Example: "a\0b\0c\0d" with parts 3 gives "a", "b" and "c\0d"; "a" with parts 3 gives "a", "" and
// "".
std::vector<std::string_view> split(std::string_view input, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    auto nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.push_back(input);
  out.resize(parts);
  return out;
}

void writeScratch(const std::string& path, std::string_view content) {
  // O_NOFOLLOW refuses to write through a symbolic link at the path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  require(fd >= 0, "open scratch file");
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    require(n > 0, "write scratch file");
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string scratchPath(std::string_view name) { return scratchDir() + "/" + std::string(name); }

const std::string& scratchFile(std::string_view content) {
  // The path is fixed on the first call, so every call overwrites the same file.
  static const std::string path = scratchPath("input");
  writeScratch(path, content);
  return path;
}

}  // namespace qel::fuzz
