#include "privatefs/privatefs.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/trace.h"
#include "support/in_process.h"

namespace {

namespace pf = qel::privatefs;

std::string slurp(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void put(const std::string& path, const std::string& content, mode_t mode = 0600) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Adds a named user (or group) entry with read access, then narrows the mode
// again: the mask drops to nothing, so only the entry itself is left to judge.
// Returns false when the file system has no ACL support.
bool addNamedEntry(const std::string& path, acl_tag_t tag, unsigned id, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = type == ACL_TYPE_DEFAULT ? acl_init(5) : acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return false;
  if (type == ACL_TYPE_DEFAULT) {
    const acl_tag_t base[] = {ACL_USER_OBJ, ACL_GROUP_OBJ, ACL_OTHER};
    for (acl_tag_t t : base) {
      acl_entry_t e;
      acl_permset_t p;
      acl_create_entry(&acl, &e);
      acl_set_tag_type(e, t);
      acl_get_permset(e, &p);
      acl_clear_perms(p);
      acl_add_perm(p, ACL_READ);
    }
  }
  acl_entry_t entry;
  acl_permset_t perms;
  acl_create_entry(&acl, &entry);
  acl_set_tag_type(entry, tag);
  acl_set_qualifier(entry, &id);
  acl_get_permset(entry, &perms);
  acl_clear_perms(perms);
  acl_add_perm(perms, ACL_READ);
  acl_calc_mask(&acl);
  const bool ok = acl_set_file(path.c_str(), type, acl) == 0;
  acl_free(acl);
  if (!ok) return false;
  if (type == ACL_TYPE_ACCESS) {
    struct stat st {};
    lstat(path.c_str(), &st);
    chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600);
  }
  return true;
}

// Whether the file has an entry naming a user or group.
bool hasNamedEntry(const std::string& path, acl_type_t type) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr) return false;
  bool named = false;
  acl_entry_t e;
  for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &e); r == 1; r = acl_get_entry(acl, ACL_NEXT_ENTRY, &e)) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    named = named || tag == ACL_USER || tag == ACL_GROUP;
  }
  acl_free(acl);
  return named;
}

bool setImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

std::vector<std::string> temporaries(const std::string& directory) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".qel-", 0) == 0) found.push_back(name);
  }
  return found;
}

class PrivateFs : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qel-privatefs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The spool checks refuse symbolic links on the way up, so work below
    // the resolved name.
    char* real = realpath(pattern, nullptr);
    root_ = real;
    free(real);
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    for (const auto& p : immutable_) setImmutable(p, false);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  // Marks a path immutable (refused by the kernel even for root); false when
  // the file system or the privileges do not allow it.
  bool immutable(const std::string& p) {
    if (!setImmutable(p, true)) return false;
    immutable_.push_back(p);
    return true;
  }

  std::string root_;
  mode_t oldMask_ = 0;
  std::vector<std::string> immutable_;
};

// ---------------------------------------------------------------- checks

