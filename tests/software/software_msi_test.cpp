// Software MSI jobs on a simulated machine: the receipt rules, the policy
// check and the exit-code table on their own, then whole stages against the
// development server (real mTLS, signed envelopes from its signer), packages
// from the release host stand-in, and the fake Windows Installer reading the
// real MSI fixtures and writing their uninstall registrations.
#include "software/software_msi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "command_desk.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "devserver.h"
#include "dravix/origins.h"
#include "dravix/release_hosts.h"
#include "identity/signer.h"
#include "transport/transport.h"
#include "package_shelf.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/internal.h"
#include "platform/sim/programs.h"
#include "platform/sim/registry_testing.h"
#include "platform/system_error.h"
#include "release_host.h"
#include "scenario.h"
#include "support/release_fixtures.h"
#include "support/sim_devserver.h"
#include "support/sim_machine.h"

namespace {

using namespace std::chrono_literals;
using devserver::Listener;
using devserver::ReleaseHost;
using devserver::testing::TempDir;
using software::softwareMSIObservation;
using commands::softwareMSIPolicy;
using software::softwareMSIReceipt;
using software::softwareMSIResult;

// Device identity used to queue every job, to look up reports and pending jobs on the desk, and to
// issue the client certificate. softwareMSICycle is given the same value, so the desk hands its
// jobs to this device.
constexpr const char* kDeviceID = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
// Directory that holds the receipt and, while a job runs, the downloaded and staged package files.
// leftovers() lists it to show which of those files remain.
constexpr const char* kStateDir = "C:\\ProgramData\\dRAVix\\Agent\\state";
// Path at which the fixture set-up registers the fake installer program. Its runs are read back
// from the scenario ledger named "msiexec".
constexpr const char* kMsiexec = "C:\\Windows\\System32\\msiexec.exe";
// The fixtures' products (tools/fixtures/CMakeLists.txt).
constexpr const char* kSample = "{6F1C5A2E-8B3D-4E7A-9C21-0D4F5B6A7C81}";
// Product code of the 32-bit fixture package. Its uninstall registration lives only in the 32-bit
// registry view.
constexpr const char* kLegacy = "{2B7E9D41-3C5A-4F86-A1B2-C3D4E5F60718}";
// Copied into std::string so the tests can build URLs with operator+.
const std::string kExecutor(dravix::origins::kExecutorOrigin);
const std::string kRelease(dravix::release_hosts::kReleaseHost);

// Reads a file from the host file system, not from the simulated machine, and returns all of its
// bytes. A file that cannot be opened yields an empty string, which offer() reports as a failure.
std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the SHA-256 of the bytes as hex, in the form the policy's SHA256 field takes. The
// validation table rejects upper-case digests, yet the offered policies pass, so this form is
// accepted.
std::string sha256Hex(const std::string& bytes) {
  auto sum = platform::digest(
      platform::HashAlgorithm::Sha256,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return base::hexEncode(*sum);
}

// Turns success into "ok", so one EXPECT_EQ can compare either outcome against a table's expected
// text.
std::string text(const base::Error& err) { return err ? err.text() : "ok"; }

// Builds a baseline install policy that passes validation, with fields in the order Action,
// ProductCode, Version, Size, SHA256, SourceURL. An empty source URL is allowed, and 64 lower-case
// 'a' characters form a well-formed digest.
softwareMSIPolicy installPolicy(const std::string& code = kSample) {
  return {"install", code, "1.2.0", 1000, std::string(64, 'a'), ""};
}

// ---- Rules on their own ---------------------------------------------------------

TEST(SoftwareMSIPolicy, ValidationTable) {
  // A well-formed source: https, the release host, owner and repository, releases/download, a
  // version with an optional leading v, then a non-empty name ending in .msi.
  const std::string url = "https://" + kRelease + "/acme/tool.x/releases/download/v1.2.0/tool.msi";
  // Each case names itself for the failure message, changes a fresh copy of the baseline, and
  // gives the expected error text ("ok" on success).
  struct Case {
    const char* name;
    std::function<void(softwareMSIPolicy&)> change;
    std::string want;
  };
  // Together the rows fix these rules. A product code must be braced hex, in either case, with
  // nothing after it. A source must use https on the release host, end in .msi, carry a version of
  // two to four parts, and have a repository not starting with a dot. Removal forbids a source but
  // ignores version, size and digest. Size must be above 0 and at most 150000000. The digest must
  // be 64 lower-case hex characters. Any action other than install or remove is unsupported.
  const std::vector<Case> cases = {
      {"install", [](auto&) {}, "ok"},
      {"lower-case product code",
       [](auto& p) { p.ProductCode = "{6f1c5a2e-8b3d-4e7a-9c21-0d4f5b6a7c81}"; }, "ok"},
      {"code without braces",
       [](auto& p) { p.ProductCode = "6F1C5A2E-8B3D-4E7A-9C21-0D4F5B6A7C81"; },
       "invalid MSI product code"},
      {"code with a G", [](auto& p) { p.ProductCode[1] = 'G'; }, "invalid MSI product code"},
      {"code with space", [](auto& p) { p.ProductCode += " "; }, "invalid MSI product code"},
      {"source url", [&](auto& p) { p.SourceURL = url; }, "ok"},
      {"source url, no v, 4 parts",
       [&](auto& p) {
         // Shows that a version without the v prefix and with four parts is accepted, as are
         // underscores and dashes in the repository and file names.
         p.SourceURL = "https://" + kRelease + "/a/_r/releases/download/1.2.3.4/x-y_z.msi";
       },
       "ok"},
      {"http", [&](auto& p) { p.SourceURL = "http" + url.substr(5); },
       "invalid MSI download source"},
      {"other host",
       [&](auto& p) {
         // Same path shape as a valid URL, but on a host other than the release host.
         p.SourceURL = "https://example.test/acme/tool/releases/download/v1.2/tool.msi";
       },
       "invalid MSI download source"},
      {".exe", [&](auto& p) { p.SourceURL = url.substr(0, url.size() - 4) + ".exe"; },
       "invalid MSI download source"},
      {"one-part version",
       [&](auto& p) { p.SourceURL = "https://" + kRelease + "/a/r/releases/download/v1/t.msi"; },
       "invalid MSI download source"},
      {"five-part version",
       [&](auto& p) {
         // One part more than the four that pass.
         p.SourceURL = "https://" + kRelease + "/a/r/releases/download/1.2.3.4.5/t.msi";
       },
       "invalid MSI download source"},
      {"repository starting with a dot",
       [&](auto& p) { p.SourceURL = "https://" + kRelease + "/a/.r/releases/download/1.2/t.msi"; },
       "invalid MSI download source"},
      {"nothing before .msi",
       [&](auto& p) { p.SourceURL = "https://" + kRelease + "/a/r/releases/download/1.2/.msi"; },
       "invalid MSI download source"},
      {"513 characters",
       [&](auto& p) {
         // The filler is sized so that the head, plus the filler, plus the 4 characters of ".msi"
         // total exactly 513. For a head of 60 characters, the filler is 513 - 60 - 4 = 449 'f's.
         const std::string head = "https://" + kRelease + "/a/r/releases/download/1.2/";
         p.SourceURL = head + std::string(513 - head.size() - 4, 'f') + ".msi";
       },
       "invalid MSI download source"},
      {"source on remove",
       [&](auto& p) {
         p.Action = "remove";
         p.SourceURL = url;
       },
       "invalid MSI download source"},
      {"remove ignores the rest", [](auto& p) { p = {"remove", kSample, "", 0, "", ""}; }, "ok"},
      {"no version", [](auto& p) { p.Version = ""; }, "invalid MSI release metadata"},
      {"size 0", [](auto& p) { p.Size = 0; }, "invalid MSI release metadata"},
      {"size over the limit", [](auto& p) { p.Size = 150000001; }, "invalid MSI release metadata"},
      {"upper-case digest", [](auto& p) { p.SHA256 = std::string(64, 'A'); },
       "invalid MSI release metadata"},
      {"short digest", [](auto& p) { p.SHA256 = std::string(62, 'a'); },
       "invalid MSI release metadata"},
      {"repair", [](auto& p) { p.Action = "repair"; }, "unsupported MSI operation"},
  };
  // Every case starts from its own baseline copy, so no change carries over into the next row.
  for (const auto& c : cases) {
    softwareMSIPolicy p = installPolicy();
    c.change(p);
    // Validation is a pure check of the policy; no machine state is involved.
    EXPECT_EQ(text(commands::validateSoftwareMSIPolicy(p)), c.want) << c.name;
  }
  // Exactly 512 characters pass.
  softwareMSIPolicy p = installPolicy();
  // Same construction as the 513 case, but totalling exactly 512 characters, so the length limit
  // is inclusive.
  const std::string head = "https://" + kRelease + "/a/r/releases/download/1.2/";
  p.SourceURL = head + std::string(512 - head.size() - 4, 'f') + ".msi";
  EXPECT_EQ(text(commands::validateSoftwareMSIPolicy(p)), "ok");
}

// The outcome follows from the action, the installer's exit code and the observation taken
// afterwards. An exit code of 0 counts only when the observation matches the goal (the policy's
// version present for install, absence for remove). 1605 on a remove that left the product absent
// means it was already compliant. 1618 maps to installer_busy, and 1641 or 3010 to
// restart_required, whatever was observed. Other codes map to failed. A missing observation
// (nullopt) turns 0 and 1605 into incomplete.
TEST(SoftwareMSIOutcome, ExitCodeTable) {
  const softwareMSIPolicy install = installPolicy();
  const softwareMSIPolicy remove = {"remove", kSample, "", 0, "", ""};
  // A default observation means absent with no version; the other two are installed at the
  // policy's version and at an older one.
  const softwareMSIObservation current{true, "1.2.0"}, old{true, "1.1.0"}, absent{};
  struct Case {
    const softwareMSIPolicy* policy;
    uint32_t code;
    std::optional<softwareMSIObservation> after;
    const char* want;
  };
  const std::vector<Case> cases = {
      {&install, 0, current, "installed"},
      {&install, 0, old, "incomplete"},
      {&install, 0, std::nullopt, "incomplete"},
      {&remove, 0, absent, "removed"},
      {&remove, 0, current, "incomplete"},
      {&remove, 1605, absent, "already_compliant"},
      {&remove, 1605, current, "incomplete"},
      {&remove, 1605, std::nullopt, "incomplete"},
      {&install, 1605, absent, "incomplete"},
      {&install, 1618, current, "installer_busy"},
      {&remove, 1618, absent, "installer_busy"},
      {&install, 1641, current, "restart_required"},
      {&install, 3010, old, "restart_required"},
      {&install, 1603, current, "failed"},
      {&remove, 1, absent, "failed"},
  };
  // The action and exit code are streamed so a failing row can be identified.
  for (const auto& c : cases)
    EXPECT_EQ(software::softwareMSIOutcome(*c.policy, c.code, c.after), c.want)
        << c.policy->Action << " " << c.code;
}

// ---- A simulated machine ------------------------------------------------------------

class SoftwareMSIMachine : public dravix::testing::SimMachineTest {
 protected:
  // Only the agent's parent directory is created here; ensureProductParentAccess prepares the
  // state directory, and a false error means it succeeded.
  void SetUp() override {
    sim.makeDirectories("C:\\ProgramData\\dRAVix\\Agent");
    ASSERT_FALSE(product::ensureProductParentAccess(kStateDir, false));
  }
  std::string receiptPath() const {
    // Receipt file named by the library inside the state directory, joined with a Windows
    // separator.
    return std::string(kStateDir) + "\\" + software::kSoftwareMSIReceiptFile;
  }
  // Reads the stored receipt, recording a non-fatal failure if it cannot be read; in that case the
  // returned receipt is default-constructed.
  softwareMSIReceipt storedReceipt() const {
    softwareMSIReceipt r;
    EXPECT_FALSE(product::readLocalJSON(receiptPath(), r));
    return r;
  }
  // Creates the product's key under the Uninstall path in the chosen registry view. A value passed
  // as nullopt is not written, so registrations can lack WindowsInstaller or DisplayVersion. An
  // ASSERT failure here returns only from this helper.
  static void registerProduct(const std::string& code, platform::RegistryView view,
                              std::optional<uint32_t> windowsInstaller,
                              std::optional<std::string> version) {
    auto key = platform::createLocalMachineKey(
        std::string(software::kUninstallKeyPath) + "\\" + code, platform::kKeyWrite, view);
    ASSERT_TRUE(key.ok()) << key.error().text();
    if (windowsInstaller) {
      ASSERT_FALSE(
          key->setValue("WindowsInstaller", platform::RegistryValue::Dword(*windowsInstaller)));
    }
    if (version) {
      ASSERT_FALSE(key->setValue("DisplayVersion", platform::RegistryValue::String(*version)));
    }
  }
};

// Only the ID and issue time are set, the two command fields the receipt rules compare.
commands::NativeCommand commandOf(const std::string& id, int64_t issuedAt) {
  commands::NativeCommand c;
  c.ID = id;
  c.IssuedAt = issuedAt;
  return c;
}

// A stored job is identified by its ID and the digest of its payload. The same ID with the same
// digest returns the stored receipt without running, even if it has no result yet. The same ID
// with another payload is refused. A different ID runs only when the stored result exists, is not
// "unknown", has been reported, and was issued strictly earlier.
TEST_F(SoftwareMSIMachine, ReceiptRules) {
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  // A known result that lets newer jobs proceed once reported.
  const softwareMSIResult done{"installed", std::nullopt, std::nullopt, 0, ""};
  // The outcome "unknown" marks the job as unresolved; such a job blocks newer jobs even after it
  // has been reported.
  const softwareMSIResult unknown{"unknown", std::nullopt, std::nullopt, std::nullopt, "x"};
  struct Stored {
    std::string id;
    std::string payload;
    int64_t issuedAt;
    std::optional<softwareMSIResult> result;
    bool reported;
  };
  struct Case {
    const char* name;
    std::optional<Stored> stored;
    std::string id, payload;
    int64_t issuedAt;
    std::string want;  // "run", "stored" or the error
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, a, "p1", 100, "run"},
      {"same job again", Stored{a, "p1", 100, done, true}, a, "p1", 100, "stored"},
      {"same job, not yet run", Stored{a, "p1", 100, std::nullopt, false}, a, "p1", 100, "stored"},
      {"same ID, other payload", Stored{a, "p1", 100, done, true}, a, "p2", 100,
       "software job reused with different policy"},
      {"newer after a reported result", Stored{a, "p1", 100, done, true}, b, "p2", 101, "run"},
      {"newer while unreported", Stored{a, "p1", 100, done, false}, b, "p2", 101,
       "older or unresolved software job"},
      {"newer while unresolved", Stored{a, "p1", 100, unknown, true}, b, "p2", 101,
       "older or unresolved software job"},
      {"newer after a crash", Stored{a, "p1", 100, std::nullopt, true}, b, "p2", 101,
       "older or unresolved software job"},
      {"same issue time", Stored{a, "p1", 100, done, true}, b, "p2", 100,
       "older or unresolved software job"},
      {"older", Stored{a, "p1", 100, done, true}, b, "p2", 99, "older or unresolved software job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::deleteFile(receiptPath());
    softwareMSIReceipt before;
    if (c.stored) {
      // The stored digest is taken from the stored payload, the same way the recorder hashes the
      // incoming payload. Equal payloads therefore match, and "p1" and "p2" do not.
      auto digest = platform::digest(
          platform::HashAlgorithm::Sha256,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.stored->payload.data()),
                                   c.stored->payload.size()));
      // The receipt's fields in order: ID, Digest, IssuedAt, Result, Reported.
      before = {c.stored->id, base::json::Bytes(digest->begin(), digest->end()), c.stored->issuedAt,
                c.stored->result, c.stored->reported};
      ASSERT_FALSE(product::writeLocalJSON(receiptPath(), before));
    }
    // Counts calls to the operation, so each row can show whether the job ran.
    int runs = 0;
    auto got = software::recordSoftwareOperation(kStateDir, software::kSoftwareMSIReceiptFile,
                                                 c.payload, commandOf(c.id, c.issuedAt), [&] {
                                                   ++runs;
                                                   // Recorded, without a result, before anything
                                                   // runs.
                                                   softwareMSIReceipt during = storedReceipt();
                                                   // Reading the file from inside the callback proves
                                                   // the receipt is written before the operation
                                                   // starts.
                                                   EXPECT_EQ(during.ID, c.id);
                                                   EXPECT_FALSE(during.Result.has_value());
                                                   EXPECT_FALSE(during.Reported);
                                                   return done;
                                                 });
    // "run" cases store the new receipt with its result; "stored" cases return the old receipt
    // untouched; every other case is a refusal that leaves the file unchanged.
    if (c.want == "run") {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(got->Result, done);
      EXPECT_EQ(storedReceipt(), *got);
      // The receipt's digest is the SHA-256 of the payload bytes, not of the command.
      EXPECT_EQ(base::hexEncode(got->Digest), sha256Hex(c.payload));
    } else if (c.want == "stored") {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(runs, 0);
      // The returned receipt is the stored one, whether or not it already had a result.
      EXPECT_EQ(*got, before);
    } else {
      EXPECT_EQ(text(got.error()), c.want);
      EXPECT_EQ(runs, 0);
      EXPECT_EQ(storedReceipt(), before);  // nothing changed
    }
  }
}

