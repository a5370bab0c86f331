// libFuzzer target: PKCS #10 requests over arbitrary bytes. Reading must
// refuse bad input with an error and never read outside the buffer; the
// signature check must refuse what reading refuses, with the same error,
// and answer a stand-in system that refuses every signature with a bad
// signature. A request that reads with a usable name and RSA key must come
// out of the request writer as a request that reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "x509/keys.h"
#include "x509/names.h"
#include "x509/request.h"
#include "x509/signature.h"

namespace {

base::Result<std::vector<uint8_t>> zeroDigest(x509::HashAlgorithm alg, std::span<const uint8_t>) {
  return std::vector<uint8_t>(x509::hashSize(alg), 0);
}

base::Error trustStatus(uint32_t status) { return base::Error::System(status, "trust status"); }

// `accept`: every signature verifies; otherwise none does.
x509::SystemCrypto standIn(bool accept) {
  return {zeroDigest,
          [accept](std::span<const uint8_t>, x509::HashAlgorithm, const x509::SignaturePadding&,
                   std::span<const uint8_t>, std::span<const uint8_t>) {
            return accept ? base::Error() : x509::badSignature();
          },
          trustStatus};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto req = x509::parseCertificateRequest(bytes);
  auto refused = x509::verifyCertificateRequest(standIn(false), bytes);
  if (!refused) std::abort();
  if (!req.ok()) {
    if (refused.text() != req.error().text()) std::abort();
    return 0;
  }
  if (!std::equal(req->der.begin(), req->der.end(), bytes.begin(), bytes.end())) std::abort();
  if (!x509::readSubjectPublicKeyInfo(req->spkiDer).ok()) std::abort();
  const auto& cn = req->subjectCommonName;
  if (!x509::validUtf8({reinterpret_cast<const uint8_t*>(cn.data()), cn.size()})) std::abort();

  // The writer, given what was read, makes a request that reads the same.
  auto key = x509::rsaPublicKey(req->spkiDer);
  if (cn.empty() || !key.ok() || cn.size() > 64) return 0;
  const bool pss = (size & 1) != 0;
  const x509::SignaturePadding padding{pss ? x509::RsaPadding::Pss : x509::RsaPadding::Pkcs1v15,
                                       x509::kPssSaltAuto};
  x509::DigestSigner signer = [&](x509::HashAlgorithm, std::span<const uint8_t>,
                                  const x509::SignaturePadding&) {
    return base::Result<std::vector<uint8_t>>(std::vector<uint8_t>(key->modulus.size(), 0x5A));
  };
  auto made = x509::createCertificateRequest(standIn(true), cn, req->spkiDer, signer,
                                             x509::HashAlgorithm::Sha256, padding);
  if (!made.ok()) {
    // Only a key too small for a PSS signature with a SHA-256 salt fails.
    if (!pss) std::abort();
    return 0;
  }
  auto back = x509::parseCertificateRequest(*made);
  if (!back.ok() || back->subjectCommonName != cn || back->spkiDer != req->spkiDer) std::abort();
  if (x509::verifyCertificateRequest(standIn(true), *made)) std::abort();
  return 0;
}
