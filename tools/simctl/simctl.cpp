// simctl: create, inspect and script a simulated Windows machine from the
// shell. Commands act on the machine named by DRAVIX_SIM_ROOT, or on the
// directory given with --root (init and show also take it as an argument).
// Errors go to standard error with exit code 1; a wrong command line prints
// the usage with exit code 2.
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/sddl.h"
#include "base/winpath.h"
#include "base/encoding.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/services.h"
#include "platform/sim/admin.h"
#include "platform/sim/machine.h"
#include "platform/sim/programs.h"
#include "scenario.h"

namespace {

namespace sim = platform::sim;

// Printed by usage() for every malformed command line. The `fault add` line and the output of
// `fault list` share one syntax, so listed rules read as add arguments.
constexpr const char* kUsage =
    "usage: simctl [--root DIR] COMMAND ...\n"
    "  init DIR                          create a machine in DIR\n"
    "  show [DIR]                        print the machine description\n"
    "  set KEY VALUE                     change the description; keys:\n"
    "      version MAJOR.MINOR.BUILD, wow64 true|false, elevated true|false,\n"
    "      token-user SID, host-name NAME, processor-count N, total-memory BYTES,\n"
    "      available-memory BYTES, pause-divisor N, current-directory PATH,\n"
    "      program-files PATH, program-files-x86 PATH, program-files-x64 PATH,\n"
    "      program-data PATH, common-programs PATH, public-desktop PATH,\n"
    "      system-directory PATH, windows-directory PATH,\n"
    "      volume LETTER:TOTAL:FREE (sizes in bytes)\n"
    "  ls PATH                           attributes of a Windows path and its entries\n"
    "  security PATH                     owner and DACL of a Windows path as SDDL\n"
    "  trust add CERT.pem                trust a certificate in the machine's TLS layer\n"
    "  host map HOST:PORT PORT           send HOST:PORT to 127.0.0.1:PORT\n"
    "  fault add OP OBJECT fail CODE [COUNT] | hang [COUNT] | exit [COUNT] |\n"
    "                    delay MS [COUNT]  [skip N]\n"
    "                                    (skip: let N matches pass first)\n"
    "  fault list | fault clear\n"
    "  pids                              processes the machine started\n"
    "  process list                      the process table, one JSON row a line\n"
    "  process plant IMAGE COMMAND_LINE [parent ID] [token SID] [session N] [id ID]\n"
    "                                    a row with no process behind it; prints its ID\n"
    "  process remove ID                 drop a row\n"
    "  program add WINPATH LINUX_EXE     run LINUX_EXE for the image WINPATH\n"
    "  program fixture NAME LINUX_EXE    run LINUX_EXE for PE images tagged NAME\n"
    "  program list                      the program map and the fixture programs\n"
    "  scenario set PROGRAM [KEY] JSON   replace a fake program's scenario section\n"
    "                                    (a JSON object), or set one KEY of it\n"
    "  scenario show [PROGRAM]           the scenario, or one section of it\n"
    "  scenario ledger [PROGRAM]         the ledger of the fake programs, one line each\n"
    "  service query NAME                state and process id of a service\n"
    "  reg [--view 32|64] add KEY        create a key of the local machine hive\n"
    "  reg [--view 32|64] delete KEY     delete a key that has no subkeys\n"
    "  reg [--view 32|64] list KEY       its subkeys, one a line\n"
    "  reg [--view 32|64] set KEY NAME sz|expand_sz|dword|qword|binary VALUE\n"
    "  reg [--view 32|64] set KEY NAME multi_sz [VALUE...]\n"
    "  reg [--view 32|64] query KEY NAME  print TYPE and VALUE (multi_sz: one a line)\n"
    "  reg [--view 32|64] unset KEY NAME  delete a value\n";

// setField returns this kind for a key it does not know, so run() can print the usage (exit 2)
// rather than an error (exit 1).
const base::ErrorKind kUnknownKey{"unknown key"};

// Maps a service state to the upper-case name the status query prints, such as RUNNING.
const char* stateName(platform::ServiceState s) {
  switch (s) {
    case platform::ServiceState::Stopped:
      return "STOPPED";
    case platform::ServiceState::StartPending:
      return "START_PENDING";
    case platform::ServiceState::StopPending:
      return "STOP_PENDING";
    case platform::ServiceState::Running:
      return "RUNNING";
    case platform::ServiceState::ContinuePending:
      return "CONTINUE_PENDING";
    case platform::ServiceState::PausePending:
      return "PAUSE_PENDING";
    case platform::ServiceState::Paused:
      return "PAUSED";
  }
  // Reached only when the value matches none of the cases; the switch has no default label.
  return "UNKNOWN";
}

// Declared ahead of its definition because serviceQuery and processCommand use it first.
int fail(const base::Error& err);

// "STATE PID", as the manager answers a status query.
int serviceQuery(const std::string& name) {
  // Connects to the manager, opens the service and queries its status, each with query access
  // only. Any failing step ends the command with exit code 1.
  auto scm = platform::connectServiceManager(platform::ServiceAccess::Query);
  if (!scm.ok()) return fail(scm.error());
  auto service = scm->open(name, platform::ServiceAccess::Query);
  if (!service.ok()) return fail(service.error());
  auto st = service->queryStatus();
  if (!st.ok()) return fail(st.error());
  std::cout << stateName(st->state) << " " << st->processId << "\n";
  return 0;
}

// Returns 2 so that a handler can `return usage();` for any malformed command line.
int usage() {
  std::cerr << kUsage;
  return 2;
}

// Declared here, defined further down, because processCommand needs both helpers first.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& out);
int fail(const std::string& text);

// `a[0]` is "process" and `a[1]` the subcommand. Any shape that matches no branch prints the
// usage.
int processCommand(const std::vector<std::string>& a) {
  if (a.size() == 2 && a[1] == "list") {
    auto rows = sim::processTable();
    if (!rows.ok()) return fail(rows.error());
    for (const auto& r : *rows) {
      // One compact JSON object per row, one row a line, so shell tools can read the table line by
      // line.
      nlohmann::json j = {{"id", r.id},           {"parent", r.parentId},
                          {"image", r.image},     {"command_line", r.commandLine},
                          {"token", r.tokenUser}, {"session", r.session},
                          {"planted", r.planted}};
      std::cout << j.dump() << "\n";
    }
    return 0;
  }
  if (a.size() == 3 && a[1] == "remove") {
    uint64_t id;
    // Ids are 32-bit, so text above UINT32_MAX, such as 4294967296, is rejected before the cast.
    if (!parseUnsigned(a[2], UINT32_MAX, id)) return fail("invalid process id: " + a[2]);
    // A returned error that tests true fails the command; an empty one means success.
    if (auto err = sim::removeProcessRow(static_cast<uint32_t>(id))) return fail(err);
    return 0;
  }
  // After IMAGE and COMMAND_LINE the options come in NAME VALUE pairs, so the whole vector has an
  // even size. For example, `process plant a.exe "a.exe /x" parent 4` has six entries.
  if (a.size() >= 4 && a[1] == "plant" && a.size() % 2 == 0) {
    sim::ProcessRow row;
    row.image = a[2];
    row.commandLine = a[3];
    for (std::size_t i = 4; i < a.size(); i += 2) {
      uint64_t n = 0;
      // The value is parsed once for every option. `token` takes the raw text, while the numeric
      // options need it to parse and fit in 32 bits.
      const bool number = parseUnsigned(a[i + 1], UINT32_MAX, n);
      if (a[i] == "token") {
        row.tokenUser = a[i + 1];
      } else if (a[i] == "parent" && number) {
        row.parentId = static_cast<uint32_t>(n);
      } else if (a[i] == "session" && number) {
        row.session = static_cast<uint32_t>(n);
      } else if (a[i] == "id" && number) {
        row.id = static_cast<uint32_t>(n);
      } else {
        // An unknown option, or a numeric option whose value is not a number, prints the usage.
        return usage();
      }
    }
    // Fields left unset keep the defaults of sim::ProcessRow. The command prints the id that
    // plantProcess reports.
    auto id = sim::plantProcess(row);
    if (!id.ok()) return fail(id.error());
    std::cout << *id << "\n";
    return 0;
  }
  return usage();
}

int fail(const std::string& text) {
  std::cerr << "simctl: " << text << "\n";
  return 1;
}

// Every error path writes one "simctl: " line to standard error and yields exit code 1.
int fail(const base::Error& err) { return fail(err.text()); }

// Accepts decimal digits only: no sign, no spaces, no hex. The result lands in `out` only on
// success; on failure `out` is left untouched.
bool parseUnsigned(const std::string& s, uint64_t max, uint64_t& out) {
  // UINT64_MAX has 20 digits, so longer text is rejected at once, even when it is leading zeros.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    // Catches wrap-around. Without overflow, next / 10 gives back v; after a wrap it comes out
    // smaller. For example, 1844674407370955161 followed by the digit 6 wraps to 0, and 0 / 10 is
    // not v.
    if (next / 10 != v) return false;
    v = next;
  }
  // The caller's limit is checked only after a full parse. With max UINT32_MAX, "4294967295"
  // passes and "4294967296" fails.
  if (v > max) return false;
  out = v;
  return true;
}

