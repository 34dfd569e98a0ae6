// The platform-independent half of TempFile: adopting a name, moving the
// object and letting it go. Creating and discarding the file itself are in
// the platform files.
#include "privatefs/privatefs.h"

namespace qel::privatefs {

TempFile TempFile::adopt(std::string path) {
  TempFile file;
  file.path_ = std::move(path);
  return file;
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), kept_(other.kept_) {
  other.path_.clear();
  other.handle_ = io::kNoHandle;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    kept_ = other.kept_;
    other.path_.clear();
    other.handle_ = io::kNoHandle;
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

}  // namespace qel::privatefs
