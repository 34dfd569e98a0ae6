// Protected local files: when a file or directory counts as private, how files
// are made private, replaced atomically, moved and locked between processes.
//
// This header is the platform seam and names no platform type; the *_posix.cc
// files implement it with ownership, permission bits and POSIX ACLs, flock
// and renameat2, the *_win.cc files with access lists read and set through
// PowerShell, share modes and MoveFileExW.
//
// On POSIX a private file is owned by the effective user (or root), has no
// group or other permission bits and no ACL entry naming another user or
// group. Protecting sets mode 0600 (file) or 0700 (directory) and removes
// extended ACL entries.
//
// On Windows a private file's access list allows nobody but the current
// user, the local system account and the Administrators group. Protecting
// replaces the list by one owner-only rule (inherited by what a directory
// later holds when it is protected as a directory). Every file and
// directory created here is born with that list already, given in the
// create call, so that nobody else can open it before it is protected.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace qel::privatefs {

// Sentence for a check or protection step that itself failed ("Cannot verify
// or protect private file permissions" on POSIX, "Cannot verify or protect
// Windows file ACL" on Windows).
extern const char* const kPermissionError;

// What a look at a path found, without following a last symbolic link.
struct FileStatus {
  enum class Type { Regular, Directory, SymbolicLink, Other };
  Type type = Type::Other;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  // Which file it is (device and inode number on POSIX), so that a file
  // opened later can be told to be the same one.
  std::uint64_t device = 0;
  std::uint64_t file = 0;

  bool regular() const { return type == Type::Regular; }
  bool directory() const { return type == Type::Directory; }
  bool symbolicLink() const { return type == Type::SymbolicLink; }
  bool sameFile(const FileStatus& other) const { return device == other.device && file == other.file; }
};

// No-follow status of a path. nullopt with *missing set when it does not
// exist; nullopt with *missing clear for any other failure.
std::optional<FileStatus> statNoFollow(const std::string& path, bool* missing = nullptr);

// A regular file with exactly one hard link that is no symbolic link, judged
// from the caller's fresh no-follow status and by opening the path itself.
// Never reports an error; false for anything else.
bool safeFile(const std::string& path, const FileStatus* status);

// A look at a path that must be a safe file, for a caller about to rely on
// it: its no-follow status, then safeFile. qel replaces its files by renaming
// a complete new file over them, so another qel process may replace the file
// between the status and safeFile's open; when the open finds another
// single-link regular file there, the path is looked at anew, at most
// kSafeFileLooks times in all. Anything else is refused at the look that
// finds it.
//   Safe      a safe file, whose status is `status`;
//   Missing   the path does not exist;
//   Unsafe    not a safe file;
//   Replaced  a single-link regular file at each look, but another one each
//             time: safe as far as seen, yet not one file to rely on;
//   Failed    its status cannot be read.
inline constexpr int kSafeFileLooks = 8;
enum class LookState { Safe, Missing, Unsafe, Replaced, Failed };
struct SafeFileLook {
  LookState state = LookState::Failed;
  FileStatus status;
};
SafeFileLook lookSafeFile(const std::string& path);

// The names in a directory ("." and ".." left out), or nullopt when it
// cannot be listed.
std::optional<std::vector<std::string>> listDirectory(const std::string& path);

// Creates one owner-only directory that must not exist yet: of several
// processes racing for the name, exactly one sees New. Its name is flushed to
// the parent directory before New is returned. (On Windows it is born with
// the owner-only list, inherited below, and the file system keeps the name.)
enum class CreateOutcome { New, Exists, Failed };
CreateOutcome createDirectory(const std::string& path);

// Flushes a directory's entries to stable storage, so that a name made in it
// lasts a power loss. Best effort: a directory that cannot be opened or
// flushed is left as it is.
void flushDirectory(const std::string& path);

