// The agent update stage on a simulated machine against the development
// server over real mutual TLS: the stored state that decides before any
// poll, the report of an outcome, staging a signed command (download, the
// new agent's "agent-info" run, the worker copy, the state, the worker
// started detached) and each refusal on the way. The new agent and the
// worker are the fake agent program (a real process), mapped to their paths
// in ".self-update"; the running agent's image is a plain file at the
// installed path.
#include "lifecycle/self_update_stage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/winpath.h"
#include "commands/signing.h"
#include "devserver.h"
#include "devserver_fixture.h"
#include "dravix/command_signer_pin.h"
#include "dravix/origins.h"
#include "identity/signer.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/sim/admin.h"
#include "platform/sim/programs.h"
#include "platform/system_error.h"
#include "product/layout.h"
#include "scenario.h"
#include "support/sim_machine.h"
#include "support/digest.h"

namespace {

using namespace std::chrono_literals;
using commands_test::kDeviceID;
using commands_test::kOtherDeviceID;
using lifecycle::SelfUpdateState;

// Maps no error to "ok", so success and failure texts compare in one EXPECT_EQ.
std::string text(const base::Error& err) { return err ? err.text() : "ok"; }

using dravix::testing::sha256Hex;

// Wall-clock seconds since the epoch. The stage compares issue and update times against the now
// passed to cycle.
int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Bytes that are not all alike.
std::string someBytes(std::size_t n, uint32_t seed) {
  // A xorshift sequence (shifts 13, 17, 5), keeping the low byte of each step. A seed of 0 stays 0
  // and would give all-zero bytes; the seeds used here are 11, 29 and 7.
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return s;
}

const std::string kExecutor(dravix::origins::kExecutorOrigin);
// 8195 bytes for the new agent and 12293 for the running agent, from different seeds. Their hashes
// therefore differ, and the staged package and worker copy can be told apart by content.
const std::string kNewAgent = someBytes(8 * 1024 + 3, 11);
const std::string kRunningAgent = someBytes(12 * 1024 + 5, 29);
// LocalSystem's well-known SID. The other SID is an ordinary user, used for the refusal case.
constexpr const char* kServiceUser = "S-1-5-18";
constexpr const char* kInteractiveUser = "S-1-5-21-1000-1000-1000-1001";

// Runs the stage against the development server over mutual TLS. The machine trusts the server's
// CA and maps its hosts. The process acts as LocalSystem and as the installed agent's image. The
// package and worker paths run the fake agent, and the device's machine key backs a client
// certificate.
class SelfUpdateStage : public devserver::testing::DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    // Without a server from the base fixture, there is nothing to configure.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(sim.root() + "/trust");
    std::ofstream(sim.root() + "/trust/devserver.pem") << caPem();
    for (const auto& [hostPort, port] : server().hostMap())
      ASSERT_FALSE(platform::sim::mapHost(sim.root(), hostPort, port));
    runAs(kServiceUser);

    // The installed agent, which this process pretends to be.
    layout = product::productLayout("C:\\Program Files", "C:\\ProgramData");
    // The parent folders get product access before the running agent's image is written at the
    // installed path.
    sim.makeDirectories("C:\\Program Files");
    ASSERT_FALSE(
        product::ensureProductParentAccess(base::winpath::parent(layout.InstallDir), false));
    ASSERT_FALSE(product::ensureProductParentAccess(layout.InstallDir, false));
    sim.writeFile(layout.Executable, kRunningAgent);
    // The simulation reports this path as the running image, so the stage sees the installed
    // agent.
    setImage(layout.Executable);
    dir = lifecycle::selfUpdateDirectory(layout);
    package = lifecycle::selfUpdatePath(layout, "package.exe");
    worker = lifecycle::selfUpdatePath(layout, "worker.exe");
    // Running either path starts the real fake-agent process, whatever bytes the file holds. One
    // test removes the worker mapping to make it unrunnable.
    ASSERT_FALSE(platform::sim::addProgram(package, FAKE_AGENT));
    ASSERT_FALSE(platform::sim::addProgram(worker, FAKE_AGENT));

