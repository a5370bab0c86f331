// The development server's command signer against the agent's pin and its
// own signature check: an encoding fault on either side fails here.
#include "command_signer.h"

#include <gtest/gtest.h>

#include "dravix/command_signer_pin.h"
#include "platform/crypto.h"

namespace {

TEST(CommandSigner, FixedTestKeyMatchesTheCompiledPinAndSignsVerifiably) {
  auto signer = devserver::CommandSigner::load(devserver::CommandSigner::defaultKeyPath());
  ASSERT_TRUE(signer.ok()) << signer.error().text();
  EXPECT_EQ(signer->pin(), dravix::kCommandSignerPin);

  const std::string payload = R"({"protocol":"dravix-native-command-v1"})";
  auto sig = signer->sign(payload);
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  EXPECT_EQ(sig->size(), 384u);

  auto digest =
      platform::digest(platform::HashAlgorithm::Sha256,
                       std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  ASSERT_TRUE(digest.ok());
  EXPECT_FALSE(platform::verifyRsaSignature(signer->spkiDer(), platform::HashAlgorithm::Sha256, {},
                                            *digest, *sig));
  auto other = platform::digest(platform::HashAlgorithm::Sha256,
                                std::span(reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_TRUE(platform::verifyRsaSignature(signer->spkiDer(), platform::HashAlgorithm::Sha256, {},
                                           *other, *sig)
                  .hasCode(platform::kNteBadSignature));
}

TEST(CommandSigner, RefusesAMissingKeyFile) {
  auto signer = devserver::CommandSigner::load("no-such-key.pem");
  ASSERT_FALSE(signer.ok());
  EXPECT_NE(signer.error().text().find("command signer key unreadable"), std::string::npos);
}

}  // namespace
