// The Win32 crypto and key seams against material made by the openssl tool
// at build time (tests/support/make_crypto_fixtures.sh): digests, RSA
// checks of OpenSSL signatures, key and certificate encodings as crypt32
// and BCrypt read them, and NCrypt keys whose signatures and requests are
// written out for the openssl tool to check (crypto_openssl_check.sh runs
// after this binary). The certificate tests of the portable code
// (tests/x509) run in this binary too, with CNG's signature checks.
#include <windows.h>
// windows.h first.
#include <bcrypt.h>
#include <gtest/gtest.h>
#include <ncrypt.h>
#include <wincrypt.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/keys.h"
#include "platform/win32/win_util.h"
#include "platform_win/win_test_paths.h"

namespace {

using platform::HashAlgorithm;
using platform::RsaPadding;
using platform::SignaturePadding;
using Bytes = std::vector<uint8_t>;

// Reads a fixture whole as raw bytes; a missing file is recorded as a test failure and gives an
// empty vector, which the later checks then reject.
Bytes fixture(const std::string& name) {
  std::ifstream in(dravix::wintest::fixturePath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Copies each character as one byte, with no terminator.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// On failure the error is recorded and an empty vector returned, so the caller's comparison fails
// instead of dereferencing a failed result.
Bytes digestOf(HashAlgorithm alg, const Bytes& data) {
  auto d = platform::digest(alg, data);
  EXPECT_TRUE(d.ok()) << d.error().text();
  return d.ok() ? *d : Bytes();
}

// ---------------------------------------------------------------------------

TEST(WinDigest, KnownVectorsOneShotAndInPieces) {
  struct Case {
    HashAlgorithm alg;
    std::string abc;
  };
  // Each case pairs an algorithm with the hex digest of "abc"; the same value is checked in one
  // shot and when fed in pieces.
  const Case cases[] = {
      {HashAlgorithm::Sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashAlgorithm::Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgorithm::Sha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134"
       "c825a7"},
      {HashAlgorithm::Sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::hashAlgorithmName(c.alg)));
    EXPECT_EQ(base::hexEncode(digestOf(c.alg, bytesOf("abc"))), c.abc);

    auto h = platform::Hasher::create(c.alg);
    ASSERT_TRUE(h.ok());
    // Feeding "a", an empty piece and "bc" must end with the same digest as "abc" in one shot, so
    // an empty update changes nothing; update returns an error that is false on success.
    for (std::string_view piece : {"a", "", "bc"}) EXPECT_FALSE(h->update(bytesOf(piece)));
    auto d = h->finish();
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(base::hexEncode(*d), c.abc);
    // After finish the hasher is spent: a second finish fails and a later update returns an error.
    EXPECT_FALSE(h->finish().ok()) << "a finished digest cannot be finished again";
    EXPECT_TRUE(h->update(bytesOf("x"))) << "nor updated";
  }
}

// ---------------------------------------------------------------------------

TEST(WinRsaVerify, OpensslSignaturesPassOnlyUnderTheirOwnScheme) {
  const Bytes spki = fixture("rsa.spki.der");
  const Bytes msg = fixture("msg.txt");
  const SignaturePadding pkcs1{RsaPadding::Pkcs1v15};
  // Builds PSS padding with an explicit salt length or one of the sentinel values, such as
  // automatic detection or salt length equal to the hash length.
  auto pss = [](int32_t salt) { return SignaturePadding{RsaPadding::Pss, salt}; };
  struct Case {
    const char* sig;
    HashAlgorithm alg;
    SignaturePadding padding;
    bool valid;
  };
  // Each signature passes only under the hash and padding it was made with; for example
  // pss32-sha256 passes with salt 32, with the equals-hash sentinel (SHA-256 gives 32 bytes) and
  // with automatic detection, but not with 20, while pssmax passes only with automatic detection.
  const Case cases[] = {
      {"msg.sig.pkcs1-sha256", HashAlgorithm::Sha256, pkcs1, true},
      {"msg.sig.pkcs1-sha384", HashAlgorithm::Sha384, pkcs1, true},
      {"msg.sig.pkcs1-sha256", HashAlgorithm::Sha384, pkcs1, false},
      {"msg.sig.pkcs1-sha256", HashAlgorithm::Sha256, pss(platform::kPssSaltAuto), false},
      {"msg.sig.pss32-sha256", HashAlgorithm::Sha256, pss(platform::kPssSaltEqualsHash), true},
      {"msg.sig.pss32-sha256", HashAlgorithm::Sha256, pss(32), true},
      {"msg.sig.pss32-sha256", HashAlgorithm::Sha256, pss(platform::kPssSaltAuto), true},
      {"msg.sig.pss32-sha256", HashAlgorithm::Sha256, pss(20), false},
      {"msg.sig.pss32-sha256", HashAlgorithm::Sha256, pkcs1, false},
      {"msg.sig.pssmax-sha256", HashAlgorithm::Sha256, pss(platform::kPssSaltAuto), true},
      {"msg.sig.pssmax-sha256", HashAlgorithm::Sha256, pss(platform::kPssSaltEqualsHash), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sig) + " as " + std::string(platform::hashAlgorithmName(c.alg)) +
                 (c.padding.scheme == RsaPadding::Pss
                      ? " PSS " + std::to_string(c.padding.pssSaltLength)
                      : " PKCS1"));
    Bytes sig = fixture(c.sig);
    // The check takes a digest, not the message, so the message is hashed first with the case's
    // own algorithm.
    auto err = platform::verifyRsaSignature(spki, c.alg, c.padding, digestOf(c.alg, msg), sig);
    if (c.valid) {
      EXPECT_FALSE(err) << err.text();
      // One changed bit of the signature or of the digest breaks it.
      sig[sig.size() / 2] ^= 0x01;
      EXPECT_TRUE(platform::verifyRsaSignature(spki, c.alg, c.padding, digestOf(c.alg, msg), sig)
                      .hasCode(platform::kNteBadSignature));
      sig[sig.size() / 2] ^= 0x01;
      Bytes other = digestOf(c.alg, bytesOf("another message"));
      EXPECT_TRUE(platform::verifyRsaSignature(spki, c.alg, c.padding, other, sig)
                      .hasCode(platform::kNteBadSignature));
    } else {
      // A wrong scheme or hash must give kNteBadSignature specifically, keeping a rejected
      // signature apart from input the check could not use.
      EXPECT_TRUE(err.hasCode(platform::kNteBadSignature)) << err.text();
    }
  }
}

TEST(WinRsaVerify, UnusableInputIsAnErrorNotABadSignature) {
  const Bytes spki = fixture("rsa.spki.der");
  const Bytes sig = fixture("msg.sig.pkcs1-sha256");
  const Bytes d = digestOf(HashAlgorithm::Sha256, fixture("msg.txt"));
  struct Case {
    const char* name;
    Bytes spki;
    Bytes digest;
    SignaturePadding padding;
  };
  // The truncated key drops its last byte and the trailing one gains a zero byte; both must be
  // refused, so the key must fill its buffer exactly.
  Bytes truncatedSpki(spki.begin(), spki.end() - 1);
  Bytes trailingSpki = spki;
  trailingSpki.push_back(0);
  // Every case has to fail before any signature comparison: none may report kNteBadSignature,
  // since the key, digest length or salt request is itself unusable.
  const Case cases[] = {
      {"digest of the wrong length", spki, Bytes(d.begin(), d.end() - 1), {}},
      {"invalid salt request", spki, d, {RsaPadding::Pss, -3}},
      {"truncated key", truncatedSpki, d, {}},
      {"key with trailing bytes", trailingSpki, d, {}},
      {"certificate instead of a key", fixture("client.der"), d, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err =
        platform::verifyRsaSignature(c.spki, HashAlgorithm::Sha256, c.padding, c.digest, sig);
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.hasCode(platform::kNteBadSignature)) << err.text();
  }
}

// The openssl key's SPKI, imported by crypt32 and exported by BCrypt as an
// RSAPUBLICBLOB, must come back byte for byte.
TEST(WinRsaPublicBlob, RoundTripsThroughCrypt32AndBcrypt) {
  const Bytes spki = fixture("rsa.spki.der");
  CERT_PUBLIC_KEY_INFO* info = nullptr;
  DWORD infoSize = 0;
  // CRYPT_DECODE_ALLOC_FLAG lets crypt32 allocate the decoded structure, which is released with
  // LocalFree once the key has been imported from it.
  ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, spki.data(),
                                  static_cast<DWORD>(spki.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr,
                                  &info, &infoSize));
  BCRYPT_KEY_HANDLE key = nullptr;
  ASSERT_TRUE(CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info, 0, nullptr, &key));
  LocalFree(info);
  ULONG size = 0;
  // The first call, with no buffer, only reports the size the blob needs; the second fills a
  // buffer of that size, and zero is the success status.
  ASSERT_EQ(BCryptExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0), 0);
  Bytes blob(size);
  ASSERT_EQ(BCryptExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, blob.data(), size, &size, 0), 0);
  BCryptDestroyKey(key);

  // Rebuilds an SPKI from the BCrypt blob; it must equal the bytes openssl wrote, not merely
  // describe the same key.
  auto made = x509::spkiFromRsaPublicBlob(blob);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(*made, spki);

  auto facts = x509::publicKeyInfo(*made);
  ASSERT_TRUE(facts.ok());
  EXPECT_TRUE(facts->rsa);
  // A 2048-bit modulus and the exponent 65537, held as its three big-endian bytes.
  EXPECT_EQ(facts->modulusBits, 2048u);
  EXPECT_EQ(facts->exponent, (Bytes{0x01, 0x00, 0x01}));

  // Copies the blob, applies one edit and reports whether the conversion still accepts it, so each
  // check below changes exactly one thing.
  auto damaged = [&](auto edit) {
    Bytes b = blob;
    edit(b);
    return x509::spkiFromRsaPublicBlob(b).ok();
  };
  EXPECT_FALSE(damaged([](Bytes& b) { b[0] ^= 1; })) << "magic";
  // The blob header is six 32-bit fields; offset 16 is the length of the first prime, which must
  // stay zero in a public blob, and cutting the blob to 23 bytes leaves even the 24-byte header
  // short.
  EXPECT_FALSE(damaged([](Bytes& b) { b[16] = 1; })) << "prime length";
  EXPECT_FALSE(damaged([](Bytes& b) { b.pop_back(); })) << "short";
  EXPECT_FALSE(damaged([](Bytes& b) { b.push_back(0); })) << "long";
  EXPECT_FALSE(damaged([](Bytes& b) { b.resize(23); })) << "no header";
}