TEST_F(PrivateFs, SafeFileAndVerifyPrivateJudgeTheObject) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;  // false: skip the case
    bool safe;
    bool isPrivate;
    const char* rule;  // what the trace names as failed; "" when both checks pass
  };
  const std::string target = path("target");
  put(target, "secret");
  const Case cases[] = {
      {"private regular file", [](const std::string& p) { put(p, "x"); return true; }, true, true, ""},
      {"empty private file", [](const std::string& p) { put(p, ""); return true; }, true, true, ""},
      {"symlink to a private file",
       [&](const std::string& p) { return symlink(target.c_str(), p.c_str()) == 0; }, false, false,
       "refused: a symbolic link, not a regular file"},
      {"mode 0640", [](const std::string& p) { put(p, "x", 0640); return true; }, true, false,
       "refused: mode 0640 gives group or others access"},
      {"mode 0604", [](const std::string& p) { put(p, "x", 0604); return true; }, true, false,
       "refused: mode 0604 gives group or others access"},
      {"mode 0610", [](const std::string& p) { put(p, "x", 0610); return true; }, true, false,
       "refused: mode 0610 gives group or others access"},
      {"owner-only 0400", [](const std::string& p) { put(p, "x", 0400); return true; }, true, true, ""},
      {"named ACL user",
       [](const std::string& p) { put(p, "x"); return addNamedEntry(p, ACL_USER, 12345); }, true, false,
       "refused: an ACL entry names another user (uid 12345)"},
      {"named ACL group",
       [](const std::string& p) { put(p, "x"); return addNamedEntry(p, ACL_GROUP, 12345); }, true, false,
       "refused: an ACL entry names a group"},
      {"named ACL entry for the effective user",
       [](const std::string& p) { put(p, "x"); return addNamedEntry(p, ACL_USER, geteuid()); }, true, true, ""},
      {"private directory", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }, false, true,
       "refused: a directory, not a regular file"},
      {"open directory", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, false, false,
       "refused: mode 0755 gives group or others access"},
      {"directory with a named default ACL entry",
       [](const std::string& p) {
         return mkdir(p.c_str(), 0700) == 0 && addNamedEntry(p, ACL_USER, 12345, ACL_TYPE_DEFAULT);
       },
       false, false, "refused: an ACL entry names another user (uid 12345)"},
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, false, false,
       "refused: a special file, not a regular file"},
      {"owned by another user",
       [](const std::string& p) {
         put(p, "x");
         return geteuid() == 0 && chown(p.c_str(), 12345, 12345) == 0;
       },
       true, false, "refused: owned by uid 12345, not by uid 0 or root"},
  };
  const qel::test::FixedEnvironment traced(std::vector<std::pair<std::string, std::string>>{{"QEL_DEBUG", "1"}});
  int n = 0;
  for (const auto& c : cases) {
    const std::string p = path("case" + std::to_string(n++));
    if (!c.make(p)) {
      std::printf("skipped: %s\n", c.name);
      continue;
    }
    bool missing = true;
    auto st = pf::statNoFollow(p, &missing);
    ASSERT_TRUE(st.has_value()) << c.name;
    EXPECT_FALSE(missing);
    qel::io::StringWriter trace;
    const qel::trace::Session session(traced, trace);
    EXPECT_EQ(pf::safeFile(p, &*st), c.safe) << c.name;
    auto verdict = pf::verifyPrivate(p);
    EXPECT_EQ(verdict.has_value(), c.isPrivate) << c.name;
    if (!verdict) {
      EXPECT_EQ(verdict.error().text, "Cannot verify or protect private file permissions") << c.name;
    }
    if (*c.rule == '\0') {
      EXPECT_EQ(trace.text, "") << c.name;
    } else {
      EXPECT_NE(trace.text.find("qel debug: private file \"" + p + "\" " + c.rule + "\n"), std::string::npos)
          << c.name << ": " << trace.text;
    }
  }
}

// The trace of a refused read names the rule that failed.
TEST_F(PrivateFs, ReadProtectedTracesWhyItRefuses) {
  put(path("linked"), "{}");
  ASSERT_EQ(link(path("linked").c_str(), path("second").c_str()), 0);
  put(path("large"), std::string(11, 'x'));
  put(path("wide"), "x", 0644);
  const std::pair<std::string, std::string> cases[] = {
      {"linked", "refused: 2 hard links, not 1"},
      {"large", "refused: 11 bytes, over its bound of 10"},
      {"wide", "refused: mode 0644 gives group or others access"},
      {"missing", "does not exist"},
  };
  const qel::test::FixedEnvironment traced(std::vector<std::pair<std::string, std::string>>{{"QEL_DEBUG", "1"}});
  for (const auto& [name, rule] : cases) {
    qel::io::StringWriter trace;
    {
      const qel::trace::Session session(traced, trace);
      EXPECT_NE(pf::readProtected(path(name), 10).state, pf::ReadState::Ok) << name;
    }
    EXPECT_EQ(trace.text, "qel debug: private file \"" + path(name) + "\" " + rule + "\n");
  }
}

