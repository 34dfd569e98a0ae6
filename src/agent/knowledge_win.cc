// What Windows says about the knowledge directories and files and where the
// OpenClaw executable is.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "agent/knowledge.h"
#include "common/paths.h"
#include "common/windows_win.h"
#include "privatefs/privatefs.h"
#include "process/process.h"

namespace qel::agent {

namespace {

constexpr const char* kUnsafeDirectory = "Unsafe Qel knowledge directory";
constexpr const char* kCannotCreate = "Cannot create Qel knowledge directory";
constexpr const char* kNotOwned = "Qel knowledge directories must be ordinary-user owned and not shared writable";
constexpr const char* kUnsafeFile = "Unsafe or oversized existing Qel knowledge file";
constexpr const char* kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";

// A regular file, looked up following links.
bool regularFile(const std::string& path) {
  auto name = windows::wide(path);
  if (!name) return false;
  HANDLE h = ::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  ::CloseHandle(h);
  return regular;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The extensions that make a file executable, upper case, as PATHEXT lists
// them (the system's default list when it is unset).
std::vector<std::string> executableExtensions() {
  const std::string list = processEnvironment().nonEmpty("PATHEXT").value_or(kDefaultPathExt);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    std::string ext = list.substr(at, end - at);
    if (ext.size() > 1 && ext.front() == '.') out.push_back(upper(std::move(ext)));
    at = end + 1;
  }
  return out;
}

// A candidate qualifies as it is when its own extension is executable, or
// with an executable extension added (as the command interpreter finds
// "openclaw.cmd" for "openclaw").
bool executableCandidate(const std::string& candidate, const std::vector<std::string>& extensions) {
  const std::string name = paths::base(candidate);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 &&
      std::find(extensions.begin(), extensions.end(), upper(name.substr(dot))) != extensions.end() &&
      regularFile(candidate)) {
    return true;
  }
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const std::string& ext) { return regularFile(candidate + ext); });
}

// The directories in <home>/.nvm/versions/node, sorted by name.
std::vector<std::string> nodeVersions(const std::string& home) {
  std::vector<std::string> names;
  const std::string root = paths::join(home, ".nvm/versions/node");
  auto pattern = windows::wide(paths::join(root, "*"));
  if (!pattern) return names;
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileW(pattern->c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name(entry.cFileName);
    if (name == L"." || name == L"..") continue;
    if (auto text = windows::narrow(name)) names.push_back(paths::join(root, *text));
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool hasOpenClaw(const std::string& home, const std::string& stateDir) {
  auto st = privatefs::statNoFollow(stateDir);
  if (!st || !st->directory()) return false;

  const auto extensions = executableExtensions();
  std::vector<std::string> candidates = openclawCandidates(home);
  if (auto onPath = process::findOnPath("openclaw")) candidates.push_back(*onPath);
  for (const auto& version : nodeVersions(home)) candidates.push_back(paths::join(version, "bin/openclaw"));
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const std::string& c) { return executableCandidate(c, extensions); });
}

Status knowledgeDirectories(const std::string& home, const std::string& target) {
  auto rel = relativePath(home, target);
  if (!rel || rel->starts_with("..")) return fail(kUnsafeDirectory);
  // The walk starts at the home directory itself, made when missing.
  const std::string dir = paths::clean(home);
  bool missing = false;
  if (!privatefs::statNoFollow(dir, &missing) && missing &&
      privatefs::createDirectory(dir) == privatefs::CreateOutcome::Failed) {
    return fail(kCannotCreate);
  }
  // An access list gives no owner test that the directory can pass here: the
  // check always ends at the home directory.
  return fail(kNotOwned);
}

Result<KnowledgeFile> readKnowledgeFile(const std::string& path) {
  bool missing = false;
  if (!privatefs::statNoFollow(path, &missing) && missing) return KnowledgeFile{};
  // Nothing shows that an existing file is the ordinary user's own.
  return fail(kUnsafeFile);
}

}  // namespace qel::agent