bool parseBool(const std::string& s, bool& out) {
  // The comma operator stores the flag and then returns true. Only the lower-case words are
  // accepted.
  if (s == "true") return out = true, true;
  if (s == "false") return out = false, true;
  return false;
}

// Applies `key` = `value` to a description; an empty error on success.
base::Error setField(sim::MachineDescription& m, const std::string& key, const std::string& value) {
  // Builds the message that every rejected value of a known key returns.
  auto invalid = [&] { return base::Error::New("invalid value for " + key + ": " + value); };
  uint64_t n = 0;
  if (key == "version") {
    uint64_t parts[3];
    // `b` is the second dot; it stays npos when there is no first dot. "10.0.19045" splits into
    // 10, 0 and 19045. A third dot leaves a '.' inside the last part, which parseUnsigned rejects.
    std::size_t a = value.find('.'), b = a == std::string::npos ? a : value.find('.', a + 1);
    if (b == std::string::npos || !parseUnsigned(value.substr(0, a), UINT32_MAX, parts[0]) ||
        !parseUnsigned(value.substr(a + 1, b - a - 1), UINT32_MAX, parts[1]) ||
        !parseUnsigned(value.substr(b + 1), UINT32_MAX, parts[2]))
      return invalid();
    m.versionMajor = static_cast<uint32_t>(parts[0]);
    m.versionMinor = static_cast<uint32_t>(parts[1]);
    m.versionBuild = static_cast<uint32_t>(parts[2]);
    return {};
  }
  if (key == "volume") {
    // LETTER:TOTAL:FREE sets the sizes of that drive's volume, adding the
    // volume when the description has none for the letter.
    std::size_t a = value.find(':'), b = a == std::string::npos ? a : value.find(':', a + 1);
    uint64_t total = 0, free = 0;
    // The first colon must sit at index 1, so the letter is exactly one alphabetic character. For
    // example, "c:100:40" gives total 100 and free 40, while "c:40:100" is refused because free
    // exceeds total.
    if (a != 1 || !std::isalpha(static_cast<unsigned char>(value[0])) || b == std::string::npos ||
        !parseUnsigned(value.substr(a + 1, b - a - 1), UINT64_MAX, total) ||
        !parseUnsigned(value.substr(b + 1), UINT64_MAX, free) || free > total)
      return invalid();
    // Stored upper-cased; the search below compares letters without regard to case, so "c" updates
    // an existing "C" volume.
    const std::string letter(1,
                             static_cast<char>(std::toupper(static_cast<unsigned char>(value[0]))));
    auto it = std::find_if(m.volumes.begin(), m.volumes.end(), [&](const sim::Volume& v) {
      return base::winpath::equalFold(v.letter, letter);
    });
    // A missing volume is appended holding only its letter, then receives both sizes below.
    if (it == m.volumes.end()) it = m.volumes.insert(m.volumes.end(), sim::Volume{letter});
    it->totalBytes = total;
    it->freeBytes = free;
    return {};
  }
  if (key == "wow64") return parseBool(value, m.wow64) ? base::Error() : invalid();
  if (key == "elevated") return parseBool(value, m.elevated) ? base::Error() : invalid();
  if (key == "token-user") {
    // rfind at position 0 is a prefix test: the SID text must start with "S-1-". Nothing further
    // in it is checked.
    if (value.rfind("S-1-", 0) != 0) return invalid();
    m.tokenUser = value;
    return {};
  }
  if (key == "host-name") {
    if (value.empty()) return invalid();
    m.hostName = value;
    return {};
  }
  // One row per numeric key: its accepted range and a setter that writes into `m` through a
  // by-reference capture.
  struct Number {
    const char* key;
    uint64_t min, max;
    std::function<void(uint64_t)> set;
  };
  const Number numbers[] = {
      {"processor-count", 1, UINT32_MAX, [&](uint64_t v) { m.processorCount = uint32_t(v); }},
      {"pause-divisor", 1, UINT32_MAX, [&](uint64_t v) { m.pauseDivisor = uint32_t(v); }},
      {"total-memory", 0, UINT64_MAX, [&](uint64_t v) { m.totalMemory = v; }},
      {"available-memory", 0, UINT64_MAX, [&](uint64_t v) { m.availableMemory = v; }},
  };
  for (const auto& f : numbers) {
    if (key != f.key) continue;
    // The range is checked on both sides. A processor count or pause divisor of 0 fails on the
    // minimum, while both memory sizes accept 0.
    if (!parseUnsigned(value, f.max, n) || n < f.min) return invalid();
    f.set(n);
    return {};
  }
  // Pointers into `m`, so the map is valid only during this call. Each path value must be absolute
  // in the Windows sense.
  const std::map<std::string, std::string*> paths = {
      {"current-directory", &m.currentDirectory}, {"program-files", &m.programFiles},
      {"program-files-x86", &m.programFilesX86},  {"program-files-x64", &m.programFilesX64},
      {"program-data", &m.programData},           {"common-programs", &m.commonPrograms},
      {"public-desktop", &m.publicDesktop},       {"system-directory", &m.systemDirectory},
      {"windows-directory", &m.windowsDirectory},
  };
  if (auto it = paths.find(key); it != paths.end()) {
    if (!base::winpath::isAbsolute(value)) return invalid();
    *it->second = value;
    return {};
  }
  // Falls through here only when no branch above knew the key.
  return base::Error::Kind(kUnknownKey, "unknown key " + key);
}

