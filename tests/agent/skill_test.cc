// The embedded skill file, OpenClaw detection and the skill installation with
// its provenance record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "agent/knowledge.h"
#include "agent/skill.h"
#include "agent_env.h"
#include "common/context.h"
#include "common/io.h"
#include "crypto/crypto.h"
#include "privatefs/privatefs.h"

namespace qel::agent {
namespace {

using test::exists;
using test::modeOf;
using test::readFile;
using test::writeFile;

// Error text shared by the directory checks below: it is expected for a group- or world-writable
// directory on the way down, a symlink in place of the skill directory, a directory owned by
// another user, and a regular file where a directory should be.
constexpr const char* kNotOwned = "Qel knowledge directories must be ordinary-user owned and not shared writable";

// Takes everything up to the last '/' of QEL_BINARY and appends "/generated/SKILL.md"; for example
// "/b/qel" gives "/b/generated/SKILL.md".
std::string generatedSkillFile() {
  std::string binary = QEL_BINARY;
  return binary.substr(0, binary.rfind('/')) + "/generated/SKILL.md";
}

// The embedded text must equal the generated file byte for byte; the rest of the test then checks
// its front matter and section layout piece by piece.
TEST(SkillText, IsTheSkillFileByteForByte) {
  const std::string& text = skillText();
  EXPECT_EQ(text, readFile(generatedSkillFile()));
  ASSERT_TRUE(text.starts_with("---\nname: qel-client\ndescription: "));
  // The search starts at offset 4, past the opening "---\n", so it finds the closing delimiter.
  // `end` points at that delimiter's leading newline.
  const std::size_t end = text.find("\n---\n", 4);
  ASSERT_NE(end, std::string::npos);
  // `front` is the text between the two delimiters, with neither delimiter included.
  const std::string front = text.substr(4, end - 4);
  const std::size_t meta = front.find("metadata: ");
  ASSERT_NE(meta, std::string::npos);
  // The metadata value runs from just after "metadata: " (10 characters) to the end of that line
  // and is parsed as JSON.
  auto metadata = nlohmann::json::parse(front.substr(meta + 10, front.find('\n', meta) - meta - 10));
  EXPECT_EQ(metadata, nlohmann::json::parse(R"({"openclaw":{"requires":{"bins":["qel"]}}})"));
  // Comparing the compact dump with the raw line requires the file to hold the JSON without
  // whitespace and in the member order that nlohmann's dump produces.
  EXPECT_EQ(metadata.dump(), front.substr(meta + 10, front.find('\n', meta) - meta - 10));  // compact

  // Adding 5 skips "\n---\n", so the body starts right after the closing delimiter.
  const std::string body = text.substr(end + 5);
  EXPECT_TRUE(body.starts_with("\n# Qel client\n"));
  std::vector<std::string> headings;
  // Each "\n## " starts a level-two heading whose text runs to the next newline. Resuming at at +
  // 1 keeps the same match from being found again.
  for (std::size_t at = body.find("\n## "); at != std::string::npos; at = body.find("\n## ", at + 1)) {
    headings.push_back(body.substr(at + 4, body.find('\n', at + 1) - at - 4));
  }
  // ElementsAre pins both which sections exist and their order.
  EXPECT_THAT(headings, ::testing::ElementsAre("Mail connection and accepted email", "Quarantine service events",
                                               "Owner-requested new email", "Server Secrets", "Qel AI gateway",
                                               "Corvane: asynchronous security checks"));
  EXPECT_TRUE(text.ends_with("\n"));
  // Any '@' in the text is taken as a build setting that was never substituted, as the failure
  // message says.
  EXPECT_EQ(text.find('@'), std::string::npos) << "an unfilled build setting";
  EXPECT_NE(text.find("qel agent install --ticket-stdin"), std::string::npos);
}

// A home with its own HOME, OPENCLAW_STATE_DIR and PATH for in-process calls.
class KnowledgeTest : public ::testing::Test {
 protected:
  // crypto::init must succeed before any install hashes text. The three variables are saved before
  // they are overridden so that TearDown can restore them. OPENCLAW_STATE_DIR is removed so that
  // tests start without an explicit state path.
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    // A nullopt value records that the variable was unset, so TearDown unsets it rather than
    // setting it empty.
    saved_ = {{"HOME", get("HOME")}, {"OPENCLAW_STATE_DIR", get("OPENCLAW_STATE_DIR")}, {"PATH", get("PATH")}};
    ::setenv("HOME", env.home.c_str(), 1);
    ::setenv("PATH", env.bin.c_str(), 1);
    ::unsetenv("OPENCLAW_STATE_DIR");
    // This is the directory the installer fills under the fixture's state directory.
    skillDir = env.state + "/skills/qel-client";
  }
  // Every saved variable goes back to its value from before SetUp, so later tests in the same
  // process see the original environment.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Separates an unset variable (nullopt) from one set to the empty string.
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  // Passes the fixture's home and state explicitly, so the environment variables play no part in
  // where the skill goes.
  Result<KnowledgeOutcome> install() { return installKnowledge(env.home, env.state); }
  // Builds the exact record text the installer is expected to write. For example, provenance("ab",
  // "cd") gives {"sha256":"ab","pendingSha256":"cd"} followed by a newline. With an empty
  // `pending` the second member is left out.
  std::string provenance(const std::string& sha, const std::string& pending = "") {
    return "{\"sha256\":\"" + sha + "\"" + (pending.empty() ? "" : ",\"pendingSha256\":\"" + pending + "\"") + "}\n";
  }
  // Creates the three levels in order, each with mode 0700, because mkdir creates only the last
  // component. Failures such as an existing directory are ignored.
  void makeSkillDir() {
    ::mkdir(env.state.c_str(), 0700);
    ::mkdir((env.state + "/skills").c_str(), 0700);
    ::mkdir(skillDir.c_str(), 0700);
  }

