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
// asks for attribute queries only. INVALID_HANDLE_VALUE on failure.
HANDLE openNoFollow(const std::string& path, DWORD access, DWORD share, DWORD disposition);

// The system's file information of an open object; nullopt on failure.
std::optional<BY_HANDLE_FILE_INFORMATION> fileInformation(HANDLE h);

// The portable view of an open object.
FileStatus toStatus(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info);

// One link, no reparse point, no directory: what a protected file must be.
bool singleLinkFile(const BY_HANDLE_FILE_INFORMATION& info);

// Creates the directory and any missing parents; an existing directory is
// fine. Returns false on failure.
bool makeDirs(const std::string& path);

}  // namespace qel::privatefs::detail
