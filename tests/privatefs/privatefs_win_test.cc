// The private-file layer on Windows, with the fake powershell.exe standing in
// for the system's (see support/win/fake_acl.h): it is copied to where
// %SystemRoot% leads, and each test scripts the access lists it reports.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "common/io.h"
#include "common/windows_win.h"
#include "common/trace.h"
#include "privatefs/privatefs.h"
#include "support/in_process.h"
#include "support/win/fake_acl.h"
#include "support/win/fake_powershell_fixture.h"
#include "support/win/temp_dir.h"

namespace qel::privatefs {
namespace {

using namespace test::win;

// The user of this process, read from its token.
std::wstring processUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return L"<no token>";
  BYTE buffer[512];
  DWORD size = 0;
  std::wstring text = L"<unknown>";
  wchar_t* sid = nullptr;
  if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
    text = sid;
    ::LocalFree(sid);
  }
  ::CloseHandle(token);
  return text;
}

// One Allow or Deny rule of an access list.
struct Rule {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  std::wstring sid;
};

// The owner and access list of a file or directory, as the system reports
// them; `read` false when they cannot be read.
struct Descriptor {
  bool read = false;
  std::wstring owner;
  bool protectedList = false;
  std::vector<Rule> rules;
};

std::wstring sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return L"<none>";
  std::wstring out = text;
  ::LocalFree(text);
  return out;
}

Descriptor descriptorOf(const std::string& path) {
  Descriptor out;
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &list, nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  out.read = true;
  out.owner = sidText(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  out.protectedList = ::GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(list, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    Rule rule{header->AceType, header->AceFlags, 0, L"<other rule type>"};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both kinds share the layout: header, mask, then the SID.
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      rule.mask = allowed->Mask;
      rule.sid = sidText(const_cast<DWORD*>(&allowed->SidStart));
    }
    out.rules.push_back(rule);
  }
  ::LocalFree(sd);
  return out;
}

// Who besides the user and the local system account an access list lets in.
std::vector<std::wstring> othersAllowed(const Descriptor& d, const std::wstring& user) {
  std::vector<std::wstring> others;
  for (const Rule& r : d.rules) {
    if (r.type == ACCESS_ALLOWED_ACE_TYPE && r.sid != user && r.sid != L"S-1-5-18") others.push_back(r.sid);
  }
  return others;
}

std::string text(const std::wstring& w) { return narrow(w); }

constexpr const char* kNoSystemRoot = "Windows system directory is unavailable";
constexpr const char* kAclError = "Cannot verify or protect Windows file ACL";

class PrivateFsWin : public test::win::FakePowerShellTest {
 protected:
  void setAcl(const std::string& path, const std::string& state) { ASSERT_TRUE(fake_.setAcl(path, state)) << path; }
  std::vector<test::win::FakePowerShell::Call> calls() const { return fake_.calls(); }
  std::vector<std::string> verbsFor(const std::string& path) const { return fake_.verbsFor(path); }

  std::string file(const std::string& name, const std::string& content, const char* acl = "private") {
    const std::string path = work_ + "\\" + name;
    EXPECT_TRUE(writeFile(path, content));
    setAcl(path, acl);
    return path;
  }

  std::vector<std::string> workNames() { return listDirectory(work_).value_or(std::vector<std::string>{"<unlistable>"}); }
};

TEST_F(PrivateFsWin, StatusAndSafeFileJudgeTheObjectItself) {
  const std::string regular = file("regular", "abc");
  const std::string linked = file("linked", "abc");
  ASSERT_TRUE(::CreateHardLinkW(widen(work_ + "\\second").c_str(), widen(linked).c_str(), nullptr));
  const std::string directory = work_ + "\\dir";
  ASSERT_TRUE(::CreateDirectoryW(widen(directory).c_str(), nullptr));

  auto st = statNoFollow(regular);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->regular());
  EXPECT_EQ(st->size, 3u);
  EXPECT_EQ(st->links, 1u);
  EXPECT_TRUE(safeFile(regular, &*st));
  // A second name makes both unsafe.
  for (const std::string& name : {linked, work_ + "\\second"}) {
    auto linkedStatus = statNoFollow(name);
    ASSERT_TRUE(linkedStatus);
    EXPECT_EQ(linkedStatus->links, 2u);
    EXPECT_FALSE(safeFile(name, &*linkedStatus)) << name;
  }
  auto dirStatus = statNoFollow(directory);
  ASSERT_TRUE(dirStatus);
  EXPECT_TRUE(dirStatus->directory());
  EXPECT_FALSE(safeFile(directory, &*dirStatus));
  EXPECT_FALSE(safeFile(regular, nullptr));
  // A status of another object (the file was replaced since) is refused.
  EXPECT_FALSE(safeFile(regular, &*dirStatus));

  bool missing = false;
  EXPECT_FALSE(statNoFollow(work_ + "\\none", &missing));
  EXPECT_TRUE(missing);
  EXPECT_FALSE(statNoFollow(work_ + "\\none\\deeper", &missing));
  EXPECT_TRUE(missing);
  // The null device is no regular file.
  auto device = statNoFollow("NUL");
  EXPECT_TRUE(!device || !device->regular());
  // safeFile asks no access list.
  EXPECT_TRUE(calls().empty());
}

