// saveEnv: choosing, guarding and writing the dotenv file.
#include <vector>

#include "common/paths.h"
#include "common/patterns.h"
#include "dotenv/dotenv.h"
#include "dotenv/git.h"
#include "dotenv/save_platform.h"
#include "privatefs/privatefs.h"

namespace qel::dotenv {

namespace {

constexpr const char* kCannotRead = "Cannot read dotenv file";
constexpr const char* kCannotResolve = "Cannot resolve dotenv directory";
constexpr privatefs::DirectoryLockWords kDirectoryLockWords{"Cannot create dotenv directory",
                                                         "Cannot lock dotenv directory"};

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(ws);
  return std::string(s.substr(first, last - first + 1));
}

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// Refuses a file that a Git repository could pick up: tracked, or not ignored.
Status checkGit(const std::string& realAncestor, const std::string& target, const GitRun& git) {
  auto top = gitCommand(realAncestor, {"rev-parse", "--show-toplevel"}, git);
  if (!top.ok) {
    if (!top.started || top.exitCode != 128 || !top.output.starts_with("fatal: not a git repository")) {
      return fail("Cannot verify Git protection for this dotenv file (Git must be installed)");
    }
    return {};  // outside any repository
  }
  std::string topLevel = trimSpace(top.output);
  auto tracked = gitCommand(topLevel, {"ls-files", "--", target}, git);
  if (!tracked.ok) return fail("Cannot verify whether this dotenv file is tracked");
  if (!blank(tracked.output)) {
    return fail("Dotenv file is tracked by Git; remove it from tracking before saving a key");
  }
  auto ignored = gitCommand(topLevel, {"check-ignore", "--quiet", "--", target}, git);
  if (ignored.ok) return {};
  if (ignored.started && ignored.exitCode == 1) return fail("Ignore this dotenv file in .gitignore before saving a key");
  return fail("Cannot verify Git ignore rules for this dotenv file");
}

// Whether the dotenv file exists, refusing one that is not a safe file.
// Another delivery into the same file may replace it meanwhile by its atomic
// rename; that is looked through, anything unsafe is not. Before the lock,
// a busy file may be replaced at every look; `underLock` is false there, and
// such a file is left to the look under the lock, where no delivery can
// replace it.
Result<bool> checkFile(const std::string& path, bool underLock) {
  const privatefs::SafeFileLook look = privatefs::lookSafeFile(path);
  switch (look.state) {
    case privatefs::LookState::Safe:
      return true;
    case privatefs::LookState::Missing:
      return false;
    case privatefs::LookState::Replaced:
      if (!underLock) return true;
      return fail("Refusing unsafe dotenv file");
    case privatefs::LookState::Unsafe:
      return fail("Refusing unsafe dotenv file");
    case privatefs::LookState::Failed:
      break;
  }
  return fail("Cannot inspect dotenv file");
}

}  // namespace

Status saveEnv(const std::string& path, const std::string& name, const std::string& value, const GitRun& git) {
  auto absolute = paths::absolute(path);
  if (!absolute || absolute->empty()) return fail("Invalid dotenv path");
  const std::string& file = *absolute;

  std::string base = paths::base(file);
  if (!patterns::dotenvName(base) || base == ".env.example") {
    return fail("Choose a private .env file, not an example file");
  }

  if (auto checked = checkFile(file, false); !checked) return std::unexpected(checked.error());

  // The nearest directory that exists decides where the file really lands;
  // missing directories below it are created by the write. `below` collects
  // the names from that directory down to the file, innermost first.
  std::string ancestor = paths::dir(file);
  std::vector<std::string> below{paths::base(file)};
  for (;;) {
    const Ancestor found = inspectAncestor(ancestor);
    if (found == Ancestor::Directory) break;
    if (found == Ancestor::NotDirectory) return fail("Dotenv parent is not a directory");
    if (found == Ancestor::Failed) return fail("Cannot inspect dotenv directory");
    std::string parent = paths::dir(ancestor);
    if (parent == ancestor) return fail(kCannotResolve);
    below.push_back(paths::base(ancestor));
    ancestor = std::move(parent);
  }

  auto realAncestor = realDirectory(ancestor);
  if (!realAncestor) return fail(kCannotResolve);
  std::string target = *realAncestor;
  for (auto name = below.rbegin(); name != below.rend(); ++name) target = paths::join(target, *name);

  if (auto checked = checkGit(*realAncestor, target, git); !checked) return checked;
  // A value that cannot be written fails before any directory is created.
  if (auto line = encodeEnv(name, value); !line) return std::unexpected(line.error());

  // Two deliveries into one file would each read the old text and the later
  // rename would drop the other's assignment: writers of the directory take
  // turns from the read to the rename. The file is looked at again under the
  // lock, since another writer may have created it meanwhile.
  auto lock = privatefs::lockDirectory(paths::dir(target), kDirectoryLockWords);
  if (!lock) return std::unexpected(lock.error());
  auto exists = checkFile(target, true);
  if (!exists) return std::unexpected(exists.error());

  std::string text;
  if (*exists) {
    auto existing = readExisting(target);
    if (!existing) return fail(kCannotRead);
    text = std::move(*existing);
  }
  auto updated = updateEnv(text, name, value);
  if (!updated) return std::unexpected(updated.error());
  return privatefs::atomicPrivate(target, *updated);
}

}  // namespace qel::dotenv
