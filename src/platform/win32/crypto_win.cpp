// Digests and RSA signature checks on Windows, in CNG (BCrypt).
// Certificates, requests and keys are read by the portable code (x509/),
// which calls these for the decisions the system makes: the chain policy
// is that code's, and a certificate's signature is checked here. That
// keeps certificate checks the same on every Windows build, in the test
// prefix and on the simulated host, with the same statuses.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/crypto.h"
#include "platform/win32/cng_util.h"
#include "platform/win32/handle.h"
#include "x509/keys.h"

namespace platform {

namespace {

// Formats the status as eight hex digits (0xC000000D becomes "0xc000000d") and keeps the raw
// status as the error's system code.
base::Error cngError(std::string_view what, NTSTATUS status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(status));
  return base::Error::System(static_cast<uint32_t>(status),
                             std::string(what) + ": CNG status " + buf);
}

// providers() and Hasher::create index the provider array by the enum's integer value, so this
// mapping and the enum's values 0..3 must agree.
const wchar_t* cngHashName(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::Sha1:
      return BCRYPT_SHA1_ALGORITHM;
    case HashAlgorithm::Sha256:
      return BCRYPT_SHA256_ALGORITHM;
    case HashAlgorithm::Sha384:
      return BCRYPT_SHA384_ALGORITHM;
    case HashAlgorithm::Sha512:
      return BCRYPT_SHA512_ALGORITHM;
  }
  // Reached only for a value outside the four cases.
  return L"";
}

// ---------------------------------------------------------------------------
// CNG algorithm providers, opened once per process and kept open for its
// life (hashes and keys made from them may outlive any static holder).

struct Providers {
  // One provider per hash algorithm, indexed by the HashAlgorithm's integer value.
  BCRYPT_ALG_HANDLE hash[4] = {};
  BCRYPT_ALG_HANDLE rsa = nullptr;
  // The first nonzero status from opening. Once it is set, the remaining providers are not opened
  // and every user reports this status.
  NTSTATUS failure = 0;
};

const Providers& providers() {
  static Providers p;
  static std::once_flag once;
  std::call_once(once, [] {
    // Stops at the first failure and leaves the later handles null.
    for (int i = 0; i < 4 && p.failure == 0; i++) {
      p.failure = BCryptOpenAlgorithmProvider(
          &p.hash[i], cngHashName(static_cast<HashAlgorithm>(i)), nullptr, 0);
    }
    if (p.failure == 0)
      p.failure = BCryptOpenAlgorithmProvider(&p.rsa, BCRYPT_RSA_ALGORITHM, nullptr, 0);
  });
  return p;
}

base::Error hashUpdate(BCRYPT_HASH_HANDLE h, std::span<const uint8_t> data) {
  // BCryptHashData takes a ULONG length, so data is fed in pieces of 1 GiB. For example, 3 GiB
  // goes in as three calls.
  constexpr std::size_t kChunk = 1u << 30;
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), kChunk);
    NTSTATUS st = BCryptHashData(h, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0);
    if (st != 0) return cngError("digest", st);
    data = data.subspan(n);
  }
  return {};
}

// ---------------------------------------------------------------------------
// RSA keys.

base::Error importRsa(const x509::RsaPublicKey& key, win::BcryptKey& out) {
  const Providers& p = providers();
  if (p.failure != 0) return cngError("RSA", p.failure);
  // The blob holds the header, then the public exponent, then the modulus. An exponent of 3 bytes
  // and a 2048-bit modulus of 256 bytes give the header plus 259 bytes.
  std::vector<uint8_t> blob(sizeof(BCRYPT_RSAKEY_BLOB) + key.exponent.size() + key.modulus.size());
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  header.BitLength = key.bits();
  header.cbPublicExp = static_cast<ULONG>(key.exponent.size());
  header.cbModulus = static_cast<ULONG>(key.modulus.size());
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.exponent.data(), key.exponent.size());
  std::memcpy(blob.data() + sizeof header + key.exponent.size(), key.modulus.data(),
              key.modulus.size());
  // The imported key's handle is written into `out` through put().
  NTSTATUS st = BCryptImportKeyPair(p.rsa, nullptr, BCRYPT_RSAPUBLIC_BLOB, out.put(), blob.data(),
                                    static_cast<ULONG>(blob.size()), 0);
  if (st != 0) return cngError("import RSA public key", st);
  return {};
}

// Both padding infos are built, but only the one matching `pss` is passed. Any nonzero status
// counts as a failed check, including a malformed signature, so callers learn only that
// verification failed.
bool verifyWith(const win::BcryptKey& key, HashAlgorithm alg, bool pss, uint32_t salt,
                std::span<const uint8_t> digest, std::span<const uint8_t> signature) {
  BCRYPT_PKCS1_PADDING_INFO pkcs1{cngHashName(alg)};
  BCRYPT_PSS_PADDING_INFO pssInfo{cngHashName(alg), salt};
  NTSTATUS st = BCryptVerifySignature(
      key.get(), pss ? static_cast<void*>(&pssInfo) : static_cast<void*>(&pkcs1),
      const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
      const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()),
      pss ? BCRYPT_PAD_PSS : BCRYPT_PAD_PKCS1);
  return st == 0;
}