// Fixes the exact JSON on disk. The digest is written as an array of decimal bytes. A false
// Reported flag, an empty error and the empty version of an absent observation are left out, not
// written as empty values.
TEST_F(SoftwareMSIMachine, TheReceiptFileFormat) {
  auto got = software::recordSoftwareOperation(
      kStateDir, software::kSoftwareMSIReceiptFile, "payload",
      commandOf("11111111-1111-4111-8111-111111111111", 7), [] {
        return softwareMSIResult{"installed", softwareMSIObservation{false, ""},
                                 softwareMSIObservation{true, "1.2.0"}, 0, ""};
      });
  ASSERT_TRUE(got.ok());
  const std::string file = sim.readFile(receiptPath());
  std::string digest;
  // Builds the comma-separated byte list the same way the encoder writes it; bytes 1, 2 and 255
  // give "1,2,255".
  for (uint8_t b : got->Digest) digest += (digest.empty() ? "" : ",") + std::to_string(b);
  EXPECT_EQ(file, "{\"id\":\"11111111-1111-4111-8111-111111111111\",\"digest\":[" + digest +
                      "],\"issued_at\":7,\"result\":{\"outcome\":\"installed\",\"before\":{"
                      "\"present\":false},\"after\":{\"present\":true,\"version\":\"1.2.0\"},"
                      "\"installer_exit_code\":0}}");
}

