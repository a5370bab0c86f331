// libFuzzer target: the DER reader and the PKCS #7 signer walk over
// arbitrary bytes. Every reading must refuse bad input with an error and
// never read outside the buffer; views it hands out must lie inside the
// input; the strict reading may only accept what its rules allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pe/pkcs7.h"
#include "x509/der.h"

namespace {

const uint8_t* gBegin = nullptr;
const uint8_t* gEnd = nullptr;

void inside(x509::der::Bytes b) {
  if (b.empty()) return;
  if (b.data() < gBegin || b.data() + b.size() > gEnd) std::abort();
}

void walkSigner(x509::der::Bytes signerInfo) {
  auto info = pe::readSignerInfo(signerInfo);
  if (!info.ok()) return;
  inside(info->identity.issuer);
  inside(info->identity.serial);
  inside(info->signature);
  if (info->authenticatedAttributes) {
    inside(info->authenticatedAttributes->whole);
    auto attrs = pe::readAttributes(*info->authenticatedAttributes);
    if (attrs.ok())
      for (const auto& a : *attrs) {
        inside(a.type);
        for (const auto& v : a.values) inside(v.whole);
      }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  gBegin = data;
  gEnd = data + size;

  // The bare reader: consecutive elements, each inside what is left.
  x509::der::Reader r(bytes);
  while (!r.empty()) {
    auto e = r.next();
    if (!e.ok()) break;
    inside(e->whole);
    if (e->content.size() > e->whole.size()) std::abort();
    (void)x509::der::smallInteger(*e);
    (void)x509::der::oidEquals(e->content, "1.2.840.113549.1.7.2");
  }

  auto strict = pe::readSignedData(bytes);
  if (strict.ok() && (strict->signerInfos.size() != 1 || strict->version != 1)) std::abort();
  auto loose = pe::parseSignedData(bytes);
  if (strict.ok() && !loose.ok()) std::abort();
  if (loose.ok()) {
    for (auto c : loose->certificates) {
      inside(c);
      auto id = pe::certificateIdentity(c);
      if (id.ok()) {
        inside(id->issuer);
        inside(id->serial);
      }
    }
    for (auto s : loose->signerInfos) {
      inside(s);
      auto id = pe::signerIdentity(s);
      if (id.ok()) (void)pe::selectSignerCertificate(loose->certificates, *id);
      walkSigner(s);
    }
  }
  auto signer = pe::signerCertificate(bytes);
  if (signer.ok()) {
    inside(*signer);
    if (!strict.ok()) std::abort();
  }
  return 0;
}
