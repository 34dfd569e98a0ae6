// Private-file checks and protection on POSIX: ownership, permission bits and
// POSIX ACLs, always judged on an open descriptor so that the object checked
// is the object used.
#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/paths.h"
#include "privatefs/internal_posix.h"
#include "privatefs/availability.h"
#include "privatefs/hooks.h"
#include "privatefs/privatefs.h"
#include "privatefs/refusal.h"

namespace qel::privatefs {

const char* const kPermissionError = "Cannot verify or protect private file permissions";

namespace detail {

bool makeDirs(const std::string& path, mode_t mode) {
  if (path.empty() || hasNul(path)) {
    errno = EINVAL;
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  const std::string parent = paths::dir(path);
  if (parent != path && parent != "." && parent != "/" && !makeDirs(parent, mode)) return false;
  if (::mkdir(path.c_str(), mode) == 0) {
    // A new name lasts a power loss only once its parent is flushed: what is
    // later written and flushed inside would otherwise go with it.
    syncDirectory(parent);
    return true;
  }
  const int saved = errno;
  // Somebody else may have created it meanwhile.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = saved;
  return false;
}

bool closeFd(int fd) { return ::close(fd) == 0; }

FileStatus toStatus(const struct stat& st) {
  FileStatus status;
  status.type = S_ISREG(st.st_mode)   ? FileStatus::Type::Regular
                : S_ISDIR(st.st_mode) ? FileStatus::Type::Directory
                : S_ISLNK(st.st_mode) ? FileStatus::Type::SymbolicLink
                                      : FileStatus::Type::Other;
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.links = static_cast<std::uint64_t>(st.st_nlink);
  status.device = static_cast<std::uint64_t>(st.st_dev);
  status.file = static_cast<std::uint64_t>(st.st_ino);
  return status;
}

void syncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool makeDirectories(const std::string& path) { return makeDirs(path, 0700); }

const char* const kLinkType = "a symbolic link";

}  // namespace detail

namespace {

using detail::fileType;
using detail::hasNul;
using detail::refused;

// The name through which path-based system calls reach an O_PATH descriptor.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

enum class Verdict { Private, Open, Unknown };

// Whether an access list names nobody but its owner class: a named group, or
// a named user other than the effective user or root, opens the object.
// `why` receives the rule that failed.
Verdict judgeAcl(acl_t acl, std::string& why) {
  const uid_t self = ::geteuid();
  acl_entry_t entry;
  int more = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry);
  while (more == 1) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) {
      why = "an ACL entry cannot be read";
      return Verdict::Unknown;
    }
    if (tag == ACL_GROUP) {
      why = "an ACL entry names a group";
      return Verdict::Open;
    }
    if (tag == ACL_USER) {
      auto* who = static_cast<uid_t*>(acl_get_qualifier(entry));
      if (who == nullptr) {
        why = "an ACL entry cannot be read";
        return Verdict::Unknown;
      }
      const uid_t uid = *who;
      acl_free(who);
      if (uid != self && uid != 0) {
        why = "an ACL entry names another user (uid " + std::to_string(uid) + ")";
        return Verdict::Open;
      }
    }
    more = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry);
  }
  if (more != 0) why = "the ACL cannot be read";
  return more == 0 ? Verdict::Private : Verdict::Unknown;
}

// Reads one access list; a file system without ACL support has no extended
// entries, which counts as private.
Verdict judgeAclOf(int fd, bool pathOnly, acl_type_t type, std::string& why) {
  acl_t acl = (type == ACL_TYPE_ACCESS && !pathOnly) ? acl_get_fd(fd) : acl_get_file(procPath(fd).c_str(), type);
  if (acl == nullptr) {
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return Verdict::Private;
    why = "the ACL cannot be read";
    return Verdict::Unknown;
  }
  const Verdict verdict = judgeAcl(acl, why);
  acl_free(acl);
  return verdict;
}

std::string octal(unsigned mode) {
  std::string out;
  for (int shift = 9; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
  return out;
}

// Owner, permission bits and ACLs of an open file or directory. `pathOnly`
// says the descriptor was opened with O_PATH and cannot be read through.
// `why` receives the rule that failed.
Verdict judge(int fd, const struct stat& st, bool pathOnly, std::string& why) {
  const bool directory = S_ISDIR(st.st_mode);
  if (!S_ISREG(st.st_mode) && !directory) {
    why = "not a regular file or directory";
    return Verdict::Open;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    why = "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(::geteuid()) + " or root";
    return Verdict::Open;
  }
  if ((st.st_mode & 077) != 0) {
    why = "mode " + octal(st.st_mode & 07777) + " gives group or others access";
    return Verdict::Open;
  }
  Verdict verdict = judgeAclOf(fd, pathOnly, ACL_TYPE_ACCESS, why);
  if (verdict == Verdict::Private && directory) verdict = judgeAclOf(fd, pathOnly, ACL_TYPE_DEFAULT, why);
  return verdict;
}

bool removeAcl(int fd, bool pathOnly, const char* name) {
  const int rc = pathOnly ? ::removexattr(procPath(fd).c_str(), name) : ::fremovexattr(fd, name);
  return rc == 0 || errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
}

Status protect(int fd, bool directory, bool pathOnly) {
  if (!removeAcl(fd, pathOnly, "system.posix_acl_access")) return fail(kPermissionError);
  if (directory && !removeAcl(fd, pathOnly, "system.posix_acl_default")) return fail(kPermissionError);
  const mode_t mode = directory ? 0700 : 0600;
  const int rc = pathOnly ? ::chmod(procPath(fd).c_str(), mode) : ::fchmod(fd, mode);
  if (rc != 0) return fail(kPermissionError);
  return {};
}

}  // namespace