TEST_F(PrivateFsWin, SafeFileRefusesSymbolicLinks) {
  if (test::win::underWine()) {
    GTEST_SKIP() << "Wine cannot show this: no symbolic link or reparse point there (opens follow links and the "
                    "attribute is never set)";
  }
  const std::string target = file("target", "abc");
  const std::string link = work_ + "\\link";
  if (!::CreateSymbolicLinkW(widen(link).c_str(), widen(target).c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "symbolic links need developer mode or the privilege to create them here";
  }
  auto st = statNoFollow(link);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->symbolicLink());
  EXPECT_FALSE(safeFile(link, &*st));
  EXPECT_EQ(readProtected(link, 100).state, ReadState::Unsafe);
  EXPECT_EQ(atomicPrivate(link, "new").error().text, "Refusing unsafe file");
  EXPECT_EQ(readFile(target), "abc");
}

TEST_F(PrivateFsWin, ProtectedReadFollowsTheAccessList) {
  struct Case {
    const char* acl;
    std::size_t bound;
    ReadState want;
  };
  const Case cases[] = {
      {"private", 3, ReadState::Ok},
      {"locked", 3, ReadState::Ok},        // verification passes; only protection would fail
      {"private", 2, ReadState::Unreadable},  // over the bound
      {"open", 3, ReadState::Unsafe},      // another principal may read it
      {"broken", 3, ReadState::Unsafe},    // the check itself failed
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = file("f" + std::to_string(n++), "abc", c.acl);
    const ProtectedRead read = readProtected(path, c.bound);
    EXPECT_EQ(read.state, c.want) << c.acl << " " << c.bound;
    if (c.want == ReadState::Ok) {
      EXPECT_EQ(read.content, "abc");
    }
    EXPECT_EQ(verbsFor(path), std::vector<std::string>{"verify"}) << c.acl;
  }
  EXPECT_EQ(readProtected(work_ + "\\none", 10).state, ReadState::Missing);
  const std::string linked = file("linked", "abc");
  ASSERT_TRUE(::CreateHardLinkW(widen(work_ + "\\second").c_str(), widen(linked).c_str(), nullptr));
  EXPECT_EQ(readProtected(linked, 10).state, ReadState::Unsafe);
  EXPECT_TRUE(verbsFor(linked).empty());
}

TEST_F(PrivateFsWin, ScriptsGetThePathOnlyThroughTheEnvironment) {
  // Quotes are no part of a Windows name; spaces, "$", "'" and non-ASCII
  // text are, and each must reach the script unchanged.
  const std::string dir = work_ + "\\a b $env:x 'q' \xC3\xA9\xE2\x82\xAC";
  ASSERT_TRUE(::CreateDirectoryW(widen(dir).c_str(), nullptr));
  const std::string path = dir + "\\$(whoami).json";
  ASSERT_TRUE(writeFile(path, "{}"));
  setAcl(path, "private");
  EXPECT_TRUE(verifyPrivate(path));
  EXPECT_TRUE(protectPath(path, false));
  EXPECT_TRUE(protectPath(dir, true));
  const auto log = calls();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].verb, "verify");
  EXPECT_EQ(log[0].path, path);
  EXPECT_EQ(log[1].verb, "protect-file");
  EXPECT_EQ(log[1].path, path);
  EXPECT_EQ(log[2].verb, "protect-directory");
  EXPECT_EQ(log[2].path, dir);
}