// ---------------------------------------------------------------------------

platform::WallTime fromFiletime(const FILETIME& ft) {
  // Joins the two halves into one count of 100 ns ticks since 1601.
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns ticks
  // Dividing by 10 turns ticks into microseconds, so any part below a microsecond is dropped
  // before the comparison with the parser's times.
  return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
      std::chrono::microseconds((ticks - kUnixEpoch) / 10)));
}

// The validity window and the key of certificates as crypt32 reads them.
TEST(WinCertificate, TimesAndKeyAgreeWithCrypt32) {
  // Each certificate's validity window and key bytes must agree with crypt32's own reading of the
  // same DER.
  for (const char* file :
       {"root.der", "client.der", "pss-leaf.der", "dated-leaf.der", "dated-root.der"}) {
    SCOPED_TRACE(file);
    const Bytes der = fixture(file);
    auto cert = x509::parseCertificate(der);
    ASSERT_TRUE(cert.ok()) << cert.error().text();
    PCCERT_CONTEXT ctx =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(cert->notBefore, fromFiletime(ctx->pCertInfo->NotBefore));
    EXPECT_EQ(cert->notAfter, fromFiletime(ctx->pCertInfo->NotAfter));
    BYTE* spki = nullptr;
    DWORD spkiSize = 0;
    // crypt32 encodes the certificate's key info again; the parser's spkiDer must be exactly these
    // bytes, and the allocated buffer is freed with LocalFree.
    ASSERT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO,
                                    &ctx->pCertInfo->SubjectPublicKeyInfo, CRYPT_ENCODE_ALLOC_FLAG,
                                    nullptr, &spki, &spkiSize));
    EXPECT_EQ(cert->spkiDer, Bytes(spki, spki + spkiSize));
    LocalFree(spki);
    CertFreeCertificateContext(ctx);
  }
}

}  // namespace
