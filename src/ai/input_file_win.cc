/*
 * Windows implementation of InputFile, with the same checks as the POSIX one. A lookup that does
 * not follow links judges the path, and CreateFileW then opens a reparse point itself rather than
 * its target. The handle's information must match the judged volume serial and 64-bit file index,
 * with one link and no directory or reparse attribute. readUpTo reads in 64 KiB chunks, and rewind
 * moves the file pointer back to zero.
 */
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "ai/input_file.h"
#include "common/windows_win.h"
#include "privatefs/privatefs.h"

namespace qel::ai {

namespace {

HANDLE native(io::NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

InputFile::~InputFile() {
  if (handle_ != io::kNoHandle) ::CloseHandle(native(handle_));
}

InputFile::State InputFile::open(const std::string& path, std::size_t bound, InputFile& into) {
  auto status = privatefs::statNoFollow(path);
  // A device or pipe must never reach an open that could block or have side
  // effects, so the type is judged before the safe-file check opens the path.
  if (!status || !status->regular()) return State::Refused;
  if (!privatefs::safeFile(path, &*status)) return State::Refused;
  if (status->size > bound) return State::Refused;

  auto name = windows::wide(path);
  // A path that cannot be turned into a wide string is refused, not opened.
  if (!name) return State::Refused;
  // The reparse point itself, should one have taken the file's place: it is
  // refused below rather than followed.
  HANDLE h = ::CreateFileW(name->c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return State::OpenFailed;
  BY_HANDLE_FILE_INFORMATION info{};
  // GetFileType rules out a pipe or character device that may have replaced the file; such a
  // handle counts as an open failure, not a refusal.
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info)) {
    ::CloseHandle(h);
    return State::OpenFailed;
  }
  // The file index comes in two 32-bit halves, with the high half in the upper word. Example: high
  // 1 and low 2 give 0x100000002.
  const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1 || info.dwVolumeSerialNumber != status->device || index != status->file) {
    ::CloseHandle(h);
    return State::Refused;
  }
  // A handle the target already holds is closed before it takes the new one.
  if (into.handle_ != io::kNoHandle) ::CloseHandle(native(into.handle_));
  into.handle_ = reinterpret_cast<io::NativeHandle>(h);
  // The size is built from its two halves the same way, taken from the open handle rather than the
  // lookup.
  into.size_ = static_cast<std::size_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return State::Ok;
}

bool InputFile::readUpTo(std::size_t limit, std::string& out) {
  const std::size_t start = out.size();
  std::size_t done = 0;
  constexpr std::size_t kChunk = 1 << 16;
  while (done < limit) {
    const std::size_t want = std::min(kChunk, limit - done);
    out.resize(start + done + want);
    DWORD n = 0;
    // ReadFile takes a DWORD count; want never exceeds the 64 KiB chunk, so the cast cannot
    // truncate.
    if (!::ReadFile(native(handle_), out.data() + start + done, static_cast<DWORD>(want), &n, nullptr)) {
      out.resize(start + done);
      return false;
    }
    // A successful read of zero bytes marks end of file.
    if (n == 0) break;
    done += n;
  }
  out.resize(start + done);
  return true;
}

bool InputFile::rewind() {
  LARGE_INTEGER zero{};
  return ::SetFilePointerEx(native(handle_), zero, nullptr, FILE_BEGIN) != 0;
}

}  // namespace qel::ai
