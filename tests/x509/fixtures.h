// The certificate material the openssl tool makes at build time
// (tests/support/make_crypto_fixtures.sh), read the same way on both
// builds, and the system's part of the certificate checks on this build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "x509/signature.h"

namespace dravix::testing {

// The bytes of a fixture file; a test failure (and no bytes) when missing.
std::vector<uint8_t> x509Fixture(const std::string& name);

// This build's digests and RSA checks (OpenSSL on the sim, CNG on Windows)
// and the system texts of trust statuses.
const x509::SystemCrypto& systemCrypto();

}  // namespace dravix::testing
