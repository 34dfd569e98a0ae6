// The protected read's checks of the path itself, before anything is opened;
// opening, checking what was opened and reading are the platform's
// (detail::readOpened).
#include <string>

#include "common/trace.h"
#include "privatefs/hooks.h"
#include "privatefs/privatefs.h"
#include "privatefs/refusal.h"

namespace qel::privatefs {

ProtectedRead readProtected(const std::string& path, std::size_t bound) {
  for (int attempt = 1;; ++attempt) {
    ProtectedRead out;
    bool missing = false;
    auto before = statNoFollow(path, &missing);
    if (!before) {
      out.state = missing ? ReadState::Missing : ReadState::Unsafe;
      if (trace::on()) {
        if (missing) trace::write("private file " + trace::quote(path) + " does not exist");
        else detail::refused(path, "its status cannot be read");
      }
      return out;
    }
    if (!before->regular() || before->links != 1) {
      out.state = ReadState::Unsafe;
      detail::refused(path, before->regular() ? std::to_string(before->links) + " hard links, not 1"
                                              : detail::fileType(*before) + ", not a regular file");
      return out;
    }
    // Another qel process may rename its complete new file over the path
    // between the look and the open; the new file is judged from the start.
    auto opened = detail::readOpened(path, *before, bound);
    if (!opened.replaced) return std::move(opened.read);
    if (!detail::lookAgain(path, attempt)) {
      out.state = ReadState::Unsafe;
      return out;
    }
  }
}

}  // namespace qel::privatefs
