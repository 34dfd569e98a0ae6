// What the Windows tests share with the fake powershell.exe that stands in
// for the system's own. Wine's powershell.exe is a stub that succeeds at
// anything, so the tests put this program where the system's would be
// (%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe) and script
// the access lists it reports.
//
// The fake accepts exactly the command line
//   powershell.exe -NoLogo -NoProfile -NonInteractive -Command <script>
// with <script> one of the three access-list scripts, character for
// character, and the path in QEL_PRIVATE_FILE. Anything else is logged as
// "invalid" and ends with status 97.
//
// Access lists belong to file objects, not names: an entry is keyed by the
// volume serial number and file index of the object the path names, so that
// a list moves with its file and is shared by its hard links, as on Windows.
//
//   QEL_FAKE_ACL_STATE  state file; one line "<key> <state>" per change,
//                       later lines win. A key whose volume part is "*"
//                       names the file index on any volume: the end-to-end
//                       tests write those from Linux, where the index is the
//                       inode number and Wine's volume serial is unknown.
//                       States:
//                         private  verification succeeds;
//                         open     another principal is allowed: exit 1;
//                         broken   an identity cannot be translated: exit 2;
//                         locked   verification as for private, but
//                                  protection fails: exit 1.
//                       Protection writes "<key> private". An object without
//                       a line is in the state QEL_FAKE_ACL_UNLISTED names,
//                       or "open".
//   QEL_FAKE_ACL_THEN_MOVE  "<from>|<to>": after each successful protection,
//                       <from> is moved to <to>, as another process might
//                       while the protection runs.
//   QEL_FAKE_ACL_LOG    log file; one line per run:
//                       "<verb> <size> <QEL_PRIVATE_FILE>" with verb one of
//                       verify, protect-file, protect-directory, invalid, and
//                       size the object's size in bytes at that moment.
//   QEL_FAKE_ACL_HOLD   "<verb> <n> <text>": the run that logs the n-th
//                       line of <verb> whose path holds <text> (needs
//                       QEL_FAKE_ACL_LOG) holds its caller there: it waits
//                       until the process that started it has ended (at
//                       most a minute) and fails without changing a list.
//                       The crash tests end qel.exe at that point.
#pragma once

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

namespace qel::test::fakeacl {

// The object a path names, or nullopt when it cannot be opened.
inline std::optional<BY_HANDLE_FILE_INFORMATION> objectInfo(const std::wstring& path) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return info;
}

inline std::string key(const BY_HANDLE_FILE_INFORMATION& info) {
  char text[64];
  std::snprintf(text, sizeof text, "%08lx-%08lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
  return text;
}

}  // namespace qel::test::fakeacl