// Succeeds when nobody but the effective user (and root) can access the path.
// Fails with kPermissionError otherwise, or when the check cannot be made.
// On Windows, an empty SystemRoot fails every check and protection with
// "Windows system directory is unavailable" instead.
Status verifyPrivate(const std::string& path);
// Makes the path owner-only (0600 for a file, 0700 for a directory; extended
// ACL entries removed). Fails with kPermissionError.
Status protectPath(const std::string& path, bool directory);

// Whether an identity directory is private; a directory this run has just
// created is protected first. An existing directory is only verified.
bool privateIdentityDirectory(const std::string& directory, bool created);

// The sentences with which a caller words the failures of a private
// directory; this module knows no subsystem.
struct DirectoryWords {
  std::string_view cannotCreate;  // the directory cannot be created
  std::string_view unsafe;        // it or a parent is not a real directory
  std::string_view notPrivate;    // it is not private
};

// Creates a directory (0700) when missing and checks that it and every
// parent up to the root are real directories and that it is private. Errors:
// the caller's words, or kPermissionError.
Status privateDirectory(const std::string& directory, const DirectoryWords& words);

// The protected read of a credential or record file: no-follow status, safe
// file, private, at most `bound` bytes, all checked on the descriptor that is
// read, so the file cannot be swapped in between. A file that another qel
// process replaces meanwhile by its atomic rename is looked at anew, as
// lookSafeFile does.
//   Missing     the path does not exist;
//   Unsafe      anything but a private regular file with one link (a symbolic
//               link, a FIFO, a second hard link, group/other bits, a named
//               ACL entry, a foreign owner), or its status cannot be read;
//   Unreadable  a private file that cannot be read or exceeds `bound`.
// The caller words each refusal.
enum class ReadState { Ok, Missing, Unsafe, Unreadable };
struct ProtectedRead {
  ReadState state = ReadState::Unreadable;
  std::string content;  // set when state is Ok
};
ProtectedRead readProtected(const std::string& path, std::size_t bound);

// Replaces a file's whole content atomically; the new file is private from
// the moment it exists. Errors, in the order checked: "Cannot create dotenv
// directory", "Refusing unsafe file", "Cannot inspect destination", "Cannot
// create private file", kPermissionError, "Cannot write private file",
// "Cannot replace private file". No temporary file is left on any path.
Status atomicPrivate(const std::string& path, std::string_view content);

// A new file under a fresh random name "<prefix><random decimal>" in a
// directory, created exclusively without following links and owner-only
// before any byte is written. The name is removed when the object goes,
// unless keep() says it has been moved into place.
class TempFile {
 public:
  // Errors: `cannotCreate` when no fresh name can be created, or
  // kPermissionError when the file cannot be made owner-only.
  [[nodiscard]] static Result<TempFile> create(const std::string& directory, std::string_view prefix,
                                               std::string_view cannotCreate);
  // Takes over a name made by other means (a hard link, say), to be removed
  // the same way.
  static TempFile adopt(std::string path);

  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Appends all of `data`; false on a write error or once the file is closed.
  [[nodiscard]] bool write(std::string_view data);
  // Flushes the data to stable storage and closes the file. Errors: the
  // system's, worded "sync <path>: <reason>" or "close <path>: <reason>".
  Status finish();
  // The move into place succeeded: the name is no longer removed.
  void keep() { kept_ = true; }

  const std::string& path() const { return path_; }
  // The open file, for platform code; kNoHandle once finished.
  io::NativeHandle handle() const { return handle_; }

 private:
  void discard();

  std::string path_;
  io::NativeHandle handle_ = io::kNoHandle;
  bool kept_ = false;
};

