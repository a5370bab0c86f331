// The diagnostic report: a snapshot of the computer (host name, Windows
// version, memory, system disk) and of RustDesk (its inventory and the state
// of its service), with the detailed system survey and the RustDesk update
// evidence attached when they were collected.
//
// Collection never fails as a whole: a probe that cannot be answered leaves
// its field empty or absent and adds a short code to `Errors`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "diagnostics/details.h"
#include "diagnostics/update_evidence.h"
#include "inventory/inventory.h"

namespace diagnostics {

inline constexpr const char* kDiagnosticsTool = "dRAVix native diagnostics";
inline constexpr int kDiagnosticsSchema = 2;

// Report-level error codes, in the order in which the probes can add them.
inline constexpr const char* kHostnameUnavailable = "hostname_unavailable";
inline constexpr const char* kMemoryUnavailable = "memory_unavailable";
inline constexpr const char* kSystemDiskUnavailable = "system_disk_unavailable";
inline constexpr const char* kServiceUnavailableCode = "service_unavailable";

struct SystemDiagnostic {
  std::string Hostname;  // empty when the host name could not be read
  std::string Architecture;
  int Processors = 0;
  uint32_t WindowsMajor = 0;
  uint32_t WindowsMinor = 0;
  uint32_t WindowsBuild = 0;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("hostname", &SystemDiagnostic::Hostname),
                           field("architecture", &SystemDiagnostic::Architecture),
                           field("processors", &SystemDiagnostic::Processors),
                           field("windows_major", &SystemDiagnostic::WindowsMajor),
                           field("windows_minor", &SystemDiagnostic::WindowsMinor),
                           field("windows_build", &SystemDiagnostic::WindowsBuild));
  }
  bool operator==(const SystemDiagnostic&) const = default;
};

// Physical memory.
struct MemoryDiagnostic {
  uint64_t TotalBytes = 0;
  uint64_t AvailableBytes = 0;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("total_bytes", &MemoryDiagnostic::TotalBytes),
                           field("available_bytes", &MemoryDiagnostic::AvailableBytes));
  }
  bool operator==(const MemoryDiagnostic&) const = default;
};

// The volume that holds the Windows system directory. FreeBytes is the
// volume's total free space, not the part a quota leaves to the caller.
struct DiskDiagnostic {
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("total_bytes", &DiskDiagnostic::TotalBytes),
                           field("free_bytes", &DiskDiagnostic::FreeBytes));
  }
  bool operator==(const DiskDiagnostic&) const = default;
};

struct NativeDiagnostic {
  std::optional<diagnostics::UpdateEvidence> UpdateEvidence;
  std::optional<DiagnosticDetails> Details;
  std::string Tool;
  int Schema = 0;
  std::string AgentVersion;
  SystemDiagnostic System;
  std::optional<MemoryDiagnostic> Memory;    // absent when memory could not be read
  std::optional<DiskDiagnostic> SystemDisk;  // absent when the system volume could not be read
  inventory::Inventory RustDesk;
  std::string RustDeskService;      // a state word of cycle/rustdesk.h
  std::vector<std::string> Errors;  // written as [] when empty

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::omitEmpty;
    return std::make_tuple(field("update_evidence", &NativeDiagnostic::UpdateEvidence, omitEmpty),
                           field("details", &NativeDiagnostic::Details, omitEmpty),
                           field("tool", &NativeDiagnostic::Tool),
                           field("schema", &NativeDiagnostic::Schema),
                           field("agent_version", &NativeDiagnostic::AgentVersion),
                           field("system", &NativeDiagnostic::System),
                           field("memory", &NativeDiagnostic::Memory, omitEmpty),
                           field("system_disk", &NativeDiagnostic::SystemDisk, omitEmpty),
                           field("rustdesk", &NativeDiagnostic::RustDesk),
                           field("rustdesk_service", &NativeDiagnostic::RustDeskService),
                           field("errors", &NativeDiagnostic::Errors));
  }
  bool operator==(const NativeDiagnostic&) const = default;
};

// Runs every probe on the caller's thread, in a fixed order that is also the
// order of the codes in `Errors`. Keeps no state between calls.
NativeDiagnostic collectDiagnostics();

// The compact JSON of `report`; fails only when a text in it is not valid
// UTF-8.
base::Result<std::string> diagnosticsJson(const NativeDiagnostic& report);

}  // namespace diagnostics
