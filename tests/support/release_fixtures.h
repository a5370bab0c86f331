// Release packages in tests: the release record a package file stands for,
// its JSON text as a signed command carries it, the named bad variants of an
// update command, and serving a package at its official address.
//
//   auto release = dravix::testing::releaseFor(SIGNED_FIXTURE_DIR
//       "/rustdesk_release_1_5_2.exe", "1.5.2", "1.5.2.0");
//   dravix::testing::serveRelease(*host, *release, file);
//   server().queueRustDeskUpdate(kDevice, dravix::testing::updateCommand(*release));
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "command_envelope.h"
#include "packages/release.h"
#include "release_host.h"

namespace dravix::testing {

// The release of the package at `file` (a Linux path): `version` ("1.5.1")
// and `installedVersion` ("1.5.1.68") as given; the product version, size,
// SHA-256 and publisher (the embedded signer's thumbprint) read from the
// file; the URL is the official one of `version`.
base::Result<packages::RustDeskRelease> releaseFor(const std::string& file,
                                                   const std::string& version,
                                                   const std::string& installedVersion);

// The record as a command's "release" member: compact, members in the
// record's order.
std::string releaseJson(const packages::RustDeskRelease& release);

// Serves the bytes of `file` at the path of `release.URL` on every host
// name of `host`; with `hops`, the official address answers with a redirect
// and so on through that many redirects, each to the next asset host in
// turn, the last to the package.
base::Error serveRelease(devserver::ReleaseHost& host, const packages::RustDeskRelease& release,
                         const std::string& file, int hops = 0);

// The path part of an https URL ("" when it has none).
std::string urlPath(const std::string& url);

// Update commands for the development server's updates desk.
//   updateCommand(r)            "rustdesk-update" carrying `r`
//   updateCommand(Variant::...) the named variants:
//     NoRelease                 "rustdesk-update" without a release
//     Release140                "rustdesk-update" with a 1.4.0 release,
//                               which fails validation (otherwise well formed)
//     Legacy                    "rustdesk-update-1.5.1" without a release
//     LegacyWithRelease         "rustdesk-update-1.5.1" carrying `r`
enum class UpdateVariant { NoRelease, Release140, Legacy, LegacyWithRelease };
devserver::CommandSpec updateCommand(const packages::RustDeskRelease& release);
devserver::CommandSpec updateCommand(UpdateVariant variant,
                                     const packages::RustDeskRelease& release = {});

// One release host for the tests of a binary: issuing its certificate is
// the slow part. A suite's SetUpTestSuite starts it and its
// TearDownTestSuite stops it; its certificate comes from a copy of the
// development server's seeded test authority, whose directory tests may
// open to issue more.
class SuiteReleaseHost {
 public:
  // Fatal test failures when it cannot start.
  static void start();
  static void stop();
  // Null while not started.
  static devserver::ReleaseHost* host();
  static std::string authorityDir();
};

}  // namespace dravix::testing
