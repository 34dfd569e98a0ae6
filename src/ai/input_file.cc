/*
 * Reads a whole input file through InputFile and maps its open states and the byte count to a
 * ReadOutcome. Asking for one byte past the bound is how a file that grew after opening is caught.
 */
#include "ai/input_file.h"

namespace qel::ai {

ReadOutcome readInputFile(const std::string& path, std::size_t bound, std::string& out) {
  InputFile file;
  switch (InputFile::open(path, bound, file)) {
    case InputFile::State::Refused:
      return ReadOutcome::Refused;
    case InputFile::State::OpenFailed:
      return ReadOutcome::Unreadable;
    case InputFile::State::Ok:
      break;
  }
  out.clear();
  out.reserve(file.size() + 1);
  if (!file.readUpTo(bound + 1, out)) return ReadOutcome::Unreadable;
  if (out.size() > bound) return ReadOutcome::Grew;
  return ReadOutcome::Ok;
}

}  // namespace qel::ai
