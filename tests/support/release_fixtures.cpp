/*
 * Builds release records from package files, renders them as command JSON, serves package bytes on
 * a release host, and keeps one such host per test binary. releaseFor and serveRelease each read
 * the file themselves, so a record and the served bytes agree only while the file stays unchanged
 * between the calls. The path that serveRelease serves is the path of the record's URL, found by
 * urlPath.
 */
#include "support/release_fixtures.h"

#include <fstream>
#include <iterator>
#include <span>

#include <gtest/gtest.h>

#include "base/json.h"
#include "devserver_fixture.h"
#include "dravix/release_hosts.h"
#include "packages/package_trust.h"
#include "pe/pe_image.h"
#include "support/digest.h"

namespace dravix::testing {

namespace {

// Reads the whole file as raw bytes; the only failure reported is failing to open it, as an error
// naming the file.
base::Result<std::string> hostBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::Error::New("cannot read " + file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

base::Result<packages::RustDeskRelease> releaseFor(const std::string& file,
                                                   const std::string& version,
                                                   const std::string& installedVersion) {
  // Size, digest, product version and publisher all come from this one in-memory copy, so they
  // describe the same bytes.
  auto bytes = hostBytes(file);
  if (!bytes.ok()) return bytes.error();
  const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes->data()),
                                      bytes->size());
  pe::BytesReaderAt reader(view);
  auto product = pe::packageProductVersion(reader, view.size());
  // Parse failures are wrapped with the file name so a test message shows which package was
  // rejected.
  if (!product.ok()) return base::wrap(file, product.error());
  auto publisher = packages::embeddedPublisher(reader, view.size());
  if (!publisher.ok()) return base::wrap(file, publisher.error());
  packages::RustDeskRelease r;
  r.Version = version;
  r.InstalledVersion = installedVersion;
  r.ProductVersion = *product;
  r.URL = packages::officialReleaseURL(version);
  r.Size = static_cast<std::int64_t>(bytes->size());
  r.SHA256 = sha256Hex(*bytes);
  r.Publisher = *publisher;
  return r;
}

std::string releaseJson(const packages::RustDeskRelease& release) {
  auto text = base::json::encode(release);
  return text.ok() ? *text : std::string();
}

std::string urlPath(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? std::string() : url.substr(slash);
}

base::Error serveRelease(devserver::ReleaseHost& host, const packages::RustDeskRelease& release,
                         const std::string& file, int hops) {
  auto bytes = hostBytes(file);
  if (!bytes.ok()) return bytes.error();
  const std::string path = urlPath(release.URL);
  if (path.empty()) return base::Error::New("release URL without a path: " + release.URL);
  if (hops == 0) {
    host.serve(path, {*bytes});
    return {};
  }
  // The official address is the first hop; each hop names the next asset
  // host in turn, the last one the package.
  const std::string asset = path + ".asset";
  // Hop 1 is the official path itself; later hops sit at the asset path with a ".hopN" suffix, and
  // the package sits at the plain asset path.
  auto hopPath = [&](int i) { return i == 1 ? path : asset + ".hop" + std::to_string(i); };
  for (int i = 1; i <= hops; ++i) {
    // Targets cycle through the first three asset hosts. With hops = 2, the official path
    // redirects to host 0 at asset.hop2, which redirects to host 1 at asset, where the bytes are
    // served.
    const std::string next(dravix::release_hosts::kAssetHosts[(i - 1) % 3]);
    host.redirect(hopPath(i),
                  devserver::ReleaseHost::url(next, i == hops ? asset : hopPath(i + 1)));
  }
  host.serve(asset, {*bytes});
  return {};
}

devserver::CommandSpec updateCommand(const packages::RustDeskRelease& release) {
  devserver::CommandSpec spec;
  spec.operation = "rustdesk-update";
  spec.release = releaseJson(release);
  return spec;
}

devserver::CommandSpec updateCommand(UpdateVariant variant,
                                     const packages::RustDeskRelease& release) {
  devserver::CommandSpec spec;
  switch (variant) {
    case UpdateVariant::NoRelease:
      spec.operation = "rustdesk-update";
      break;
    case UpdateVariant::Release140: {
      packages::RustDeskRelease old = release;
      old.Version = "1.4.0";
      old.InstalledVersion = "1.4.0.0";
      old.ProductVersion = "1.4.0.0";
      old.URL = packages::officialReleaseURL("1.4.0");
      // Zero or empty fields get placeholders of the right lengths (64 characters for the digest,
      // 40 for the publisher), so the version stays the flaw even when the default empty release
      // is passed.
      if (old.Size == 0) old.Size = 1;
      if (old.SHA256.empty()) old.SHA256 = std::string(64, '0');
      if (old.Publisher.empty()) old.Publisher = std::string(40, '0');
      spec = updateCommand(old);
      break;
    }
    case UpdateVariant::Legacy:
      spec.operation = "rustdesk-update-1.5.1";
      break;
    case UpdateVariant::LegacyWithRelease:
      spec = updateCommand(release);
      spec.operation = "rustdesk-update-1.5.1";
      break;
  }
  return spec;
}

namespace {

// Members are destroyed in reverse order, so the host goes before the two temporary directories it
// uses are removed.
struct SuiteHost {
  devserver::testing::TempDir authority;
  devserver::testing::TempDir home;
  std::unique_ptr<devserver::ReleaseHost> host;
};
// Function-local static, so the host survives between the tests of a suite; it is empty before
// start and after stop.
std::unique_ptr<SuiteHost>& suiteHost() {
  static std::unique_ptr<SuiteHost> h;
  return h;
}

}  // namespace

void SuiteReleaseHost::start() {
  auto h = std::make_unique<SuiteHost>();
  auto err = devserver::testing::copySeededAuthority(h->authority.path());
  // ASSERT_* returns from this function on failure, leaving any stored host in place and
  // discarding the half-built one.
  ASSERT_FALSE(err) << err.text();
  auto started = devserver::ReleaseHost::start({h->home.path(), h->authority.path(), 0});
  ASSERT_TRUE(started.ok()) << started.error().text();
  h->host = std::move(*started);
  suiteHost() = std::move(h);
}

void SuiteReleaseHost::stop() { suiteHost().reset(); }

devserver::ReleaseHost* SuiteReleaseHost::host() {
  return suiteHost() ? suiteHost()->host.get() : nullptr;
}

std::string SuiteReleaseHost::authorityDir() {
  return suiteHost() ? suiteHost()->authority.path() : std::string();
}

}  // namespace dravix::testing
