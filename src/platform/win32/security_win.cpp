// File security through the advapi32 security API: SDDL conversion, named
// security information, and the process token.
#include <windows.h>
// windows.h first: the security headers need its types.
#include <aclapi.h>
#include <sddl.h>

#include <utility>
#include <vector>

#include "platform/security.h"
#include "platform/system_error.h"
#include "platform/win32/handle.h"
#include "platform/win32/win_util.h"

namespace platform {

namespace {

// A security descriptor the security API allocated with LocalAlloc.
using OwnedDescriptor = win::LocalMemory<PSECURITY_DESCRIPTOR>;

base::Result<std::string> sidText(PSID sid) {
  win::LocalMemory<LPWSTR> text;
  // Converts the binary SID to its string form in a buffer the system allocates.
  if (!::ConvertSidToStringSidW(sid, text.put())) return win::lastError();
  return win::narrow(text.get());
}

// The converted descriptor of SDDL text the agent's grammar accepts.
base::Result<OwnedDescriptor> descriptorFromSddl(const std::string& sddl) {
  if (!base::parseSddl(sddl).ok()) return systemError(kErrorInvalidParameter);
  OwnedDescriptor sd;
  // sd receives the descriptor the system allocates for the converted text.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::wide(sddl).c_str(),
                                                              SDDL_REVISION_1, sd.put(), nullptr))
    return win::lastError();
  return sd;
}

base::Result<win::Handle> processToken() {
  HANDLE token = nullptr;
  // Query access is all that tokenElevated and tokenUserSid need from the token.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return win::lastError();
  return win::Handle(token);
}

}  // namespace

base::Result<base::SecurityDescriptor> readSecurity(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  OwnedDescriptor descriptor;
  // owner and dacl point into descriptor's memory, so they are read only while descriptor is alive
  // in this function.
  DWORD rc = ::GetNamedSecurityInfoW(win::wide(path).c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                     nullptr, &dacl, nullptr, descriptor.put());
  if (rc != ERROR_SUCCESS) return systemError(rc);

  base::SecurityDescriptor out;
  // When no owner comes back, out.owner stays empty.
  if (owner != nullptr) {
    auto text = sidText(owner);
    if (!text.ok()) return text.error();
    out.owner = std::move(*text);
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor.get(), &control, &revision))
    return win::lastError();
  out.daclPresent = (control & SE_DACL_PRESENT) != 0;
  out.daclProtected = (control & SE_DACL_PROTECTED) != 0;
  // A DACL that is present but null and a DACL that is absent both give a null pointer. Only the
  // control flag tells the two apart.
  out.daclNull = out.daclPresent && dacl == nullptr;
  // With no list there are no entries to copy, so out.dacl stays empty.
  if (dacl == nullptr) return out;

  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return win::lastError();
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    base::Ace ace;
    ace.type = header->AceType;
    ace.flags = header->AceFlags;
    // Allowed and denied entries share one layout: header, mask, SID. Other
    // kinds (object, callback, audit) keep their type and mask and show no
    // SID, so no comparison with an expected list can take them for one.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      ace.mask = allowed->Mask;
      // The SID begins at SidStart inside the entry, so that field's address is the SID itself.
      auto sid = sidText(const_cast<DWORD*>(&allowed->SidStart));
      if (!sid.ok()) return sid.error();
      ace.sid = std::move(*sid);
    } else {
      ace.mask = static_cast<const ACCESS_ALLOWED_ACE*>(raw)->Mask;
    }
    out.dacl.push_back(std::move(ace));
  }
  return out;
}

base::Error createDirectoryWithSddl(const std::string& path, const std::string& sddl) {
  auto sd = descriptorFromSddl(sddl);
  if (!sd.ok()) return sd.error();
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = sd->get();
  if (!::CreateDirectoryW(win::wide(path).c_str(), &attributes)) return win::lastError();
  return {};
}