    auto signer = identity::openNamespacedMachineSigner(kDeviceID, true, false, false);
    ASSERT_TRUE(signer.ok()) << signer.error().text();
    signer_ = std::move(*signer);
    auto spki = identity::publicKeySPKI(signer_->Public());
    ASSERT_TRUE(spki.ok());
    auto now = std::chrono::system_clock::now();
    // The certificate is valid from one hour before now to one hour after, for this device's
    // public key.
    auto cert = server().issueClientCertificate(*spki, kDeviceID, now - 1h, now + 1h);
    ASSERT_TRUE(cert.ok()) << cert.error().text();
    // The private key stays in the simulated provider. TLS signs through the signer's digest
    // signer.
    tls_.clientCertificate = platform::ClientIdentity{cert->der, signer_->digestSigner()};
    auto client = transport::newAgentHTTPClient(tls_);
    ASSERT_TRUE(client.ok()) << client.error().text();
    client_ = std::move(*client);
  }
  // Unsets the image variable for later fixtures. The client is released before the signer whose
  // digest signer the TLS settings carry.
  void TearDown() override {
    ::unsetenv(platform::sim::kImageVariable);
    client_.reset();
    signer_.reset();
    DevServerFixture::TearDown();
  }

  void runAs(const std::string& sid) {
    sim.describe([&](platform::sim::MachineDescription& d) { d.tokenUser = sid; });
  }
  void setImage(const std::string& windowsPath) {
    ::setenv(platform::sim::kImageVariable, windowsPath.c_str(), 1);
  }

  // Offers the new agent as version 0.3.26.
  void offer(devserver::SelfUpdateKnob knob = devserver::SelfUpdateKnob::None) {
    // The next poll for this device is offered the new agent bytes as 0.3.26 amd64 product. The
    // knob alters the signed command, for example to reuse an earlier issue time.
    server().agentUpdates().offer(kDeviceID, {"0.3.26", "amd64", "product", kNewAgent, knob});
  }
  // Runs one stage cycle as agent 0.3.25 amd64 product. now is passed in, so tests control the
  // clock. agentInfoLimit bounds the new agent's agent-info run.
  base::Error cycle(int64_t now, std::chrono::milliseconds agentInfoLimit = 20s) {
    return lifecycle::detail::selfUpdateCycle(
        base::Context::Background(), *client_, tls_, kExecutor, kDeviceID,
        {"0.3.25", "amd64", "product"}, dravix::kCommandSignerPin, layout, now, agentInfoLimit);
  }
  std::size_t polls() { return server().agentUpdates().polls().size(); }
  std::size_t reports() { return server().agentUpdates().reports().size(); }

  std::string statePath() const { return lifecycle::selfUpdatePath(layout, "state.json"); }
  // Uses EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
  // value.
  SelfUpdateState readState() {
    SelfUpdateState s;
    auto err = lifecycle::readSelfUpdateState(layout, s);
    EXPECT_FALSE(err) << err.text();
    return s;
  }
  // Creates the update directory first, since writing the state needs it.
  void plantState(const SelfUpdateState& s) {
    sim.makeDirectories(dir);
    ASSERT_FALSE(lifecycle::writeSelfUpdateState(layout, s));
  }
  // A state as a finished, acknowledged update leaves it.
  SelfUpdateState finished(int64_t issuedAt) const {
    // A consistent finished state for this device: its hash and size match the running agent, it
    // expires 300 s after issue, and it was updated 60 s after issue. It is completed, updated and
    // acknowledged, so the cycle goes on to poll.
    SelfUpdateState s;
    s.Envelope = {"cGF5bG9hZA==", "c2lnbmF0dXJl"};
    s.Signer = "c2lnbmVy";
    s.Command.Protocol = "dravix-native-self-update-v1";
    s.Command.ID = commands_test::kCommandID;
    s.Command.DeviceID = kDeviceID;
    s.Command.Operation = "agent-update";
    s.Command.IssuedAt = issuedAt;
    s.Command.ExpiresAt = issuedAt + 300;
    s.Command.Version = "0.3.25";
    s.Command.Architecture = "amd64";
    s.Command.Flavor = "product";
    s.Command.SHA256 = sha256Hex(kRunningAgent);
    s.Command.Size = static_cast<int64_t>(kRunningAgent.size());
    s.FromVersion = "0.3.24";
    s.WorkerSHA256 = s.Command.SHA256;
    s.Phase = "completed";
    s.Outcome = "updated";
    s.Acknowledged = true;
    s.UpdatedAt = issuedAt + 60;
    return s;
  }

  // The fake agent's runs with `verb`, oldest first.
  std::vector<nlohmann::json> agentRuns(const std::string& verb) const {
    std::vector<nlohmann::json> out;
    auto lines = fixtures::scenario::readLedger(sim.root(), "agent");
    if (!lines.ok()) return out;
    // A run counts only when its args are exactly [verb].
    for (const auto& line : *lines)
      if (line.value("args", nlohmann::json::array()) == nlohmann::json::array({verb}))
        out.push_back(line);
    return out;
  }
  // The worker runs by itself; its ledger line comes when it has started.
  std::vector<nlohmann::json> awaitWorker() const {
    // The worker is detached, so this polls its ledger every 20 ms for up to 10 s. It returns an
    // empty list if the worker never ran.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
      if (auto runs = agentRuns("self-update-worker"); !runs.empty()) return runs;
    return {};
  }
  void setAgentScenario(const nlohmann::json& section) {
    ASSERT_FALSE(fixtures::scenario::writeSection(sim.root(), "agent", section));
  }

  dravix::testing::SimMachine sim;
  product::ProductLayout layout;
  std::string dir, package, worker;
  std::unique_ptr<identity::cngSigner> signer_;
  transport::TLSSettings tls_;
  std::unique_ptr<platform::HttpClient> client_;
};