// An append-only private log kept within a fixed size. A write that would
// take the file past `limit` bytes first moves it to "<path>.1", replacing
// the previous one, and starts the file anew: at most two files, each of at
// most `limit` bytes unless one write alone is larger, which is never split.
// The file is created owner-only; an existing one must be a protected file.
// It stays open between writes and is opened again after a failed one.
// Errors: "Refusing unsafe file" (an existing file that is not a private
// regular file with one link), "Cannot open private log" (the file cannot be
// created or opened), kPermissionError, "Cannot write private log", and the
// move's error.
class BoundedLog final : public io::Writer {
 public:
  BoundedLog(std::string path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}
  BoundedLog(const BoundedLog&) = delete;
  BoundedLog& operator=(const BoundedLog&) = delete;
  ~BoundedLog() override { close(); }

  Status write(std::string_view data) override;
  const std::string& path() const { return path_; }

 private:
  // Opens or creates the file and notes its size.
  Status open();
  // Appends all of `data` at the end of the open file.
  bool append(std::string_view data);
  void close();

  std::string path_;
  std::uint64_t limit_;
  std::uint64_t size_ = 0;
  io::NativeHandle handle_ = io::kNoHandle;
};

// Moves a file, replacing an existing destination only when allowed. Data is
// flushed before the move becomes visible. The system's error text is returned.
Status moveFile(const std::string& from, const std::string& to, bool replace);

// An exclusive lock held by an open file (on POSIX, flock on its own open
// file description; on Windows, the file's one open handle, shared with
// nobody); closing releases it. The lock file stays on disk.
class Lock {
 public:
  Lock() = default;
  explicit Lock(io::NativeHandle handle) : handle_(handle) {}
  Lock(Lock&& other) noexcept : handle_(other.handle_) { other.handle_ = io::kNoHandle; }
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { release(); }
  void release();
  bool held() const { return handle_ != io::kNoHandle; }

 private:
  io::NativeHandle handle_ = io::kNoHandle;
};

// The sentences with which a caller words the failures of a lock.
struct LockWords {
  std::string_view invalid;  // an empty path or one with a NUL
  std::string_view unsafe;   // the lock file is not a protected file
  std::string_view busy;     // held by another, or it cannot be opened
};

// Takes the lock at once or fails with the caller's words. Two opens in one
// process exclude each other too. An existing lock file must be a protected
// file; one created now is made owner-only.
Result<Lock> lockFile(const std::string& lockPath, const LockWords& words);

// The sentences with which a caller words the failures of an identity lock.
struct IdentityLockWords {
  std::string_view cannotCreate;  // the directory cannot be created
  std::string_view unsafe;        // the directory is not a private real directory
  std::string_view busy;          // the lock is held or unsafe
};

// The sentences with which a caller words the failures of a directory lock.
struct DirectoryLockWords {
  std::string_view cannotCreate;  // the directory cannot be created
  std::string_view cannotLock;    // it cannot be opened or locked
};

// How long lockDirectory waits for the directory's lock by default.
inline constexpr std::chrono::milliseconds kDirectoryLockWait{30000};

// The lock that makes writers of the files in one directory take turns
// without leaving a file of its own there: the directory is created (0700,
// with missing parents) when missing, then an exclusive lock on the directory
// itself is waited for, at most `wait`. Anybody who may read the directory
// can lock it as well, so a holder that never lets go ends the wait with
// `cannotLock` rather than keeping the caller waiting for ever. On POSIX,
// while it waits, the process's SIGALRM handler and real-time interval timer
// are its own (both restored afterwards); on Windows the lock is a mutex
// named after the directory's identity in a namespace that only the current
// user can create or open, so that no other user can hold it. Errors: the
// caller's words.
Result<Lock> lockDirectory(const std::string& directory, const DirectoryLockWords& words,
                           std::chrono::milliseconds wait = kDirectoryLockWait);

// The identity lock: the identity file's directory is created (0700) when
// missing and must be private; then the lock "<identity path>.lock" is taken.
// Errors: the caller's words.
Result<Lock> identityLock(const std::string& identityPath, const IdentityLockWords& words);

}  // namespace qel::privatefs
