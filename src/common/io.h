// Standard streams as the commands see them. Only the entry point binds them to
// the process; every command receives the same Reader and Writer and writes its
// results only there, so tests can drive commands in-process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qel::io {

// An open file of the platform: a descriptor on POSIX, a HANDLE on Windows,
// held in an integer wide enough for either so that portable code names
// neither. Only platform files look inside.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// The input a command may read secret values and texts from.
struct Reader {
  NativeHandle handle = kNoHandle;  // the file to read from
  bool processStdin = false;        // true when it is the process's own standard input
};

// The process's own standard input.
Reader standardInput();

// Reads at most `limit` bytes (fewer at end of input). Fails on a read error.
Result<std::string> readUpTo(const Reader& in, size_t limit);
// True when the reader is the process's standard input and that is a terminal.
bool isTerminal(const Reader& in);
// True when the input is a terminal or another character device (including
// the null device), from which composed text must not be taken.
bool characterDevice(const Reader& in);

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view data) = 0;
  // False when nothing written here can reach anyone: a standard output the
  // process was started without, as a task started at logon without a
  // console is.
  virtual bool available() const { return true; }
  // For the process's standard output: when the process has a console that
  // the system made for it alone, because nothing started it from a console
  // (Windows does so for a console program the task scheduler starts),
  // lets that console go, so that no window stays open that a user might
  // close and end the process with. Answers true when standard output was
  // that console: the writer is unavailable from then on. A console shared
  // with the user's shell is kept, and a file or a pipe stays available.
  virtual bool releaseOwnConsole() { return false; }
};

// Writes to an open file; a failed write yields an error worded like
// "write /dev/stdout: broken pipe". A Windows console is written as text:
// the bytes, taken as UTF-8, reach it as the characters they encode.
class HandleWriter final : public Writer {
 public:
  HandleWriter(NativeHandle handle, std::string name, bool available = true)
      : handle_(handle), name_(std::move(name)), available_(available) {}
  Status write(std::string_view data) override;
  bool available() const override { return available_; }
  bool releaseOwnConsole() override;

 private:
  NativeHandle handle_;
  std::string name_;
  bool available_;
};

// The process's own standard output. It is unavailable when the process was
// started without one: on POSIX descriptor 1 was closed or not open for
// writing, on Windows there is no standard output handle or one of no known
// kind. Judged by prepareStandardStreams when that ran, else now.
HandleWriter standardOutput();
// Called once by the entry point before any command runs, before any file is
// opened. Makes a write to a pipe or socket whose reader has gone fail with
// an error the command can report, instead of ending the process by a
// signal; has the standard streams carry bytes unchanged (no line-end
// translation, no end-of-file byte) where the system would otherwise
// translate them; and notes whether standard output is available, before a
// file the program opens could take a closed descriptor's number.
void prepareStandardStreams();
// Writes a line to the process's standard error, ignoring failure: it is the
// last thing a failed run does.
void writeStandardError(std::string_view line);

// The process's standard error as a Writer, ignoring failure as above.
class StandardErrorWriter final : public Writer {
 public:
  Status write(std::string_view data) override {
    writeStandardError(data);
    return {};
  }
};

// Collects output in memory (tests, and commands that print only on success).
class StringWriter final : public Writer {
 public:
  Status write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

}  // namespace qel::io
