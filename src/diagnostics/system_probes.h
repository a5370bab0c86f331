// The volume and network-adapter probes of the diagnostic details.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace diagnostics {

inline constexpr std::size_t kDiagnosticVolumes = 26;
inline constexpr std::size_t kDiagnosticAdapters = 24;
inline constexpr std::size_t kDiagnosticAdapterAddresses = 12;  // per list
inline constexpr uint32_t kAdapterBufferStart = 15000;
inline constexpr uint32_t kAdapterBufferLimit = 1048576;
inline constexpr int kAdapterAttempts = 4;

inline constexpr const char* kDriveEnumerationFailed = "drive enumeration failed";
inline constexpr const char* kAdapterLimit = "adapter limit";
inline constexpr const char* kAdapterEnumerationChanged = "adapter enumeration changed";
inline constexpr const char* kVolumeAccessUnavailable = "access_unavailable";

// A fixed volume.
struct DiagnosticVolume {
  std::string Drive;       // "C:"
  std::string FileSystem;  // empty when the query fails
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;  // all free bytes of the volume
  std::string Error;       // empty or "access_unavailable" (sizes 0 then)

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("drive", &DiagnosticVolume::Drive),
                           field("file_system", &DiagnosticVolume::FileSystem),
                           field("total_bytes", &DiagnosticVolume::TotalBytes),
                           field("free_bytes", &DiagnosticVolume::FreeBytes),
                           field("error", &DiagnosticVolume::Error));
  }
  bool operator==(const DiagnosticVolume&) const = default;
};

// A network adapter with its IPv4 addresses.
struct DiagnosticAdapter {
  std::string Name;         // friendly name, sanitised
  std::string Description;  // sanitised
  std::string MAC;          // "aa:bb:...", empty unless the address has 6 or 8 bytes
  std::string State;        // "up" or "down"
  uint64_t LinkBPS = 0;     // transmit link speed
  std::vector<std::string> IPv4;  // "a.b.c.d/prefix"
  std::vector<std::string> DNS;
  std::vector<std::string> Gateways;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(
        field("name", &DiagnosticAdapter::Name), field("description", &DiagnosticAdapter::Description),
        field("mac", &DiagnosticAdapter::MAC), field("state", &DiagnosticAdapter::State),
        field("link_bps", &DiagnosticAdapter::LinkBPS), field("ipv4", &DiagnosticAdapter::IPv4),
        field("dns", &DiagnosticAdapter::DNS), field("gateways", &DiagnosticAdapter::Gateways));
  }
  bool operator==(const DiagnosticAdapter&) const = default;
};

// The fixed volumes in drive order, at most 26.
base::Result<std::vector<DiagnosticVolume>> diagnosticVolumes();

// The network adapters in the order Windows lists them, loopback adapters
// left out, at most 24.
base::Result<std::vector<DiagnosticAdapter>> diagnosticAdapters();

}  // namespace diagnostics