// Renders a rule in `fault add` argument order: OP OBJECT, the action with its number, then the
// count. A fail rule with code 5 and count 2 prints "OP OBJECT fail 5 2".
std::string formatAction(const sim::FaultRule& r) {
  switch (r.action) {
    case sim::FaultAction::Fail:
      return r.op + " " + r.object + " fail " + std::to_string(r.code) + " " +
             std::to_string(r.count);
    case sim::FaultAction::Hang:
      return r.op + " " + r.object + " hang " + std::to_string(r.count);
    case sim::FaultAction::Exit:
      return r.op + " " + r.object + " exit " + std::to_string(r.count);
    case sim::FaultAction::Delay:
      return r.op + " " + r.object + " delay " + std::to_string(r.delayMs) + " " +
             std::to_string(r.count);
  }
  // Reached only for an action none of the cases name.
  return {};
}

std::string formatRule(const sim::FaultRule& r) {
  // The skip clause is added only when it is nonzero, so "… hang 1" stays bare and a skip of 3
  // adds " skip 3".
  return formatAction(r) + (r.skip ? " skip " + std::to_string(r.skip) : "");
}

int faultCommand(const std::vector<std::string>& a) {
  if (a.size() == 2 && a[1] == "list") {
    auto rules = sim::listFaults();
    if (!rules.ok()) return fail(rules.error());
    for (const auto& r : *rules) std::cout << formatRule(r) << "\n";
    return 0;
  }
  if (a.size() == 2 && a[1] == "clear") {
    if (auto err = sim::clearFaults()) return fail(err);
    return 0;
  }
  // `add` needs at least OP, OBJECT and an action word.
  if (a.size() < 5 || a[1] != "add") return usage();
  sim::FaultRule rule;
  rule.op = a[2];
  rule.object = a[3];
  // Index in `a` where the optional COUNT and skip clause begin. It comes after any number the
  // action takes.
  std::size_t countAt;
  if (a[4] == "fail") {
    uint64_t code;
    // Code 0 is refused, so a fail rule always carries a nonzero code. A delay of 0 ms, by
    // contrast, is accepted.
    if (a.size() < 6 || !parseUnsigned(a[5], UINT32_MAX, code) || code == 0)
      return fail("fail needs a nonzero Win32 code");
    rule.action = sim::FaultAction::Fail;
    rule.code = static_cast<uint32_t>(code);
    countAt = 6;
  } else if (a[4] == "delay") {
    uint64_t ms;
    if (a.size() < 6 || !parseUnsigned(a[5], UINT32_MAX, ms))
      return fail("delay needs a time in milliseconds");
    rule.action = sim::FaultAction::Delay;
    rule.delayMs = static_cast<uint32_t>(ms);
    countAt = 6;
  } else if (a[4] == "hang" || a[4] == "exit") {
    rule.action = a[4] == "hang" ? sim::FaultAction::Hang : sim::FaultAction::Exit;
    countAt = 5;
  } else {
    return usage();
  }
  // Whatever follows the action is at most "[COUNT] [skip N]". The skip pair is taken off the end
  // first. For example, `hang 3 skip 2` leaves rest = ["3"] and sets skip 2.
  std::vector<std::string> rest(a.begin() + countAt, a.end());
  if (rest.size() >= 2 && rest[rest.size() - 2] == "skip") {
    uint64_t skip;
    if (!parseUnsigned(rest.back(), UINT32_MAX, skip)) return fail("invalid skip: " + rest.back());
    rule.skip = static_cast<uint32_t>(skip);
    rest.resize(rest.size() - 2);
  }
  // More than one leftover token cannot be a count, so the command line is malformed.
  if (rest.size() > 1) return usage();
  // Without a COUNT the rule keeps the count that FaultRule starts with.
  if (rest.size() == 1) {
    uint64_t count;
    if (!parseUnsigned(rest[0], UINT32_MAX, count)) return fail("invalid count: " + rest[0]);
    rule.count = static_cast<uint32_t>(count);
  }
  if (auto err = sim::addFault(rule)) return fail(err);
  return 0;
}