TEST_F(PrivateFsWin, InheritedPrivateFileVariableIsReplaced) {
  ScopedVariable inherited("QEL_PRIVATE_FILE", std::string("C:\\elsewhere"));
  const std::string path = file("f", "x");
  EXPECT_TRUE(verifyPrivate(path));
  EXPECT_EQ(verbsFor(path), std::vector<std::string>{"verify"});
}

TEST_F(PrivateFsWin, EmptySystemRootFailsEveryCheckAndWrite) {
  const std::string path = file("f", "abc");
  ScopedVariable empty("SystemRoot", std::string());
  EXPECT_EQ(verifyPrivate(path).error().text, kNoSystemRoot);
  EXPECT_EQ(protectPath(path, false).error().text, kNoSystemRoot);
  EXPECT_EQ(readProtected(path, 10).state, ReadState::Unsafe);
  EXPECT_EQ(atomicPrivate(work_ + "\\new", "x").error().text, kNoSystemRoot);
  EXPECT_EQ(atomicPrivate(path, "x").error().text, kNoSystemRoot);
  EXPECT_EQ(readFile(path), "abc");
  EXPECT_FALSE(exists(work_ + "\\new"));
  ScopedVariable unset("SystemRoot", std::nullopt);
  EXPECT_EQ(verifyPrivate(path).error().text, kNoSystemRoot);
  EXPECT_TRUE(calls().empty());
}

TEST_F(PrivateFsWin, PowerShellThatCannotStartOrFails) {
  const std::string path = file("f", "abc");
  {
    // The program is never looked for elsewhere, PATH included.
    ScopedVariable elsewhere("SystemRoot", temp_.at("nowhere"));
    ScopedVariable path("PATH", fake_.systemRoot() + "\\System32\\WindowsPowerShell\\v1.0");
    EXPECT_EQ(verifyPrivate(work_ + "\\f").error().text, kAclError);
  }
  setAcl(path, "locked");
  EXPECT_EQ(protectPath(path, false).error().text, kAclError);
  setAcl(path, "open");
  EXPECT_EQ(verifyPrivate(path).error().text, kAclError);
  EXPECT_EQ(verifyPrivate(work_ + "\\missing").error().text, kAclError);
}

TEST_F(PrivateFsWin, AtomicPrivateProtectsTheEmptyFileBeforeWriting) {
  const std::string path = work_ + "\\new\\deeper\\machine.json";
  ASSERT_TRUE(atomicPrivate(path, "{\"token\":\"t\"}"));
  EXPECT_EQ(readFile(path), "{\"token\":\"t\"}");
  const auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].verb, "protect-file");
  EXPECT_EQ(log[0].size, 0u);  // still empty when made owner-only
  EXPECT_TRUE(log[0].path.starts_with(work_ + "\\new\\deeper\\.qel-")) << log[0].path;
  EXPECT_EQ(listDirectory(work_ + "\\new\\deeper"), std::vector<std::string>{"machine.json"});
  // The list moved with the file: the destination verifies.
  EXPECT_TRUE(verifyPrivate(path));
}

TEST_F(PrivateFsWin, AtomicPrivateReplacesAWiderFileWithAPrivateOne) {
  const std::string path = file("agent.json", "old", "open");
  ASSERT_FALSE(verifyPrivate(path));
  ASSERT_TRUE(atomicPrivate(path, "new"));
  EXPECT_EQ(readFile(path), "new");
  EXPECT_TRUE(verifyPrivate(path));
  EXPECT_EQ(workNames(), std::vector<std::string>{"agent.json"});
}

