// Verifies a package in a process of its own, so that a test can look at
// the file from outside while the verification holds it:
//
//   package_verify_probe PATH SIZE SHA256 PUBLISHER PRODUCT_VERSION
//
// prints "ok <thumbprint>" or "error <text>".
#include <cstdio>
#include <string>

#include "packages/package_trust.h"
#include "packages/release.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: package_verify_probe PATH SIZE SHA256 PUBLISHER VERSION\n");
    return 2;
  }
  packages::RustDeskRelease release;
  release.Version = "1.5.1";
  release.InstalledVersion = "1.5.1.68";
  release.ProductVersion = argv[5];
  release.URL = packages::officialReleaseURL(release.Version);
  release.Size = std::stoll(argv[2]);
  release.SHA256 = argv[3];
  release.Publisher = argv[4];
  auto result = packages::verifyDownloadedReleasePackageWithTrustFlags(argv[1], 0x1000, release);
  if (!result.ok()) {
    std::printf("error %s\n", result.error().text().c_str());
    return 1;
  }
  std::printf("ok %s\n", result->c_str());
  return 0;
}
