// OpenClaw on this host: where its state lives, whether it is installed, and
// the installation of the program's skill file into its skills directory.
//
// The installation never overwrites a skill file it did not write itself: a
// provenance record beside the file holds the hash of the last copy this
// program wrote completely, so a later run can tell its own outdated copy
// (replaced) from one somebody edited (preserved).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.h"
#include "common/error.h"

namespace qel::agent {

inline constexpr const char* kSkillDirectory = "skills/qel-client";
inline constexpr const char* kSkillFile = "SKILL.md";
inline constexpr const char* kProvenanceFile = ".qel-install.json";
inline constexpr const char* kInstallLockFile = ".qel-install.lock";
// Size limit for an existing skill or provenance file.
inline constexpr std::size_t kKnowledgeFileLimit = 1 << 20;

// SHA-256 of a text as 64 lowercase hexadecimal digits.
std::string knowledgeHash(std::string_view text);

// $OPENCLAW_STATE_DIR when set, else <home>/.openclaw; cleaned, absolute and
// strictly inside the home directory. Errors: "OpenClaw state path must be
// absolute", "Automatic Qel knowledge installation requires OpenClaw state
// inside the ordinary user's home".
Result<std::string> knowledgeState(const Environment& env, const std::string& home);

// True when the state directory is a real directory (not a link) and one of
// the known OpenClaw executable locations holds an executable regular file:
// the fixed candidates, the executable search path, then every Node version
// under <home>/.nvm/versions/node. On POSIX a file is executable by any of
// its execute bits; on Windows by an extension that PATHEXT lists, tried
// after each candidate name (npm installs "openclaw.cmd").
bool hasOpenClaw(const std::string& home, const std::string& stateDir);

// The fixed OpenClaw executable candidates in the order they are tried.
std::vector<std::string> openclawCandidates(const std::string& home);

// Creates (0700) every missing directory from the home directory down to
// `target` and checks each one: a real directory owned by the effective user
// and not writable by group or others. Errors: "Unsafe Qel knowledge
// directory", "Cannot create Qel knowledge directory", "Qel knowledge
// directories must be ordinary-user owned and not shared writable". Windows
// has no such ownership test that a directory passes: there the walk always
// fails at the home directory, and an existing knowledge file is always
// refused.
Status knowledgeDirectories(const std::string& home, const std::string& target);

struct KnowledgeFile {
  bool exists = false;
  std::string content;
};
// Reads an existing skill or provenance file; a missing file is no error.
// Error: "Unsafe or oversized existing Qel knowledge file".
Result<KnowledgeFile> readKnowledgeFile(const std::string& path);

enum class KnowledgeOutcome { Installed, UpToDate, Preserved };
std::string outcomeName(KnowledgeOutcome outcome);  // "installed", "up_to_date", "preserved"

// Installs `text` as <state>/skills/qel-client/SKILL.md under the
// installation lock. Besides the errors above: "Qel knowledge installation is
// active or its lock is unsafe", "Invalid Qel knowledge provenance; existing
// files retained", and the atomic writer's errors. The program always installs
// skillText() (installKnowledge, agent/skill.h); tests use other texts to
// stand for an earlier release.
Result<KnowledgeOutcome> installKnowledgeText(const std::string& home, const std::string& stateDir,
                                              const std::string& text);

// The path of `target` relative to `base` when both are absolute; the
// lexical computation of a Go-style filepath.Rel. Empty optional when it
// cannot be computed.
std::optional<std::string> relativePath(const std::string& base, const std::string& target);

}  // namespace qel::agent