// Eight upper-case hex digits with a 0x prefix: 16 prints as 0x00000010. Those ten characters plus
// the terminator fit in the buffer.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

int lsCommand(const std::string& path) {
  auto attrs = platform::fileAttributes(path);
  if (!attrs.ok()) return fail(attrs.error());
  std::cout << hex(*attrs) << " " << path << "\n";
  // A non-directory prints only its own line; a directory then lists each entry's attributes, size
  // and name.
  if ((*attrs & platform::kAttrDirectory) == 0) return 0;
  auto entries = platform::listDirectory(path);
  if (!entries.ok()) return fail(entries.error());
  for (const auto& e : *entries)
    std::cout << hex(e.attributes) << " " << e.size << " " << e.name << "\n";
  return 0;
}

// "reg": the local machine hive, for shell scripts.
int regCommand(std::vector<std::string> a) {
  platform::RegistryView view = platform::RegistryView::Default;
  if (a.size() >= 3 && a[1] == "--view") {
    if (a[2] == "32")
      view = platform::RegistryView::Bits32;
    else if (a[2] == "64")
      view = platform::RegistryView::Bits64;
    else
      return usage();
    // `reg --view 32 set K N dword 5` becomes `reg set K N dword 5`.
    a.erase(a.begin() + 1, a.begin() + 3);
  }
  // Every verb needs at least a key.
  if (a.size() < 3) return usage();
  const std::string& verb = a[1];
  const std::string& key = a[2];
  if (verb == "add" && a.size() == 3) {
    auto k = platform::createLocalMachineKey(key, platform::kKeyWrite, view);
    return k.ok() ? 0 : fail(k.error());
  }
  if (verb == "delete" && a.size() == 3) {
    auto err = platform::deleteLocalMachineKey(key, view);
    return err ? fail(err) : 0;
  }
  if (verb == "list" && a.size() == 3) {
    auto k = platform::openLocalMachineKey(key, platform::kKeyRead, view);
    if (!k.ok()) return fail(k.error());
    auto names = platform::registrySubKeyNames(*k);
    if (!names.ok()) return fail(names.error());
    for (const auto& n : *names) std::cout << n << "\n";
    return 0;
  }
  if (verb == "unset" && a.size() == 4) {
    auto k = platform::openLocalMachineKey(key, platform::kKeySetValue, view);
    if (!k.ok()) return fail(k.error());
    auto err = k->deleteValue(a[3]);
    return err ? fail(err) : 0;
  }
  if (verb == "query" && a.size() == 4) {
    auto k = platform::openLocalMachineKey(key, platform::kKeyQueryValue, view);
    if (!k.ok()) return fail(k.error());
    auto v = k->queryValue(a[3]);
    if (!v.ok()) return fail(v.error());
    // Prints the type word that `set` accepts, followed by the value. Any other type is printed as
    // binary in hex.
    switch (v->type) {
      case platform::RegistryType::String:
        std::cout << "sz " << v->text << "\n";
        break;
      case platform::RegistryType::ExpandString:
        std::cout << "expand_sz " << v->text << "\n";
        break;
      case platform::RegistryType::Dword:
        std::cout << "dword " << v->number << "\n";
        break;
      case platform::RegistryType::Qword:
        std::cout << "qword " << v->number << "\n";
        break;
      case platform::RegistryType::MultiString:
        std::cout << "multi_sz\n";
        for (const auto& t : v->texts) std::cout << t << "\n";
        break;
      default: {
        // Copies the stored bytes into the byte vector that hexEncode takes.
        std::vector<uint8_t> bytes(v->bytes.begin(), v->bytes.end());
        std::cout << "binary " << base::hexEncode(bytes) << "\n";
        break;
      }
    }
    return 0;
  }
  if (verb == "set" && a.size() >= 5) {
    const std::string& name = a[3];
    const std::string& type = a[4];
    platform::RegistryValue value;
    if (type == "multi_sz") {
      // Every argument after the type becomes one string, and there may be none at all.
      value = platform::RegistryValue::MultiString({a.begin() + 5, a.end()});
    } else if (a.size() != 6) {
      return usage();
    } else if (type == "sz") {
      value = platform::RegistryValue::String(a[5]);
    } else if (type == "expand_sz") {
      value = platform::RegistryValue::ExpandString(a[5]);
    } else if (type == "dword" || type == "qword") {
      uint64_t n;
      // A dword must fit in 32 bits; a qword may use the full 64.
      if (!parseUnsigned(a[5], type == "dword" ? UINT32_MAX : UINT64_MAX, n))
        return fail("invalid number: " + a[5]);
      value = type == "dword" ? platform::RegistryValue::Dword(static_cast<uint32_t>(n))
                              : platform::RegistryValue::Qword(n);
    } else if (type == "binary") {
      auto bytes = base::hexDecode(a[5]);
      if (!bytes.ok()) return fail("invalid hexadecimal bytes: " + a[5]);
      value = platform::RegistryValue::Binary(std::string(bytes->begin(), bytes->end()));
    } else {
      return usage();
    }
    // Goes through createLocalMachineKey, as `add` does, rather than the open used by query and
    // unset.
    auto k = platform::createLocalMachineKey(key, platform::kKeyWrite, view);
    if (!k.ok()) return fail(k.error());
    auto err = k->setValue(name, value);
    return err ? fail(err) : 0;
  }
  return usage();
}

