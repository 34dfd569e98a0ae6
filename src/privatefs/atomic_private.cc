// The atomic private write: a private temporary file in the destination's
// directory, written and flushed, then moved over the destination. Creating
// the file and the move itself are the platform's.
#include <string>
#include <string_view>

#include "common/paths.h"
#include "privatefs/hooks.h"
#include "privatefs/privatefs.h"

namespace qel::privatefs {

Status atomicPrivate(const std::string& path, std::string_view content) {
  const std::string directory = paths::dir(path);
  if (!detail::makeDirectories(directory)) return fail("Cannot create dotenv directory");

  const SafeFileLook existing = lookSafeFile(path);
  if (existing.state == LookState::Unsafe || existing.state == LookState::Replaced) return fail("Refusing unsafe file");
  if (existing.state == LookState::Failed) return fail("Cannot inspect destination");

  auto temp = TempFile::create(directory, ".qel-", "Cannot create private file");
  if (!temp) return std::unexpected(temp.error());
  if (!temp->write(content) || !temp->finish()) return fail("Cannot write private file");
  if (!detail::replaceWithFlushed(temp->path(), path)) return fail("Cannot replace private file");
  temp->keep();
  return {};
}

}  // namespace qel::privatefs
