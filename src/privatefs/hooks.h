// What the portable files of the private-file layer ask of the platform:
// each hook is defined once in the *_posix.cc files and once in the *_win.cc
// files, so that the checks around them are written only once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/error.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs::detail {

// Creates the directory and any missing parents (0700 on POSIX; on Windows
// born with the owner-only list, inherited below); an existing directory,
// also one reached through a link, is fine. False on failure.
bool makeDirectories(const std::string& path);

// Protects a directory that privateDirectory has just created.
Status protectNewDirectory(const std::string& path);

// How a refusal names a link: "a symbolic link" on POSIX, "a link or
// reparse point" on Windows, where junctions count too.
extern const char* const kLinkType;

// What safeFile found on opening the path itself, against the caller's
// no-follow status of it: the same single-link regular file (Safe), another
// single-link regular file, as renaming a complete new file over the path
// leaves behind (Replaced), or anything else (Unsafe; the reason is traced).
enum class Opened { Safe, Replaced, Unsafe };
Opened openedFile(const std::string& path, const FileStatus& status);

// The rest of readProtected once the path's no-follow status (`before`)
// showed a regular file with one link: opens it without following links,
// checks on what was opened that it is still that file and private, and
// reads at most `bound` bytes. `replaced` is set, and nothing read, when the
// path led to another single-link regular file than `before`.
struct OpenedRead {
  ProtectedRead read;
  bool replaced = false;
};
OpenedRead readOpened(const std::string& path, const FileStatus& before, std::size_t bound);

// Moves a flushed temporary file over `to`, replacing it; the last step of
// atomicPrivate.
Status replaceWithFlushed(const std::string& from, const std::string& to);

// Opens or creates the lock file once lockFile has checked the path and
// found an existing file safe and private (`missing` when there was none),
// and takes its lock. Errors: the caller's words.
Result<Lock> openLockFile(const std::string& lockPath, bool missing, const LockWords& words);

// Waits at most `wait` for the lock of a directory that exists now.
// Errors: `words.cannotLock`.
Result<Lock> lockExistingDirectory(const std::string& directory, const DirectoryLockWords& words,
                                   std::chrono::milliseconds wait);

}  // namespace qel::privatefs::detail