std::optional<FileStatus> statNoFollow(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  struct stat st;
  if (hasNul(path)) return std::nullopt;
  if (::lstat(path.c_str(), &st) == 0) return detail::toStatus(st);
  if (missing != nullptr) *missing = errno == ENOENT;
  return std::nullopt;
}

detail::Opened detail::openedFile(const std::string& path, const FileStatus& status) {
  if (hasNul(path)) {
    refused(path, "no status");
    return Opened::Unsafe;
  }
  // O_PATH needs no access rights; O_NOFOLLOW makes a symbolic link that
  // replaced the file since the caller's status show up as a link.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    refused(path, "cannot be opened");
    return Opened::Unsafe;
  }
  struct stat st;
  const bool read = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!read || !S_ISREG(st.st_mode)) {
    refused(path, "replaced while it was checked");
    return Opened::Unsafe;
  }
  if (st.st_nlink != 1) {
    refused(path, std::to_string(st.st_nlink) + " hard links, not 1");
    return Opened::Unsafe;
  }
  return detail::toStatus(st).sameFile(status) ? Opened::Safe : Opened::Replaced;
}

Status accessChecksAvailable() { return {}; }

Status verifyPrivate(const std::string& path) {
  if (hasNul(path)) return fail(kPermissionError);
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    refused(path, "cannot be opened to check its permissions");
    return fail(kPermissionError);
  }
  struct stat st;
  std::string why;
  const bool ok = ::fstat(fd, &st) == 0 && judge(fd, st, true, why) == Verdict::Private;
  ::close(fd);
  if (!ok) {
    refused(path, why.empty() ? "its status cannot be read" : why);
    return fail(kPermissionError);
  }
  return {};
}

Status detail::protectDescriptor(int fd, bool directory) { return protect(fd, directory, false); }

Status protectPath(const std::string& path, bool directory) {
  if (hasNul(path)) return fail(kPermissionError);
  // O_PATH works even when the owner has no read right on the object; the
  // changes then go through the descriptor's /proc name, which cannot be
  // redirected by a rename of the path.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(kPermissionError);
  struct stat st;
  Status result;
  if (::fstat(fd, &st) != 0 || (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
    result = fail(kPermissionError);
  } else {
    result = protect(fd, directory, true);
  }
  ::close(fd);
  return result;
}

Status detail::protectNewDirectory(const std::string& path) { return protectPath(path, true); }

detail::OpenedRead detail::readOpened(const std::string& path, const FileStatus& before, std::size_t bound) {
  OpenedRead opened;
  ProtectedRead& out = opened.read;
  // O_NONBLOCK: should a FIFO take the file's place meanwhile, the open must
  // not wait for a writer; the checks on the descriptor then refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    out.state = err == ENOENT ? ReadState::Missing : err == EACCES ? ReadState::Unreadable : ReadState::Unsafe;
    refused(path, std::string("cannot be opened: ") + std::strerror(err));
    return opened;
  }
  struct stat st;
  std::string why;
  const bool read = ::fstat(fd, &st) == 0;
  if (read && S_ISREG(st.st_mode) && st.st_nlink == 1 && !detail::toStatus(st).sameFile(before)) {
    ::close(fd);
    opened.replaced = true;
    return opened;
  }
  if (!read || !S_ISREG(st.st_mode) || st.st_nlink != 1 || judge(fd, st, false, why) != Verdict::Private) {
    ::close(fd);
    out.state = ReadState::Unsafe;
    if (why.empty()) why = st.st_nlink != 1 ? "a second hard link appeared" : "replaced while it was checked";
    refused(path, why);
    return opened;
  }
  if (static_cast<unsigned long long>(st.st_size) > bound) {
    ::close(fd);
    out.state = ReadState::Unreadable;
    refused(path, std::to_string(st.st_size) + " bytes, over its bound of " + std::to_string(bound));
    return opened;
  }
  // Read one byte past the bound, so that a file that grew since fstat is
  // still caught.
  std::string content;
  const std::size_t limit = bound + 1;
  content.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t have = 0;
  for (;;) {
    if (have == content.size()) {
      if (content.size() >= limit) break;
      content.resize(std::min<std::size_t>(limit, content.size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd, content.data() + have, content.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      out.state = ReadState::Unreadable;
      refused(path, std::string("cannot be read: ") + std::strerror(err));
      return opened;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (have > bound) {
    out.state = ReadState::Unreadable;
    refused(path, "grew over its bound of " + std::to_string(bound) + " bytes while read");
    return opened;
  }
  content.resize(have);
  out.state = ReadState::Ok;
  out.content = std::move(content);
  return opened;
}

std::optional<std::vector<std::string>> listDirectory(const std::string& path) {
  if (hasNul(path)) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return std::nullopt;
  return names;
}

void flushDirectory(const std::string& path) { detail::syncDirectory(path); }

CreateOutcome createDirectory(const std::string& path) {
  if (path.empty() || hasNul(path)) return CreateOutcome::Failed;
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The new directory is a reservation: its name must be on disk before
    // the caller acts on it.
    detail::syncDirectory(paths::dir(path));
    return CreateOutcome::New;
  }
  return errno == EEXIST ? CreateOutcome::Exists : CreateOutcome::Failed;
}

}  // namespace qel::privatefs