TEST_F(SoftwareMSIMachine, ObservationReadsBothViews) {
  // Formats an observation as "absent", "present <version>" or the error text.
  auto observe = [](const std::string& code) -> std::string {
    auto o = software::observeSoftwareMSI(code);
    if (!o.ok()) return "error: " + o.error().text();
    return o->Present ? "present " + o->Version : "absent";
  };
  EXPECT_EQ(observe(kSample), "absent");
  registerProduct(kLegacy, platform::RegistryView::Bits32, 1, "2.0.0");
  EXPECT_EQ(observe(kLegacy), "present 2.0.0");  // only in the 32-bit view
  registerProduct(kSample, platform::RegistryView::Bits64, 1, std::nullopt);
  EXPECT_EQ(observe(kSample), "present ");  // no DisplayVersion
  // The 64-bit view decides before the 32-bit one is read.
  registerProduct(kSample, platform::RegistryView::Bits32, 0, "9");
  // The 32-bit key holds WindowsInstaller 0 and version 9. Reading it would change this result, so
  // it is never consulted once the 64-bit key exists.
  EXPECT_EQ(observe(kSample), "present ");

  const std::string other = "{00000000-0000-4000-8000-000000000001}";
  // Without WindowsInstaller, or with the value 2, the key is refused as a non-MSI registration
  // rather than treated as absent.
  registerProduct(other, platform::RegistryView::Bits64, std::nullopt, "1");
  EXPECT_EQ(observe(other), "error: uninstall registration is not an MSI product");
  registerProduct(other, platform::RegistryView::Bits64, 2, "1");
  EXPECT_EQ(observe(other), "error: uninstall registration is not an MSI product");

  // Makes the next open of the 32-bit Uninstall key for kLegacy fail with system error 5. The last
  // argument limits the fault to a single hit, which the later reads rely on.
  sim.addFault(std::string(platform::sim::kOpRegistryOpen),
               "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                   std::string(kLegacy),
               platform::sim::FaultAction::Fail, 5, 1);
  // The failure surfaces as the platform's message for that code, not as "absent".
  EXPECT_EQ(observe(kLegacy), "error: " + platform::systemMessage(5));
  // The open succeeds this time, but the DisplayVersion query fails once with code 1018.
  sim.addFault(std::string(platform::sim::kOpRegistryQuery),
               "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                   std::string(kLegacy) + "\\DisplayVersion",
               platform::sim::FaultAction::Fail, 1018, 1);
  EXPECT_EQ(observe(kLegacy), "error: " + platform::systemMessage(1018));
  // Both faults are used up, so the same key reads normally again.
  EXPECT_EQ(observe(kLegacy), "present 2.0.0");
}

