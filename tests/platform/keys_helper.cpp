// A second process on the simulated machine for the key storage tests.
//
//   keys_helper open NAME
//       opens the machine key and prints "opened <blob hex> <length> <policy>"
//   keys_helper race NAME BITS
//       opens the machine key, or creates it when it does not exist: after
//       the create call it prints "ready" and waits for the end of standard
//       input, then sets the properties and finalizes. Prints
//       "created <blob hex>", or "exists <blob hex>" when another process
//       persisted the key first (it is then opened), or "opened <blob hex>".
//
// Any other provider failure prints "status 0x<code>".
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/keys.h"

namespace {

int status(const base::Error& err) {
  std::printf("status 0x%08x\n", static_cast<unsigned>(err.code().value_or(0)));
  return 0;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

base::Result<std::string> blobHex(const platform::KeyHandle& key) {
  auto size = platform::exportKey(key, platform::kBcryptRsaPublicBlob, {}, 0);
  if (!size.ok()) return size.error();
  std::vector<uint8_t> blob(*size);
  auto written = platform::exportKey(key, platform::kBcryptRsaPublicBlob, blob, 0);
  if (!written.ok()) return written.error();
  return hex(blob);
}

base::Result<uint32_t> property(const platform::KeyHandle& key, std::string_view name) {
  uint8_t v[4] = {};
  auto got = platform::getKeyProperty(key, name, v, 0);
  if (!got.ok()) return got.error();
  return static_cast<uint32_t>(v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24);
}

constexpr uint32_t kMachineSilent = platform::kNcryptMachineKeyFlag | platform::kNcryptSilentFlag;

int openCommand(const std::string& name) {
  auto provider = platform::openStorageProvider(platform::kMsKeyStorageProvider, 0);
  if (!provider.ok()) return status(provider.error());
  auto key = platform::openKey(*provider, name, 0, kMachineSilent);
  if (!key.ok()) return status(key.error());
  auto blob = blobHex(*key);
  if (!blob.ok()) return status(blob.error());
  auto length = property(*key, platform::kNcryptLengthProperty);
  if (!length.ok()) return status(length.error());
  auto policy = property(*key, platform::kNcryptExportPolicyProperty);
  if (!policy.ok()) return status(policy.error());
  std::printf("opened %s %u %u\n", blob->c_str(), *length, *policy);
  return 0;
}

int raceCommand(const std::string& name, uint32_t bits) {
  auto provider = platform::openStorageProvider(platform::kMsKeyStorageProvider, 0);
  if (!provider.ok()) return status(provider.error());
  auto key = platform::openKey(*provider, name, 0, kMachineSilent);
  if (key.ok()) {
    auto blob = blobHex(*key);
    if (!blob.ok()) return status(blob.error());
    std::printf("opened %s\n", blob->c_str());
    return 0;
  }
  if (!key.error().hasCode(platform::kNteBadKeyset)) return status(key.error());
  key = platform::createPersistedKey(*provider, platform::kRsaAlgorithm, name, 0,
                                     platform::kNcryptMachineKeyFlag);
  if (!key.ok()) return status(key.error());
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  base::Error err = platform::setKeyProperty(*key, platform::kNcryptLengthProperty, bits, 0);
  if (!err) {
    err = platform::setKeyProperty(*key, platform::kNcryptExportPolicyProperty, 0u, 0);
  }
  if (!err) {
    err = platform::setKeyProperty(*key, platform::kNcryptKeyUsageProperty,
                                   platform::kNcryptAllowSigningFlag, 0);
  }
  if (!err) err = platform::finalizeKey(*key, platform::kNcryptSilentFlag);
  if (!err) {
    auto blob = blobHex(*key);
    if (!blob.ok()) return status(blob.error());
    std::printf("created %s\n", blob->c_str());
    return 0;
  }
  if (!err.hasCode(platform::kNteExists)) return status(err);
  auto opened = platform::openKey(*provider, name, 0, kMachineSilent);
  if (!opened.ok()) return status(opened.error());
  auto blob = blobHex(*opened);
  if (!blob.ok()) return status(blob.error());
  std::printf("exists %s\n", blob->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "open") return openCommand(args[1]);
  if (args.size() == 3 && args[0] == "race") {
    return raceCommand(args[1], static_cast<uint32_t>(std::stoul(args[2])));
  }
  std::fprintf(stderr, "usage: keys_helper open NAME | race NAME BITS\n");
  return 2;
}
