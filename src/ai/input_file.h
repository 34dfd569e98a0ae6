// Opening a caller-named input file (model input, upload, check input): it
// must be a regular file with one link and no symbolic link (on Windows no
// reparse point), within a size bound, and the file that is read must be that
// same file.
#pragma once

#include <cstddef>
#include <string>

#include "common/io.h"

namespace qel::ai {

class InputFile {
 public:
  enum class State {
    Ok,
    Refused,     // missing, not a safe regular file, or larger than the bound
    OpenFailed,  // passed the checks but could not be opened
  };

  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Looks the path up without following links, applies the safe-file check
  // and the size bound, then opens it without following links and checks that
  // the open file is the one that was judged (so a swap in between is
  // refused).
  static State open(const std::string& path, std::size_t bound, InputFile& into);

  // Appends up to `limit` bytes to `out`, stopping early only at end of file.
  // False on a read error.
  bool readUpTo(std::size_t limit, std::string& out);
  // Back to the first byte; false on failure.
  bool rewind();
  // The size the file had when it was opened.
  std::size_t size() const { return size_; }

 private:
  io::NativeHandle handle_ = io::kNoHandle;
  std::size_t size_ = 0;
};

enum class ReadOutcome { Ok, Refused, Unreadable, Grew };

// The whole file, at most `bound` bytes: Refused by the checks, Unreadable
// when opening or reading fails, Grew when more than `bound` bytes arrived.
ReadOutcome readInputFile(const std::string& path, std::size_t bound, std::string& out);

}  // namespace qel::ai