  test::AgentEnv env;
  std::string skillDir;
  // Filled in SetUp and read in TearDown.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(KnowledgeTest, StateDirectoryMustLieInsideHome) {
  struct Case {
    std::optional<std::string> value;  // OPENCLAW_STATE_DIR; nullopt: unset
    std::string result;                // the cleaned directory, or the error
    // When true, `result` is the expected cleaned path; when false, it is the expected error text.
    bool ok;
  };
  const std::string inside = "Automatic Qel knowledge installation requires OpenClaw state inside the ordinary user's home";
  const std::string home = env.home;
  // An unset and an empty variable both fall back to home + "/.openclaw". A path is cleaned
  // lexically: "//", "." and "x/.." collapse and the trailing slash goes, so
  // home//state/./x/../oc/ becomes home/state/oc. "..oc" is an ordinary name and stays inside the
  // home. The home itself, anything that resolves to it, anything above it, and "/" are refused.
  const std::vector<Case> cases = {
      {std::nullopt, home + "/.openclaw", true},
      {"", home + "/.openclaw", true},
      {home + "//state/./x/../oc/", home + "/state/oc", true},
      {home + "/..oc", home + "/..oc", true},
      {"relative/state", "OpenClaw state path must be absolute", false},
      {home, inside, false},
      {home + "/x/..", inside, false},
      {home + "/..", inside, false},
      {home + "/../elsewhere", inside, false},
      {"/", inside, false},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("OPENCLAW_STATE_DIR", c.value->c_str(), 1);
    } else {
      ::unsetenv("OPENCLAW_STATE_DIR");
    }
    // Reads OPENCLAW_STATE_DIR through the process environment that the loop has just changed.
    auto state = knowledgeState(processEnvironment(), home);
    if (c.ok) {
      ASSERT_TRUE(state) << *c.value << ": " << state.error().text;
      EXPECT_EQ(*state, c.result);
    } else {
      ASSERT_FALSE(state) << c.value.value_or("(unset)");
      EXPECT_EQ(state.error().text, c.result);
    }
  }
}

