// Private directories: created owner-only when missing, then every element
// up to the root checked to be a real directory and the directory itself
// private. What differs between the platforms (how a directory is made and
// protected) is behind the hooks of privatefs/hooks.h.
#include <string>

#include "common/paths.h"
#include "common/trace.h"
#include "privatefs/hooks.h"
#include "privatefs/privatefs.h"
#include "privatefs/refusal.h"

namespace qel::privatefs {

bool privateIdentityDirectory(const std::string& directory, bool created) {
  if (created && !protectPath(directory, true)) return false;
  return verifyPrivate(directory).has_value();
}

Status privateDirectory(const std::string& directory, const DirectoryWords& words) {
  bool missing = false;
  (void)statNoFollow(directory, &missing);
  if (!detail::makeDirectories(directory)) return fail(std::string(words.cannotCreate));
  if (missing) {
    if (auto protectedDir = detail::protectNewDirectory(directory); !protectedDir) return protectedDir;
  }
  // Every element up to the root must be a real directory: a symbolic link
  // or junction anywhere on the way could redirect the directory later.
  std::string current = paths::clean(directory);
  for (;;) {
    auto st = statNoFollow(current);
    if (!st || !st->directory()) {
      detail::refused(current, st ? detail::fileType(*st) + " on the way to " + trace::quote(directory) +
                                        ", not a directory"
                                  : "cannot be looked at on the way to " + trace::quote(directory));
      return fail(std::string(words.unsafe));
    }
    const std::string parent = paths::dir(current);
    if (parent == current) break;
    current = parent;
  }
  auto st = statNoFollow(directory);
  if (!st || !verifyPrivate(directory)) return fail(std::string(words.notPrivate));
  return {};
}

}  // namespace qel::privatefs