TEST_F(PrivateFs, SecondHardLinkMakesBothNamesUnsafe) {
  const std::string a = path("machine.json"), b = path("other");
  put(a, "{}");
  auto before = pf::statNoFollow(a);
  ASSERT_TRUE(before);
  EXPECT_TRUE(pf::safeFile(a, &*before));
  ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
  for (const auto& p : {a, b}) {
    auto st = pf::statNoFollow(p);
    ASSERT_TRUE(st);
    EXPECT_FALSE(pf::safeFile(p, &*st)) << p;
    EXPECT_EQ(pf::readProtected(p, 100).state, pf::ReadState::Unsafe) << p;
  }
}

TEST_F(PrivateFs, SafeFileRefusesAnObjectSwappedAfterTheStatus) {
  const std::string p = path("a"), other = path("b");
  put(p, "old");
  put(other, "new");
  auto st = pf::statNoFollow(p);
  ASSERT_TRUE(st);
  ASSERT_EQ(rename(other.c_str(), p.c_str()), 0);
  EXPECT_FALSE(pf::safeFile(p, &*st));
  EXPECT_FALSE(pf::safeFile(p, nullptr));
}

TEST_F(PrivateFs, StatNoFollowReportsMissingOnlyForAbsence) {
  bool missing = false;
  EXPECT_FALSE(pf::statNoFollow(path("nope"), &missing));
  EXPECT_TRUE(missing);
  put(path("file"), "x");
  EXPECT_FALSE(pf::statNoFollow(path("file/below"), &missing));
  EXPECT_FALSE(missing);
  EXPECT_FALSE(pf::statNoFollow(path(std::string(300, 'n')), &missing));
  EXPECT_FALSE(missing);
}

TEST_F(PrivateFs, ProtectPathMakesOwnerOnly) {
  const std::string file = path("f"), directory = path("d");
  put(file, "x", 0666);
  ASSERT_EQ(mkdir(directory.c_str(), 0777), 0);
  ASSERT_EQ(chmod(directory.c_str(), 0777), 0);
  const bool acl =
      addNamedEntry(directory, ACL_GROUP, 12345, ACL_TYPE_DEFAULT) && addNamedEntry(file, ACL_USER, 12345);
  ASSERT_TRUE(pf::protectPath(file, false));
  ASSERT_TRUE(pf::protectPath(directory, true));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(directory), 0700u);
  EXPECT_TRUE(pf::verifyPrivate(file));
  EXPECT_TRUE(pf::verifyPrivate(directory));
  if (acl) {
    EXPECT_FALSE(hasNamedEntry(file, ACL_TYPE_ACCESS));
    EXPECT_FALSE(hasNamedEntry(directory, ACL_TYPE_DEFAULT));
  }
  // The wrong kind of object, or a link, is not touched.
  EXPECT_FALSE(pf::protectPath(file, true));
  ASSERT_EQ(symlink(file.c_str(), path("link").c_str()), 0);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_FALSE(pf::protectPath(path("link"), false));
  EXPECT_EQ(modeOf(file), 0644u);
}

// ---------------------------------------------------------------- reading