TEST_F(SoftwareMSIMachine, ApplyingWithoutAnInstallerRun) {
  // Removing what is not installed, and a registration that is not an MSI
  // product, never start the installer (none is mapped: a start would fail
  // with another text).
  softwareMSIPolicy remove{"remove", kSample, "", 0, "", ""};
  // No package path is passed, because a remove needs none. The product is absent before and
  // after, and no exit code is set because the installer never starts.
  auto r = software::applySoftwareMSI(base::Context::Background(), std::nullopt, remove);
  EXPECT_EQ(r, (softwareMSIResult{"already_compliant", softwareMSIObservation{},
                                  softwareMSIObservation{}, std::nullopt, ""}));
  registerProduct(kSample, platform::RegistryView::Bits64, std::nullopt, "1.2.0");
  r = software::applySoftwareMSI(base::Context::Background(), std::nullopt, remove);
  // Before and After are both nullopt, because the observation itself failed with this error.
  EXPECT_EQ(r, (softwareMSIResult{"failed", std::nullopt, std::nullopt, std::nullopt,
                                  "uninstall registration is not an MSI product"}));
  // An unelevated process may not change the machine.
  registerProduct(kSample, platform::RegistryView::Bits64, 1, "1.2.0");
  // Elevation is checked after the first observation and before the installer starts, which is why
  // Before is filled and there is no exit code.
  sim.describe([](platform::sim::MachineDescription& m) { m.elevated = false; });
  r = software::applySoftwareMSI(base::Context::Background(), std::nullopt, remove);
  EXPECT_EQ(r.Outcome, "failed");
  EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(r.Before, (softwareMSIObservation{true, "1.2.0"}));
  EXPECT_FALSE(r.InstallerExitCode.has_value());
}