TEST_F(KnowledgeTest, DetectsOpenClawOnlyWithARealStateDirectoryAndAnExecutable) {
  // A system-wide openclaw would count as installed, so the expectations of absence below could
  // not hold.
  if (exists("/usr/local/bin/openclaw") || exists("/usr/bin/openclaw")) GTEST_SKIP() << "OpenClaw on this machine";
  EXPECT_FALSE(hasOpenClaw(env.home, env.state));  // nothing at all

  const std::string local = env.home + "/.local/bin";
  ::mkdir((env.home + "/.local").c_str(), 0700);
  ::mkdir(local.c_str(), 0700);
  // The file is written without execute bits on purpose, so the next checks fail first on the
  // missing state directory and then on the missing execute bit.
  writeFile(local + "/openclaw", "#!/bin/sh\n", 0644);
  EXPECT_FALSE(hasOpenClaw(env.home, env.state));  // no state directory
  ::mkdir(env.state.c_str(), 0700);
  EXPECT_FALSE(hasOpenClaw(env.home, env.state));  // no execute bit
  ::chmod((local + "/openclaw").c_str(), 0744);
  // With mode 0744, the ~/.local/bin copy plus a real state directory is enough.
  EXPECT_TRUE(hasOpenClaw(env.home, env.state));

  // A state directory reached through a link does not count.
  const std::string linked = env.home + "/linked-state";
  ASSERT_EQ(::symlink(env.state.c_str(), linked.c_str()), 0);
  // The symlink resolves to the same directory, yet it is refused because the state path itself is
  // a link.
  EXPECT_FALSE(hasOpenClaw(env.home, linked));

  // A link to an executable qualifies; so do the search path and nvm.
  ::unlink((local + "/openclaw").c_str());
  writeFile(env.dir.path() + "/real-openclaw", "#!/bin/sh\n", 0700);
  ASSERT_EQ(::symlink((env.dir.path() + "/real-openclaw").c_str(), (local + "/openclaw").c_str()), 0);
  // A link to an executable file elsewhere counts, unlike a linked state directory.
  EXPECT_TRUE(hasOpenClaw(env.home, env.state));
  ::unlink((local + "/openclaw").c_str());
  EXPECT_FALSE(hasOpenClaw(env.home, env.state));

  // env.bin is the whole PATH after SetUp, so this covers the search-path lookup.
  writeFile(env.bin + "/openclaw", "#!/bin/sh\n", 0700);
  EXPECT_TRUE(hasOpenClaw(env.home, env.state));
  ::unlink((env.bin + "/openclaw").c_str());

  const std::string nvm = env.home + "/.nvm/versions/node/v22.1.0/bin";
  // Each level is created separately because mkdir does not create parents.
  for (std::string d : {"/.nvm", "/.nvm/versions", "/.nvm/versions/node", "/.nvm/versions/node/v22.1.0",
                        "/.nvm/versions/node/v22.1.0/bin"}) {
    ::mkdir((env.home + d).c_str(), 0700);
  }
  ::mkdir((nvm + "/openclaw").c_str(), 0700);  // a directory is no executable
  // A directory named openclaw has execute bits but is refused as not being an executable.
  EXPECT_FALSE(hasOpenClaw(env.home, env.state));
  ::rmdir((nvm + "/openclaw").c_str());
  writeFile(nvm + "/openclaw", "#!/bin/sh\n", 0700);
  EXPECT_TRUE(hasOpenClaw(env.home, env.state));
}

