// Administration of a simulated machine from outside its programs: what
// simctl and the test fixtures set up in a machine root. Every process on
// the machine reads these stores, so their layout is fixed:
//
//   <root>/machine.json   the description (machine.h)
//   <root>/hosts.json     the host map
//   <root>/trust/         PEM certificates the sim's TLS layer trusts
//   <root>/programs.json  the program map (programs.h)
//   <root>/faults.json    fault rules
//   <root>/pids/          the process table: one file per process ID
//   <root>/locks/         lock files: one per store, and machine-wide mutexes
//   <root>/eventlog.json  the events of the event-log channels
//
// Creating a machine and its program map are in machine.h and programs.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/sim/machine.h"

namespace platform::sim {

// ---- The description --------------------------------------------------------

// The description as machine.json holds it.
nlohmann::json machineToJson(const MachineDescription& m);

// Reads, changes and writes the description of the machine at `root` under
// the machine lock.
base::Error updateMachine(const std::string& root,
                          const std::function<base::Error(MachineDescription&)>& change);

// ---- Host map and trust store -------------------------------------------------

// "<root>/hosts.json": "host:port" (host in lower case) -> loopback port.
inline constexpr const char* kHostMapFile = "hosts.json";
// "<root>/trust/": PEM certificates the sim's TLS layer trusts.
inline constexpr const char* kTrustDirectory = "trust";

base::Result<std::map<std::string, uint16_t>> readHostMap(const std::string& root);
base::Error mapHost(const std::string& root, const std::string& hostAndPort, uint16_t localPort);

// Trusts the certificate(s) of the PEM file at `pemPath` (a Linux path): a
// copy under the file's own name in "<root>/trust/", replacing one of that
// name. A file without a PEM certificate is refused.
base::Error trustCertificate(const std::string& root, const std::string& pemPath);

// ---- Fault rules and processes --------------------------------------------------
// Rules live in the machine root, so processes started later on the same
// machine obey them too. A rule matches an operation name (testing.h and the
// seams' *_testing.h) and an object (a Windows path compared
// case-insensitively, a service name, a key name, ...; "*" matches any
// object, and an object ending in "*" matches by prefix). It fires for the
// next `count` matching calls (0 = every call) and then disappears.

enum class FaultAction {
  Fail,   // the operation fails with `code`
  Hang,   // the operation never returns (the process must be killed)
  Exit,   // the process ends at once with exit code 99, as in a crash
  Delay,  // the operation waits `delayMs`, then goes on as without the rule
};

struct FaultRule {
  std::string op;      // the operation name
  std::string object;  // what it acts on
  FaultAction action = FaultAction::Fail;
  uint32_t code = 0;  // Win32 code for Fail
  uint32_t count = 1;
  // Matches let pass before the rule acts ("the second write"); they do not
  // spend the count.
  uint32_t skip = 0;
  uint32_t delayMs = 0;  // for Delay
};

// On the selected machine.
base::Error addFault(const FaultRule& rule);
base::Error clearFaults();
base::Result<std::vector<FaultRule>> listFaults();

// The processes the sim started on the selected machine that still run;
// records of ended ones are dropped. Planted rows are not listed here.
std::vector<int> recordedProcesses();

// ---- The process table ----------------------------------------------------------
// What the machine knows about a process: every process the sim starts gets
// a row, and tests plant rows for processes that have no Linux process
// behind them (a tray program, a connection). A started process's row
// names it by ID and start time, so a later process that reuses the number
// is not mistaken for it; the row of an ended one is dropped when read. A
// planted row stays until it is removed.

// Planted IDs start here, above every Linux process number.
inline constexpr uint32_t kFirstPlantedProcessId = 0x10000000;
inline constexpr const char* kLocalSystemSid = "S-1-5-18";

struct ProcessRow {
  uint32_t id = 0;
  std::string startedAt;  // the Linux start time; empty for a planted row
  uint32_t parentId = 0;  // 0: none on the machine (a service's manager)
  std::string image;      // the Windows path of the image
  std::string commandLine;
  std::string tokenUser = kLocalSystemSid;
  uint32_t session = 0;
  bool planted = false;
};

// Plants a row on the selected machine and returns its ID: `row.id`, or the
// next free planted ID when it is 0. `startedAt` is ignored.
base::Result<uint32_t> plantProcess(ProcessRow row);
// Removes a row, planted or not (the process, if any, keeps running).
// 87 when there is none.
base::Error removeProcessRow(uint32_t id);
// The rows of the processes that still run, planted ones included, in
// ascending ID order.
base::Result<std::vector<ProcessRow>> processTable();

// ---- The event log -------------------------------------------------------------
// Each channel holds the events added to it; "System" and "Application"
// exist, empty, on every machine, and a channel an event was added to exists
// from then on. A query sees the critical and error events (level 1 or 2) of
// the 24 hours before the query by the wall clock, newest first.

struct SimEvent {
  std::string channel = "System";
  std::string provider;
  uint32_t id = 0;
  uint32_t level = 2;  // 1 critical, 2 error, 3 warning, 4 information
  std::chrono::system_clock::time_point at;
  // The XML the event renders as, instead of the one built from the fields
  // above (which still decide whether a query sees the event); UTF-8.
  std::optional<std::string> xml;
};

base::Error addEvent(const SimEvent& event);

// ---- Side files of fixtures -----------------------------------------------------
// A fixture that stands in for a Windows program keeps its own knobs in the
// machine root ("<root>/<name>"), written whole (temporary file, then
// rename) so that a reader never sees half a file.

// The JSON content of "<root>/<name>"; `fallback` when there is no file.
base::Result<nlohmann::json> readRootJson(const std::string& root, std::string_view name,
                                          nlohmann::json fallback);
base::Error writeRootJson(const std::string& root, std::string_view name,
                          const nlohmann::json& value);
// Reads "<root>/<name>" (`fallback` when there is none), lets `change` alter
// it and writes it back, under a lock of the file's own: updates from
// several processes do not lose each other's changes. Nothing is written
// when `change` fails.
base::Error updateRootJson(const std::string& root, std::string_view name,
                           nlohmann::json fallback,
                           const std::function<base::Error(nlohmann::json&)>& change);

// A mutex shared by every process of the machine (as a named Windows
// mutex is): an exclusive lock on "<root>/locks/<name>.lock", held while the
// object lives.
class MachineMutex {
 public:
  // The mutex, or nullopt while another holder has it.
  static base::Result<std::optional<MachineMutex>> tryAcquire(const std::string& root,
                                                              std::string_view name);
  MachineMutex(MachineMutex&& other) noexcept;
  MachineMutex& operator=(MachineMutex&& other) noexcept;
  MachineMutex(const MachineMutex&) = delete;
  MachineMutex& operator=(const MachineMutex&) = delete;
  ~MachineMutex();

 private:
  explicit MachineMutex(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform::sim
