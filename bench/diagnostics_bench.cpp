// The diagnostic report of a populated simulated machine: the CPU and wall
// time of collectDiagnostics (median of RUNS), the size of that report, how
// many acknowledged records of it the 64 KiB command journal holds, and the
// largest report the probes' caps allow. bench/diagnostics_bench.sh runs
// this after an idle-cycle measurement and prints the ratio to one idle
// cycle.
//
//   diagnostics_bench [RUNS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench_support.h"
#include "diagnostics/command_journal.h"
#include "diagnostics/diagnostic.h"
#include "support/diagnostics_machine.h"
#include "support/sim_machine.h"

namespace {

std::size_t encodedSize(const diagnostics::NativeDiagnostic& report) {
  auto json = base::json::encode(report);
  return json.ok() ? json->size() : 0;
}

// The report with every list at its cap and every sanitised text at its 256
// bytes; `quote` fills texts with a character the JSON escapes ('"'), which
// doubles them as written.
diagnostics::NativeDiagnostic largestReport(bool quote) {
  using namespace diagnostics;
  const std::string text(256, quote ? '"' : 'x');
  NativeDiagnostic r;
  r.Tool = kDiagnosticsTool;
  r.Schema = kDiagnosticsSchema;
  r.AgentVersion = "0.3.25";
  // Numeric fields here and below take their type's largest value, so each is written with its
  // most decimal digits, for example 4294967295 with ten.
  r.System = {std::string(63, 'h'), "amd64", 4096, 10, 0, 4294967295u};
  r.Memory = MemoryDiagnostic{UINT64_MAX, UINT64_MAX};
  r.SystemDisk = DiskDiagnostic{UINT64_MAX, UINT64_MAX};
  r.RustDesk = {"dRAVix native agent inventory pilot", "0.3.25", "65535.65535.65535.65535", ""};
  r.RustDeskService = "transitioning";
  r.Errors = {"hostname_unavailable", "memory_unavailable", "system_disk_unavailable",
              "service_unavailable"};

  DiagnosticDetails d;
  d.CollectedAt = "2026-12-16T12:00:00Z";
  // The chained assignment gives all five texts the same 256-byte string.
  d.OSName = d.DisplayVersion = d.Manufacturer = d.Model = d.CPU = text;
  d.Revision = UINT32_MAX;
  d.UptimeSeconds = UINT64_MAX / 1000;
  // Each list is filled to exactly its cap constant, with the 256-byte string in every text slot.
  for (std::size_t i = 0; i < kSecurityProducts; ++i) d.SecurityProducts.push_back({text, text, text});
  for (std::size_t i = 0; i < kDiagnosticVolumes; ++i)
    d.Disks.push_back({"C:", std::string(63, 'F'), UINT64_MAX, UINT64_MAX, ""});
  for (std::size_t i = 0; i < kDiagnosticAdapters; ++i) {
    // The three address lists start empty and are then filled to kDiagnosticAdapterAddresses each
    // with the longest dotted forms: 18 characters with the /32 suffix, 15 without.
    DiagnosticAdapter a{text, text, "00:11:22:33:44:55:66:77", "down", UINT64_MAX, {}, {}, {}};
    a.IPv4.assign(kDiagnosticAdapterAddresses, "255.255.255.255/32");
    a.DNS.assign(kDiagnosticAdapterAddresses, "255.255.255.255");
    a.Gateways.assign(kDiagnosticAdapterAddresses, "255.255.255.255");
    d.Network.push_back(a);
  }
  for (const char* name : kDiagnosticServiceNames)
    d.Services.push_back({name, "transitioning", "automatic_delayed", text, UINT32_MAX,
                          "access_unavailable"});
  for (std::size_t i = 0; i < kDiagnosticProcesses; ++i)
    d.Processes.push_back({"dravix-agent-native.exe", UINT32_MAX, INT32_MIN});
  for (const char* profile : kFirewallProfiles)
    d.Firewall.push_back({profile, "disabled", "unavailable"});
  d.RebootReasons = {"component_servicing", "windows_update", "pending_file_operations"};
  // Every channel gets kDiagnosticEventsPerChannel events, so the event count is the channel count
  // times that cap.
  for (const char* channel : kEventChannels)
    for (std::size_t i = 0; i < kDiagnosticEventsPerChannel; ++i)
      d.Events.push_back({channel, text, UINT32_MAX, 2, "2026-12-16T12:00:00.1234567Z"});
  d.Errors = {"os_name_unavailable", "hardware_unavailable", "disks_unavailable",
              "network_unavailable", "processes_unavailable", "reboot_status_unavailable",
              "reboot_status_unavailable", "reboot_status_unavailable",
              "security_products_unavailable", "events_system_unavailable",
              "events_application_unavailable"};
  r.Details = d;

  UpdateEvidence e;
  // Each log name is a 16-character prefix plus 240 characters, 256 in all, and each file holds
  // kLogLinesPerFile copies of the text.
  for (std::size_t i = 0; i < kLogFiles; ++i)
    e.Logs.push_back({"network-service/" + std::string(240, 'l'),
                      std::vector<std::string>(kLogLinesPerFile, text)});
  r.UpdateEvidence = e;
  return r;
}

// Acknowledged records of `report` that a journal of 65,536 bytes holds.
std::size_t recordsThatFit(const diagnostics::NativeDiagnostic& report) {
  // The journal grows one record at a time and is encoded whole after each addition, so n ends as
  // the count whose encoding still stayed within 65,536 bytes. The loop stops at 32 even if more
  // would fit, and a failed encode ends it with the count so far. Each pass re-encodes every
  // earlier record as well.
  diagnostics::nativeCommandJournal j;
  j.Schema = 1;
  j.LastSeen = 1765886400;
  std::size_t n = 0;
  while (n < 32) {
    diagnostics::nativeCommandRecord r;
    // The suffix 10 + n has two digits for every n below 32, so all IDs are 36 characters and
    // every record has the same size.
    r.ID = "c0ffee00-1234-4abc-9def-0123456789" + std::to_string(10 + n);
    r.PayloadSHA256 = std::string(44, 'A');
    r.State = "completed";
    r.ExpiresAt = 1765886700;
    r.Acknowledged = true;
    r.Report = report;
    j.Records.push_back(r);
    auto json = base::json::encode(j);
    if (!json.ok() || json->size() > 65536) break;
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 15 timed runs when no argument is given.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  dravix::testing::SimMachine machine;
  dravix::testing::populateDiagnosticsMachine(machine, static_cast<uint32_t>(::getpid()));

  // This first call is not timed, so one-time costs stay out of the medians. Each timed run then
  // overwrites report, so the sizes below come from the last run's report.
  diagnostics::NativeDiagnostic report = diagnostics::collectDiagnostics();  // warm
  std::vector<double> cpu, wall;
  for (int i = 0; i < runs; ++i) {
    const double cpuStart = bench::cpuMillis();
    const auto start = bench::Clock::now();
    report = diagnostics::collectDiagnostics();
    wall.push_back(bench::millisSince(start));
    cpu.push_back(bench::cpuMillis() - cpuStart);
  }
  const std::size_t typical = encodedSize(report);
  // The largest reports are built afresh for each use, here and again for the journal counts
  // below.
  const std::size_t largestPlain = encodedSize(largestReport(false));
  const std::size_t largestEscaped = encodedSize(largestReport(true));
  std::printf("collectDiagnostics, populated sim machine, median of %d runs:\n", runs);
  std::printf("  CPU  %.2f ms\n", bench::median(cpu));
  std::printf("  wall %.2f ms\n", bench::median(wall));
  std::printf("report sizes (compact JSON):\n");
  std::printf("  populated machine           %zu bytes; %zu acknowledged records of it fit in the 64 KiB journal\n",
              typical, recordsThatFit(report));
  std::printf("  largest the caps allow      %zu bytes (texts of 256 plain bytes); %zu fit\n",
              largestPlain, recordsThatFit(largestReport(false)));
  std::printf("  largest, texts all escaped  %zu bytes\n", largestEscaped);
  std::printf("  (update evidence: the last update report counted as absent; its file is\n"
              "   at most 65,536 bytes)\n");
  return 0;
}