// scenario set PROGRAM [KEY] JSON | show [PROGRAM] | ledger [PROGRAM]
int scenarioCommand(const std::string& root, const std::vector<std::string>& a) {
  namespace scenario = fixtures::scenario;
  if (a.size() >= 4 && a.size() <= 5 && a[1] == "set") {
    // Parsing without exceptions marks bad text as discarded instead of throwing, so it turns into
    // an ordinary exit-1 error.
    auto value = nlohmann::json::parse(a.back(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("not JSON: " + a.back());
    // The four-argument form replaces the whole section, so the value must be an object. The
    // five-argument form stores any JSON value under KEY.
    if (a.size() == 4 && !value.is_object()) return fail("a section is a JSON object: " + a[3]);
    auto err = scenario::updateSection(root, a[2], [&](nlohmann::json& section) {
      if (a.size() == 5)
        section[a[3]] = value;
      else
        section = value;
      return base::Error();
    });
    return err ? fail(err) : 0;
  }
  if (a.size() == 2 && a[1] == "show") {
    // Prints the whole scenario file, with an empty object as the fallback passed to readRootJson.
    auto all = sim::readRootJson(root, scenario::kScenarioFile, nlohmann::json::object());
    if (!all.ok()) return fail(all.error());
    std::cout << all->dump(2) << "\n";
    return 0;
  }
  if (a.size() == 3 && a[1] == "show") {
    auto section = scenario::readSection(root, a[2]);
    if (!section.ok()) return fail(section.error());
    std::cout << section->dump(2) << "\n";
    return 0;
  }
  if ((a.size() == 2 || a.size() == 3) && a[1] == "ledger") {
    // Without a PROGRAM the ledger read is given an empty name.
    auto lines = scenario::readLedger(root, a.size() == 3 ? a[2] : std::string());
    if (!lines.ok()) return fail(lines.error());
    for (const auto& line : *lines) std::cout << line.dump() << "\n";
    return 0;
  }
  return usage();
}

// Dispatches the command line. Everything except init first resolves the machine root.
int run(std::vector<std::string> a) {
  // `--root` is recognised only as the first argument. It overwrites any inherited root variable
  // for this process and the calls it makes.
  if (a.size() >= 2 && a[0] == "--root") {
    ::setenv(sim::kRootVariable, a[1].c_str(), 1);
    a.erase(a.begin(), a.begin() + 2);
  }
  if (a.empty()) return usage();
  const std::string& cmd = a[0];

  // Handled before the root lookup because init creates the machine at its own DIR argument.
  if (cmd == "init") {
    if (a.size() != 2) return usage();
    if (auto err = sim::initMachine(a[1])) return fail(err);
    return 0;
  }
  // Names checked before the root is resolved, so an unknown command prints the usage even when no
  // machine is configured.
  static const char* const kCommands[] = {"show", "set",      "ls",     "security", "trust",
                                          "host", "fault",    "pids",   "program",  "service",
                                          "reg",  "scenario", "process"};
  bool known = false;
  for (const char* c : kCommands) known = known || cmd == c;
  if (!known) return usage();
  // `show DIR` points the root variable at DIR, overriding both --root and the environment.
  if (cmd == "show" && a.size() == 2) ::setenv(sim::kRootVariable, a[1].c_str(), 1);
  if (cmd == "show" && a.size() > 2) return usage();

  // Each command below needs a resolvable root; failure here ends with exit code 1.
  auto root = sim::machineRoot();
  if (!root.ok()) return fail(root.error());

  if (cmd == "show") {
    auto m = sim::readMachine();
    if (!m.ok()) return fail(m.error());
    std::cout << sim::machineToJson(*m).dump(2) << "\n";
    return 0;
  }
  if (cmd == "set" && a.size() == 3) {
    // updateMachine receives the field change as a callback. An unknown key comes back as
    // kUnknownKey and is reported as a usage error.
    if (auto err = sim::updateMachine(
            *root, [&](sim::MachineDescription& m) { return setField(m, a[1], a[2]); }))
      return err.is(kUnknownKey) ? usage() : fail(err);
    return 0;
  }
  if (cmd == "ls" && a.size() == 2) return lsCommand(a[1]);
  if (cmd == "security" && a.size() == 2) {
    auto sd = platform::readSecurity(a[1]);
    if (!sd.ok()) return fail(sd.error());
    std::cout << base::formatSddl(*sd) << "\n";
    return 0;
  }
  if (cmd == "trust" && a.size() == 3 && a[1] == "add") {
    if (auto err = sim::trustCertificate(*root, a[2])) return fail(err);
    return 0;
  }
  if (cmd == "host" && a.size() == 4 && a[1] == "map") {
    uint64_t port;
    // Port 0 and anything above 65535 are rejected before the 16-bit cast.
    if (!parseUnsigned(a[3], 65535, port) || port == 0) return fail("invalid port: " + a[3]);
    if (auto err = sim::mapHost(*root, a[2], static_cast<uint16_t>(port))) return fail(err);
    return 0;
  }
  if (cmd == "fault") return faultCommand(a);
  if (cmd == "program" && a.size() == 4 && a[1] == "add") {
    if (auto err = sim::addProgram(a[2], a[3])) return fail(err);
    return 0;
  }
  if (cmd == "program" && a.size() == 4 && a[1] == "fixture") {
    if (auto err = sim::addFixtureProgram(a[2], a[3])) return fail(err);
    return 0;
  }
  if (cmd == "program" && a.size() == 2 && a[1] == "list") {
    auto programs = sim::listPrograms();
    if (!programs.ok()) return fail(programs.error());
    // The program map prints first, then the fixture programs marked with "tag".
    for (const auto& [win, exe] : *programs) std::cout << win << " -> " << exe << "\n";
    auto fixtures = sim::listFixturePrograms();
    if (!fixtures.ok()) return fail(fixtures.error());
    for (const auto& [name, exe] : *fixtures) std::cout << "tag " << name << " -> " << exe << "\n";
    return 0;
  }
  if (cmd == "service" && a.size() == 3 && a[1] == "query") return serviceQuery(a[2]);
  if (cmd == "scenario") return scenarioCommand(*root, a);
  if (cmd == "reg") return regCommand(a);
  if (cmd == "process") return processCommand(a);
  if (cmd == "pids" && a.size() == 1) {
    for (int pid : sim::recordedProcesses()) std::cout << pid << "\n";
    return 0;
  }
  return usage();
}

}  // namespace

// argv[0], the program name, is dropped, so run() sees the first argument at index 0.
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
