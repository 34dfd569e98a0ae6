// Private temporary files and moves on Windows: a temporary file born
// owner-only, shared with nobody while it is written, and protected by the
// script while still empty; a move is MoveFileExW, written through.
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "common/paths.h"
#include "common/windows_win.h"
#include "privatefs/hooks.h"
#include "privatefs/internal_win.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs {
namespace {

// The system's move, bound by name when the program starts and resolved at
// its first use, so that every move of the program goes through the one
// function of kernel32.dll.
class SystemMove {
 public:
  using Function = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);

  SystemMove(const wchar_t* library, const char* name) : library_(library), name_(name) {}

  // The function, or nullptr with the system's error code in `error`.
  Function resolve(DWORD& error) {
    std::call_once(once_, [this] {
      HMODULE module = ::GetModuleHandleW(library_);
      if (module == nullptr) module = ::LoadLibraryExW(library_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (module != nullptr) function_ = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name_)));
      if (function_ == nullptr) error_ = ::GetLastError();
    });
    error = error_;
    return function_;
  }

 private:
  const wchar_t* library_;
  const char* name_;
  std::once_flag once_;
  Function function_ = nullptr;
  DWORD error_ = ERROR_PROC_NOT_FOUND;
};

SystemMove moveFileEx(L"kernel32.dll", "MoveFileExW");

// A random decimal for temporary names; only uniqueness matters, so a failed
// draw from the system's source falls back to the process id and a counter.
std::string randomDecimal() {
  std::uint64_t value = 0;
  try {
    std::random_device source;
    value = (static_cast<std::uint64_t>(source()) << 32) | source();
  } catch (...) {
    static std::uint64_t counter = 0;
    value = (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^ ++counter;
  }
  return std::to_string(value >> 1);
}

HANDLE native(io::NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

std::string systemError(std::string_view op, std::string_view path, DWORD err) {
  return std::string(op) + " " + std::string(path) + ": " + windows::errorText(err);
}

void removeName(const std::string& path) {
  if (auto name = windows::wide(path)) (void)::DeleteFileW(name->c_str());
}

}  // namespace

Result<TempFile> TempFile::create(const std::string& directory, std::string_view prefix,
                                  std::string_view cannotCreate) {
  // A name that already exists is never reused; fresh draws settle a
  // collision with a leftover or a concurrent writer.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = paths::join(directory, std::string(prefix) + randomDecimal());
    if (!windows::wide(candidate)) break;
    // Born owner-only, and shared with nobody while it is written: no other
    // handle may read, write or delete it until ours is closed. The steps
    // that follow still work: the protection script opens only the file's
    // access list and owner (share modes govern reading, writing and
    // deleting, not those), the flush goes through this handle, and the
    // move comes after it is closed.
    HANDLE h = detail::createNoFollow(candidate, GENERIC_WRITE, 0, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      break;
    }
    TempFile file;
    file.path_ = std::move(candidate);
    file.handle_ = reinterpret_cast<io::NativeHandle>(h);
    // And protected by the script while still empty, as every private file.
    if (auto protectedFile = detail::powershell(detail::kProtectFileScript, file.path_); !protectedFile) {
      return std::unexpected(protectedFile.error());
    }
    return file;
  }
  return fail(std::string(cannotCreate));
}

void TempFile::discard() {
  if (handle_ != io::kNoHandle) {
    ::CloseHandle(native(handle_));
    handle_ = io::kNoHandle;
  }
  // Removed only while the name is ours: after a move, somebody may have
  // created an unrelated file under that random name.
  if (!kept_ && !path_.empty()) removeName(path_);
  path_.clear();
}

bool TempFile::write(std::string_view data) {
  if (handle_ == io::kNoHandle) return false;
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (!::WriteFile(native(handle_), data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

Status TempFile::finish() {
  if (handle_ == io::kNoHandle) return fail(systemError("close", path_, ERROR_INVALID_HANDLE));
  HANDLE h = native(handle_);
  handle_ = io::kNoHandle;
  if (!::FlushFileBuffers(h)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return fail(systemError("sync", path_, err));
  }
  if (!::CloseHandle(h)) return fail(systemError("close", path_, ::GetLastError()));
  return {};
}

Status moveFile(const std::string& from, const std::string& to, bool replace) {
  auto source = windows::wide(from);
  auto target = windows::wide(to);
  if (!source || !target) return fail(windows::errorText(ERROR_INVALID_NAME));
  DWORD error = 0;
  const auto move = moveFileEx.resolve(error);
  if (move == nullptr) return fail(windows::errorText(error));
  // Written through: the data is on disk before the move reports success.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!move(source->c_str(), target->c_str(), flags)) return fail(windows::errorText(::GetLastError()));
  return {};
}

Status detail::replaceWithFlushed(const std::string& from, const std::string& to) {
  return moveFile(from, to, true);
}

}  // namespace qel::privatefs