// ---- Whole stages ----------------------------------------------------------------

// One release host per binary (its certificate comes from the same seeded
// authority as the development server's, so one trusted CA covers both).
class SoftwareMSIStage : public dravix::testing::SimDevServerTest {
 protected:
  // A single release host serves the whole suite; each test clears it in SetUp.
  static void SetUpTestSuite() { dravix::testing::SuiteReleaseHost::start(); }
  static void TearDownTestSuite() { dravix::testing::SuiteReleaseHost::stop(); }
  static ReleaseHost* host() { return dravix::testing::SuiteReleaseHost::host(); }

  // The base set-up runs first. The host is then cleared of the previous test's files and
  // requests, its CA is trusted and its host names are mapped. HasFatalFailure is checked because
  // an ASSERT inside a called function returns only from that function.
  void SetUp() override {
    SimDevServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(host(), nullptr);
    host()->clear();
    trustAuthority("release", host()->caPem());
    mapHosts(host()->hostMap());
    if (HasFatalFailure()) return;

    // The agent's directories and the fake Windows Installer.
    sim.makeDirectories("C:\\ProgramData\\dRAVix\\Agent");
    ASSERT_FALSE(product::ensureProductParentAccess(kStateDir, false));
    // A file must exist at the installer path; addProgram then attaches FAKE_MSIEXEC to it, so
    // starting kMsiexec runs that program.
    sim.writeFile(kMsiexec, "MZ");
    ASSERT_FALSE(platform::sim::addProgram(kMsiexec, FAKE_MSIEXEC));

    // The software MSI desk of the executor listener.
    desk_ = std::make_unique<devserver::CommandDesk>(
        server().envelopes(), devserver::CommandDesk::Config{"software-msi", "result", false, true},
        [](int ms) {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          return true;
        });
    // The handlers reach the desk through desk_ on every request, so replacing desk_ later (as
    // RefusedCommandsLeaveNoTrace does) redirects them without registering them again.
    server().handle(Listener::Executor, "POST", software::kSoftwareMSIPollPath,
                    [this](const devserver::RequestRecord& r) { return desk_->poll(r); });
    server().handle(Listener::Executor, "POST", software::kSoftwareMSIReportPath,
                    [this](const devserver::RequestRecord& r) { return desk_->report(r); });

    // The device: its machine key and a certificate from the server's CA.
    auto device = dravix::testing::issueDeviceClient(server(), kDeviceID);
    ASSERT_TRUE(device.ok()) << device.error().text();
    device_ = std::move(*device);
  }
  void TearDown() override {
    // The device client is closed before the base tear-down stops the server.
    device_.close();
    SimDevServerTest::TearDown();
  }

  // Serves a fixture package on the release host; its policy.
  softwareMSIPolicy offer(const std::string& fixture, const std::string& code,
                          const std::string& version) {
    const std::string bytes = readHostFile(std::string(MSI_FIXTURE_DIR) + "/" + fixture + ".msi");
    EXPECT_FALSE(bytes.empty()) << fixture;
    const std::string path = "/acme/sample/releases/download/v" + version + "/" + fixture + ".msi";
    host()->serve(path, {bytes});
    return {"install",        code,
            version,          static_cast<int64_t>(bytes.size()),
            sha256Hex(bytes), ReleaseHost::url(kRelease, path)};
  }
  // The policy travels as JSON in the command's software field under operation software-msi-v1.
  // Returns the job ID, or an empty string after a recorded failure.
  std::string queue(const softwareMSIPolicy& policy) {
    auto json = base::json::encode(policy);
    EXPECT_TRUE(json.ok());
    devserver::CommandSpec spec;
    spec.operation = "software-msi-v1";
    spec.software = *json;
    auto id = desk_->queue(kDeviceID, spec);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : "";
  }
  // The current wall-clock time in whole seconds is passed as now; each call runs one stage.
  base::Error cycle(const base::Context& ctx = base::Context::Background()) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return software::softwareMSICycle(ctx, *device_.client, kExecutor, kStateDir, kDeviceID, now,
                                      device_.identity);
  }
  softwareMSIReceipt receipt() const {
    softwareMSIReceipt r;
    EXPECT_FALSE(
        product::readLocalJSON(std::string(kStateDir) + "\\" + software::kSoftwareMSIReceiptFile, r));
    return r;
  }
  // The installer's runs so far, each its argument list.
  std::vector<std::vector<std::string>> msiexecRuns() const {
    std::vector<std::vector<std::string>> runs;
    auto ledger = fixtures::scenario::readLedger(sim.root(), "msiexec");
    EXPECT_TRUE(ledger.ok()) << ledger.error().text();
    for (const auto& line : ledger.ok() ? *ledger : std::vector<nlohmann::json>{})
      runs.push_back(line.at("args").get<std::vector<std::string>>());
    return runs;
  }
  // Writes the fake installer's behavior section; the tests use the keys exit_code, apply and
  // hang.
  void behave(const nlohmann::json& behavior) {
    auto err = fixtures::scenario::writeSection(sim.root(), "msiexec", behavior);
    ASSERT_FALSE(err) << err.text();
  }
  // Counts the poll requests seen by the executor listener, to show whether a stage asked for new
  // work.
  std::size_t polls() {
    return requests().entriesFor(Listener::Executor, software::kSoftwareMSIPollPath).size();
  }
  // Files left in the state directory besides the receipt.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    auto entries = platform::listDirectory(kStateDir);
    EXPECT_TRUE(entries.ok());
    if (!entries.ok()) return names;
    for (const auto& e : *entries)
      if (e.name != software::kSoftwareMSIReceiptFile) names.push_back(e.name);
    return names;
  }
  // Same formatting as the observation test's lambda.
  static std::string observe(const std::string& code) {
    auto o = software::observeSoftwareMSI(code);
    if (!o.ok()) return "error: " + o.error().text();
    return o->Present ? "present " + o->Version : "absent";
  }

  std::unique_ptr<devserver::CommandDesk> desk_;
  dravix::testing::DeviceClient device_;

};


