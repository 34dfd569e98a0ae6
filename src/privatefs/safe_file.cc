// safeFile and the look that tells qel's own atomic replacement of a file
// from an unsafe one; opening the path is the platform's
// (detail::openedFile).
#include <string>

#include "common/trace.h"
#include "privatefs/hooks.h"
#include "privatefs/privatefs.h"
#include "privatefs/refusal.h"

namespace qel::privatefs {

namespace {

// safeFile's verdict, with another qel process's replacement told apart.
detail::Opened judge(const std::string& path, const FileStatus& status) {
  if (!status.regular()) {
    detail::refused(path, detail::fileType(status) + ", not a regular file");
    return detail::Opened::Unsafe;
  }
  return detail::openedFile(path, status);
}

}  // namespace

bool safeFile(const std::string& path, const FileStatus* status) {
  if (status == nullptr) {
    detail::refused(path, "no status");
    return false;
  }
  const detail::Opened opened = judge(path, *status);
  if (opened == detail::Opened::Replaced) detail::refused(path, "replaced while it was checked");
  return opened == detail::Opened::Safe;
}

SafeFileLook lookSafeFile(const std::string& path) {
  SafeFileLook look;
  for (int attempt = 1;; ++attempt) {
    bool missing = false;
    auto status = statNoFollow(path, &missing);
    if (!status) {
      look.state = missing ? LookState::Missing : LookState::Failed;
      return look;
    }
    const detail::Opened opened = judge(path, *status);
    if (opened == detail::Opened::Safe) {
      look.state = LookState::Safe;
      look.status = *status;
      return look;
    }
    if (opened == detail::Opened::Unsafe) {
      look.state = LookState::Unsafe;
      return look;
    }
    if (!detail::lookAgain(path, attempt)) {
      look.state = LookState::Replaced;
      return look;
    }
  }
}

}  // namespace qel::privatefs
