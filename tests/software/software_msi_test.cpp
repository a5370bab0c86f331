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
#include "core/layout.h"
#include "core/local_state.h"
#include "devserver_fixture.h"
#include "dravix/origins.h"
#include "dravix/release_hosts.h"
#include "identity/signer.h"
#include "identity/transport.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/internal.h"
#include "platform/sim/programs.h"
#include "platform/sim/registry_testing.h"
#include "platform/system_error.h"
#include "release_host.h"
#include "support/sim_machine.h"

namespace {

using namespace std::chrono_literals;
using devserver::Listener;
using devserver::ReleaseHost;
using devserver::testing::TempDir;
using software::softwareMSIObservation;
using software::softwareMSIPolicy;
using software::softwareMSIReceipt;
using software::softwareMSIResult;

constexpr const char* kDeviceID = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
constexpr const char* kStateDir = "C:\\ProgramData\\dRAVix\\Agent\\state";
constexpr const char* kMsiexec = "C:\\Windows\\System32\\msiexec.exe";
// The fixtures' products (tools/fixtures/CMakeLists.txt).
constexpr const char* kSample = "{6F1C5A2E-8B3D-4E7A-9C21-0D4F5B6A7C81}";
constexpr const char* kLegacy = "{2B7E9D41-3C5A-4F86-A1B2-C3D4E5F60718}";
const std::string kExecutor(dravix::origins::kExecutorOrigin);
const std::string kRelease(dravix::release_hosts::kReleaseHost);

std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256Hex(const std::string& bytes) {
  auto sum = platform::digest(
      platform::HashAlgorithm::Sha256,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return base::hexEncode(*sum);
}

std::string text(const base::Error& err) { return err ? err.text() : "ok"; }

softwareMSIPolicy installPolicy(const std::string& code = kSample) {
  return {"install", code, "1.2.0", 1000, std::string(64, 'a'), ""};
}

// ---- Rules on their own ---------------------------------------------------------

TEST(SoftwareMSIPolicy, ValidationTable) {
  const std::string url = "https://" + kRelease + "/acme/tool.x/releases/download/v1.2.0/tool.msi";
  struct Case {
    const char* name;
    std::function<void(softwareMSIPolicy&)> change;
    std::string want;
  };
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
         p.SourceURL = "https://" + kRelease + "/a/_r/releases/download/1.2.3.4/x-y_z.msi";
       },
       "ok"},
      {"http", [&](auto& p) { p.SourceURL = "http" + url.substr(5); },
       "invalid MSI download source"},
      {"other host",
       [&](auto& p) {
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
  for (const auto& c : cases) {
    softwareMSIPolicy p = installPolicy();
    c.change(p);
    EXPECT_EQ(text(software::validateSoftwareMSIPolicy(p)), c.want) << c.name;
  }
  // Exactly 512 characters pass.
  softwareMSIPolicy p = installPolicy();
  const std::string head = "https://" + kRelease + "/a/r/releases/download/1.2/";
  p.SourceURL = head + std::string(512 - head.size() - 4, 'f') + ".msi";
  EXPECT_EQ(text(software::validateSoftwareMSIPolicy(p)), "ok");
}

TEST(SoftwareMSIOutcome, ExitCodeTable) {
  const softwareMSIPolicy install = installPolicy();
  const softwareMSIPolicy remove = {"remove", kSample, "", 0, "", ""};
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
  for (const auto& c : cases)
    EXPECT_EQ(software::softwareMSIOutcome(*c.policy, c.code, c.after), c.want)
        << c.policy->Action << " " << c.code;
}

// ---- A simulated machine ------------------------------------------------------------

class SoftwareMSIMachine : public dravix::testing::SimMachineTest {
 protected:
  void SetUp() override {
    sim.makeDirectories("C:\\ProgramData\\dRAVix\\Agent");
    ASSERT_FALSE(core::ensureProductParentAccess(kStateDir, false));
  }
  std::string receiptPath() const {
    return std::string(kStateDir) + "\\" + software::kSoftwareMSIReceiptFile;
  }
  softwareMSIReceipt storedReceipt() const {
    softwareMSIReceipt r;
    EXPECT_FALSE(core::readLocalJSON(receiptPath(), r));
    return r;
  }
  static void registerProduct(const std::string& code, platform::RegistryView view,
                              std::optional<uint32_t> windowsInstaller,
                              std::optional<std::string> version) {
    auto key = platform::createLocalMachineKey(
        std::string(software::kUninstallKeyPath) + "\\" + code, platform::kKeyWrite, view);
    ASSERT_TRUE(key.ok()) << key.error().text();
    if (windowsInstaller)
      ASSERT_FALSE(
          key->setValue("WindowsInstaller", platform::RegistryValue::Dword(*windowsInstaller)));
    if (version)
      ASSERT_FALSE(key->setValue("DisplayVersion", platform::RegistryValue::String(*version)));
  }
};

commands::NativeCommand commandOf(const std::string& id, int64_t issuedAt) {
  commands::NativeCommand c;
  c.ID = id;
  c.IssuedAt = issuedAt;
  return c;
}

TEST_F(SoftwareMSIMachine, ReceiptRules) {
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  const softwareMSIResult done{"installed", std::nullopt, std::nullopt, 0, ""};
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
      auto digest = platform::digest(
          platform::HashAlgorithm::Sha256,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.stored->payload.data()),
                                   c.stored->payload.size()));
      before = {c.stored->id, base::json::Bytes(digest->begin(), digest->end()), c.stored->issuedAt,
                c.stored->result, c.stored->reported};
      ASSERT_FALSE(core::writeLocalJSON(receiptPath(), before));
    }
    int runs = 0;
    auto got = software::recordSoftwareOperation(kStateDir, software::kSoftwareMSIReceiptFile,
                                                 c.payload, commandOf(c.id, c.issuedAt), [&] {
                                                   ++runs;
                                                   // Recorded, without a result, before anything
                                                   // runs.
                                                   softwareMSIReceipt during = storedReceipt();
                                                   EXPECT_EQ(during.ID, c.id);
                                                   EXPECT_FALSE(during.Result.has_value());
                                                   EXPECT_FALSE(during.Reported);
                                                   return done;
                                                 });
    if (c.want == "run") {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(got->Result, done);
      EXPECT_EQ(storedReceipt(), *got);
      EXPECT_EQ(base::hexEncode(got->Digest), sha256Hex(c.payload));
    } else if (c.want == "stored") {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(runs, 0);
      EXPECT_EQ(*got, before);
    } else {
      EXPECT_EQ(text(got.error()), c.want);
      EXPECT_EQ(runs, 0);
      EXPECT_EQ(storedReceipt(), before);  // nothing changed
    }
  }
}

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
  for (uint8_t b : got->Digest) digest += (digest.empty() ? "" : ",") + std::to_string(b);
  EXPECT_EQ(file, "{\"id\":\"11111111-1111-4111-8111-111111111111\",\"digest\":[" + digest +
                      "],\"issued_at\":7,\"result\":{\"outcome\":\"installed\",\"before\":{"
                      "\"present\":false},\"after\":{\"present\":true,\"version\":\"1.2.0\"},"
                      "\"installer_exit_code\":0}}");
}

