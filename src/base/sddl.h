// Security descriptors as values, and the subset of SDDL the agent uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// Well-known SIDs.
inline constexpr std::string_view kSidLocalSystem = "S-1-5-18";
inline constexpr std::string_view kSidAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kSidUsers = "S-1-5-32-545";
inline constexpr std::string_view kSidAuthenticatedUsers = "S-1-5-11";
inline constexpr std::string_view kSidEveryone = "S-1-1-0";
inline constexpr std::string_view kSidCreatorOwner = "S-1-3-0";
inline constexpr std::string_view kSidTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// ACE types and flags as Windows numbers them.
inline constexpr uint8_t kAceAccessAllowed = 0;
inline constexpr uint8_t kAceAccessDenied = 1;
inline constexpr uint8_t kAceObjectInherit = 0x01;
inline constexpr uint8_t kAceContainerInherit = 0x02;
inline constexpr uint8_t kAceNoPropagateInherit = 0x04;
inline constexpr uint8_t kAceInheritOnly = 0x08;
inline constexpr uint8_t kAceInherited = 0x10;

// Access masks.
inline constexpr uint32_t kFileAllAccess = 0x001F01FF;  // FA
inline constexpr uint32_t kFileGenericRead = 0x00120089;  // FR
inline constexpr uint32_t kFileGenericWrite = 0x00120116;  // FW
inline constexpr uint32_t kFileGenericExecute = 0x001200A0;  // FX
inline constexpr uint32_t kGenericAll = 0x10000000;  // GA
inline constexpr uint32_t kGenericRead = 0x80000000;  // GR
inline constexpr uint32_t kGenericWrite = 0x40000000;  // GW
inline constexpr uint32_t kGenericExecute = 0x20000000;  // GX

struct Ace {
  uint8_t type = kAceAccessAllowed;
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string sid;  // "S-1-5-18"
  bool operator==(const Ace&) const = default;
};

struct SecurityDescriptor {
  std::string owner;         // SID text; empty when absent
  bool daclPresent = false;  // false: no DACL at all
  bool daclNull = false;     // present but NULL (grants everyone everything)
  bool daclProtected = false;  // "P": does not inherit from the parent
  std::vector<Ace> dacl;
  bool operator==(const SecurityDescriptor&) const = default;
};

// Parses "O:<sid>D:P(A;OICI;FA;;;SY)..." (owner optional). SID aliases SY, BA,
// BU, AU, WD, CO and full SID strings; rights FA FR FW FX GA GR GW GX or hex
// masks; flags OI CI NP IO ID; types A and D.
Result<SecurityDescriptor> parseSddl(std::string_view sddl);
// Formats with SID strings and hex masks, in the same grammar.
std::string formatSddl(const SecurityDescriptor& sd);

// Reads text the way Windows' converter does for the parts modelled here:
// the grammar above plus Windows' further SID aliases (AC, LS, NS, IU, ...)
// and its names of single rights (CC, DC, LC, ..., RC, WD, WO).
Result<SecurityDescriptor> parseWindowsSddl(std::string_view sddl);
// The DACL alone as Windows' converter writes it: "D:", the flags P and AI
// (auto-inherited, written when an entry is inherited), entries with SID
// aliases, a file right's name for its exact mask or the names of the bits,
// else hex. "" when there is no DACL.
std::string formatWindowsDacl(const SecurityDescriptor& sd);

}  // namespace base