TEST_F(SelfUpdateStage, StagesTheCommandThenStartsTheWorkerDetached) {
  offer();
  const int64_t before = wallSeconds();
  ASSERT_EQ(text(cycle(before)), "ok");
  const int64_t after = wallSeconds();

  // Exactly one poll, carrying the running agent's version, architecture and flavor. Nothing is
  // reported before staging.
  ASSERT_EQ(polls(), 1u);
  const auto poll = server().agentUpdates().polls().front();
  EXPECT_EQ(poll.deviceID, kDeviceID);
  EXPECT_EQ(poll.version, "0.3.25");
  EXPECT_EQ(poll.architecture, "amd64");
  EXPECT_EQ(poll.flavor, "product");
  EXPECT_EQ(reports(), 0u);

  // What was staged, and the state that describes it.
  EXPECT_EQ(sim.readFile(package), kNewAgent);
  // The worker is a copy of the running agent's image, not of the download.
  EXPECT_EQ(sim.readFile(worker), kRunningAgent);
  const auto delivered = server().agentUpdates().delivered(kDeviceID);
  ASSERT_EQ(delivered.size(), 1u);
  const SelfUpdateState s = readState();
  EXPECT_EQ(s.Schema, 1);
  EXPECT_EQ(s.Envelope.Payload, delivered[0].payload);
  EXPECT_EQ(s.Envelope.Signature, delivered[0].signature);
  EXPECT_EQ(s.Signer, delivered[0].signerSpki);
  EXPECT_EQ(s.Command.ID, delivered[0].id);
  EXPECT_EQ(s.Command.Version, "0.3.26");
  EXPECT_EQ(s.Command.SHA256, sha256Hex(kNewAgent));
  EXPECT_EQ(s.FromVersion, "0.3.25");
  EXPECT_EQ(s.WorkerSHA256, sha256Hex(kRunningAgent));
  EXPECT_EQ(s.Phase, "staged");
  EXPECT_EQ(s.Outcome, "");
  EXPECT_FALSE(s.Acknowledged);
  // UpdatedAt falls between the wall-clock readings taken before and after the cycle.
  EXPECT_GE(s.UpdatedAt, before);
  EXPECT_LE(s.UpdatedAt, after);

  // The new agent named itself in the update directory; the worker started
  // there afterwards, heading a process group of its own, and found the
  // state already staged.
  const std::string hostDir = sim.hostPath(dir);
  const auto info = agentRuns("agent-info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["cwd"], hostDir);
  const auto workers = awaitWorker();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0]["cwd"], hostDir);
  // The worker heads its own session and process group. Its staged phase shows the state was
  // written before the worker started.
  EXPECT_EQ(workers[0]["session_leader"], true);
  EXPECT_EQ(workers[0]["state_phase"], "staged");

  // While the worker may be at work, nothing is polled.
  const std::string staged = sim.readFile(statePath());
  // Five seconds later the staged state is recent. The cycle returns ok without polling and leaves
  // the state file byte for byte.
  EXPECT_EQ(text(cycle(after + 5)), "ok");
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(sim.readFile(statePath()), staged);
}