TEST_F(PrivateFsWin, AtomicPrivateFailuresLeaveNothingBehind) {
  // An unsafe destination: a second hard link.
  const std::string linked = file("linked", "old");
  ASSERT_TRUE(::CreateHardLinkW(widen(work_ + "\\second").c_str(), widen(linked).c_str(), nullptr));
  EXPECT_EQ(atomicPrivate(linked, "new").error().text, "Refusing unsafe file");
  EXPECT_EQ(readFile(linked), "old");
  // A directory in the way of the destination's directory.
  ASSERT_TRUE(writeFile(work_ + "\\plain", "x"));
  EXPECT_EQ(atomicPrivate(work_ + "\\plain\\f", "new").error().text, "Cannot create dotenv directory");
  // A destination that is a directory cannot be replaced.
  ASSERT_TRUE(::CreateDirectoryW(widen(work_ + "\\dir").c_str(), nullptr));
  EXPECT_EQ(atomicPrivate(work_ + "\\dir", "new").error().text, "Refusing unsafe file");
  EXPECT_EQ(workNames(), (std::vector<std::string>{"dir", "linked", "plain", "second"}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(PrivateFsWin, AtomicPrivateWhoseProtectionFailsRemovesTheTemporaryFile) {
  const std::string path = file("f", "old");
  {
    // Every new object refuses its owner-only list.
    ScopedVariable locked("QEL_FAKE_ACL_UNLISTED", std::string("locked"));
    EXPECT_EQ(atomicPrivate(path, "new").error().text, kAclError);
  }
  {
    ScopedVariable elsewhere("SystemRoot", temp_.at("nowhere"));
    EXPECT_EQ(atomicPrivate(path, "new").error().text, kAclError);
  }
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(workNames(), std::vector<std::string>{"f"});
  const auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].verb, "protect-file");
  EXPECT_EQ(log[0].size, 0u);
}

TEST_F(PrivateFsWin, MoveReplacesOnlyWhenAllowed) {
  const std::string a = file("a", "A");
  const std::string b = file("b", "B");
  EXPECT_FALSE(moveFile(a, b, false));
  EXPECT_EQ(readFile(a), "A");
  EXPECT_EQ(readFile(b), "B");
  ASSERT_TRUE(moveFile(a, b, true));
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(readFile(b), "A");
  ASSERT_TRUE(moveFile(b, work_ + "\\c", false));
  EXPECT_EQ(readFile(work_ + "\\c"), "A");
  EXPECT_FALSE(moveFile(work_ + "\\none", work_ + "\\d", true));
  EXPECT_FALSE(moveFile(std::string("a\0b", 3), work_ + "\\d", true));
}

TEST_F(PrivateFsWin, TempFileGoesUnlessKept) {
  std::string name;
  {
    auto temp = TempFile::create(work_, ".qel-mail-", "Cannot create private Mail output");
    ASSERT_TRUE(temp);
    name = temp->path();
    EXPECT_TRUE(temp->write("abc"));
    EXPECT_TRUE(temp->finish());
    EXPECT_FALSE(temp->write("more"));
    EXPECT_EQ(readFile(name), "abc");
  }
  EXPECT_FALSE(exists(name));
  EXPECT_EQ(verbsFor(name), std::vector<std::string>{"protect-file"});
  EXPECT_EQ(TempFile::create(work_ + "\\missing", ".qel-", "Cannot create").error().text, "Cannot create");
}

constexpr LockWords kWords{"invalid", "unsafe", "busy"};
constexpr IdentityLockWords kIdentityWords{"cannot create", "unsafe directory", "busy"};
constexpr DirectoryLockWords kDirectoryWords{"cannot create", "cannot lock"};
constexpr DirectoryWords kSpoolWords{"cannot create", "unsafe", "not private"};

// The owner and list that everything made here must be born with: those
// the protection scripts write. Under Wine only part of it can be seen: Wine
// derives a file's list from the Unix permission bits it gives the file
// (its own rule for the local system account included) and keeps no
// protected flag, so there it shows only that nobody else is let in.
void expectOwnerOnly(const std::string& path, bool directory) {
  SCOPED_TRACE(path);
  const std::wstring user = processUser();
  const Descriptor d = descriptorOf(path);
  ASSERT_TRUE(d.read);
  EXPECT_EQ(text(d.owner), text(user));
  EXPECT_EQ(othersAllowed(d, user), std::vector<std::wstring>{});
  const auto mine = std::find_if(d.rules.begin(), d.rules.end(), [&](const Rule& r) { return r.sid == user; });
  ASSERT_NE(mine, d.rules.end());
  EXPECT_EQ(mine->type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(mine->mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  if (test::win::underWine()) return;
  EXPECT_TRUE(d.protectedList);
  EXPECT_EQ(d.rules.size(), 1u);
  EXPECT_EQ(mine->flags, directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0);
}

// Every file and directory made here, read back right after it was made. The
// fake powershell.exe changes no list on disk, so what is read is what the
// create call gave, as before any script runs.
TEST_F(PrivateFsWin, EverythingMadeIsBornOwnerOnly) {
  // A file made without a descriptor lets others in here (under Wine, by its
  // permission bits); otherwise this directory could not tell.
  ASSERT_TRUE(writeFile(work_ + "\\plain", ""));
  if (othersAllowed(descriptorOf(work_ + "\\plain"), processUser()).empty()) {
    GTEST_SKIP() << "a file made here without a descriptor lets nobody else in either";
  }
  std::vector<Lock> held;
  const auto keep = [&](Result<Lock> lock) {
    ASSERT_TRUE(lock);
    held.push_back(std::move(*lock));
  };
  ASSERT_TRUE(atomicPrivate(work_ + "\\new\\deeper\\machine.json", "{}"));
  keep(lockFile(work_ + "\\listener.lock", kWords));
  keep(identityLock(work_ + "\\identity\\agent.json", kIdentityWords));
  keep(lockDirectory(work_ + "\\dotenv\\app", kDirectoryWords));
  ASSERT_TRUE(privateDirectory(work_ + "\\mail\\spool", kSpoolWords));
  ASSERT_EQ(createDirectory(work_ + "\\mail\\spool\\delivery"), CreateOutcome::New);
  {
    BoundedLog log(work_ + "\\agent.log", 100);
    ASSERT_TRUE(log.write("line\n"));
  }
  const std::pair<const char*, bool> made[] = {
      {"new", true},           {"new\\deeper", true},           {"new\\deeper\\machine.json", false},
      {"listener.lock", false}, {"identity", true},              {"identity\\agent.json.lock", false},
      {"dotenv", true},        {"dotenv\\app", true},           {"mail", true},
      {"mail\\spool", true},   {"mail\\spool\\delivery", true}, {"agent.log", false},
  };
  for (const auto& [name, directory] : made) expectOwnerOnly(work_ + "\\" + name, directory);
}

// The content of a temporary file is in no file that another handle may
// read while it is written; only the owner and list can be opened, as the
// protection script opens them.
TEST_F(PrivateFsWin, TemporaryFileIsSharedWithNobodyWhileWritten) {
  auto temp = TempFile::create(work_, ".qel-", "cannot create");
  ASSERT_TRUE(temp);
  ASSERT_TRUE(temp->write("secret"));
  expectOwnerOnly(temp->path(), false);
  const std::wstring name = widen(temp->path());
  for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
    HANDLE other = ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE) << std::hex << access;
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << std::hex << access;
    if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
  }
  HANDLE list = ::CreateFileW(name.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(list, INVALID_HANDLE_VALUE);
  if (list != INVALID_HANDLE_VALUE) ::CloseHandle(list);
  ASSERT_TRUE(temp->finish());
  EXPECT_EQ(readFile(temp->path()), "secret");
  ASSERT_TRUE(moveFile(temp->path(), work_ + "\\kept", false));
  temp->keep();
  expectOwnerOnly(work_ + "\\kept", false);
}


TEST_F(PrivateFsWin, LockExcludesEveryOtherOpenAndNeverWaits) {
  const std::string path = work_ + "\\listener.lock";
  auto first = lockFile(path, kWords);
  ASSERT_TRUE(first);
  // A new lock file is made owner-only.
  EXPECT_EQ(verbsFor(path), std::vector<std::string>{"protect-file"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lockFile(path, kWords).error().text, "busy");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Nobody else opens it for reading either.
  HANDLE other = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
  first->release();
  auto again = lockFile(path, kWords);
  EXPECT_TRUE(again);
  EXPECT_TRUE(exists(path));
}

TEST_F(PrivateFsWin, LockRefusesUnsafeLockFiles) {
  const std::string open = file("open.lock", "", "open");
  EXPECT_EQ(lockFile(open, kWords).error().text, "unsafe");
  const std::string linked = file("linked.lock", "");
  ASSERT_TRUE(::CreateHardLinkW(widen(work_ + "\\second").c_str(), widen(linked).c_str(), nullptr));
  EXPECT_EQ(lockFile(linked, kWords).error().text, "unsafe");
  ASSERT_TRUE(::CreateDirectoryW(widen(work_ + "\\dir.lock").c_str(), nullptr));
  EXPECT_EQ(lockFile(work_ + "\\dir.lock", kWords).error().text, "unsafe");
  EXPECT_EQ(lockFile("", kWords).error().text, "invalid");
  EXPECT_EQ(lockFile(work_ + std::string("\\a\0b", 4), kWords).error().text, "invalid");
  // A private lock file from an earlier run is taken without a change.
  const std::string earlier = file("earlier.lock", "");
  EXPECT_TRUE(lockFile(earlier, kWords));
  EXPECT_EQ(verbsFor(earlier), std::vector<std::string>{"verify"});
}

TEST_F(PrivateFsWin, DirectoryLockWaitsForItsHolderAndGivesUp) {
  constexpr DirectoryLockWords words{"cannot create", "cannot lock"};
  const std::string dir = work_ + "\\dotenv";
  auto first = lockDirectory(dir, words);
  ASSERT_TRUE(first);
  // Another thread (and so any other process) waits, then gives up.
  std::string outcome;
  std::thread([&] {
    auto second = lockDirectory(dir, words, std::chrono::milliseconds(200));
    outcome = second ? "locked" : second.error().text;
  }).join();
  EXPECT_EQ(outcome, "cannot lock");
  // A holder that lets go in time hands the lock over.
  std::thread waiter([&] {
    auto second = lockDirectory(dir + "\\.", words, std::chrono::seconds(20));
    outcome = second ? "locked" : second.error().text;
  });
  ::Sleep(200);
  first->release();
  waiter.join();
  EXPECT_EQ(outcome, "locked");
  // The lock leaves no file behind, and moving a file into the directory
  // is not refused while it is held.
  auto held = lockDirectory(dir, words);
  ASSERT_TRUE(held);
  ASSERT_TRUE(writeFile(work_ + "\\x", "x"));
  EXPECT_TRUE(moveFile(work_ + "\\x", dir + "\\x", true));
  EXPECT_EQ(listDirectory(dir), std::vector<std::string>{"x"});
  ASSERT_TRUE(writeFile(work_ + "\\file", "x"));
  auto blocked = lockDirectory(work_ + "\\file\\sub", words);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "cannot create");
}

// The identity that names a directory's lock: volume serial number and file
// index, as the fake powershell.exe keys its lists.
std::wstring directoryIdentity(const std::string& dir) {
  auto info = test::fakeacl::objectInfo(widen(dir));
  return info ? widen(test::fakeacl::key(*info)) : L"<none>";
}

// Holds a mutex of a name on a thread of its own, as another process would,
// until the object goes.
class HeldMutex {
 public:
  explicit HeldMutex(std::wstring name) {
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, name, ready] {
      mutex_ = ::CreateMutexW(nullptr, TRUE, name.c_str());
      ::SetEvent(ready);
      ::WaitForSingleObject(done_, INFINITE);
      if (mutex_ != nullptr) {
        ::ReleaseMutex(mutex_);
        ::CloseHandle(mutex_);
      }
    });
    ::WaitForSingleObject(ready, INFINITE);
    ::CloseHandle(ready);
  }
  ~HeldMutex() {
    ::SetEvent(done_);
    thread_.join();
    ::CloseHandle(done_);
  }
  bool held() const { return mutex_ != nullptr; }

 private:
  HANDLE done_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE mutex_ = nullptr;
  std::thread thread_;
};