TEST_F(SoftwareMSIMachine, ObservationReadsBothViews) {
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
  EXPECT_EQ(observe(kSample), "present ");

  const std::string other = "{00000000-0000-4000-8000-000000000001}";
  registerProduct(other, platform::RegistryView::Bits64, std::nullopt, "1");
  EXPECT_EQ(observe(other), "error: uninstall registration is not an MSI product");
  registerProduct(other, platform::RegistryView::Bits64, 2, "1");
  EXPECT_EQ(observe(other), "error: uninstall registration is not an MSI product");

  sim.addFault(std::string(platform::sim::kOpRegistryOpen),
               "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                   std::string(kLegacy),
               platform::sim::FaultAction::Fail, 5, 1);
  EXPECT_EQ(observe(kLegacy), "error: " + platform::systemMessage(5));
  sim.addFault(std::string(platform::sim::kOpRegistryQuery),
               "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                   std::string(kLegacy) + "\\DisplayVersion",
               platform::sim::FaultAction::Fail, 1018, 1);
  EXPECT_EQ(observe(kLegacy), "error: " + platform::systemMessage(1018));
  EXPECT_EQ(observe(kLegacy), "present 2.0.0");
}

TEST_F(SoftwareMSIMachine, ApplyingWithoutAnInstallerRun) {
  // Removing what is not installed, and a registration that is not an MSI
  // product, never start the installer (none is mapped: a start would fail
  // with another text).
  softwareMSIPolicy remove{"remove", kSample, "", 0, "", ""};
  auto r = software::applySoftwareMSI(base::Context::Background(), std::nullopt, remove);
  EXPECT_EQ(r, (softwareMSIResult{"already_compliant", softwareMSIObservation{},
                                  softwareMSIObservation{}, std::nullopt, ""}));
  registerProduct(kSample, platform::RegistryView::Bits64, std::nullopt, "1.2.0");
  r = software::applySoftwareMSI(base::Context::Background(), std::nullopt, remove);
  EXPECT_EQ(r, (softwareMSIResult{"failed", std::nullopt, std::nullopt, std::nullopt,
                                  "uninstall registration is not an MSI product"}));
  // An unelevated process may not change the machine.
  registerProduct(kSample, platform::RegistryView::Bits64, 1, "1.2.0");
  sim.describe([](platform::sim::MachineDescription& m) { m.elevated = false; });
  r = software::applySoftwareMSI(base::Context::Background(), std::nullopt, remove);
  EXPECT_EQ(r.Outcome, "failed");
  EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(r.Before, (softwareMSIObservation{true, "1.2.0"}));
  EXPECT_FALSE(r.InstallerExitCode.has_value());
}

}  // namespace