// The stored state decides first: a state this agent cannot own stops every
// cycle; a staged update waits out the worker, then is reported "unknown".
TEST_F(SelfUpdateStage, TheStoredStateDecidesBeforeThePoll) {
  const int64_t now = wallSeconds();
  auto staged = [&](int64_t age) {
    // Staged age seconds before now, by a command issued 10 s earlier.
    SelfUpdateState s = finished(now - age - 10);
    s.Phase = "staged";
    s.Outcome = "";
    s.Acknowledged = false;
    s.UpdatedAt = now - age;
    return s;
  };
  struct Case {
    std::string name;
    SelfUpdateState state;
    std::string want;
    bool polled;                          // the cycle got as far as the poll
    std::optional<std::string> reported;  // the outcome it reported
  };
  // A command may be issued up to 30 s ahead of now: 30 passes and 31 is refused. A staged state
  // polls again only at 300 s: 299 waits, while 300 reports "unknown" and then polls.
  std::vector<Case> cases = {
      {"another device's command",
       [&] {
         auto s = finished(now - 100);
         s.Command.DeviceID = kOtherDeviceID;
         return s;
       }(),
       "invalid local agent update state", false, std::nullopt},
      {"a command issued 31 s ahead", finished(now + 31), "invalid local agent update state", false,
       std::nullopt},
      {"a command issued 30 s ahead", finished(now + 30), "ok", true, std::nullopt},
      {"schema 2",
       [&] {
         auto s = finished(now - 100);
         s.Schema = 2;
         return s;
       }(),
       "invalid local agent update state", false, std::nullopt},
      {"an unknown phase",
       [&] {
         auto s = finished(now - 100);
         s.Phase = "swapping";
         return s;
       }(),
       "invalid local agent update phase", false, std::nullopt},
      {"staged 299 s ago", staged(299), "ok", false, std::nullopt},
      {"staged 300 s ago", staged(300), "ok", true, "unknown"},
      {"completed, not yet acknowledged",
       [&] {
         auto s = finished(now - 100);
         s.Outcome = "rolled_back";
         s.Acknowledged = false;
         return s;
       }(),
       "ok", true, "rolled_back"},
      {"completed and acknowledged, no job", finished(now - 100), "ok", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plantState(c.state);
    const std::string planted = sim.readFile(statePath());
    const std::size_t polled = polls(), reported = reports();
    // Twice: what stops one cycle stops the next one alike.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(text(cycle(now)), c.want);
    // A case that reaches the poll polls in both rounds, adding 2.
    EXPECT_EQ(polls(), polled + (c.polled ? 2 : 0));
    if (!c.reported) {
      EXPECT_EQ(reports(), reported);
      EXPECT_EQ(sim.readFile(statePath()), planted);
      continue;
    }
    // Reported once, then acknowledged for good.
    ASSERT_EQ(reports(), reported + 1);
    const auto report = server().agentUpdates().reports().back();
    EXPECT_EQ(report.id, c.state.Command.ID);
    EXPECT_EQ(report.outcome, *c.reported);
    EXPECT_EQ(report.version, "0.3.25");
    const SelfUpdateState after = readState();
    EXPECT_EQ(after.Phase, "completed");
    EXPECT_EQ(after.Outcome, *c.reported);
    EXPECT_TRUE(after.Acknowledged);
    EXPECT_EQ(after.Command, c.state.Command);
    // A staged state that is reported is stamped with the cycle's now.
    if (c.state.Phase == "staged") {
      EXPECT_EQ(after.UpdatedAt, now);
    }
  }
}

TEST_F(SelfUpdateStage, AnUnacknowledgedReportIsSentAgainNextCycle) {
  const int64_t now = wallSeconds();
  SelfUpdateState s = finished(now - 100);
  s.Acknowledged = false;
  plantState(s);
  const std::string planted = sim.readFile(statePath());
  // The server declines the first report. The cycle then fails before polling and leaves the state
  // untouched, so the next cycle sends the same report again.
  server().agentUpdates().setAccepted(false, 1);
  EXPECT_EQ(text(cycle(now)), "agent update result not acknowledged");
  EXPECT_EQ(polls(), 0u);
  EXPECT_EQ(sim.readFile(statePath()), planted);

  EXPECT_EQ(text(cycle(now + 60)), "ok");
  ASSERT_EQ(reports(), 2u);
  for (const auto& r : server().agentUpdates().reports()) {
    EXPECT_EQ(r.id, s.Command.ID);
    EXPECT_EQ(r.outcome, "updated");
  }
  EXPECT_TRUE(readState().Acknowledged);
  EXPECT_EQ(polls(), 1u);
}

// A worker that cannot start ends the update as failed; once that is
// reported, a command issued when that one was is still a replay.
TEST_F(SelfUpdateStage, AWorkerThatCannotStartFailsTheUpdateAndItsIssueTimeStaysUsed) {
  // Without its mapping "worker.exe" is the running agent's bytes: no
  // program the machine can run.
  ASSERT_FALSE(platform::sim::removeProgram(worker));
  offer();
  const int64_t now = wallSeconds();
  auto err = cycle(now);
  // The launch failure's bad-format code passes through in the error. The state is marked failed
  // first.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.hasCode(platform::kErrorBadExeFormat)) << err.text();
  SelfUpdateState s = readState();
  EXPECT_EQ(s.Phase, "completed");
  EXPECT_EQ(s.Outcome, "failed");
  EXPECT_FALSE(s.Acknowledged);
  EXPECT_TRUE(agentRuns("self-update-worker").empty());

  // The next cycle reports the failure once, acknowledges it, and then polls as usual.
  EXPECT_EQ(text(cycle(now + 60)), "ok");
  ASSERT_EQ(reports(), 1u);
  EXPECT_EQ(server().agentUpdates().reports()[0].outcome, "failed");
  EXPECT_TRUE(readState().Acknowledged);

  // With the worker runnable again, only the replay check can refuse the next command.
  ASSERT_FALSE(platform::sim::addProgram(worker, FAKE_AGENT));
  // A new command with a new id but the failed command's issue time. It is refused as a replay,
  // and the state and worker stay untouched.
  offer(devserver::SelfUpdateKnob::ReplayedIssuedAt);
  const std::string kept = sim.readFile(statePath());
  EXPECT_EQ(text(cycle(now + 120)), "agent update replay rejected");
  const auto delivered = server().agentUpdates().delivered(kDeviceID);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_NE(delivered[1].id, delivered[0].id);
  EXPECT_EQ(delivered[1].issuedAt, delivered[0].issuedAt);
  EXPECT_EQ(sim.readFile(statePath()), kept);
  EXPECT_TRUE(agentRuns("self-update-worker").empty());
}

// Each refusal on the way to the state file leaves the previous state as it
// was and starts no worker.
TEST_F(SelfUpdateStage, ARefusedStagingKeepsThePreviousStateAndStartsNoWorker) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
    std::chrono::milliseconds agentInfoLimit = 20s;
    // Whether the new agent's agent-info run is expected. The first two cases refuse before any
    // download or preflight.
    bool preflightRan = true;
  };
  const std::vector<Case> cases = {
      {"not LocalSystem", [&] { runAs(kInteractiveUser); }, "agent update requires LocalSystem",
       20s, false},
      {"a copy outside the install directory",
       [&] {
         sim.writeFile("C:\\Temp\\dravix-agent.exe", kRunningAgent);
         setImage("C:\\Temp\\dravix-agent.exe");
       },
       "self update requires installed agent", 20s, false},
      {"a new agent of another flavour",
       [&] {
         setAgentScenario({{"flavor", "pilot"}});
       },
       "downloaded agent identity mismatch"},
      {"a new agent that names itself twice",
       [&] {
         setAgentScenario(
             {{"output", R"({"agent_version":"0.3.26","architecture":"amd64","flavor":"product"})"
                         R"({"agent_version":"0.3.26"})"}});
       },
       "trailing command data"},
      {"a new agent whose answer runs past 64 KiB",
       [&] {
         // 70000 trailing spaces take the answer past 64 KiB (65536 bytes), and it is refused as
         // an identity mismatch.
         setAgentScenario(
             {{"output", R"({"agent_version":"0.3.26","architecture":"amd64","flavor":"product"})" +
                             std::string(70000, ' ')}});
       },
       "downloaded agent identity mismatch"},
      {"a new agent that exits with 1",
       [&] {
         setAgentScenario({{"exit_code", 1}});
       },
       "new agent preflight did not complete"},
      {"a new agent that does not end in time",
       [&] {
         // Hangs for 30 s against a 1 s limit, so the preflight is cut short.
         setAgentScenario({{"hang_seconds", 30}});
       },
       "new agent preflight did not complete", 1s},
      // Last: it stages and starts a worker.
      {"an installed path spelt another way, cleaned",
       [&] { setImage("c:\\program files\\DRAVIX\\agent\\.\\dravix-agent.exe"); }, "ok"},
  };
  // Each case begins from an acknowledged state 1000 s old and an empty agent scenario. The last
  // case's mixed-case path with a "." segment still matches the installed executable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t now = wallSeconds();
    plantState(finished(now - 1000));
    const std::string planted = sim.readFile(statePath());
    setAgentScenario(nlohmann::json::object());
    const std::size_t infoRuns = agentRuns("agent-info").size();
    c.arrange();
    offer();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(text(cycle(now, c.agentInfoLimit)), c.want);
    // A bound under 15 s shows the hang was stopped by the limit, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(agentRuns("agent-info").size(), infoRuns + (c.preflightRan ? 1 : 0));
    // Restores the service identity and installed image that some cases' arrange changed.
    runAs(kServiceUser);
    setImage(layout.Executable);
    if (c.want == "ok") {
      EXPECT_EQ(readState().Phase, "staged");
      EXPECT_EQ(awaitWorker().size(), 1u);
      continue;
    }
    EXPECT_EQ(sim.readFile(statePath()), planted);
    // A refused staging leaves no worker copy behind.
    EXPECT_FALSE(sim.exists(worker));
    EXPECT_TRUE(agentRuns("self-update-worker").empty());
  }
}

