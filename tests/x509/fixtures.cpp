/*
 * Loads named fixture files as raw bytes from a directory chosen per build, and hands tests one
 * shared system crypto object that is created on first use.
 */
#include "x509/fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/crypto.h"
#ifdef _WIN32
#include "platform_win/win_test_paths.h"
#endif

namespace dravix::testing {

std::vector<uint8_t> x509Fixture(const std::string& name) {
#ifdef _WIN32
  const std::string path = dravix::wintest::fixturePath(name);
#else
  const std::string path = std::string(DRAVIX_X509_FIXTURES) + "/" + name;
#endif
  std::ifstream in(path, std::ios::binary);
  // When the file will not open, only a non-fatal expectation fails; the stream yields nothing, so
  // the caller gets an empty vector.
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const x509::SystemCrypto& systemCrypto() {
  static const x509::SystemCrypto crypto = platform::systemCrypto();
  return crypto;
}

}  // namespace dravix::testing
