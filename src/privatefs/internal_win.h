// Helpers shared by the Windows files of the private-file layer.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "privatefs/privatefs.h"
#include "privatefs/refusal.h"

namespace qel::privatefs::detail {

// The access-list scripts, each run by PowerShell for the path in
// QEL_PRIVATE_FILE, so that no path is ever part of a command text.
extern const char* const kVerifyPrivateScript;
extern const char* const kProtectFileScript;
extern const char* const kProtectDirectoryScript;

// Runs one script for a path and waits for it. Errors: "Windows system
// directory is unavailable" when SystemRoot is empty, kPermissionError when
// PowerShell cannot start or exits with anything but 0.
Status powershell(const char* script, const std::string& path);

// Opens the object a path names itself, never what a reparse point (a
// symbolic link, a junction) leads to; directories open too. `access` 0
// asks for attribute queries only. A file that the call creates gets
// `created` (the system's default when null). INVALID_HANDLE_VALUE on
// failure.
HANDLE openNoFollow(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                    SECURITY_ATTRIBUTES* created = nullptr);

// A security descriptor made from its SDDL text and freed with the object.
class SecurityDescriptor {
 public:
  // Invalid when the text is empty or not a descriptor.
  explicit SecurityDescriptor(const std::wstring& sddl);
  ~SecurityDescriptor();
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  bool valid() const { return descriptor_ != nullptr; }
  // For one create call, which the descriptor must outlive; no handle
  // is inherited by child processes.
  SECURITY_ATTRIBUTES attributes() const { return {sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE}; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// What everything this program creates is born with: the list the
// protection scripts write, in the create call itself, so that there is no
// moment in which the parent's inherited list lets anybody else open it.
// Windows checks access when a handle is opened, and a handle opened in
// such a moment would keep reading what is written later.
//   File       owner the current user; protected (nothing inherited); one
//              rule: the current user, full control, Allow.
//   Directory  the same, the rule inherited by files and directories below.
//   Object     a kernel object (a namespace, a mutex): the same owner and
//              one rule with all of the object's rights.
// Built once per process; nullptr when the user cannot be read, in which
// case nothing may be created.
enum class Owned { File, Directory, Object };
const SecurityDescriptor* ownerOnly(Owned kind);

// openNoFollow for a file that may be created now: it is born owner-only.
// INVALID_HANDLE_VALUE when it cannot be opened or no descriptor is at hand.
HANDLE createNoFollow(const std::string& path, DWORD access, DWORD share, DWORD disposition);

// Creates one directory, born owner-only with the inherited rule. False
// with the system's error (GetLastError) on failure.
bool createPrivateDirectory(const std::wstring& name);

// The system's file information of an open object; nullopt on failure.
std::optional<BY_HANDLE_FILE_INFORMATION> fileInformation(HANDLE h);

// The portable view of an open object.
FileStatus toStatus(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info);

// One link, no reparse point, no directory: what a protected file must be.
bool singleLinkFile(const BY_HANDLE_FILE_INFORMATION& info);

// Creates the directory and any missing parents, each born owner-only; an
// existing directory is fine. Returns false on failure.
bool makeDirs(const std::string& path);

}  // namespace qel::privatefs::detail