using CopySelfFile = dravix::testing::SimMachineTest;

TEST_F(CopySelfFile, CopiesAtMostTheLargestAgentToANewFile) {
  constexpr const char* kSource = "C:\\Agent\\dravix-agent.exe";
  constexpr const char* kCopy = "C:\\Agent\\.self-update\\worker.exe";
  sim.makeDirectories("C:\\Agent\\.self-update");
  struct Case {
    std::string name;
    std::optional<std::size_t> sourceSize;   // none: no source
    std::optional<std::string> destination;  // already there
    std::string want;                        // "ok", a text or "code N"
  };
  // kMaxAgentExecutableSize is 67,108,864 bytes, which is 64 MiB. That size copies, and one byte
  // more is refused.
  const std::size_t largest = static_cast<std::size_t>(lifecycle::kMaxAgentExecutableSize);
  // A destination that already exists fails with code 80 and keeps its contents. A missing source
  // fails with code 2 and creates no copy.
  const std::vector<Case> cases = {
      {"a small agent", 300 * 1024 + 1, std::nullopt, "ok"},
      {"exactly 67,108,864 bytes", largest, std::nullopt, "ok"},
      {"one byte more", largest + 1, std::nullopt, "agent executable too large"},
      {"a destination already there", 4096, "left over", "code 80"},
      {"no source", std::nullopt, std::nullopt, "code 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the host files, so each case starts with neither source nor copy.
    std::filesystem::remove(sim.hostPath(kSource));
    std::filesystem::remove(sim.hostPath(kCopy));
    std::string source;
    if (c.sourceSize) {
      source = someBytes(*c.sourceSize, 7);
      sim.writeFile(kSource, source);
    }
    if (c.destination) sim.writeFile(kCopy, *c.destination);

    auto err = lifecycle::copySelfFile(kSource, kCopy);
    // A "code N" case is checked by error code, not by text.
    if (c.want.rfind("code ", 0) == 0) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.hasCode(static_cast<uint32_t>(std::stoul(c.want.substr(5))))) << err.text();
    } else {
      EXPECT_EQ(text(err), c.want);
    }
    if (c.want == "ok")
      EXPECT_TRUE(sim.readFile(kCopy) == source);  // not printed: megabytes
    else if (c.destination)
      EXPECT_EQ(sim.readFile(kCopy), *c.destination);
    else
      EXPECT_FALSE(sim.exists(kCopy));
  }
}

}  // namespace
