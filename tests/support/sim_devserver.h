// The development server seen from a fresh simulated machine, and a device
// client for it.
//
//   class MyTest : public dravix::testing::SimDevServerTest {};
//   TEST_F(MyTest, X) {
//     auto device = dravix::testing::issueDeviceClient(server(), kDeviceID);
//     ASSERT_TRUE(device.ok()) << device.error().text();
//     ... transport::postJSON(ctx, *device->client, ...) ...
//   }
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "devserver.h"
#include "devserver_fixture.h"
#include "identity/signer.h"
#include "platform/http.h"
#include "support/sim_machine.h"
#include "transport/transport.h"

namespace dravix::testing {

// SetUp starts the server (see DevServerFixture), then makes the machine
// trust its CA and reach its listeners by their host names.
class SimDevServerTest : public devserver::testing::DevServerFixture {
 protected:
  void SetUp() override;

  // Adds `caPem` to the machine's trusted authorities as `name`.pem.
  void trustAuthority(const std::string& name, const std::string& caPem);
  // Points each host:port of `hostMap` at its local port on the machine.
  void mapHosts(const std::vector<std::pair<std::string, uint16_t>>& hostMap);

  SimMachine sim;
};

// A device as the agent presents itself: the machine key of `deviceID`, a
// client certificate for it from the server's CA (valid from an hour ago to
// an hour from now), and the agent's HTTP client with both.
struct DeviceClient {
  std::unique_ptr<identity::cngSigner> signer;
  platform::ClientIdentity identity;  // signs through `signer`
  transport::TLSSettings tls;         // presents `identity`
  std::unique_ptr<platform::HttpClient> client;

  // Drops the client, then the machine key (before the server stops).
  void close() {
    client.reset();
    signer.reset();
  }
};
base::Result<DeviceClient> issueDeviceClient(devserver::DevServer& server,
                                             const std::string& deviceID);

}  // namespace dravix::testing