TEST_F(PrivateFs, ReadProtectedBoundAndStates) {
  put(path("exact"), "12345");
  auto exact = pf::readProtected(path("exact"), 5);
  EXPECT_EQ(exact.state, pf::ReadState::Ok);
  EXPECT_EQ(exact.content, "12345");
  EXPECT_EQ(pf::readProtected(path("exact"), 4).state, pf::ReadState::Unreadable);
  put(path("empty"), "");
  EXPECT_EQ(pf::readProtected(path("empty"), 0).state, pf::ReadState::Ok);
  std::string big(200000, 'z');
  put(path("big"), big);
  auto whole = pf::readProtected(path("big"), big.size());
  EXPECT_EQ(whole.state, pf::ReadState::Ok);
  EXPECT_EQ(whole.content, big);

  EXPECT_EQ(pf::readProtected(path("missing"), 10).state, pf::ReadState::Missing);
  ASSERT_EQ(symlink(path("exact").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(pf::readProtected(path("link"), 10).state, pf::ReadState::Unsafe);
  put(path("wide"), "x", 0644);
  EXPECT_EQ(pf::readProtected(path("wide"), 10).state, pf::ReadState::Unsafe);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);  // must not block
  EXPECT_EQ(pf::readProtected(path("fifo"), 10).state, pf::ReadState::Unsafe);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  EXPECT_EQ(pf::readProtected(path("dir"), 10).state, pf::ReadState::Unsafe);
  put(path("acl"), "x");
  if (addNamedEntry(path("acl"), ACL_GROUP, 12345)) {
    EXPECT_EQ(pf::readProtected(path("acl"), 10).state, pf::ReadState::Unsafe);
  }
  if (geteuid() == 0) {
    put(path("foreign"), "x");
    ASSERT_EQ(chown(path("foreign").c_str(), 12345, 12345), 0);
    EXPECT_EQ(pf::readProtected(path("foreign"), 10).state, pf::ReadState::Unsafe);
  }
}

// ---------------------------------------------------------------- atomic writes

TEST_F(PrivateFs, AtomicPrivateCreatesOwnerOnlyFileEvenUnderUmaskZero) {
  umask(0);
  const std::string p = path("new.json");
  ASSERT_TRUE(pf::atomicPrivate(p, "{\"a\":1}"));
  EXPECT_EQ(slurp(p), "{\"a\":1}");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_TRUE(temporaries(root_).empty());
  auto read = pf::readProtected(p, 100);
  EXPECT_EQ(read.state, pf::ReadState::Ok);
  EXPECT_EQ(read.content, "{\"a\":1}");
}

TEST_F(PrivateFs, AtomicPrivateReplacesAWiderFileWithAPrivateOne) {
  const std::string p = path(".env");
  put(p, "OLD=1\n", 0644);
  if (!addNamedEntry(p, ACL_USER, 12345)) std::printf("no ACL support; checking mode only\n");
  ASSERT_EQ(chmod(p.c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(stat(p.c_str(), &before), 0);
  ASSERT_TRUE(pf::atomicPrivate(p, "NEW=2\n"));
  struct stat after {};
  ASSERT_EQ(stat(p.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(p), "NEW=2\n");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(hasNamedEntry(p, ACL_TYPE_ACCESS));
  EXPECT_TRUE(pf::verifyPrivate(p));
  // And once more over its own result.
  ASSERT_TRUE(pf::atomicPrivate(p, ""));
  EXPECT_EQ(slurp(p), "");
  EXPECT_TRUE(temporaries(root_).empty());
}

TEST_F(PrivateFs, AtomicPrivateStripsAnInheritedDefaultAcl) {
  const std::string directory = path("shared");
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  if (!addNamedEntry(directory, ACL_USER, 12345, ACL_TYPE_DEFAULT)) GTEST_SKIP() << "no ACL support";
  const std::string p = directory + "/record.json";
  ASSERT_TRUE(pf::atomicPrivate(p, "{}"));
  EXPECT_FALSE(hasNamedEntry(p, ACL_TYPE_ACCESS));
  EXPECT_EQ(pf::readProtected(p, 10).state, pf::ReadState::Ok);
}

TEST_F(PrivateFs, AtomicPrivateCreatesMissingDirectoriesOwnerOnly) {
  const std::string p = path("a/b/c/agent.json");
  ASSERT_TRUE(pf::atomicPrivate(p, "x"));
  EXPECT_EQ(slurp(p), "x");
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(path(d)), 0700u) << d;
}

TEST_F(PrivateFs, AtomicPrivateRefusesASymlinkAndLeavesItAlone) {
  const std::string target = path("target"), link = path("link");
  put(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto result = pf::atomicPrivate(link, "overwrite");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Refusing unsafe file");
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), target);
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_TRUE(temporaries(root_).empty());
}

// Every failure leaves the destination as it was and no temporary file.
TEST_F(PrivateFs, AtomicPrivateFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    // Prepares the scene; returns the destination, or "" to skip.
    std::function<std::string()> setup;
    const char* error;
  };
  const std::string longName(300, 'n');
  const Case cases[] = {
      {"destination is a symlink",
       [&] {
         put(path("t1"), "keep");
         return symlink(path("t1").c_str(), path("d1").c_str()) == 0 ? path("d1") : "";
       },
       "Refusing unsafe file"},
      {"destination has two links",
       [&] {
         put(path("d2"), "keep");
         return link(path("d2").c_str(), path("d2b").c_str()) == 0 ? path("d2") : "";
       },
       "Refusing unsafe file"},
      {"destination is a directory",
       [&] { return mkdir(path("d3").c_str(), 0700) == 0 ? path("d3") : ""; }, "Refusing unsafe file"},
      {"destination is a fifo",
       [&] { return mkfifo(path("d4").c_str(), 0600) == 0 ? path("d4") : ""; }, "Refusing unsafe file"},
      {"parent is a regular file",
       [&] {
         put(path("plain"), "keep");
         return path("plain/sub/x.json");
       },
       "Cannot create dotenv directory"},
      {"destination name too long", [&] { return path(longName); }, "Cannot inspect destination"},
      {"directory refuses new entries",
       [&] {
         mkdir(path("locked").c_str(), 0700);
         return immutable(path("locked")) ? path("locked/x.json") : std::string();
       },
       "Cannot create private file"},
      {"destination cannot be replaced",
       [&] {
         put(path("d5"), "keep");
         return immutable(path("d5")) ? path("d5") : std::string();
       },
       "Cannot replace private file"},
  };
  for (const auto& c : cases) {
    const std::string dest = c.setup();
    if (dest.empty()) {
      std::printf("skipped: %s\n", c.name);
      continue;
    }
    struct stat before {};
    const bool existed = lstat(dest.c_str(), &before) == 0;
    const std::string content = existed && S_ISREG(before.st_mode) ? slurp(dest) : "";
    auto result = pf::atomicPrivate(dest, "new content");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text, c.error) << c.name;
    struct stat after {};
    EXPECT_EQ(lstat(dest.c_str(), &after) == 0, existed) << c.name;
    if (existed) {
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
      EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
      if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(slurp(dest), content) << c.name;
      }
    }
    EXPECT_TRUE(temporaries(root_).empty()) << c.name;
    if (std::filesystem::is_directory(path("locked"))) {
      EXPECT_TRUE(temporaries(path("locked")).empty()) << c.name;
    }
  }
}

