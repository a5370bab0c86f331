/*
 * Lists the fixed volumes and the network adapters for the diagnostic details. diagnosticVolumes
 * walks the NUL-separated drive list and reads each fixed drive's sizes and file system.
 * diagnosticAdapters repeats the adapter query while the buffer is reported too small. It then
 * turns each non-loopback record into sanitised names, a MAC text and dotted IPv4 texts, using
 * ipv4Address and dotted.
 */
#include "diagnostics/system_probes.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "diagnostics/diagnostic_text.h"
#include "platform/sysinfo.h"

namespace diagnostics {

namespace {

constexpr uint32_t kDriveBufferUnits = 1024;
constexpr uint32_t kFileSystemNameUnits = 64;

}  // namespace

base::Result<std::vector<DiagnosticVolume>> diagnosticVolumes() {
  auto drives = platform::logicalDriveStrings(kDriveBufferUnits);
  // A reported length that reaches the 1,024-unit buffer counts as a failed enumeration, just like
  // an error.
  if (!drives.ok() || drives->length >= kDriveBufferUnits)
    return base::Error::New(kDriveEnumerationFailed);

  std::vector<DiagnosticVolume> volumes;
  std::string_view rest = drives->text;
  while (volumes.size() < kDiagnosticVolumes) {
    // For "C:\\\0D:\\\0\0" the loop yields "C:\\", then "D:\\", and the empty string after that
    // ends it. Text without a NUL is taken whole as the last root.
    const std::size_t end = rest.find('\0');
    const std::string root(rest.substr(0, end));
    if (root.empty()) break;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Non-fixed drives are skipped without counting toward the 26.
    if (platform::driveType(root) != platform::DriveType::Fixed) continue;

    DiagnosticVolume volume;
    volume.Drive = root;
    // "C:\\" is reported as "C:".
    if (!volume.Drive.empty() && volume.Drive.back() == '\\') volume.Drive.pop_back();
    if (auto space = platform::diskFreeSpace(root); space.ok()) {
      volume.TotalBytes = space->totalBytes;
      volume.FreeBytes = space->totalFreeBytes;
    } else {
      // A volume whose sizes cannot be read is still listed, with zero sizes, and its file system
      // is still queried.
      volume.Error = kVolumeAccessUnavailable;
    }
    if (auto fileSystem = platform::volumeFileSystem(root, kFileSystemNameUnits); fileSystem.ok())
      volume.FileSystem = std::move(*fileSystem);
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

namespace {

// The IPv4 address of a socket address that is IPv4 or IPv4-mapped IPv6;
// nothing for any other, or one too short for its family.
std::optional<std::array<uint8_t, 4>> ipv4Address(const platform::SocketAddressBytes& sa) {
  if (sa.size() < 2) return std::nullopt;
  // The family is read little-endian from the first two bytes.
  const uint32_t family = sa[0] | (uint32_t{sa[1]} << 8);
  std::size_t at = 0;
  // An IPv4 socket address needs 16 bytes and holds the address at offset 4.
  if (family == platform::kAddressFamilyInet && sa.size() >= 16) {
    at = 4;  // sin_addr
  } else if (family == platform::kAddressFamilyInet6 && sa.size() >= 28) {
    // sin6_addr at 8: ten zero bytes, two 0xFF bytes, then the IPv4 address.
    for (std::size_t i = 8; i < 18; ++i)
      if (sa[i] != 0) return std::nullopt;
    // Only IPv4-mapped IPv6 addresses of the form ::ffff:a.b.c.d are accepted; any other IPv6
    // address gives nothing.
    if (sa[18] != 0xFF || sa[19] != 0xFF) return std::nullopt;
    at = 20;
  } else {
    return std::nullopt;
  }
  return std::array<uint8_t, 4>{sa[at], sa[at + 1], sa[at + 2], sa[at + 3]};
}

std::string dotted(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::vector<std::string> addressTexts(const std::vector<platform::SocketAddressBytes>& list) {
  std::vector<std::string> out;
  for (const auto& sa : list) {
    // The cap counts kept addresses, so non-IPv4 entries do not use up any of the 12.
    if (out.size() == kDiagnosticAdapterAddresses) break;
    if (auto a = ipv4Address(sa)) out.push_back(dotted(*a));
  }
  return out;
}

std::string macText(const std::vector<uint8_t>& bytes) {
  // Lengths other than 6 or 8 give an empty text. Bytes 00 1A 2B 3C 4D 5E become
  // "00:1a:2b:3c:4d:5e".
  if (bytes.size() != 6 && bytes.size() != 8) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

base::Result<std::vector<DiagnosticAdapter>> diagnosticAdapters() {
  std::vector<platform::NetworkAdapter> records;
  uint32_t size = kAdapterBufferStart;
  // Only a buffer-overflow answer is retried. A size above 1,048,576 fails with "adapter limit",
  // and an overflow on the fourth attempt fails with "adapter enumeration changed".
  for (int attempt = 1;; ++attempt) {
    auto answer = platform::adapterAddresses(platform::kAddressFamilyInet,
                                             platform::kAdapterIncludeGateways, size);
    if (answer.ok()) {
      records = std::move(*answer);
      break;
    }
    if (answer.error().code() != platform::kErrorBufferOverflow) return answer.error();
    if (size > kAdapterBufferLimit) return base::Error::New(kAdapterLimit);
    if (attempt == kAdapterAttempts) return base::Error::New(kAdapterEnumerationChanged);
  }

  std::vector<DiagnosticAdapter> adapters;
  for (const auto& r : records) {
    if (adapters.size() == kDiagnosticAdapters) break;
    // Loopback adapters are skipped without counting toward the 24.
    if (r.interfaceType == platform::kInterfaceTypeSoftwareLoopback) continue;
    DiagnosticAdapter a;
    a.Name = diagnosticText(r.friendlyName);
    a.Description = diagnosticText(r.description);
    a.MAC = macText(r.physicalAddress);
    // Any status other than up reads as "down".
    a.State = r.operStatus == platform::kOperStatusUp ? "up" : "down";
    a.LinkBPS = r.transmitLinkSpeed;
    for (const auto& u : r.unicast) {
      if (a.IPv4.size() == kDiagnosticAdapterAddresses) break;
      if (auto address = ipv4Address(u.address))
        a.IPv4.push_back(dotted(*address) + "/" + std::to_string(u.prefixLength));
    }
    a.DNS = addressTexts(r.dnsServers);
    a.Gateways = addressTexts(r.gateways);
    adapters.push_back(std::move(a));
  }
  return adapters;
}

}  // namespace diagnostics
