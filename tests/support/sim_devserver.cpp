/*
 * Connects a simulated machine to the development server. SetUp trusts the server's CA and maps
 * its host names after the base fixture has started it, and issueDeviceClient builds an
 * authenticated client for one device.
 */
#include "support/sim_devserver.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/sim/admin.h"

namespace dravix::testing {

void SimDevServerTest::SetUp() {
  DevServerFixture::SetUp();
  // A fatal failure in the base SetUp means there is no server to trust or map.
  if (HasFatalFailure()) return;
  trustAuthority("devserver", caPem());
  mapHosts(server().hostMap());
}

void SimDevServerTest::trustAuthority(const std::string& name, const std::string& caPem) {
  std::filesystem::create_directories(sim.root() + "/trust");
  std::ofstream out(sim.root() + "/trust/" + name + ".pem");
  out << caPem;
  // Flushing reports a failed write while the file is still open.
  ASSERT_TRUE(out.flush()) << name;
}

void SimDevServerTest::mapHosts(const std::vector<std::pair<std::string, uint16_t>>& hostMap) {
  for (const auto& [hostPort, port] : hostMap)
    ASSERT_FALSE(platform::sim::mapHost(sim.root(), hostPort, port)) << hostPort;
}

base::Result<DeviceClient> issueDeviceClient(devserver::DevServer& server,
                                             const std::string& deviceID) {
  DeviceClient device;
  auto signer = identity::openNamespacedMachineSigner(deviceID, true, false, false);
  if (!signer.ok()) return signer.error();
  device.signer = std::move(*signer);
  auto spki = identity::publicKeySPKI(device.signer->Public());
  if (!spki.ok()) return spki.error();
  const auto now = std::chrono::system_clock::now();
  auto cert = server.issueClientCertificate(*spki, deviceID, now - std::chrono::hours(1),
                                            now + std::chrono::hours(1));
  if (!cert.ok()) return cert.error();
  // The identity signs through the signer now held by `device`, so the signer must outlive any use
  // of the identity or client.
  device.identity = platform::ClientIdentity{cert->der, device.signer->digestSigner()};
  device.tls.clientCertificate = device.identity;
  auto client = transport::newAgentHTTPClient(device.tls);
  if (!client.ok()) return client.error();
  device.client = std::move(*client);
  return device;
}

}  // namespace dravix::testing