// A write error (here the file-size limit) removes the temporary file.
TEST_F(PrivateFs, AtomicPrivateWriteFailureRemovesTheTemporaryFile) {
  const std::string dest = path("big.json");
  put(dest, "old");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto result = pf::atomicPrivate(dest, std::string(4096, 'x'));
    _exit(!result && result.error().text == "Cannot write private file" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(dest), "old");
  EXPECT_TRUE(temporaries(root_).empty());
}

TEST_F(PrivateFs, TempFileIsOwnerOnlyAndGoesUnlessKept) {
  umask(0);
  std::string kept;
  {
    auto dropped = pf::TempFile::create(root_, ".qel-t-", "cannot");
    ASSERT_TRUE(dropped) << dropped.error().text;
    EXPECT_EQ(modeOf(dropped->path()), 0600u);
    EXPECT_EQ(dropped->path().rfind(root_ + "/.qel-t-", 0), 0u) << dropped->path();
    ASSERT_TRUE(dropped->write("abc"));
    ASSERT_TRUE(dropped->finish());
    EXPECT_FALSE(dropped->write("more"));  // closed

    auto moved = pf::TempFile::create(root_, ".qel-t-", "cannot");
    ASSERT_TRUE(moved);
    ASSERT_NE(moved->path(), dropped->path());
    ASSERT_TRUE(moved->write("kept"));
    ASSERT_TRUE(moved->finish());
    kept = path("kept");
    ASSERT_TRUE(pf::moveFile(moved->path(), kept, false));
    moved->keep();
    // A moved-from object owns nothing.
    pf::TempFile taken = std::move(*dropped);
    EXPECT_TRUE(dropped->path().empty());
  }
  EXPECT_TRUE(temporaries(root_).empty());
  EXPECT_EQ(slurp(kept), "kept");

  // No file can be made where no directory is: the caller's words.
  auto missing = pf::TempFile::create(path("absent"), ".qel-t-", "cannot");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "cannot");
}

