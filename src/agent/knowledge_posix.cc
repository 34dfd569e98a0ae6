#include "agent/knowledge.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "agent/skill.h"
#include "common/paths.h"
#include "crypto/crypto.h"
#include "json/decode.h"
#include "json/json.h"
#include "privatefs/privatefs.h"
#include "process/process.h"

namespace qel::agent {

namespace {

constexpr const char* kUnsafeDirectory = "Unsafe Qel knowledge directory";
constexpr const char* kCannotCreate = "Cannot create Qel knowledge directory";
constexpr const char* kNotOwned = "Qel knowledge directories must be ordinary-user owned and not shared writable";
constexpr const char* kUnsafeFile = "Unsafe or oversized existing Qel knowledge file";
constexpr const char* kLockBusy = "Qel knowledge installation is active or its lock is unsafe";
constexpr privatefs::LockWords kInstallLockWords{kLockBusy, kLockBusy, kLockBusy};
constexpr const char* kBadProvenance = "Invalid Qel knowledge provenance; existing files retained";

std::vector<std::string> elements(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Glob metacharacters in the home directory must match literally.
std::string globEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool executableFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool ownedDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct Provenance {
  std::string sha256;
  std::string pendingSha256;
};

std::optional<Provenance> parseProvenance(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  Provenance p;
  using json::decode::field;
  if (!json::decode::object(*parsed, {field("sha256", p.sha256), field("pendingSha256", p.pendingSha256)}, false)) {
    return std::nullopt;
  }
  for (const std::string* s : {&p.sha256, &p.pendingSha256}) {
    if (!s->empty() && s->size() != 64) return std::nullopt;
  }
  return p;
}

Status writeProvenance(const std::string& path, const std::string& sha256, const std::string& pending) {
  json::Object record{{"sha256", sha256}};
  if (!pending.empty()) record.emplace_back("pendingSha256", pending);
  auto text = json::write(json::Value(std::move(record)));
  if (!text) return fail(kBadProvenance);
  return privatefs::atomicPrivate(path, *text + "\n");
}

}  // namespace

std::string knowledgeHash(std::string_view text) { return crypto::sha256Hex(text); }

std::optional<std::string> relativePath(const std::string& base, const std::string& target) {
  if (!paths::isAbsolute(base) || !paths::isAbsolute(target)) return std::nullopt;
  auto b = elements(paths::clean(base));
  auto t = elements(paths::clean(target));
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += "/";
    out += t[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string> knowledgeState(const Environment& env, const std::string& home) {
  std::string state = env.nonEmpty("OPENCLAW_STATE_DIR").value_or(paths::join(home, ".openclaw"));
  if (!paths::isAbsolute(state)) return fail("OpenClaw state path must be absolute");
  state = paths::clean(state);
  auto rel = relativePath(home, state);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) {
    return fail("Automatic Qel knowledge installation requires OpenClaw state inside the ordinary user's home");
  }
  return state;
}

bool hasOpenClaw(const std::string& home, const std::string& stateDir) {
  auto st = privatefs::statNoFollow(stateDir);
  if (!st || !st->directory()) return false;

  std::vector<std::string> candidates = {
      paths::join(home, ".local/share/qel-openclaw/npm/bin/openclaw"),
      paths::join(home, ".local/bin/openclaw"),
      paths::join(home, ".npm-global/bin/openclaw"),
      "/usr/local/bin/openclaw",
      "/usr/bin/openclaw",
  };
  if (auto onPath = process::findOnPath("openclaw")) candidates.push_back(*onPath);
  for (const auto& c : candidates) {
    if (executableFile(c)) return true;
  }
  glob_t matches{};
  std::string pattern = globEscape(paths::join(home, ".nvm/versions/node")) + "/*/bin/openclaw";
  bool found = false;
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    for (std::size_t i = 0; i < matches.gl_pathc && !found; ++i) found = executableFile(matches.gl_pathv[i]);
  }
  ::globfree(&matches);
  return found;
}

Status knowledgeDirectories(const std::string& home, const std::string& target) {
  auto rel = relativePath(home, target);
  if (!rel || rel->starts_with("..")) return fail(kUnsafeDirectory);
  std::string dir = paths::clean(home);
  std::vector<std::string> walk = {dir};
  if (*rel != ".") {
    for (const auto& e : elements(*rel)) {
      dir = paths::join(dir, e);
      walk.push_back(dir);
    }
  }
  for (const auto& d : walk) {
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(kNotOwned);
      if (::mkdir(d.c_str(), 0700) != 0) return fail(kCannotCreate);
      // A Mail spool made here holds delivery records: its name must last a
      // power loss like the records inside it.
      privatefs::flushDirectory(paths::dir(d));
      if (::lstat(d.c_str(), &st) != 0) return fail(kNotOwned);
    }
    if (!ownedDirectory(st)) return fail(kNotOwned);
  }
  return {};
}

Result<KnowledgeFile> readKnowledgeFile(const std::string& path) {
  bool missing = false;
  auto st = privatefs::statNoFollow(path, &missing);
  if (!st && missing) return KnowledgeFile{};
  if (!st || !st->regular() || !privatefs::safeFile(path, &*st)) return fail(kUnsafeFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(kUnsafeFile);
  struct stat fst{};
  bool ok = ::fstat(fd, &fst) == 0 && static_cast<std::uint64_t>(fst.st_dev) == st->device &&
            static_cast<std::uint64_t>(fst.st_ino) == st->file &&
            S_ISREG(fst.st_mode) && fst.st_nlink == 1 && fst.st_uid == ::geteuid() &&
            static_cast<std::size_t>(fst.st_size) <= kKnowledgeFileLimit;
  KnowledgeFile file{true, {}};
  if (ok) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      file.content.append(buf, static_cast<std::size_t>(n));
      if (file.content.size() > kKnowledgeFileLimit) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) return fail(kUnsafeFile);
  return file;
}

std::string outcomeName(KnowledgeOutcome outcome) {
  switch (outcome) {
    case KnowledgeOutcome::Installed: return "installed";
    case KnowledgeOutcome::UpToDate: return "up_to_date";
    case KnowledgeOutcome::Preserved: return "preserved";
  }
  return "";
}

Result<KnowledgeOutcome> installKnowledgeText(const std::string& home, const std::string& stateDir,
                                              const std::string& text) {
  const std::string skillDir = paths::join(stateDir, kSkillDirectory);
  if (auto s = knowledgeDirectories(home, skillDir); !s) return std::unexpected(s.error());

  auto lock = privatefs::lockFile(paths::join(skillDir, kInstallLockFile), kInstallLockWords);
  if (!lock) return std::unexpected(lock.error());

  const std::string skillPath = paths::join(skillDir, kSkillFile);
  const std::string provenancePath = paths::join(skillDir, kProvenanceFile);
  auto skill = readKnowledgeFile(skillPath);
  if (!skill) return std::unexpected(skill.error());
  auto provenanceFile = readKnowledgeFile(provenancePath);
  if (!provenanceFile) return std::unexpected(provenanceFile.error());

  Provenance provenance;
  if (provenanceFile->exists) {
    auto parsed = parseProvenance(provenanceFile->content);
    if (!parsed) return fail(kBadProvenance);
    provenance = *parsed;
  }

  const std::string textHash = knowledgeHash(text);
  if (skill->exists && skill->content != text) {
    // Only a copy this program wrote completely may be replaced.
    if (!provenanceFile->exists || knowledgeHash(skill->content) != provenance.sha256) {
      return KnowledgeOutcome::Preserved;
    }
  }
  if (skill->exists && skill->content == text) {
    if (auto s = writeProvenance(provenancePath, textHash, ""); !s) return std::unexpected(s.error());
    return KnowledgeOutcome::UpToDate;
  }

  // Record the intent first: a crash after this leaves either the old file,
  // still matching `sha256`, or the new file, equal to the text; both resolve
  // on the next run.
  const std::string oldHash = skill->exists ? knowledgeHash(skill->content) : std::string();
  if (auto s = writeProvenance(provenancePath, oldHash, textHash); !s) return std::unexpected(s.error());
  if (auto s = privatefs::atomicPrivate(skillPath, text); !s) return std::unexpected(s.error());
  if (auto s = writeProvenance(provenancePath, textHash, ""); !s) return std::unexpected(s.error());
  return KnowledgeOutcome::Installed;
}

Result<KnowledgeOutcome> installKnowledge(const std::string& home, const std::string& stateDir) {
  return installKnowledgeText(home, stateDir, skillText());
}

}  // namespace qel::agent