// The child program (support/win/programs/child.cc) asking for a directory
// lock in a process of its own, and holding it until let go.
class LockingChild {
 public:
  LockingChild(const std::string& dir, int waitMillis) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr;
    HANDLE childOut = nullptr;
    if (!::CreatePipe(&childIn, &input_, &inherit, 0) || !::CreatePipe(&output_, &childOut, &inherit, 0)) return;
    ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    const std::wstring program = widen(test::win::hostPath(QEL_TEST_CHILD));
    std::wstring line = windows::quoteArgument(program) + L" lock-directory " + windows::quoteArgument(widen(dir)) +
                        L" " + std::to_wstring(waitMillis);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childOut;
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      ::CloseHandle(info.hThread);
      process_ = info.hProcess;
    }
    ::CloseHandle(childIn);
    ::CloseHandle(childOut);
  }
  ~LockingChild() {
    letGo();
    if (output_ != nullptr) ::CloseHandle(output_);
  }

  // What it printed, up to its first line feed.
  std::string line() {
    std::string text;
    char c = 0;
    DWORD got = 0;
    while (output_ != nullptr && ::ReadFile(output_, &c, 1, &got, nullptr) && got == 1 && c != '\n') text += c;
    return text;
  }
  // Ends its input, so that it lets the lock go and ends.
  void letGo() {
    if (input_ != nullptr) ::CloseHandle(input_);
    input_ = nullptr;
    if (process_ != nullptr) {
      ::WaitForSingleObject(process_, 30000);
      ::CloseHandle(process_);
    }
    process_ = nullptr;
  }

 private:
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  HANDLE process_ = nullptr;
};