TEST_F(KnowledgeTest, InstallsThenReportsUpToDate) {
  auto first = install();
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, KnowledgeOutcome::Installed);
  // The expected hash is computed independently with OpenSSL, not with the code under test.
  const std::string hash = test::opensslSha256Hex(skillText());
  EXPECT_EQ(readFile(skillDir + "/SKILL.md"), skillText());
  // After a first install the record holds only the hash of the installed text.
  EXPECT_EQ(readFile(skillDir + "/.qel-install.json"), provenance(hash));
  EXPECT_EQ(modeOf(skillDir + "/SKILL.md"), 0600);
  EXPECT_EQ(modeOf(skillDir + "/.qel-install.json"), 0600);
  EXPECT_EQ(modeOf(skillDir), 0700);
  EXPECT_EQ(modeOf(env.state + "/skills"), 0700);
  // The lock file stays in the skill directory after the install.
  EXPECT_TRUE(exists(skillDir + "/.qel-install.lock"));

  // The record is rewritten even when it already held the hash.
  writeFile(skillDir + "/.qel-install.json", "{\"sha256\":\"" + hash + "\",\"other\":1}\n");
  // The file matches the shipped text, so the outcome is UpToDate. The extra "other" member is
  // still dropped when the record is rewritten.
  auto second = install();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, KnowledgeOutcome::UpToDate);
  EXPECT_EQ(readFile(skillDir + "/.qel-install.json"), provenance(hash));

  // Up to date without any record: the record is written.
  ::unlink((skillDir + "/.qel-install.json").c_str());
  EXPECT_EQ(install().value(), KnowledgeOutcome::UpToDate);
  EXPECT_EQ(readFile(skillDir + "/.qel-install.json"), provenance(hash));
}

TEST_F(KnowledgeTest, ReplacesItsOwnOutdatedCopyButPreservesAnEditedOne) {
  const std::string old = "---\nname: qel-client\n---\nan earlier release\n";
  // Installs arbitrary text as if an earlier release had shipped it, which leaves a record of that
  // text's hash.
  ASSERT_EQ(installKnowledgeText(env.home, env.state, old).value(), KnowledgeOutcome::Installed);
  EXPECT_EQ(readFile(skillDir + "/.qel-install.json"), provenance(test::opensslSha256Hex(old)));
  // The file still matches its recorded hash, so the installer treats it as its own and replaces
  // it.
  EXPECT_EQ(install().value(), KnowledgeOutcome::Installed);
  EXPECT_EQ(readFile(skillDir + "/SKILL.md"), skillText());

  // The user edits the file: it is never touched again.
  const std::string edited = skillText() + "my own note\n";
  // Mode 0644 lets the loop check that the installer leaves even the permissions alone.
  writeFile(skillDir + "/SKILL.md", edited, 0644);
  const std::string record = readFile(skillDir + "/.qel-install.json");
  // Running twice shows that Preserved is stable and that neither the file nor the record drifts.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(install().value(), KnowledgeOutcome::Preserved);
    EXPECT_EQ(readFile(skillDir + "/SKILL.md"), edited);
    EXPECT_EQ(modeOf(skillDir + "/SKILL.md"), 0644);
    EXPECT_EQ(readFile(skillDir + "/.qel-install.json"), record);
  }

  // A file of somebody else's without any provenance is preserved too.
  ::unlink((skillDir + "/.qel-install.json").c_str());
  // Without a record, a file that differs from the shipped text is kept, and no record is created
  // for it.
  EXPECT_EQ(install().value(), KnowledgeOutcome::Preserved);
  EXPECT_FALSE(exists(skillDir + "/.qel-install.json"));

  // Restoring the shipped text by hand brings it back under care.
  writeFile(skillDir + "/SKILL.md", skillText(), 0600);
  // Content equal to the shipped text is UpToDate whatever the record says.
  EXPECT_EQ(install().value(), KnowledgeOutcome::UpToDate);
}

