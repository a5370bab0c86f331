// The simulated Windows machine: a directory named by DRAVIX_SIM_ROOT.
//
//   <root>/machine.json   the machine description (below)
//   <root>/drive_c/       drive C: (other volumes: drive_<letter>/)
//   <root>/faults.json    fault rules (testing.h)
//   <root>/pids/          processes started by the sim, for teardown
//   <root>/...            side stores added by later seams (services, keys,
//                         registry, trust, host map)
//
// Several processes share one machine, so every store is a file that is
// read and written under a lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/sysinfo.h"

namespace platform::sim {

inline constexpr const char* kRootVariable = "DRAVIX_SIM_ROOT";
inline constexpr const char* kMachineNotSet =
    "simulated machine is not set: DRAVIX_SIM_ROOT must name a machine made by simctl init";

struct Volume {
  std::string letter;  // "C"
  std::string label;
  std::string fileSystem = "NTFS";
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  // What GetDriveTypeW answers for the drive; in the description "fixed",
  // "cdrom", "network", "removable", "ramdisk", "unknown" or "no_root".
  platform::DriveType type = platform::DriveType::Fixed;
};

struct MachineDescription {
  uint32_t versionMajor = 10;
  uint32_t versionMinor = 0;
  uint32_t versionBuild = 19045;
  bool wow64 = false;
  bool elevated = true;
  // SID of the token user of processes on this machine. An elevated
  // administrator's objects are owned by Administrators; a service process
  // (tokenUser S-1-5-18) owns its objects itself.
  std::string tokenUser = "S-1-5-21-1000-1000-1000-1001";
  std::string hostName = "sim-host";
  uint32_t processorCount = 4;
  // The affinity new processes start with: bit i for processor i; 0 means
  // every processor. Bits beyond processorCount select nothing.
  uint64_t processAffinity = 0;
  uint64_t totalMemory = 8ull << 30;
  uint64_t availableMemory = 4ull << 30;
  // Milliseconds since the machine started, as its tick count reads.
  uint64_t tickCount = 90061000;
  std::vector<Volume> volumes;
  // The adapters GetAdaptersAddresses lists, in its order. The sim answers
  // them as described whatever the family asked for (only the gateways
  // depend on the flags), and counts the buffer they need much as Windows
  // lays them out, plus `adapterExtraBytes`.
  std::vector<platform::NetworkAdapter> adapters;
  uint32_t adapterExtraBytes = 0;
  std::string currentDirectory = "C:\\Windows\\System32";
  std::string programFiles = "C:\\Program Files";
  std::string programFilesX86 = "C:\\Program Files (x86)";
  std::string programFilesX64 = "C:\\Program Files";
  std::string programData = "C:\\ProgramData";
  std::string commonPrograms = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
  std::string publicDesktop = "C:\\Users\\Public\\Desktop";
  std::string systemDirectory = "C:\\Windows\\System32";
  std::string windowsDirectory = "C:\\Windows";
  // Pauses (platform::pause) are divided by this factor.
  uint32_t pauseDivisor = 1;
};

// The selected machine's root directory (Linux path), or the fixed
// "machine is not set" error.
base::Result<std::string> machineRoot();

// Reads the selected machine's description.
base::Result<MachineDescription> readMachine();
base::Error writeMachine(const std::string& root, const MachineDescription& m);

// Maps a Windows path on the selected machine to the Linux path under the
// root, resolving each existing component case-insensitively (an entry
// spelled exactly as asked wins, else the first match in directory order;
// components that do not exist keep the caller's case, so creation does).
// Relative paths are taken against the machine's current directory. Paths
// outside a drive of the machine (UNC, device paths, a drive without its
// drive_<letter> folder) fail with error 3, names Windows refuses with 123.
base::Result<std::string> hostPath(const std::string& windowsPath);

// Creates a machine with the default description and directory tree
// (drive C: with Program Files, ProgramData, Windows\System32, Users\Public,
// with Windows 10's owners and access lists).
base::Error initMachine(const std::string& root);

}  // namespace platform::sim
