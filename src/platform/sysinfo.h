// System information: version, WOW64, known folders and the like.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform {

struct OsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

// The kernel's own version query (RtlGetVersion), which ignores
// compatibility shims.
base::Result<OsVersion> realOsVersion();

// True when this process is a 32-bit process on 64-bit Windows.
base::Result<bool> isWow64Process();

enum class KnownFolder {
  ProgramFiles,
  ProgramFilesX86,
  ProgramFilesX64,
  ProgramData,
  CommonPrograms,
  PublicDesktop,
};

// SHGetKnownFolderPath with default flags.
base::Result<std::string> knownFolderPath(KnownFolder folder);

base::Result<std::string> systemDirectory();
base::Result<std::string> windowsDirectory();

// ExpandEnvironmentStringsW with this process's environment: each
// "%NAME%" whose NAME is a set variable (names compare ignoring letter case)
// becomes its value. A reference to a variable that is not set stays as
// written, both percent signs included; a "%" without a closing one stays
// with the rest of the text.
base::Result<std::string> expandEnvironmentStrings(const std::string& text);

// The DNS host name (GetComputerNameExW).
base::Result<std::string> hostName();

struct MemoryStatus {
  uint64_t totalPhysical = 0;
  uint64_t availablePhysical = 0;
};
base::Result<MemoryStatus> memoryStatus();

// Milliseconds since the system started (GetTickCount64).
uint64_t tickCount64();

// Logical processors available to this process, as counted when the process
// started; never 0.
uint32_t processorCount();

// The volume that holds `rootPath` (GetDiskFreeSpaceExW): its size and all of
// its free space, not only the part that quotas leave to the caller.
struct DiskSpace {
  uint64_t totalBytes = 0;
  uint64_t totalFreeBytes = 0;
};
base::Result<DiskSpace> diskFreeSpace(const std::string& rootPath);

// ---- Drives ----------------------------------------------------------------

// GetLogicalDriveStringsW with a buffer of `bufferUnits` UTF-16 units.
// `length` is what the call returns: the units written without the final NUL,
// or, when the buffer is too small, the units it needs (nothing is written
// then). `text` holds the `length` units written ("C:\<NUL>D:\<NUL>"), as
// UTF-8; empty when nothing was written.
struct LogicalDriveStrings {
  uint32_t length = 0;
  std::string text;
};
base::Result<LogicalDriveStrings> logicalDriveStrings(uint32_t bufferUnits);

// GetDriveTypeW's answers.
enum class DriveType : uint32_t {
  Unknown = 0,
  NoRootDirectory = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};
DriveType driveType(const std::string& rootPath);

// The file-system name GetVolumeInformationW gives for `rootPath` when the
// name buffer holds `nameBufferUnits` UTF-16 units.
base::Result<std::string> volumeFileSystem(const std::string& rootPath, uint32_t nameBufferUnits);

// ---- Network adapters --------------------------------------------------------

inline constexpr uint32_t kErrorBufferOverflow = 111;
inline constexpr uint32_t kErrorNoData = 232;        // no adapter to list
inline constexpr uint32_t kAddressFamilyInet = 2;    // AF_INET
inline constexpr uint32_t kAddressFamilyInet6 = 23;  // AF_INET6
inline constexpr uint32_t kAdapterIncludeGateways = 0x80;
inline constexpr uint32_t kInterfaceTypeSoftwareLoopback = 24;
inline constexpr uint32_t kOperStatusUp = 1;

// A socket address as Windows hands it over: the bytes of the sockaddr, as
// many as its length says, its family field (little-endian) first.
using SocketAddressBytes = std::vector<uint8_t>;

struct UnicastAddress {
  SocketAddressBytes address;
  uint8_t prefixLength = 0;  // the on-link prefix length

  bool operator==(const UnicastAddress&) const = default;
};

// One adapter of GetAdaptersAddresses, with the fields read from it.
struct NetworkAdapter {
  uint32_t interfaceType = 0;  // IfType
  uint32_t operStatus = 0;     // OperStatus
  std::string friendlyName;    // UTF-8
  std::string description;     // UTF-8
  std::vector<uint8_t> physicalAddress;
  uint64_t transmitLinkSpeed = 0;
  std::vector<UnicastAddress> unicast;
  std::vector<SocketAddressBytes> dnsServers;
  std::vector<SocketAddressBytes> gateways;

  bool operator==(const NetworkAdapter&) const = default;
};

// GetAdaptersAddresses(family, flags) into a buffer of `bufferBytes` bytes:
// the adapters in the order Windows lists them. When the buffer is too small
// the call fails with kErrorBufferOverflow and `bufferBytes` is set to the
// size it needs; other failures are returned as they are.
base::Result<std::vector<NetworkAdapter>> adapterAddresses(uint32_t family, uint32_t flags,
                                                           uint32_t& bufferBytes);

}  // namespace platform