TEST_F(SoftwareMSIStage, InstallUpgradeRemoveAndARedeliveredJobThatDoesNotRunAgain) {
  // With no job queued, the stage still polls once and succeeds.
  EXPECT_EQ(text(cycle()), "ok");  // no job
  EXPECT_EQ(polls(), 1u);

  const std::string first = queue(offer("sample-x64-1.2.0", kSample, "1.2.0"));
  ASSERT_EQ(text(cycle()), "ok");
  auto runs = msiexecRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][0], "/i");
  // rfind(prefix, 0) == 0 is a prefix test: the package given to /i is a software-* file in the
  // state directory.
  EXPECT_EQ(runs[0][1].rfind(std::string(kStateDir) + "\\software-", 0), 0u) << runs[0][1];
  EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 2, runs[0].end()),
            (std::vector<std::string>{"/quiet", "/norestart"}));
  EXPECT_EQ(observe(kSample), "present 1.2.0");
  const softwareMSIResult installed{"installed", softwareMSIObservation{false, ""},
                                    softwareMSIObservation{true, "1.2.0"}, 0, ""};
  softwareMSIReceipt r = receipt();
  EXPECT_EQ(r.ID, first);
  EXPECT_EQ(r.Result, installed);
  EXPECT_TRUE(r.Reported);
  auto reports = desk_->reports(kDeviceID);
  ASSERT_EQ(reports.size(), 1u);
  // The report body's result is the same JSON as the encoded result stored in the receipt.
  EXPECT_EQ(reports[0].result, nlohmann::json::parse(*base::json::encode(installed)));
  EXPECT_TRUE(leftovers().empty());  // download and staged copy are gone

  // The same envelope again: returned from the receipt, never run twice.
  desk_->setReplay(true);
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(msiexecRuns().size(), 1u);
  desk_->setReplay(false);

  // An upgrade, then a 32-bit product, then removals.
  queue(offer("sample-x64-1.3.0", kSample, "1.3.0"));
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result->Outcome, "installed");
  EXPECT_EQ(observe(kSample), "present 1.3.0");
  queue(offer("sample-x86-2.0.0", kLegacy, "2.0.0"));
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result->Outcome, "installed");
  // The 32-bit fixture registers under the 32-bit view, with the fixture's Publisher value.
  auto legacy =
      platform::openLocalMachineKey(std::string(software::kUninstallKeyPath) + "\\" + kLegacy,
                                    platform::kKeyQueryValue, platform::RegistryView::Bits32);
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->queryValue("Publisher")->text, "Dravix Test Fixtures");

  // A removal carries no version, size, digest or source.
  queue({"remove", kSample, "", 0, "", ""});
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result, (softwareMSIResult{"removed", softwareMSIObservation{true, "1.3.0"},
                                                 softwareMSIObservation{false, ""}, 0, ""}));
  // Removal runs the installer with /x and the product code, not with a package path.
  EXPECT_EQ(msiexecRuns().back(),
            (std::vector<std::string>{"/x", kSample, "/quiet", "/norestart"}));
  EXPECT_EQ(observe(kSample), "absent");

  // Already compliant: no download, no installer.
  const std::size_t before = msiexecRuns().size();
  queue({"remove", kSample, "", 0, "", ""});
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result->Outcome, "already_compliant");
  // This version is already installed, so the install is already compliant.
  queue(offer("sample-x86-2.0.0", kLegacy, "2.0.0"));
  // Clears earlier requests, so an empty list proves this job downloaded nothing.
  host()->clearRequests();
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result->Outcome, "already_compliant");
  EXPECT_TRUE(host()->requests().empty());
  EXPECT_EQ(msiexecRuns().size(), before);
}

// Each case deletes the 64-bit registration first, so the product starts absent. With exit 0 and
// "apply" false the installer claims success but registers nothing, so the result is incomplete.
// With 3010 the product is registered, yet the outcome is still restart_required.
TEST_F(SoftwareMSIStage, InstallerAnswersBecomeOutcomes) {
  struct Case {
    nlohmann::json behavior;
    std::string outcome;
    int64_t exitCode;
    std::string after;
  };
  const std::vector<Case> cases = {
      {{{"exit_code", 1618}}, "installer_busy", 1618, "absent"},
      {{{"exit_code", 1603}}, "failed", 1603, "absent"},
      {{{"exit_code", 0}, {"apply", false}}, "incomplete", 0, "absent"},
      {{{"exit_code", 3010}}, "restart_required", 3010, "present 1.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    (void)platform::deleteLocalMachineKey(std::string(software::kUninstallKeyPath) + "\\" + kSample,
                                          platform::RegistryView::Bits64);
    behave(c.behavior);
    queue(offer("sample-x64-1.2.0", kSample, "1.2.0"));
    ASSERT_EQ(text(cycle()), "ok");
    auto r = receipt();
    ASSERT_TRUE(r.Result);
    EXPECT_EQ(r.Result->Outcome, c.outcome);
    EXPECT_EQ(r.Result->InstallerExitCode, c.exitCode);
    EXPECT_EQ(observe(kSample), c.after);
    EXPECT_TRUE(r.Reported);
    EXPECT_TRUE(leftovers().empty());
  }
}

