// The sim's process table as Tool Help and the process queries show it:
// real processes the sim started, rows planted without a process, this
// process itself, and the faults of each query.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/services.h"
#include "platform/sim/programs.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"

namespace {

namespace sim = platform::sim;

const std::string kImage = "C:\\Program Files\\Helper\\Helper.exe";

struct Walk {
  std::vector<platform::ProcessEntry> entries;
  base::Error end;
  const platform::ProcessEntry* find(uint32_t id) const {
    for (const auto& e : entries)
      if (e.id == id) return &e;
    return nullptr;
  }
};

Walk walk() {
  Walk w;
  auto snapshot = platform::ProcessSnapshot::take();
  if (!snapshot.ok()) {
    w.end = snapshot.error();
    return w;
  }
  for (;;) {
    auto e = snapshot->next();
    if (!e.ok()) {
      w.end = e.error();
      return w;
    }
    w.entries.push_back(*e);
  }
}

// The command line the native query returns, through its size probe; the
// counted string is read as the system lays it out.
struct CountedLine {
  uint32_t returned = 0;
  uint16_t length = 0;
  uint16_t maximum = 0;
  uint64_t address = 0;
  std::vector<uint8_t> buffer;
};
base::Result<CountedLine> countedLine(const platform::Process& p) {
  auto size = p.queryCommandLineInformation({});
  if (!size.ok()) return size.error();
  CountedLine out;
  out.buffer.resize(*size);
  auto got = p.queryCommandLineInformation(out.buffer);
  if (!got.ok()) return got.error();
  out.returned = *got;
  std::memcpy(&out.length, out.buffer.data(), 2);
  std::memcpy(&out.maximum, out.buffer.data() + 2, 2);
  std::memcpy(&out.address, out.buffer.data() + 8, 8);
  return out;
}

std::u16string text(const CountedLine& c) {
  std::u16string s(c.length / 2, u'\0');
  std::memcpy(s.data(), c.buffer.data() + 16, s.size() * 2);
  return s;
}

class ProcessTableTest : public dravix::testing::SimMachineTest {
 protected:
  void SetUp() override { ASSERT_FALSE(sim::addProgram(kImage, SERVICE_HELPER)); }

  platform::Process start(const std::string& commandLine) {
    platform::ProcessOptions o;
    o.imagePath = kImage;
    o.commandLine = commandLine;
    auto p = platform::createProcess(o);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return std::move(*p);
  }
};

TEST_F(ProcessTableTest, SnapshotListsStartedPlantedAndOwnProcesses) {
  auto child = start("\"" + kImage + "\" wait \"two words\"");
  sim::ProcessRow tray;
  tray.image = "C:\\Program Files\\RustDesk\\RustDesk.exe";
  tray.commandLine = "\"C:\\Program Files\\RustDesk\\RustDesk.exe\" --tray";
  tray.parentId = 4242;
  auto trayId = sim::plantProcess(tray);
  ASSERT_TRUE(trayId.ok()) << trayId.error().text();
  EXPECT_GE(*trayId, sim::kFirstPlantedProcessId);

  Walk w = walk();
  EXPECT_TRUE(w.end.hasCode(platform::kErrorNoMoreFiles)) << w.end.text();
  const auto* c = w.find(child.id());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->parentId, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(c->imageName, "Helper.exe");
  const auto* t = w.find(*trayId);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->imageName, "RustDesk.exe");
  EXPECT_EQ(t->parentId, 4242u);
  EXPECT_NE(w.find(static_cast<uint32_t>(::getpid())), nullptr);

  // Opened by ID: the image path and the command line as a counted string.
  auto opened = platform::openProcess(child.id());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened->fullImageName(), kImage);
  auto line = countedLine(*opened);
  ASSERT_TRUE(line.ok()) << line.error().text();
  EXPECT_EQ(text(*line), u"\"C:\\Program Files\\Helper\\Helper.exe\" wait \"two words\"");
  EXPECT_EQ(line->returned, line->buffer.size());
  EXPECT_EQ(line->maximum, line->length + 2);
  EXPECT_EQ(line->address, reinterpret_cast<uintptr_t>(line->buffer.data() + 16));
  // Limited rights: no terminate; too small a buffer is the length mismatch.
  EXPECT_TRUE(opened->terminate(1).hasCode(platform::kErrorAccessDenied));
  std::vector<uint8_t> small(20);
  EXPECT_TRUE(opened->queryCommandLineInformation(small).error().hasCode(platform::kErrorBadLength));

  auto plantedProcess = platform::openProcess(*trayId);
  ASSERT_TRUE(plantedProcess.ok());
  EXPECT_EQ(*plantedProcess->fullImageName(), tray.image);
  EXPECT_EQ(text(*countedLine(*plantedProcess)),
            u"\"C:\\Program Files\\RustDesk\\RustDesk.exe\" --tray");
  EXPECT_EQ(*plantedProcess->exitCode(), platform::kStillActive);

  // The planted row is not a process to end at teardown.
  EXPECT_EQ(sim::recordedProcesses(), std::vector<int>{static_cast<int>(child.id())});

  // Ended and removed rows are gone; an opened handle sees the end.
  ASSERT_FALSE(sim::removeProcessRow(*trayId));
  EXPECT_EQ(*plantedProcess->wait(base::Context::Background()), 0u);
  ASSERT_FALSE(child.terminate(1));
  ASSERT_EQ(*child.wait(base::Context::Background()), 1u);
  EXPECT_EQ(*opened->wait(base::Context::Background()), 0u);
  w = walk();
  EXPECT_EQ(w.find(child.id()), nullptr);
  EXPECT_EQ(w.find(*trayId), nullptr);
  EXPECT_TRUE(platform::openProcess(child.id()).error().hasCode(platform::kErrorInvalidParameter));
  EXPECT_TRUE(sim::removeProcessRow(*trayId).hasCode(platform::kErrorInvalidParameter));
}