TEST_F(PrivateFs, DirectoryCreationIsExclusiveAndListingNamesEntries) {
  const std::string dir = path("d");
  EXPECT_EQ(pf::createDirectory(dir), pf::CreateOutcome::New);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(pf::createDirectory(dir), pf::CreateOutcome::Exists);
  EXPECT_EQ(pf::createDirectory(path("absent/d")), pf::CreateOutcome::Failed);
  EXPECT_EQ(pf::createDirectory(std::string("d\0x", 3)), pf::CreateOutcome::Failed);

  put(path("d/a"), "");
  ASSERT_EQ(mkdir(path("d/b").c_str(), 0700), 0);
  auto names = pf::listDirectory(dir);
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(pf::listDirectory(path("absent")));
  EXPECT_FALSE(pf::listDirectory(path("d/a")));
}

// ---------------------------------------------------------------- moves

TEST_F(PrivateFs, MoveFileReplacesOnlyWhenAllowed) {
  put(path("src"), "new");
  put(path("dst"), "old");
  auto refused = pf::moveFile(path("src"), path("dst"), false);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text.empty());
  EXPECT_EQ(slurp(path("src")), "new");
  EXPECT_EQ(slurp(path("dst")), "old");

  ASSERT_TRUE(pf::moveFile(path("src"), path("dst"), true));
  EXPECT_EQ(slurp(path("dst")), "new");
  EXPECT_EQ(slurp(path("src")), "<missing>");

  ASSERT_TRUE(pf::moveFile(path("dst"), path("fresh"), false));
  EXPECT_EQ(slurp(path("fresh")), "new");
  EXPECT_EQ(slurp(path("dst")), "<missing>");

  EXPECT_FALSE(pf::moveFile(path("gone"), path("other"), true));
  EXPECT_FALSE(pf::moveFile(path("fresh"), std::string("bad\0name", 8), true));
  EXPECT_EQ(slurp(path("fresh")), "new");
}

// ---------------------------------------------------------------- locks

// Words of a caller of the tests' own, so that each failure shows which of
// them the module chose.
constexpr pf::LockWords kLockWords{"invalid lock", "unsafe lock", "busy lock"};
constexpr const char* kBusy = "busy lock";

