// The platform-independent half of BoundedLog: when to start a new file.
// Opening, appending and closing are in the platform files.
#include "privatefs/privatefs.h"

namespace qel::privatefs {

Status BoundedLog::write(std::string_view data) {
  if (handle_ == io::kNoHandle) {
    if (auto opened = open(); !opened) return opened;
  }
  if (size_ > 0 && size_ + data.size() > limit_) {
    close();
    if (auto moved = moveFile(path_, path_ + ".1", true); !moved) return moved;
    if (auto opened = open(); !opened) return opened;
  }
  if (!append(data)) {
    // The next write opens the file afresh.
    close();
    return fail("Cannot write private log");
  }
  size_ += data.size();
  return {};
}

}  // namespace qel::privatefs