TEST_F(ProcessTableTest, FaultsOfEachQuery) {
  auto child = start("\"" + kImage + "\" wait");
  sim::ProcessRow planted;
  planted.image = "C:\\Other\\Other.exe";
  planted.commandLine = "Other.exe";
  ASSERT_TRUE(sim::plantProcess(planted).ok());

  // The walk ends with another error after the first entry.
  sim.addFault(std::string(sim::kOpProcessWalk), "*", sim::FaultAction::Fail, 299);
  Walk w = walk();
  EXPECT_TRUE(w.entries.empty());
  EXPECT_TRUE(w.end.hasCode(299));
  {
    sim::FaultRule rule{std::string(sim::kOpProcessWalk), "*", sim::FaultAction::Fail, 31, 1, 1};
    ASSERT_FALSE(sim::addFault(rule));
  }
  w = walk();
  EXPECT_EQ(w.entries.size(), 1u);
  EXPECT_TRUE(w.end.hasCode(31));

  sim.addFault(std::string(sim::kOpProcessOpen), kImage, sim::FaultAction::Fail,
               platform::kErrorAccessDenied);
  EXPECT_TRUE(platform::openProcess(child.id()).error().hasCode(platform::kErrorAccessDenied));
  auto opened = platform::openProcess(child.id());
  ASSERT_TRUE(opened.ok());

  sim.addFault(std::string(sim::kOpProcessCommandLine), kImage, sim::FaultAction::Fail, 299);
  EXPECT_TRUE(opened->queryCommandLineInformation({}).error().hasCode(299));
  // A damaged counted string claims more than the answer holds.
  sim.addFault(std::string(sim::kOpProcessCommandLineDamage), kImage, sim::FaultAction::Fail, 1);
  auto damaged = countedLine(*opened);
  ASSERT_TRUE(damaged.ok());
  EXPECT_GT(16u + damaged->length, damaged->returned);
  auto healthy = countedLine(*opened);
  ASSERT_TRUE(healthy.ok());
  EXPECT_EQ(16u + healthy->length + 2, healthy->returned);
}

TEST_F(ProcessTableTest, ServiceConfigurationSize) {
  // QUERY_SERVICE_CONFIGW on x64 (64 bytes) and its strings in UTF-16 with
  // terminators: the binary path, an empty load order group, an empty
  // dependency list (two NULs), the account and the display name.
  struct Case {
    std::string binary, account, display;
    uint32_t size;
  } cases[] = {
      {"\"C:\\Program Files\\Helper\\Helper.exe\" wait", "LocalSystem", "Helper",
       64 + 2 * 42 + 2 + 4 + 2 * 12 + 2 * 7},
      // Two-byte UTF-8 letters take one unit, a four-byte one two.
      {"C:\\x.exe", "NT AUTHORITY\\LocalService", "D\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80",
       64 + 2 * 9 + 2 + 4 + 2 * 26 + 2 * 8},
  };
  auto scm = platform::connectServiceManager(platform::ServiceAccess::All);
  ASSERT_TRUE(scm.ok());
  int n = 0;
  for (const auto& c : cases) {
    platform::ServiceCreateParams p;
    p.name = "Probe" + std::to_string(n++);
    p.binaryPathName = c.binary;
    p.account = c.account;
    p.displayName = c.display;
    auto s = scm->create(p);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(*s->queryConfigSize(), c.size) << c.binary;
  }
  sim.addFault("service.config", "Probe0", sim::FaultAction::Fail, platform::kErrorAccessDenied);
  EXPECT_TRUE(
      scm->open("Probe0", platform::ServiceAccess::Query)->queryConfigSize().error().hasCode(5));
}

}  // namespace