TEST_F(KnowledgeTest, ResolvesAnInterruptedInstallation) {
  makeSkillDir();
  const std::string old = "an earlier release\n";
  const std::string oldHash = test::opensslSha256Hex(old);
  const std::string newHash = test::opensslSha256Hex(skillText());
  // Interrupted before the new file was written: the old file is its own.
  writeFile(skillDir + "/SKILL.md", old);
  // A record with a pending hash stands for an install that stopped midway. Here the file still
  // matches the old hash, so it is replaced.
  writeFile(skillDir + "/.qel-install.json", provenance(oldHash, newHash));
  EXPECT_EQ(install().value(), KnowledgeOutcome::Installed);
  EXPECT_EQ(readFile(skillDir + "/.qel-install.json"), provenance(newHash));
  // Interrupted after it: the file already equals the text.
  writeFile(skillDir + "/.qel-install.json", provenance(oldHash, newHash));
  // The file already matches the pending hash, so nothing is rewritten. The record is collapsed to
  // the plain form.
  EXPECT_EQ(install().value(), KnowledgeOutcome::UpToDate);
  EXPECT_EQ(readFile(skillDir + "/.qel-install.json"), provenance(newHash));
  // Interrupted on a first installation.
  ::unlink((skillDir + "/SKILL.md").c_str());
  // An empty current hash with a pending one and no skill file is treated as an interrupted first
  // install.
  writeFile(skillDir + "/.qel-install.json", "{\"sha256\":\"\",\"pendingSha256\":\"" + newHash + "\"}\n");
  EXPECT_EQ(install().value(), KnowledgeOutcome::Installed);
}

TEST_F(KnowledgeTest, RefusesBadProvenanceAndUnsafeFiles) {
  makeSkillDir();
  const std::string skill = skillDir + "/SKILL.md";
  const std::string record = skillDir + "/.qel-install.json";
  const std::string bad = "Invalid Qel knowledge provenance; existing files retained";
  const std::string unsafe = "Unsafe or oversized existing Qel knowledge file";
  // A foreign skill file is put in place, and every refused case must leave it and the record
  // byte-identical.
  writeFile(skill, "someone's skill\n");
  struct Case {
    std::string provenance;
    std::string error;
  };
  // The record is refused for a hash one character short (63) or long (65) of 64, a non-string
  // value, a duplicate member whose first occurrence is the wrong type, a non-object, and text
  // that is not JSON. A record one byte over kKnowledgeFileLimit is refused as oversized before
  // its content counts.
  const std::vector<Case> cases = {
      {"{\"sha256\":\"" + std::string(63, 'a') + "\"}\n", bad},
      {"{\"pendingSha256\":\"" + std::string(65, 'a') + "\"}\n", bad},
      {"{\"sha256\":5}\n", bad},
      {"{\"sha256\":5,\"sha256\":\"" + std::string(64, 'a') + "\"}\n", bad},
      {"[]\n", bad},
      {"not json", bad},
      {std::string(kKnowledgeFileLimit + 1, ' '), unsafe},
  };
  for (const auto& c : cases) {
    writeFile(record, c.provenance);
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(readFile(record), c.provenance);
    EXPECT_EQ(readFile(skill), "someone's skill\n");
  }
  ::unlink(record.c_str());

  // A skill file that is a link or has a second name is refused.
  writeFile(env.dir.path() + "/target", "x");
  ::unlink(skill.c_str());
  // A symlinked SKILL.md is refused even though its target is a plain file.
  ASSERT_EQ(::symlink((env.dir.path() + "/target").c_str(), skill.c_str()), 0);
  EXPECT_EQ(install().error().text, unsafe);
  ::unlink(skill.c_str());
  // A hard link gives the file a second name and is refused the same way.
  ASSERT_EQ(::link((env.dir.path() + "/target").c_str(), skill.c_str()), 0);
  EXPECT_EQ(install().error().text, unsafe);
  // The refusal must not write through either link.
  EXPECT_EQ(readFile(env.dir.path() + "/target"), "x");
}