// Processes meet at the same lock: each names it in the user's namespace,
// the first creating it and the second opening it.
TEST_F(PrivateFsWin, DirectoryLockExcludesOtherProcesses) {
  const std::string dir = work_ + "\\dotenv";
  auto mine = lockDirectory(dir, kDirectoryWords);
  ASSERT_TRUE(mine);
  EXPECT_EQ(LockingChild(dir, 200).line(), "cannot lock");
  mine->release();

  LockingChild holder(dir, 20000);
  ASSERT_EQ(holder.line(), "locked");
  auto refused = lockDirectory(dir, kDirectoryWords, std::chrono::milliseconds(200));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "cannot lock");
  holder.letGo();
  EXPECT_TRUE(lockDirectory(dir, kDirectoryWords, std::chrono::seconds(20)));
}

// The directory lock is named where only this user can make the name: a
// mutex that takes the directory's name in the global namespace first, as
// any other user of the machine could, stands in nobody's way. And the
// lock's own mutex lets nobody but the user in.
TEST_F(PrivateFsWin, DirectoryLockCannotBeTakenFirstByAnotherUser) {
  const std::string dir = work_ + "\\dotenv";
  ASSERT_TRUE(::CreateDirectoryW(widen(dir).c_str(), nullptr));
  const std::wstring identity = directoryIdentity(dir);
  const std::wstring user = processUser();
  // The name the lock had before; and, where the lock is in the user's
  // private namespace, even a global name that holds the user's SID (Wine,
  // without private namespaces, names the lock so).
  std::vector<std::wstring> squatters{L"Global\\qel-directory-lock-" + identity};
  if (!test::win::underWine()) squatters.push_back(L"Global\\qel-directory-lock-" + user + L"-" + identity);
  for (const std::wstring& squatted : squatters) {
    HeldMutex other(squatted);
    ASSERT_TRUE(other.held());
    auto lock = lockDirectory(dir, kDirectoryWords, std::chrono::milliseconds(200));
    EXPECT_TRUE(lock) << text(squatted);
  }

  auto lock = lockDirectory(dir, kDirectoryWords);
  ASSERT_TRUE(lock);
  // Where the system has private namespaces, the lock is in the user's;
  // Wine has none, and the lock's name holds the user's SID instead.
  HANDLE space = nullptr;
  std::wstring name = L"Global\\qel-directory-lock-" + user + L"-" + identity;
  if (!test::win::underWine()) {
    HANDLE boundary = ::CreateBoundaryDescriptorW(L"qel-directory-locks", 0);
    ASSERT_NE(boundary, nullptr);
    PSID sid = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(user.c_str(), &sid));
    ASSERT_TRUE(::AddSIDToBoundaryDescriptor(&boundary, sid));
    ::LocalFree(sid);
    space = ::OpenPrivateNamespaceW(boundary, L"qel");
    ::DeleteBoundaryDescriptor(boundary);
    ASSERT_NE(space, nullptr) << ::GetLastError();
    name = L"qel\\directory-lock-" + identity;
  }
  HANDLE mutex = ::OpenMutexW(READ_CONTROL, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr) << text(name);
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &list, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(text(sidText(owner)), text(user));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(list, 0, &ace));
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(text(sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart)), text(user));
  ::LocalFree(sd);
  ::CloseHandle(mutex);
  if (space != nullptr) ::ClosePrivateNamespace(space, 0);
}