// A hanging installer is cut off by cancelling the stage's context. The result is stored as
// "unknown", without an exit code, and is not reported. Because an unknown result blocks newer
// jobs, later cycles only report it: they never poll, the queued remove stays pending, and the
// installer never runs again.
TEST_F(SoftwareMSIStage, AnUnconfirmedInstallationBlocksTheStage) {
  behave({{"hang", true}});
  const std::string id = queue(offer("sample-x64-1.2.0", kSample, "1.2.0"));
  auto ctx = base::Context::Background().withCancel();
  // Polls the ledger every 20 ms and cancels only after a run has been recorded, so the
  // cancellation reaches the running installer rather than the download.
  std::thread canceller([&] {
    // Cancel once the installer runs.
    while (msiexecRuns().empty()) std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  const base::Error err = cycle(ctx);
  canceller.join();
  // The stage's context ended, so its report could not go out either.
  EXPECT_EQ(text(err), "HTTPS request failed");
  auto r = receipt();
  EXPECT_EQ(r.ID, id);
  ASSERT_TRUE(r.Result);
  EXPECT_EQ(r.Result->Outcome, "unknown");
  EXPECT_EQ(r.Result->Error, "Windows Installer completion could not be confirmed");
  EXPECT_FALSE(r.Result->InstallerExitCode.has_value());
  EXPECT_FALSE(r.Reported);
  // The staged copy stays (the installer may still hold it); the download goes.
  auto left = leftovers();
  ASSERT_EQ(left.size(), 1u);
  // The one remaining file is a software-* staged copy and not a software-download-* file.
  EXPECT_EQ(left[0].rfind("software-", 0), 0u);
  EXPECT_EQ(left[0].rfind("software-download-", 0), std::string::npos);

  // Later cycles report it and fetch nothing more.
  behave(nlohmann::json::object());
  queue({"remove", kSample, "", 0, "", ""});
  const std::size_t pollsBefore = polls();
  ASSERT_EQ(text(cycle()), "ok");
  // A second cycle shows that the blocked state persists after the report has been accepted.
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(polls(), pollsBefore);
  EXPECT_TRUE(receipt().Reported);
  EXPECT_EQ(desk_->reports(kDeviceID).back().result["outcome"], "unknown");
  EXPECT_EQ(desk_->pending(kDeviceID), 1u);
  EXPECT_EQ(msiexecRuns().size(), 1u);
}

// The context is cancelled before the call, so apply stops before starting the installer. It
// records a known failed result with absent observations, which does not block newer jobs. The
// next cycle must still report it first, because an unreported result stops newer jobs from
// running.
TEST_F(SoftwareMSIStage, AStageEndedBeforeTheInstallerStartsFailsAndBlocksNothing) {
  // The service stopped while the package was downloaded and staged.
  const std::string package = std::string(kStateDir) + "\\software-download-test.msi";
  const std::string bytes = readHostFile(std::string(MSI_FIXTURE_DIR) + "/sample-x64-1.2.0.msi");
  // The package is written straight into the state directory, as a completed download would be.
  sim.writeFile(package, bytes);
  const softwareMSIPolicy policy{"install", kSample, "1.2.0", static_cast<int64_t>(bytes.size()),
                                 sha256Hex(bytes), ""};
  auto ctx = base::Context::Background().withCancel();
  ctx.cancel();
  const std::string id = "55555555-5555-4555-8555-555555555555";
  // The operation is recorded through the same receipt path a cycle uses, so the next cycle finds
  // it as an earlier job.
  auto stored = software::recordSoftwareOperation(
      kStateDir, software::kSoftwareMSIReceiptFile, "payload", commandOf(id, 1700000000),
      [&] { return software::applySoftwareMSI(ctx, package, policy); });
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(stored->Result, (softwareMSIResult{"failed", softwareMSIObservation{},
                                               softwareMSIObservation{}, std::nullopt,
                                               "context canceled"}));
  EXPECT_TRUE(msiexecRuns().empty());
  EXPECT_EQ(leftovers(), std::vector<std::string>{"software-download-test.msi"})
      << "the staged copy goes with the failure";
  (void)platform::deleteFile(package);

  // The next job is polled and runs; the failure is reported first.
  const std::string next = queue(offer("sample-x64-1.2.0", kSample, "1.2.0"));
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(msiexecRuns().size(), 1u);
  EXPECT_EQ(receipt().ID, next);
  EXPECT_EQ(receipt().Result->Outcome, "installed");
  auto reports = desk_->reports(kDeviceID);
  ASSERT_EQ(reports.size(), 2u);
  // The older failure is reported before the new job's result, within the same cycle that then
  // polled and ran.
  EXPECT_EQ(reports[0].id, id);
  EXPECT_EQ(reports[0].result["outcome"], "failed");
  EXPECT_EQ(reports[0].result["error"], "context canceled");
}

// A receipt with no result is reported with "result": null, and even after that report it keeps
// the stage from polling. Unacknowledged reports leave Reported false, so the same report is sent
// again on the next cycle.
TEST_F(SoftwareMSIStage, AReceiptLeftByACrashIsReportedWithANullResult) {
  // What a hard kill between the two receipt writes leaves.
  softwareMSIReceipt crashed;
  crashed.ID = "44444444-4444-4444-8444-444444444444";
  // Any 32-byte digest will do; the receipt is reported, never matched against a payload.
  crashed.Digest = base::json::Bytes(32, 7);
  crashed.IssuedAt = 1700000000;
  ASSERT_FALSE(product::writeLocalJSON(
      std::string(kStateDir) + "\\" + software::kSoftwareMSIReceiptFile, crashed));
  queue(offer("sample-x64-1.2.0", kSample, "1.2.0"));

  ASSERT_EQ(text(cycle()), "ok");
  auto reports = desk_->reports(kDeviceID);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, crashed.ID);
  EXPECT_TRUE(reports[0].result.is_null());
  EXPECT_EQ(reports[0].body, "{\"id\":\"" + crashed.ID + "\",\"result\":null}");
  // No polling happens in this cycle, so the queued install is neither fetched nor run.
  EXPECT_EQ(polls(), 0u);
  EXPECT_TRUE(msiexecRuns().empty());
  EXPECT_TRUE(receipt().Reported);

  // An unacknowledged report fails the stage and is sent again next time.
  (void)platform::deleteFile(std::string(kStateDir) + "\\" + software::kSoftwareMSIReceiptFile);
  ASSERT_FALSE(product::writeLocalJSON(
      std::string(kStateDir) + "\\" + software::kSoftwareMSIReceiptFile, crashed));
  // The desk declines the next single report, and the stage fails with Reported left false.
  desk_->setAck(devserver::ReportAck::NotAccepted, 1);
  EXPECT_EQ(text(cycle()), "MSI result not acknowledged");
  EXPECT_FALSE(receipt().Reported);
  // A NotFound answer to the next report surfaces as a rejected request; the cycle after that
  // succeeds and marks the receipt reported.
  desk_->setAck(devserver::ReportAck::NotFound, 1);
  EXPECT_EQ(text(cycle()), "server rejected request");
  EXPECT_EQ(text(cycle()), "ok");
  EXPECT_TRUE(receipt().Reported);
}

// Commands refused by validation fail the stage before any receipt is written or any installer
// runs.
TEST_F(SoftwareMSIStage, RefusedCommandsLeaveNoTrace) {
  softwareMSIPolicy bad = offer("sample-x64-1.2.0", kSample, "1.2.0");
  bad.SourceURL = "http://" + kRelease + "/acme/sample/releases/download/v1.2.0/x.msi";
  queue(bad);
  EXPECT_EQ(text(cycle()), "invalid MSI download source");
  devserver::CommandSpec spec;
  spec.operation = "software-msi-v1";  // no policy
  // The new desk starts with no queued jobs, so the next poll returns only the command without a
  // policy.
  desk_ = std::make_unique<devserver::CommandDesk>(
      server().envelopes(), devserver::CommandDesk::Config{"software-msi", "result", false, true},
      [](int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
      });
  ASSERT_TRUE(desk_->queue(kDeviceID, spec).ok());
  EXPECT_EQ(text(cycle()), "MSI command lacks release policy");
  // No receipt exists, so a refused command is neither recorded as a job nor reported.
  EXPECT_FALSE(sim.exists(std::string(kStateDir) + "\\" + software::kSoftwareMSIReceiptFile));
  EXPECT_TRUE(msiexecRuns().empty());

  // A server without the feature ends the stage quietly.
  server().handle(Listener::Executor, "POST", software::kSoftwareMSIPollPath,
                  [](const devserver::RequestRecord&) {
                    return devserver::Reply{404, {}};
                  });
  EXPECT_EQ(text(cycle()), "ok");
}

// The served bytes do not match the digest, so the job fails before any observation is made, no
// installer runs and both package files are removed.
TEST_F(SoftwareMSIStage, APackageThatDoesNotMatchItsPolicyFails) {
  softwareMSIPolicy p = offer("sample-x64-1.2.0", kSample, "1.2.0");
  p.SHA256 = std::string(64, '0');
  queue(p);
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result, (softwareMSIResult{"failed", std::nullopt, std::nullopt, std::nullopt,
                                                 "package digest mismatch"}));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(msiexecRuns().empty());
}

// With no source URL, the package comes from the executor origin's package store for this device.
// A redirect answer is treated as a failed download: its target is never contacted and no files
// remain. Once the fault is cleared, the same policy installs.
TEST_F(SoftwareMSIStage, PackagesFromTheExecutorOriginAndARefusedRedirect) {
  softwareMSIPolicy p = offer("sample-x64-1.2.0", kSample, "1.2.0");
  p.SourceURL.clear();
  // The package store is keyed by device ID and holds the same fixture bytes the policy's size and
  // digest describe.
  server().packages().put(kDeviceID,
                          readHostFile(std::string(MSI_FIXTURE_DIR) + "/sample-x64-1.2.0.msi"));
  server().packages().setFault(devserver::PackageFault::Redirect);
  queue(p);
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result, (softwareMSIResult{"failed", std::nullopt, std::nullopt, std::nullopt,
                                                 "official package download failed"}));
  EXPECT_FALSE(server().redirectTargetContacted());
  EXPECT_TRUE(msiexecRuns().empty());
  EXPECT_TRUE(leftovers().empty());

  server().packages().setFault(devserver::PackageFault::None);
  queue(p);
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result->Outcome, "installed");
  EXPECT_EQ(observe(kSample), "present 1.2.0");
}

}  // namespace
