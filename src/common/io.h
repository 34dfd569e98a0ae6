// Standard streams as the commands see them. Only the entry point binds them to
// the process; every command receives the same Reader and Writer and writes its
// results only there, so tests can drive commands in-process.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qel::io {

// The input a command may read secret values and texts from.
struct Reader {
  int fd = 0;                 // file descriptor to read from
  bool processStdin = false;  // true when fd is the process's own standard input
};

// Reads at most `limit` bytes (fewer at end of input). Fails on a read error.
Result<std::string> readUpTo(const Reader& in, size_t limit);
// True when the reader is the process's standard input and that is a terminal.
bool isTerminal(const Reader& in);

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view data) = 0;
};

// Writes to a file descriptor; a failed write yields an error worded like
// "write /dev/stdout: broken pipe".
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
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
