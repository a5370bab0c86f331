// libFuzzer target: X.509 certificates and PEM text over arbitrary bytes.
// Reading must refuse bad input with an error and never read outside the
// buffer; the views a certificate hands out must lie inside the input; what
// is accepted must obey the reader's own rules; a signature algorithm read
// must write back to an identifier that reads the same; and the chain policy
// between the first element of the input and the rest must answer with a
// trust status or a reading error, never anything else. The system's part
// of the chain check is a stand-in that refuses every signature.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>

#include "x509/certificate.h"
#include "x509/chain.h"
#include "x509/keys.h"
#include "x509/pem.h"
#include "x509/signature.h"

namespace {

const uint8_t* gBegin = nullptr;
const uint8_t* gEnd = nullptr;

void inside(std::span<const uint8_t> b) {
  if (b.empty()) return;
  if (b.data() < gBegin || b.data() + b.size() > gEnd) std::abort();
}

const x509::SystemCrypto& refusingCrypto() {
  static const x509::SystemCrypto crypto{
      [](x509::HashAlgorithm alg, std::span<const uint8_t>) {
        return base::Result<std::vector<uint8_t>>(std::vector<uint8_t>(x509::hashSize(alg), 0));
      },
      [](std::span<const uint8_t>, x509::HashAlgorithm, const x509::SignaturePadding&,
         std::span<const uint8_t>, std::span<const uint8_t>) { return x509::badSignature(); },
      [](uint32_t status) { return base::Error::System(status, "trust status"); }};
  return crypto;
}

bool chainStatus(uint32_t code) {
  for (uint32_t s :
       {x509::kCertEExpired, x509::kCertERole, x509::kCertEUntrustedRoot, x509::kCertEChaining,
        x509::kTrustEFail, x509::kCertEWrongUsage, x509::kTrustECertSignature})
    if (code == s) return true;
  return false;
}

void checkCertificate(std::span<const uint8_t> bytes) {
  auto cert = x509::readCertificate(bytes);
  auto fields = x509::parseCertificate(bytes);
  if (cert.ok() != fields.ok()) std::abort();
  if (!cert.ok()) return;
  const auto& c = *cert;
  if (!std::equal(c.fields.der.begin(), c.fields.der.end(), bytes.begin(), bytes.end()))
    std::abort();
  for (auto view : {c.tbs, c.tbsSigAlg, c.outerSigAlg.whole, c.signature, c.issuer, c.subject})
    inside(view);
  if (c.version < 1 || c.version > 3) std::abort();
  if (!c.fields.hasExtendedKeyUsage && !c.fields.extendedKeyUsage.empty()) std::abort();
  if (c.fields.isCA && !c.hasBasicConstraints) std::abort();
  if (!x509::readSubjectPublicKeyInfo(c.fields.spkiDer).ok()) std::abort();
  (void)x509::publicKeyInfo(c.fields.spkiDer);

  if (auto alg = x509::readSignatureAlgorithm(c.outerSigAlg)) {
    const uint32_t salt = alg->padding.scheme == x509::RsaPadding::Pss
                              ? static_cast<uint32_t>(alg->padding.pssSaltLength)
                              : 0;
    auto written = x509::signatureAlgorithmIdentifier(alg->hash, alg->padding.scheme, salt);
    auto element = x509::der::parseWhole(written);
    if (!element.ok()) std::abort();
    auto back = x509::readSignatureAlgorithm(*element);
    if (!back || !(*back == *alg)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  gBegin = data;
  gEnd = data + size;
  checkCertificate(bytes);

  // The first element against the rest, and the whole input against itself.
  x509::der::Reader r(bytes);
  if (auto first = r.next(); first.ok()) {
    inside(first->whole);
    checkCertificate(first->whole);
    for (auto [leaf, root] : {std::pair{first->whole, r.rest()}, std::pair{bytes, bytes}}) {
      auto leafCert = x509::parseCertificate(leaf);
      auto rootCert = x509::parseCertificate(root);
      const auto at = leafCert.ok() ? leafCert->notBefore : x509::Time();
      auto err =
          x509::verifyCertificateChain(refusingCrypto(), leaf, root, at, x509::kEkuClientAuth);
      if (!leafCert.ok() || !rootCert.ok()) {
        if (!err || err.code()) std::abort();  // a reading error
      } else if (err && !(err.code() && chainStatus(*err.code()))) {
        std::abort();
      }
    }
  }

  // PEM: any text decodes or is refused; a block re-encodes to the same bytes.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto block = x509::pemDecodeFirst(text); block.ok()) {
    if (block->end > size) std::abort();
    auto again = x509::pemDecodeFirst(x509::pemEncode(block->type, block->bytes));
    if (!again.ok() || again->type != block->type || again->bytes != block->bytes) std::abort();
  }
  return 0;
}