TEST_F(KnowledgeTest, RefusesUnsafeDirectories) {
  // Shared-writable on the way down.
  ::mkdir(env.state.c_str(), 0700);
  ::mkdir((env.state + "/skills").c_str(), 0700);
  ::chmod((env.state + "/skills").c_str(), 0770);
  // A group-writable skills directory stops the install before the skill directory is created.
  EXPECT_EQ(install().error().text, kNotOwned);
  EXPECT_FALSE(exists(skillDir));
  ::chmod((env.state + "/skills").c_str(), 0755);  // readable by others is fine
  EXPECT_TRUE(install());

  // A link in place of the skill directory.
  test::AgentEnv other;
  ::setenv("HOME", other.home.c_str(), 1);
  ::mkdir(other.state.c_str(), 0700);
  ::mkdir((other.state + "/skills").c_str(), 0700);
  ::mkdir((other.dir.path() + "/elsewhere").c_str(), 0700);
  ASSERT_EQ(::symlink((other.dir.path() + "/elsewhere").c_str(), (other.state + "/skills/qel-client").c_str()), 0);
  // A symlink in place of qel-client is refused, and nothing is written into its target.
  EXPECT_EQ(installKnowledge(other.home, other.state).error().text, kNotOwned);
  EXPECT_FALSE(exists(other.dir.path() + "/elsewhere/SKILL.md"));

  // The home directory itself is checked.
  ::chmod(other.home.c_str(), 0777);
  // The home directory's own permissions are checked too, even for a path below it.
  EXPECT_EQ(knowledgeDirectories(other.home, other.home + "/a").error().text, kNotOwned);
  ::chmod(other.home.c_str(), 0700);

  // A state path outside the home is refused outright.
  EXPECT_EQ(knowledgeDirectories(other.home, other.dir.path() + "/x").error().text, "Unsafe Qel knowledge directory");
  // knowledgeDirectories refuses a "..x" component, although knowledgeState accepts a name like
  // "..oc".
  EXPECT_EQ(knowledgeDirectories(other.home, other.home + "/..x/y").error().text, "Unsafe Qel knowledge directory");
  // A file in the way.
  writeFile(other.home + "/file", "");
  // A regular file where a directory is needed gives the ownership error, not the path error.
  EXPECT_EQ(knowledgeDirectories(other.home, other.home + "/file/sub").error().text, kNotOwned);
}

TEST_F(KnowledgeTest, RefusesDirectoriesOfAnotherUser) {
  // chown to another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  makeSkillDir();
  ASSERT_EQ(::chown(skillDir.c_str(), 12345, 12345), 0);
  EXPECT_EQ(install().error().text, kNotOwned);
  // Ownership goes back to uid 0, which is this root process, so only the file's owner differs
  // next.
  ASSERT_EQ(::chown(skillDir.c_str(), 0, 0), 0);
  writeFile(skillDir + "/SKILL.md", "x");
  ASSERT_EQ(::chown((skillDir + "/SKILL.md").c_str(), 12345, 12345), 0);
  EXPECT_EQ(install().error().text, "Unsafe or oversized existing Qel knowledge file");
}

TEST_F(KnowledgeTest, OneInstallationAtATime) {
  makeSkillDir();
  // Takes the install lock from this process first, as a concurrent installer would.
  auto held = privatefs::lockFile(skillDir + "/.qel-install.lock", {"invalid", "unsafe", "busy"});
  ASSERT_TRUE(held);
  // A held lock fails the install at once, and no skill file is written.
  EXPECT_EQ(install().error().text, "Qel knowledge installation is active or its lock is unsafe");
  EXPECT_FALSE(exists(skillDir + "/SKILL.md"));
  held->release();
  EXPECT_TRUE(install());
}

// The command with this test process's environment, which the fixture sets.
Status installSkill(bool ifOpenClaw, io::StringWriter& out) {
  // An empty reader, with the same StringWriter passed for both output streams, so `out.text`
  // collects everything printed.
  const io::Reader in;
  const Context ctx{in, out, out, processEnvironment(), systemClock()};
  return installSkillCommand(ifOpenClaw, ctx);
}