// Verifies with an imported key; `padding` as in verifyRsaSignature. CNG
// wants the salt length of a PSS signature, so a signature of any salt is
// tried with each length the key allows.
base::Error verifyImported(const win::BcryptKey& key, uint32_t modulusBits, HashAlgorithm alg,
                           const SignaturePadding& padding, std::span<const uint8_t> digest,
                           std::span<const uint8_t> signature) {
  // Any scheme other than PSS is checked with PKCS #1 padding.
  if (padding.scheme != RsaPadding::Pss) {
    return verifyWith(key, alg, false, 0, digest, signature) ? base::Error() : x509::badSignature();
  }
  // findPssSalt calls the lambda with the candidate salt lengths for this modulus size and hash. A
  // success with any of them accepts the signature.
  if (padding.pssSaltLength == kPssSaltAuto) {
    auto salt = x509::findPssSalt(modulusBits, alg, [&](uint32_t s) {
      return verifyWith(key, alg, true, s, digest, signature);
    });
    return salt ? base::Error() : x509::badSignature();
  }
  // kPssSaltEqualsHash means a salt as long as the digest, e.g. 32 for Sha256. Any other value is
  // used as the salt length unchanged.
  uint32_t salt = padding.pssSaltLength == kPssSaltEqualsHash
                      ? static_cast<uint32_t>(hashSize(alg))
                      : static_cast<uint32_t>(padding.pssSaltLength);
  return verifyWith(key, alg, true, salt, digest, signature) ? base::Error() : x509::badSignature();
}

}  // namespace

// ---------------------------------------------------------------------------
// Digests.

struct Hasher::State {
  win::BcryptHash hash;
  HashAlgorithm alg = HashAlgorithm::Sha256;
  // finish sets this before its final call, so even after a failed finish, later update or finish
  // calls report the digest as finished.
  bool finished = false;
};

Hasher::Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

// Each Hasher gets its own hash object from the shared provider for its algorithm. The providers
// themselves stay open.
base::Result<Hasher> Hasher::create(HashAlgorithm alg) {
  const Providers& p = providers();
  if (p.failure != 0) return cngError("digest", p.failure);
  auto state = std::make_unique<State>();
  state->alg = alg;
  NTSTATUS st =
      BCryptCreateHash(p.hash[static_cast<int>(alg)], state->hash.put(), nullptr, 0, nullptr, 0, 0);
  if (st != 0) return cngError("digest", st);
  return Hasher(std::move(state));
}

base::Error Hasher::update(std::span<const uint8_t> data) {
  // A moved-from Hasher has no state and is treated as finished.
  if (!state_ || state_->finished) return base::Error::New("digest already finished");
  return hashUpdate(state_->hash.get(), data);
}

base::Result<std::vector<uint8_t>> Hasher::finish() {
  if (!state_ || state_->finished) return base::Error::New("digest already finished");
  state_->finished = true;
  // The output is sized by hashSize, e.g. 48 bytes for Sha384.
  std::vector<uint8_t> out(hashSize(state_->alg));
  NTSTATUS st = BCryptFinishHash(state_->hash.get(), out.data(), static_cast<ULONG>(out.size()), 0);
  if (st != 0) return cngError("digest", st);
  return out;
}

// A one-shot digest: create, feed all of `data`, finish. The first failure is returned.
base::Result<std::vector<uint8_t>> digest(HashAlgorithm alg, std::span<const uint8_t> data) {
  auto h = Hasher::create(alg);
  if (!h.ok()) return h.error();
  if (auto err = h->update(data)) return err;
  return h->finish();
}

// ---------------------------------------------------------------------------
// RSA.

base::Error verifyRsaSignature(std::span<const uint8_t> spkiDer, HashAlgorithm alg,
                               const SignaturePadding& padding, std::span<const uint8_t> digest,
                               std::span<const uint8_t> signature) {
  auto key = x509::rsaPublicKey(spkiDer);
  if (!key.ok()) return key.error();
  // The digest must be exactly the algorithm's size, e.g. 32 bytes for Sha256, before anything is
  // imported.
  if (digest.size() != hashSize(alg)) {
    return base::Error::New("verify signature: digest length does not match its algorithm");
  }
  // Salt lengths below kPssSaltAuto are rejected. kPssSaltAuto itself and anything above it reach
  // verifyImported.
  if (padding.scheme == RsaPadding::Pss && padding.pssSaltLength < kPssSaltAuto) {
    return base::Error::New("verify signature: invalid PSS salt length");
  }
  // The imported key lives only for this one check.
  win::BcryptKey handle;
  if (auto err = importRsa(*key, handle)) return err;
  return verifyImported(handle, key->bits(), alg, padding, digest, signature);
}

}  // namespace platform