base::Error writeSecurity(const std::string& path, const base::SecurityDescriptor& sd) {
  // The entries the list carries itself; inherited ones come from the parent.
  base::SecurityDescriptor own = sd;
  // Works on a copy so the caller's descriptor keeps its inherited entries. For example, three
  // entries with one inherited are formatted as two.
  std::erase_if(own.dacl, [](const base::Ace& a) { return (a.flags & base::kAceInherited) != 0; });
  // Passes through SDDL so the owner and DACL come from the system's converter. descriptorFromSddl
  // checks the text against the agent's grammar first.
  auto converted = descriptorFromSddl(base::formatSddl(own));
  if (!converted.ok()) return converted.error();

  SECURITY_INFORMATION which = 0;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  // An empty owner string leaves the file's owner unchanged.
  if (!sd.owner.empty()) {
    BOOL defaulted = FALSE;
    // owner and dacl point into the converted descriptor, which stays alive until after
    // SetNamedSecurityInfoW.
    if (!::GetSecurityDescriptorOwner(converted->get(), &owner, &defaulted))
      return win::lastError();
    which |= OWNER_SECURITY_INFORMATION;
  }
  if (sd.daclPresent) {
    BOOL present = FALSE, defaulted = FALSE;
    if (!::GetSecurityDescriptorDacl(converted->get(), &present, &dacl, &defaulted))
      return win::lastError();
    // An unprotected DACL lets the parent's inheritable entries flow in again, while a protected
    // one blocks them. The choice follows the caller's flag.
    which |= DACL_SECURITY_INFORMATION | (sd.daclProtected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                           : UNPROTECTED_DACL_SECURITY_INFORMATION);
  }
  // When neither owner nor DACL was asked for, nothing is written, and that counts as success.
  if (which == 0) return {};
  // Kept in its own string because the call takes a non-const pointer to the name.
  std::wstring name = win::wide(path);
  DWORD rc =
      ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, which, owner, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return systemError(rc);
  return {};
}

base::Result<std::string> readDaclSddl(const std::string& path) {
  OwnedDescriptor descriptor;
  // Only the DACL is requested and converted, so the returned text has no owner, group or audit
  // part.
  DWORD rc = ::GetNamedSecurityInfoW(win::wide(path).c_str(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                     descriptor.put());
  if (rc != ERROR_SUCCESS) return systemError(rc);
  win::LocalMemory<LPWSTR> text;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, text.put(), nullptr))
    return win::lastError();
  return win::narrow(text.get());
}

base::Result<DaclApplied> applyDaclSddl(const std::string& path, const std::string& sddl) {
  // Windows' whole grammar: no check against the agent's subset here.
  OwnedDescriptor sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::wide(sddl).c_str(),
                                                              SDDL_REVISION_1, sd.put(), nullptr))
    return win::lastError();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) return win::lastError();
  // An SDDL with no DACL part leaves the file untouched and reports Absent.
  if (!present) return DaclApplied::Absent;
  // A null DACL is reported but not written to the file.
  if (dacl == nullptr) return DaclApplied::Null;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd.get(), &control, &revision)) return win::lastError();
  // The SDDL's own protected flag decides both how the DACL is applied and what is returned.
  bool isProtected = (control & SE_DACL_PROTECTED) != 0;
  SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  std::wstring name = win::wide(path);
  DWORD rc =
      ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return systemError(rc);
  return isProtected ? DaclApplied::Protected : DaclApplied::Inheriting;
}

base::Result<bool> tokenElevated() {
  auto token = processToken();
  if (!token.ok()) return token.error();
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // TOKEN_ELEVATION has a fixed size, so one call is enough.
  if (!::GetTokenInformation(token->get(), TokenElevation, &elevation, sizeof elevation, &size))
    return win::lastError();
  return elevation.TokenIsElevated != 0;
}

base::Result<std::string> tokenUserSid() {
  auto token = processToken();
  if (!token.ok()) return token.error();
  DWORD size = 0;
  ::GetTokenInformation(token->get(), TokenUser, nullptr, 0, &size);
  // The sizing call is expected to fail, and its result is ignored. A size still at zero means it
  // failed for another reason, whose code is the last error.
  if (size == 0) return win::lastError();
  std::vector<uint8_t> buffer(size);
  if (!::GetTokenInformation(token->get(), TokenUser, buffer.data(), size, &size))
    return win::lastError();
  // The SID lies inside buffer, so it is converted while buffer is still alive.
  return sidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

}  // namespace platform
