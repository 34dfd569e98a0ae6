// Standard streams on Windows, read and written through their handles so
// that no C runtime text mode stands between: no carriage return is added,
// and a byte 0x1A ends nothing. A console is the exception that must get
// characters, not bytes: UTF-8 output is turned into UTF-16 for it, so that
// any code page shows it correctly.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>

#include "common/io.h"
#include "common/unicode.h"
#include "common/windows_win.h"

namespace qel::io {

namespace {

HANDLE native(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

NativeHandle standardHandle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return kNoHandle;
  return reinterpret_cast<NativeHandle>(h);
}

// A console answers GetConsoleMode; the null device and files do not (the C
// runtime's _isatty calls every character device a terminal, NUL included).
bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// Text for a console: UTF-8 in UTF-16, with U+FFFD for what is not UTF-8.
std::wstring consoleText(std::string_view data) {
  std::wstring out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size();) {
    char32_t cp = 0;
    std::size_t n = unicode::decode(data, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (cp < 0x10000) {
      out.push_back(static_cast<wchar_t>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

bool writeConsole(HANDLE h, std::string_view data) {
  const std::wstring text = consoleText(data);
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
    if (!::WriteConsoleW(h, text.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

// Writes all bytes; on failure answers the system error code.
DWORD writeAll(HANDLE h, std::string_view data) {
  if (isConsole(h)) return writeConsole(h, data) ? ERROR_SUCCESS : ::GetLastError();
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return ::GetLastError();
    data.remove_prefix(written);
  }
  return ERROR_SUCCESS;
}

}  // namespace

Reader standardInput() { return Reader{standardHandle(STD_INPUT_HANDLE), true}; }

Result<std::string> readUpTo(const Reader& in, size_t limit) {
  std::string out;
  if (in.handle == kNoHandle) return fail("read error: " + windows::errorText(ERROR_INVALID_HANDLE));
  char buf[65536];
  while (out.size() < limit) {
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - out.size()));
    DWORD got = 0;
    if (!::ReadFile(native(in.handle), buf, want, &got, nullptr)) {
      const DWORD err = ::GetLastError();
      // The writer of a pipe closed its end: that is the end of the input.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
      return fail("read error: " + windows::errorText(err));
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

bool isTerminal(const Reader& in) { return in.processStdin && isConsole(native(in.handle)); }

bool characterDevice(const Reader& in) {
  if (in.handle == kNoHandle) return false;
  return ::GetFileType(native(in.handle)) == FILE_TYPE_CHAR;
}

Status HandleWriter::write(std::string_view data) {
  if (handle_ == kNoHandle) return fail("write " + name_ + ": " + windows::errorText(ERROR_INVALID_HANDLE));
  const DWORD err = writeAll(native(handle_), data);
  if (err == ERROR_SUCCESS) return {};
  // A reader that went away shows as a pipe being closed (ERROR_NO_DATA), a
  // broken one, or one no longer connected (a named pipe whose server
  // disconnected; also how Wine reports a Unix pipe without a reader): all
  // read as on POSIX.
  if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
    return fail("write " + name_ + ": broken pipe");
  }
  return fail("write " + name_ + ": " + windows::errorText(err));
}

// Windows sends no signal for a vanished reader: the write fails with
// ERROR_NO_DATA and is reported. Only the C runtime's streams need setting:
// should anything write through them, it must be bytes, as above.
void prepareStandardStreams() {
  (void)::_setmode(0, _O_BINARY);
  (void)::_setmode(1, _O_BINARY);
  (void)::_setmode(2, _O_BINARY);
}

// A process started without a console or redirection (a task at logon) has
// no standard output handle, or one that names nothing the system knows.
HandleWriter standardOutput() {
  const NativeHandle h = standardHandle(STD_OUTPUT_HANDLE);
  const bool available = h != kNoHandle && ::GetFileType(native(h)) != FILE_TYPE_UNKNOWN;
  return HandleWriter(h, "/dev/stdout", available);
}

// The console is this process's own when this process is the only one
// attached to it: a shell the user started the program from is attached
// too (and any program that started this one with its own console). Once
// the last process lets it go, the system closes the console and its window.
// Standard output that was that console reaches nobody afterwards; one
// redirected to a file or a pipe stays. Windows answers GetConsoleMode for a
// console handle; Wine's consoles without a window do not, but their handles
// name nothing once the console is gone.
bool HandleWriter::releaseOwnConsole() {
  if (!available_) return false;
  DWORD attached[2];
  if (::GetConsoleProcessList(attached, 2) != 1) return false;
  const bool console = isConsole(native(handle_));
  if (!::FreeConsole()) return false;
  if (console || ::GetFileType(native(handle_)) == FILE_TYPE_UNKNOWN) available_ = false;
  return !available_;
}

void writeStandardError(std::string_view line) {
  const NativeHandle h = standardHandle(STD_ERROR_HANDLE);
  if (h != kNoHandle) (void)writeAll(native(h), line);
}

}  // namespace qel::io
