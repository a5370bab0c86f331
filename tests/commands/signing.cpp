/*
 * Builds real signing material for command tests. makeKeys uses the openssl tool to create a
 * 2048-bit RSA key, a 3072-bit RSA key with exponent 3 and a P-256 key, and loads the RSA ones as
 * CommandSigner objects next to the build's pinned signer. testKeys keeps that result in a
 * function-local static, so the tool runs at most once per process. keyOf turns a signer's public
 * key and pin into the agent's key type. signEnvelope pairs the base64 payload with its base64
 * signature, and commandText builds the command JSON by string concatenation.
 */
#include "commands/signing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/encoding.h"
#include "devserver_fixture.h"
#include "support/child_process.h"

namespace commands_test {

namespace {

// Runs the tool at OPENSSL_TOOL with the given arguments. A nonzero exit records a test failure
// and then aborts, because every later step reads the file this step should have made.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{OPENSSL_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = dravix::testing::runChild(argv);
  if (r.exitCode != 0) {
    ADD_FAILURE() << "openssl failed: " << r.err;
    std::abort();
  }
}

devserver::CommandSigner loadSigner(const std::string& path) {
  auto s = devserver::CommandSigner::load(path);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().text();
    std::abort();
  }
  return std::move(s).value();
}

TestKeys makeKeys() {
  // Static, so the directory lives as long as the process rather than ending when makeKeys
  // returns.
  static devserver::testing::TempDir dir;
  const std::string d = dir.path();
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
           d + "/rsa2048.pem"});
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072", "-pkeyopt",
           "rsa_keygen_pubexp:3", "-out", d + "/e3.pem"});
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
           d + "/ec.pem"});
  // Exports only the public half of the EC key as DER, so ecSpki holds SubjectPublicKeyInfo bytes
  // instead of a loaded signer.
  openssl({"pkey", "-in", d + "/ec.pem", "-pubout", "-outform", "DER", "-out", d + "/ec.der"});
  std::ifstream ec(d + "/ec.der", std::ios::binary);
  std::vector<uint8_t> ecSpki((std::istreambuf_iterator<char>(ec)),
                              std::istreambuf_iterator<char>());
  // The pinned signer is loaded from the build's default key path; only the three refused keys are
  // generated here.
  return TestKeys{loadSigner(devserver::CommandSigner::defaultKeyPath()),
                  loadSigner(d + "/rsa2048.pem"), loadSigner(d + "/e3.pem"), std::move(ecSpki)};
}

}  // namespace

const TestKeys& testKeys() {
  // Built on the first call only; the language runs a function-local static's initialiser once,
  // even with concurrent callers.
  static const TestKeys keys = makeKeys();
  return keys;
}

commands::CommandSignerKey keyOf(const devserver::CommandSigner& signer) {
  auto key = commands::nativeCommandKey(base::base64Encode(signer.spkiDer()), signer.pin());
  EXPECT_TRUE(key.ok()) << key.error().text();
  // On failure the test is already marked failed, but a default key is returned so the caller can
  // go on.
  return key.ok() ? *key : commands::CommandSignerKey{};
}

commands::NativeCommandEnvelope signEnvelope(const devserver::CommandSigner& signer,
                                             std::string_view payload) {
  auto sig = signer.sign(payload);
  EXPECT_TRUE(sig.ok()) << sig.error().text();
  // The payload is encoded as its raw bytes, so the signature covers exactly the text the envelope
  // carries.
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  // A failed signing leaves an empty signature string after the expectation has recorded the
  // failure.
  return {base::base64Encode(std::span(p, payload.size())),
          sig.ok() ? base::base64Encode(*sig) : std::string()};
}

std::string commandText(const CommandFields& f) {
  // extra goes in unchanged between expires_at and the closing brace, so it has to start with a
  // comma; with the defaults the text ends "issued_at":1000,"expires_at":1200}.
  return R"({"protocol":")" + f.protocol + R"(","id":")" + f.id + R"(","device_id":")" +
         f.deviceID + R"(","operation":")" + f.operation + R"(","issued_at":)" +
         std::to_string(f.issuedAt) + R"(,"expires_at":)" + std::to_string(f.expiresAt) + f.extra +
         "}";
}

}  // namespace commands_test