TEST_F(PrivateFsWin, IdentityLockProtectsANewDirectoryAndOnlyVerifiesAnOldOne) {
  const std::string dir = work_ + "\\identity";
  auto lock = identityLock(dir + "\\agent.json", kIdentityWords);
  ASSERT_TRUE(lock);
  EXPECT_EQ(verbsFor(dir), (std::vector<std::string>{"protect-directory", "verify"}));
  EXPECT_EQ(identityLock(dir + "\\agent.json", kIdentityWords).error().text, "busy");
  lock->release();

  const std::string wide = work_ + "\\wide";
  ASSERT_TRUE(::CreateDirectoryW(widen(wide).c_str(), nullptr));
  setAcl(wide, "open");
  EXPECT_EQ(identityLock(wide + "\\external.json", kIdentityWords).error().text, "unsafe directory");
  // Refused, not repaired.
  EXPECT_EQ(verbsFor(wide), std::vector<std::string>{"verify"});
  EXPECT_FALSE(exists(wide + "\\external.json.lock"));

  ASSERT_TRUE(writeFile(work_ + "\\file", "x"));
  EXPECT_EQ(identityLock(work_ + "\\file\\agent.json", kIdentityWords).error().text, "cannot create");
}

TEST_F(PrivateFsWin, PrivateDirectoryProtectsWhatItCreatesAndChecksEveryParent) {
  constexpr DirectoryWords words{"cannot create", "unsafe", "not private"};
  const std::string spool = work_ + "\\mail\\spool";
  ASSERT_TRUE(privateDirectory(spool, words));
  // The file form of the protection, on the directory made now.
  EXPECT_EQ(verbsFor(spool), (std::vector<std::string>{"protect-file", "verify"}));
  // Existing: only verified.
  ASSERT_TRUE(privateDirectory(spool, words));
  EXPECT_EQ(verbsFor(spool), (std::vector<std::string>{"protect-file", "verify", "verify"}));
  setAcl(spool, "open");
  EXPECT_EQ(privateDirectory(spool, words).error().text, "not private");
  ASSERT_TRUE(writeFile(work_ + "\\file", "x"));
  EXPECT_EQ(privateDirectory(work_ + "\\file\\spool", words).error().text, "cannot create");
  {
    ScopedVariable empty("SystemRoot", std::string());
    EXPECT_EQ(privateDirectory(work_ + "\\other", words).error().text, kNoSystemRoot);
  }
}