TEST_F(KnowledgeTest, InstallSkillCommandPrintsTheOutcome) {
  io::StringWriter out;
  auto absent = installSkill(true, out);
  ASSERT_TRUE(absent) << absent.error().text;
  // With ifOpenClaw and no OpenClaw, the command succeeds and only reports absence.
  EXPECT_EQ(out.text, "{\"status\":\"openclaw_absent\"}\n");
  out.text.clear();
  EXPECT_EQ(installSkill(false, out).error().text,
            "OpenClaw is not installed for this user; install it before the Qel skill");
  EXPECT_EQ(out.text, "");
  // Neither path creates the state directory when OpenClaw is absent.
  EXPECT_FALSE(exists(env.state));

  writeFile(env.bin + "/openclaw", "#!/bin/sh\n", 0700);
  ::mkdir(env.state.c_str(), 0700);
  ASSERT_TRUE(installSkill(false, out));
  // The status line lists "path" before "status".
  EXPECT_EQ(out.text, "{\"path\":\"" + skillDir + "/SKILL.md\",\"status\":\"installed\"}\n");
  out.text.clear();
  ASSERT_TRUE(installSkill(true, out));
  EXPECT_EQ(out.text, "{\"path\":\"" + skillDir + "/SKILL.md\",\"status\":\"up_to_date\"}\n");
  out.text.clear();
  // Foreign content takes the Preserved path, which still prints the skill path.
  writeFile(skillDir + "/SKILL.md", "mine\n");
  ASSERT_TRUE(installSkill(true, out));
  EXPECT_EQ(out.text, "{\"path\":\"" + skillDir + "/SKILL.md\",\"status\":\"preserved\"}\n");

  // State directory errors come first.
  ::setenv("OPENCLAW_STATE_DIR", "rel", 1);
  out.text.clear();
  // A bad state path is reported before any detection or install takes place.
  EXPECT_EQ(installSkill(true, out).error().text, "OpenClaw state path must be absolute");
  ::unsetenv("HOME");
  // With HOME unset the command fails, and the assertion below checks that nothing was printed.
  EXPECT_EQ(installSkill(true, out).error().text, "Cannot locate home directory");
  EXPECT_EQ(out.text, "");
}

}  // namespace
}  // namespace qel::agent

namespace qel::test {
namespace {

// Through the binary: `qel mail skill` and `qel mail install-skill`.
TEST(MailSkillCommands, PrintAndInstallTheSkill) {
  AgentEnv env;
  auto printed = env.run({"mail", "skill"});
  ASSERT_EQ(printed.exitCode, 0) << printed.err;
  std::string binary = QEL_BINARY;
  EXPECT_EQ(printed.out, readFile(binary.substr(0, binary.rfind('/')) + "/generated/SKILL.md"));

  auto refused = env.run({"mail", "install-skill"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "OpenClaw is not installed for this user; install it before the Qel skill\n");
  auto absent = env.run({"mail", "install-skill", "--if-openclaw"});
  EXPECT_EQ(absent.exitCode, 0) << absent.err;
  EXPECT_EQ(absent.out, "{\"status\":\"openclaw_absent\"}\n");
  EXPECT_FALSE(exists(env.state));

  env.fakeOpenClaw("exit 0");
  ::mkdir(env.state.c_str(), 0700);
  auto installed = env.run({"mail", "install-skill"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(installed.out, "{\"path\":\"" + env.skillPath() + "\",\"status\":\"installed\"}\n");
  EXPECT_EQ(readFile(env.skillPath()), printed.out);
  EXPECT_EQ(modeOf(env.skillPath()), 0600);
  EXPECT_EQ(readFile(env.provenancePath()), "{\"sha256\":\"" + opensslSha256Hex(printed.out) + "\"}\n");
  EXPECT_EQ(modeOf(env.provenancePath()), 0600);
  auto again = env.run({"mail", "install-skill", "--if-openclaw"});
  EXPECT_EQ(again.out, "{\"path\":\"" + env.skillPath() + "\",\"status\":\"up_to_date\"}\n");
}

}  // namespace
}  // namespace qel::test
