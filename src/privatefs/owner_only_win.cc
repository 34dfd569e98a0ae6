// The owner-only security descriptors that everything this program creates
// on Windows is born with, built once from the user of the process token.
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "common/windows_win.h"
#include "privatefs/internal_win.h"

namespace qel::privatefs::detail {

namespace {

// An owner-only list in SDDL: one Allow rule for the user with these
// inheritance flags and rights; empty when the user is unknown.
std::wstring ownerOnlySddl(const wchar_t* flags, const wchar_t* rights) {
  const std::wstring& sid = windows::currentUserSid();
  if (sid.empty()) return {};
  return L"O:" + sid + L"D:P(A;" + flags + L";" + rights + L";;;" + sid + L")";
}

}  // namespace

SecurityDescriptor::SecurityDescriptor(const std::wstring& sddl) {
  if (sddl.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                              nullptr)) {
    descriptor_ = nullptr;
  }
}

SecurityDescriptor::~SecurityDescriptor() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

// The lists the protection scripts write: the owner is the current user;
// the list is protected, so nothing is inherited from the parent; its one
// rule allows the current user full control (FA, FILE_ALL_ACCESS, which is
// what FullControl stands for), inherited by files and directories below a
// directory (OI, CI). A kernel object gets all of its own rights (GA).
const SecurityDescriptor* ownerOnly(Owned kind) {
  static const SecurityDescriptor file(ownerOnlySddl(L"", L"FA"));
  static const SecurityDescriptor directory(ownerOnlySddl(L"OICI", L"FA"));
  static const SecurityDescriptor object(ownerOnlySddl(L"", L"GA"));
  const SecurityDescriptor& chosen = kind == Owned::File ? file : kind == Owned::Directory ? directory : object;
  return chosen.valid() ? &chosen : nullptr;
}

HANDLE createNoFollow(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  const SecurityDescriptor* descriptor = ownerOnly(Owned::File);
  if (descriptor == nullptr) {
    ::SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES attributes = descriptor->attributes();
  return openNoFollow(path, access, share, disposition, &attributes);
}

bool createPrivateDirectory(const std::wstring& name) {
  const SecurityDescriptor* descriptor = ownerOnly(Owned::Directory);
  if (descriptor == nullptr) {
    ::SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  SECURITY_ATTRIBUTES attributes = descriptor->attributes();
  return ::CreateDirectoryW(name.c_str(), &attributes) != 0;
}

}  // namespace qel::privatefs::detail
