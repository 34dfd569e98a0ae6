// BoundedLog's file on Windows: the object the path names itself (never what
// a reparse point leads to), born owner-only and protected by the script when
// created; an existing file must be a protected file. Other handles may read
// it while it is written; its list lets nobody but the user open one.
#include <windows.h>

#include <algorithm>
#include <string>

#include "privatefs/internal_win.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs {

namespace {

HANDLE native(io::NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Status BoundedLog::open() {
  if (path_.empty() || path_.find('\0') != std::string::npos) return fail("Cannot open private log");
  HANDLE h = detail::createNoFollow(path_, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) {
    detail::refused(path_, "cannot be opened for appending");
    return fail("Cannot open private log");
  }
  const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  auto info = detail::fileInformation(h);
  if (!info || !detail::singleLinkFile(*info) || !detail::toStatus(h, *info).regular()) {
    ::CloseHandle(h);
    detail::refused(path_, "not a regular file with one link");
    return fail("Refusing unsafe file");
  }
  const FileStatus opened = detail::toStatus(h, *info);
  if (created) {
    // Owner-only before the first byte; setting the access list needs no
    // share of the open file.
    if (auto made = protectPath(path_, false); !made) {
      ::CloseHandle(h);
      return made;
    }
  } else {
    auto after = verifyPrivate(path_) ? statNoFollow(path_) : std::nullopt;
    if (!after || !after->sameFile(opened)) {
      ::CloseHandle(h);
      return fail("Refusing unsafe file");
    }
  }
  handle_ = reinterpret_cast<io::NativeHandle>(h);
  size_ = opened.size;
  return {};
}

bool BoundedLog::append(std::string_view data) {
  HANDLE h = native(handle_);
  LARGE_INTEGER end{};
  if (!::SetFilePointerEx(h, end, nullptr, FILE_END)) return false;
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

void BoundedLog::close() {
  if (handle_ != io::kNoHandle) {
    ::CloseHandle(native(handle_));
    handle_ = io::kNoHandle;
  }
}

}  // namespace qel::privatefs
