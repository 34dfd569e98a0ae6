// Helpers shared by the POSIX files of the private-file layer.
#pragma once

#include <string>
#include <sys/stat.h>

#include "common/error.h"
#include "privatefs/privatefs.h"
#include "privatefs/refusal.h"

namespace qel::privatefs::detail {

// Paths are handed to the system as C strings; an embedded NUL would silently
// name a different file.
inline bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Creates the directory and any missing parents with the given mode, like
// `mkdir -p`; an existing directory (also through a symbolic link) is fine.
// Returns false with errno set on failure.
bool makeDirs(const std::string& path, mode_t mode);

// Closes a descriptor, retrying nothing: on Linux the descriptor is released
// even when close reports an error. Returns false when close reported one.
bool closeFd(int fd);

// The portable view of a status.
FileStatus toStatus(const struct stat& st);

// Makes an open file owner-only (0600, or 0700 for a directory; extended
// ACL entries removed) before any content is written. Fails with
// kPermissionError.
Status protectDescriptor(int fd, bool directory);

// Best-effort flush of a directory's entries to stable storage.
void syncDirectory(const std::string& path);

}  // namespace qel::privatefs::detail