// With the trace on, a refusal names the path and the rule it broke.
TEST_F(PrivateFsWin, RefusalsAreTraced) {
  const test::FixedEnvironment traced(std::vector<std::pair<std::string, std::string>>{{"QEL_DEBUG", "1"}});
  const auto traceOf = [&](const auto& action) {
    io::StringWriter trace;
    const trace::Session session(traced, trace);
    action();
    return trace.text;
  };
  const auto line = [](const std::string& path, const std::string& rule) {
    return "qel debug: private file " + trace::quote(path) + " " + rule + "\n";
  };

  // A parent moved away while the directory made below it was protected:
  // the walk up finds nothing where the directory was.
  constexpr DirectoryWords words{"cannot create", "unsafe", "not private"};
  const std::string spool = work_ + "\\mail\\spool";
  {
    ScopedVariable move("QEL_FAKE_ACL_THEN_MOVE", work_ + "\\mail|" + work_ + "\\moved");
    Status made;
    const std::string text = traceOf([&] { made = privateDirectory(spool, words); });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, "unsafe");
    EXPECT_EQ(text, line(spool, "refused: cannot be looked at on the way to " + trace::quote(spool)));
  }
  EXPECT_TRUE(exists(work_ + "\\moved\\spool"));

  const std::string linked = file("linked", "abc");
  ASSERT_TRUE(::CreateHardLinkW(widen(work_ + "\\second").c_str(), widen(linked).c_str(), nullptr));
  const std::pair<std::string, std::string> reads[] = {
      {work_ + "\\none", "does not exist"},
      {linked, "refused: 2 hard links, not 1"},
      {work_ + "\\moved", "refused: a directory, not a regular file"},
  };
  for (const auto& [path, rule] : reads) {
    ReadState state = ReadState::Ok;
    const std::string text = traceOf([&] { state = readProtected(path, 10).state; });
    EXPECT_NE(state, ReadState::Ok) << path;
    EXPECT_EQ(text, line(path, rule));
  }
}

TEST_F(PrivateFsWin, ListingAndExclusiveCreation) {
  const std::string dir = work_ + "\\d";
  EXPECT_EQ(createDirectory(dir), CreateOutcome::New);
  EXPECT_EQ(createDirectory(dir), CreateOutcome::Exists);
  EXPECT_EQ(createDirectory(work_ + "\\none\\d"), CreateOutcome::Failed);
  EXPECT_EQ(listDirectory(dir), std::vector<std::string>{});
  ASSERT_TRUE(writeFile(dir + "\\\xC3\xA9t\xC3\xA9.json", "x"));
  EXPECT_EQ(listDirectory(dir), std::vector<std::string>{"\xC3\xA9t\xC3\xA9.json"});
  EXPECT_FALSE(listDirectory(work_ + "\\none"));
}

}  // namespace
}  // namespace qel::privatefs