TEST_F(PrivateFs, LockExcludesASecondOpenInTheSameProcess) {
  const std::string p = path("listener.lock");
  auto first = pf::lockFile(p, kLockWords);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->held());
  EXPECT_EQ(modeOf(p), 0600u);
  auto second = pf::lockFile(p, kLockWords);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, kBusy);

  pf::Lock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_FALSE(pf::lockFile(p, kLockWords));  // still held through the moved lock
  moved.release();
  EXPECT_FALSE(moved.held());
  auto third = pf::lockFile(p, kLockWords);
  ASSERT_TRUE(third) << third.error().text;
  third->release();
  struct stat st {};
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(PrivateFs, LockRefusesUnsafeLockFiles) {
  struct Case {
    const char* name;
    std::function<std::string()> setup;
    const char* error;
  };
  const Case cases[] = {
      {"two hard links",
       [&] {
         put(path("a.lock"), "");
         return link(path("a.lock").c_str(), path("a2").c_str()) == 0 ? path("a.lock") : "";
       },
       "unsafe lock"},
      {"symlink",
       [&] {
         put(path("b-target"), "");
         return symlink(path("b-target").c_str(), path("b.lock").c_str()) == 0 ? path("b.lock") : "";
       },
       "unsafe lock"},
      {"readable by others",
       [&] {
         put(path("c.lock"), "", 0644);
         return path("c.lock");
       },
       "unsafe lock"},
      {"directory", [&] { return mkdir(path("d.lock").c_str(), 0700) == 0 ? path("d.lock") : ""; },
       "unsafe lock"},
      {"embedded NUL", [&] { return path("e") + std::string(1, '\0') + ".lock"; }, "invalid lock"},
      {"missing directory", [&] { return path("nowhere/listener.lock"); }, kBusy},
  };
  for (const auto& c : cases) {
    const std::string p = c.setup();
    ASSERT_FALSE(p.empty()) << c.name;
    auto lock = pf::lockFile(p, kLockWords);
    ASSERT_FALSE(lock) << c.name;
    EXPECT_EQ(lock.error().text, c.error) << c.name;
  }
  EXPECT_EQ(slurp(path("b-target")), "");
  EXPECT_EQ(modeOf(path("c.lock")), 0644u);
}

TEST_F(PrivateFs, LockExcludesAnotherProcess) {
  const std::string p = path(".qel-install.lock");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(done[1]);
    auto lock = pf::lockFile(p, kLockWords);
    const char ok = lock ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(done[0], &c, 1);  // holds the lock until the parent is done
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto busy = pf::lockFile(p, kLockWords);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, kBusy);
  close(done[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(ready[0]);
  auto after = pf::lockFile(p, kLockWords);
  EXPECT_TRUE(after) << (after ? "" : after.error().text);
}

constexpr pf::DirectoryLockWords kDirectoryWords{"cannot create directory", "cannot lock directory"};

// A directory's lock can be taken by anybody who may read the directory; such
// a holder must not keep a writer waiting for ever.
TEST_F(PrivateFs, DirectoryLockGivesUpOnAHolderThatNeverLetsGo) {
  const std::string d = path("project");
  ASSERT_TRUE(pf::lockDirectory(d, kDirectoryWords));  // creates it; released at once
  const int holder = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  struct sigaction before {}, restored {};
  ASSERT_EQ(sigaction(SIGALRM, nullptr, &before), 0);
  auto busy = pf::lockDirectory(d, kDirectoryWords, std::chrono::milliseconds(50));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "cannot lock directory");
  // The wait leaves neither its timer nor its signal handler behind.
  ASSERT_EQ(sigaction(SIGALRM, nullptr, &restored), 0);
  EXPECT_EQ(restored.sa_handler, before.sa_handler);
  itimerval timer{};
  ASSERT_EQ(getitimer(ITIMER_REAL, &timer), 0);
  EXPECT_EQ(timer.it_value.tv_sec, 0);
  EXPECT_EQ(timer.it_value.tv_usec, 0);
  close(holder);
  auto after = pf::lockDirectory(d, kDirectoryWords, std::chrono::milliseconds(50));
  EXPECT_TRUE(after) << (after ? "" : after.error().text);
}

constexpr pf::IdentityLockWords kIdentityWords{"cannot create directory", "unsafe directory", "busy identity"};

