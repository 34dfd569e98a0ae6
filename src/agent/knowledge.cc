// The portable part of the skill installation: the state directory, the
// provenance record and the installation steps. What a platform says about
// directories, files and the OpenClaw executable is in knowledge_<platform>.cc.
#include "agent/knowledge.h"

#include <algorithm>
#include <vector>

#include "common/paths.h"
#include "crypto/crypto.h"
#include "json/decode.h"
#include "json/json.h"
#include "privatefs/privatefs.h"

namespace qel::agent {

namespace {

constexpr const char* kLockBusy = "Qel knowledge installation is active or its lock is unsafe";
constexpr privatefs::LockWords kInstallLockWords{kLockBusy, kLockBusy, kLockBusy};
constexpr const char* kBadProvenance = "Invalid Qel knowledge provenance; existing files retained";

// The elements of a cleaned absolute path below its root, outermost first;
// the root itself goes to `root`.
std::vector<std::string> pathElements(std::string path, std::string& root) {
  std::vector<std::string> out;
  for (std::string parent = paths::dir(path); parent != path; path = parent, parent = paths::dir(path)) {
    out.push_back(paths::base(path));
  }
  root = path;
  std::reverse(out.begin(), out.end());
  return out;
}

// `target` relative to `base` as elements, ".." for each step up; nullopt
// when either is relative or they lie under different roots (drives). Roots
// and elements are compared as the file system compares names: on Windows
// "c:\users\ann" and "C:\Users\Ann" are one directory.
std::optional<std::vector<std::string>> relativeElements(const std::string& base, const std::string& target) {
  if (!paths::isAbsolute(base) || !paths::isAbsolute(target)) return std::nullopt;
  std::string baseRoot, targetRoot;
  auto b = pathElements(paths::clean(base), baseRoot);
  auto t = pathElements(paths::clean(target), targetRoot);
  if (!paths::sameName(baseRoot, targetRoot)) return std::nullopt;
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && paths::sameName(b[common], t[common])) ++common;
  std::vector<std::string> out(b.size() - common, "..");
  out.insert(out.end(), t.begin() + static_cast<std::ptrdiff_t>(common), t.end());
  return out;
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
  auto rel = relativeElements(base, target);
  if (!rel) return std::nullopt;
  std::string out;
  for (const auto& e : *rel) out = paths::join(out, e);
  return out.empty() ? "." : out;
}

std::vector<std::string> openclawCandidates(const std::string& home) {
  return {
      paths::join(home, ".local/share/qel-openclaw/npm/bin/openclaw"),
      paths::join(home, ".local/bin/openclaw"),
      paths::join(home, ".npm-global/bin/openclaw"),
      "/usr/local/bin/openclaw",
      "/usr/bin/openclaw",
  };
}

Result<std::string> knowledgeState(const Environment& env, const std::string& home) {
  std::string state = env.nonEmpty("OPENCLAW_STATE_DIR").value_or(paths::join(home, ".openclaw"));
  if (!paths::isAbsolute(state)) return fail("OpenClaw state path must be absolute");
  state = paths::clean(state);
  // Strictly inside: at least one element, and not one that climbs out (a
  // name that merely begins with two dots is inside).
  auto rel = relativeElements(home, state);
  if (!rel || rel->empty() || rel->front() == "..") {
    return fail("Automatic Qel knowledge installation requires OpenClaw state inside the ordinary user's home");
  }
  return state;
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


}  // namespace qel::agent
