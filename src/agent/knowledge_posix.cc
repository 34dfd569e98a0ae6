// What POSIX says about the knowledge directories and files and where the
// OpenClaw executable is.
#include "agent/knowledge.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/paths.h"
#include "privatefs/privatefs.h"
#include "process/process.h"

namespace qel::agent {

namespace {

constexpr const char* kUnsafeDirectory = "Unsafe Qel knowledge directory";
constexpr const char* kCannotCreate = "Cannot create Qel knowledge directory";
constexpr const char* kNotOwned = "Qel knowledge directories must be ordinary-user owned and not shared writable";
constexpr const char* kUnsafeFile = "Unsafe or oversized existing Qel knowledge file";

// Splits a relative path on '/' and skips the empty pieces left by doubled, leading or trailing
// slashes: "skills//qel-client/" gives "skills" and "qel-client".
std::vector<std::string> elements(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Glob metacharacters in the home directory must match literally.
std::string globEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Uses stat, which follows links, so a link to an executable counts. Any one of the three execute
// bits is enough, even one for group or others only.
bool executableFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Given an lstat result, so a symbolic link to a directory fails the S_ISDIR test.
bool ownedDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool hasOpenClaw(const std::string& home, const std::string& stateDir) {
  auto st = privatefs::statNoFollow(stateDir);
  if (!st || !st->directory()) return false;

  std::vector<std::string> candidates = openclawCandidates(home);
  if (auto onPath = process::findOnPath("openclaw")) candidates.push_back(*onPath);
  for (const auto& c : candidates) {
    if (executableFile(c)) return true;
  }
  glob_t matches{};
  // Only the version element is a wildcard. The escaped home matches only itself.
  std::string pattern = globEscape(paths::join(home, ".nvm/versions/node")) + "/*/bin/openclaw";
  bool found = false;
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    // Stops at the first executable match. A failed glob, for example with no match, leaves found
    // false.
    for (std::size_t i = 0; i < matches.gl_pathc && !found; ++i) found = executableFile(matches.gl_pathv[i]);
  }
  ::globfree(&matches);
  return found;
}

Status knowledgeDirectories(const std::string& home, const std::string& target) {
  // Builds the walk outermost first. For home /home/ann and target
  // /home/ann/.openclaw/skills/qel-client, it checks /home/ann, then .openclaw, skills and
  // qel-client below it.
  auto rel = relativePath(home, target);
  if (!rel || rel->starts_with("..")) return fail(kUnsafeDirectory);
  std::string dir = paths::clean(home);
  std::vector<std::string> walk = {dir};
  if (*rel != ".") {
    for (const auto& e : elements(*rel)) {
      dir = paths::join(dir, e);
      walk.push_back(dir);
    }
  }
  for (const auto& d : walk) {
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0) {
      // Any lstat failure other than ENOENT is reported as the ownership error.
      if (errno != ENOENT) return fail(kNotOwned);
      if (::mkdir(d.c_str(), 0700) != 0) return fail(kCannotCreate);
      // A Mail spool made here holds delivery records: its name must last a
      // power loss like the records inside it.
      privatefs::flushDirectory(paths::dir(d));
      // The new directory is stat'ed again, so it passes the same owner and mode check as one that
      // already existed.
      if (::lstat(d.c_str(), &st) != 0) return fail(kNotOwned);
    }
    if (!ownedDirectory(st)) return fail(kNotOwned);
  }
  return {};
}

Result<KnowledgeFile> readKnowledgeFile(const std::string& path) {
  bool missing = false;
  // Checks the file before opening it, without following links, and notes its device and inode.
  auto st = privatefs::statNoFollow(path, &missing);
  if (!st && missing) return KnowledgeFile{};
  if (!st || !st->regular() || !privatefs::safeFile(path, &*st)) return fail(kUnsafeFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(kUnsafeFile);
  struct stat fst{};
  // Compares fstat with the earlier stat. A file swapped in between, a hard-linked file, one owned
  // by another user or one over the limit is refused. O_NONBLOCK keeps the open from waiting on a
  // FIFO put in place meanwhile.
  bool ok = ::fstat(fd, &fst) == 0 && static_cast<std::uint64_t>(fst.st_dev) == st->device &&
            static_cast<std::uint64_t>(fst.st_ino) == st->file &&
            S_ISREG(fst.st_mode) && fst.st_nlink == 1 && fst.st_uid == ::geteuid() &&
            static_cast<std::size_t>(fst.st_size) <= kKnowledgeFileLimit;
  KnowledgeFile file{true, {}};
  if (ok) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      file.content.append(buf, static_cast<std::size_t>(n));
      // The limit is checked again while reading, because the file can grow after the fstat.
      // Content over 1048576 bytes fails.
      if (file.content.size() > kKnowledgeFileLimit) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) return fail(kUnsafeFile);
  return file;
}

}  // namespace qel::agent