TEST_F(PrivateFs, IdentityLockPreparesAPrivateDirectory) {
  umask(0);
  const std::string identity = path("home/.config/qel/agent.json");
  auto lock = pf::identityLock(identity, kIdentityWords);
  ASSERT_TRUE(lock) << lock.error().text;
  EXPECT_EQ(modeOf(path("home/.config/qel")), 0700u);
  EXPECT_EQ(modeOf(identity + ".lock"), 0600u);
  EXPECT_EQ(slurp(identity), "<missing>");

  auto busy = pf::identityLock(identity, kIdentityWords);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "busy identity");
  // The identity file itself can be written while the lock is held.
  EXPECT_TRUE(pf::atomicPrivate(identity, "{}"));
  lock->release();
  EXPECT_TRUE(pf::identityLock(identity, kIdentityWords));
  EXPECT_EQ(modeOf(identity + ".lock"), 0600u);
}

TEST_F(PrivateFs, IdentityLockRefusesUnsafeDirectoriesWithoutRepairing) {
  ASSERT_EQ(mkdir(path("wide").c_str(), 0755), 0);
  auto wide = pf::identityLock(path("wide/external.json"), kIdentityWords);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text, "unsafe directory");
  EXPECT_EQ(modeOf(path("wide")), 0755u);
  EXPECT_EQ(slurp(path("wide/external.json.lock")), "<missing>");

  ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(path("real").c_str(), path("linked").c_str()), 0);
  auto linked = pf::identityLock(path("linked/external.json"), kIdentityWords);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, "unsafe directory");

  put(path("file"), "");
  auto notDir = pf::identityLock(path("file/external.json"), kIdentityWords);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().text, "cannot create directory");

  ASSERT_EQ(mkdir(path("ok").c_str(), 0700), 0);
  put(path("ok/external.json.lock"), "", 0644);
  auto unsafeLock = pf::identityLock(path("ok/external.json"), kIdentityWords);
  ASSERT_FALSE(unsafeLock);
  EXPECT_EQ(unsafeLock.error().text, "busy identity");
}

TEST_F(PrivateFs, PrivateIdentityDirectoryProtectsOnlyWhatThisRunCreated) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  EXPECT_FALSE(pf::privateIdentityDirectory(path("d"), false));
  EXPECT_EQ(modeOf(path("d")), 0755u);
  EXPECT_TRUE(pf::privateIdentityDirectory(path("d"), true));
  EXPECT_EQ(modeOf(path("d")), 0700u);
}

// ---------------------------------------------------------------- private directories

TEST_F(PrivateFs, PrivateDirectoryCreatesAndChecksTheDirectory) {
  constexpr pf::DirectoryWords kWords{"cannot create", "unsafe directory", "not private"};
  umask(0);
  const std::string spool = path("state/mail/spool");
  ASSERT_TRUE(pf::privateDirectory(spool, kWords));
  EXPECT_EQ(modeOf(spool), 0700u);
  ASSERT_TRUE(pf::privateDirectory(spool + "/", kWords));  // existing and private

  ASSERT_EQ(mkdir(path("open").c_str(), 0755), 0);
  auto open = pf::privateDirectory(path("open"), kWords);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text, "not private");
  EXPECT_EQ(modeOf(path("open")), 0755u);

  // A private spool reached through a symbolic link anywhere on the way.
  ASSERT_EQ(symlink(path("state").c_str(), path("alias").c_str()), 0);
  auto viaLink = pf::privateDirectory(path("alias/mail/spool"), kWords);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().text, "unsafe directory");
  ASSERT_EQ(symlink(spool.c_str(), path("spool-link").c_str()), 0);
  auto isLink = pf::privateDirectory(path("spool-link"), kWords);
  ASSERT_FALSE(isLink);
  EXPECT_EQ(isLink.error().text, "unsafe directory");

  put(path("plain"), "");
  auto file = pf::privateDirectory(path("plain"), kWords);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "cannot create");
}

}  // namespace
