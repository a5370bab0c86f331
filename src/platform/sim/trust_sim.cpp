// The simulated host's trust provider: a real Authenticode check. The image
// digest is recomputed over the ranges the signature covers and compared
// with the one in the SpcIndirectDataContent; the signed attributes must
// name that content and carry its digest; the signer's RSA signature over
// them must verify; and the signer's certificate must chain, at the time
// the caller gives, to a certificate in the machine's trust folder, with
// the code-signing purpose wherever a certificate restricts its purposes.
// Only the first signer of the first PKCS #7 entry is looked at, as the
// system does.
#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "pe/certificate_table.h"
#include "pe/pkcs7.h"
#include "platform/crypto.h"
#include "platform/sim/internal.h"
#include "platform/sim/machine.h"
#include "platform/sim/openssl_util.h"
#include "platform/sim/testing.h"
#include "platform/sim/trust_testing.h"
#include "platform/system_error.h"
#include "platform/trust.h"
#include "x509/certificate.h"

namespace platform {

namespace {

namespace der = x509::der;

// A status with the system's text (system_message_table.h). A Win32
// failure reaches the caller as HRESULT_FROM_WIN32, with the Win32 code's
// text.
base::Error status(uint32_t code) {
  if ((code & 0xFFFF0000u) == 0x80070000u)
    return base::Error::System(code, systemMessage(code & 0xFFFFu));
  return systemError(code);
}

base::Error fromWin32(const base::Error& err) {
  uint32_t code = err.code().value_or(kErrorInvalidParameter);
  return status(code >= 0x10000 ? code : (0x80070000u | code));
}

// A fault rule's code as the call's status.
base::Error faultStatus(const base::Error& err) {
  return status(err.code().value_or(static_cast<uint32_t>(kTrustEFail)));
}

constexpr uint32_t kMaxTable = 16u << 20;
constexpr std::size_t kChunk = 1u << 20;

constexpr std::string_view kOidIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr std::string_view kOidContentType = "1.2.840.113549.1.9.3";
constexpr std::string_view kOidMessageDigest = "1.2.840.113549.1.9.4";

std::optional<HashAlgorithm> hashOf(der::Bytes oid) {
  if (der::oidEquals(oid, "1.3.14.3.2.26")) return HashAlgorithm::Sha1;
  if (der::oidEquals(oid, "2.16.840.1.101.3.4.2.1")) return HashAlgorithm::Sha256;
  if (der::oidEquals(oid, "2.16.840.1.101.3.4.2.2")) return HashAlgorithm::Sha384;
  if (der::oidEquals(oid, "2.16.840.1.101.3.4.2.3")) return HashAlgorithm::Sha512;
  return std::nullopt;
}

// rsaEncryption, or RSA with one of the digests.
bool rsaSignature(der::Bytes oid) {
  for (std::string_view o :
       {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.11",
        "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13"})
    if (der::oidEquals(oid, o)) return true;
  return false;
}

bool sameBytes(der::Bytes a, der::Bytes b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Positional reads through a handle; the handle's position is put back
// when the reader goes away.
class HandleReader : public pe::ReaderAt {
 public:
  explicit HandleReader(File& f) : file_(f) {
    auto pos = file_.seek(0, SeekFrom::Current);
    if (pos.ok()) saved_ = *pos;
  }
  ~HandleReader() override {
    // Best effort: a destructor has nobody to tell, and every read here
    // seeks to its own offset first.
    if (saved_) (void)file_.seek(static_cast<int64_t>(*saved_), SeekFrom::Begin);
  }
  base::Error readAt(uint64_t offset, uint8_t* out, std::size_t n) override {
    auto pos = file_.seek(static_cast<int64_t>(offset), SeekFrom::Begin);
    if (!pos.ok()) return pos.error();
    while (n > 0) {
      auto got = file_.read(out, n);
      if (!got.ok()) return got.error();
      if (*got == 0) return systemError(38);  // ERROR_HANDLE_EOF
      out += *got;
      n -= *got;
    }
    return {};
  }

 private:
  File& file_;
  std::optional<uint64_t> saved_;
};

base::Result<std::vector<uint8_t>> imageDigest(pe::ReaderAt& file, uint64_t size,
                                               const pe::ImageLayout& layout, HashAlgorithm alg) {
  auto hasher = Hasher::create(alg);
  if (!hasher.ok()) return hasher.error();
  auto ranges = pe::authenticodeRanges(layout, size);
  std::vector<uint8_t> buf;
  for (const auto& r : ranges.ranges) {
    uint64_t done = 0;
    while (done < r.length) {
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, r.length - done));
      buf.resize(n);
      if (auto err = file.readAt(r.offset + done, buf.data(), n)) return err;
      if (auto err = hasher->update(buf)) return err;
      done += n;
    }
  }
  std::vector<uint8_t> zeros(ranges.zeroPadding, 0);
  if (auto err = hasher->update(zeros)) return err;
  return hasher->finish();
}

using sim::X509Ptr;

X509Ptr parseX509(der::Bytes bytes) {
  const unsigned char* p = bytes.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  if (cert && p != bytes.data() + bytes.size()) cert.reset();
  return cert;
}

// Every certificate of every PEM file in the machine's trust folder.
base::Error loadTrustFolder(X509_STORE* store) {
  auto root = sim::machineRoot();
  if (!root.ok()) return root.error();
  std::string dir = *root + "/" + sim::kTrustDirectory;
  DIR* d = opendir(dir.c_str());
  if (!d) return {};  // an empty store trusts nothing
  std::vector<std::string> names;
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const auto& n : names) {
    auto text = sim::readHostFile(dir + "/" + n);
    if (!text.ok()) return text.error();
    if (!*text) continue;
    sim::BioPtr bio(BIO_new_mem_buf((*text)->data(), static_cast<int>((*text)->size())));
    while (X509Ptr x{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
      X509_STORE_add_cert(store, x.get());
    }
  }
  return {};
}

uint32_t chainStatus(int err) {
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kCertEExpired;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return kCertEUntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return kCertEChaining;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return kTrustECertSignature;
    case X509_V_ERR_INVALID_CA:
      return kCertERole;
    case X509_V_ERR_INVALID_PURPOSE:
      return kCertEWrongUsage;
    default:
      return kTrustEFail;
  }
}

// The signer's chain to the trust folder at `at`, with the code-signing
// purpose allowed by every certificate that restricts its purposes.
base::Error verifyChain(X509* signer, const std::vector<der::Bytes>& bundled, WallTime at) {
  sim::X509StorePtr store(X509_STORE_new());
  sim::X509StackPtr extra(sk_X509_new_null());
  sim::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !extra || !ctx) return status(kTrustEFail);
  if (auto err = loadTrustFolder(store.get())) return status(kTrustEFail);
  for (der::Bytes c : bundled) {
    if (X509Ptr x = parseX509(c)) sk_X509_push(extra.get(), x.release());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), signer, extra.get()) != 1)
    return status(kTrustEFail);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(
      param, static_cast<time_t>(
                 std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count()));
  if (X509_verify_cert(ctx.get()) != 1)
    return status(chainStatus(X509_STORE_CTX_get_error(ctx.get())));
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* x = sk_X509_value(chain, i);
    if ((X509_get_extension_flags(x) & EXFLAG_XKUSAGE) &&
        !(X509_get_extended_key_usage(x) & (XKU_CODE_SIGN | XKU_ANYEKU)))
      return status(kCertEWrongUsage);
  }
  return {};
}

// The verifying call's work, on an open handle.
base::Error verifyImage(File& file, WallTime at) {
  auto info = file.info();
  if (!info.ok()) return fromWin32(info.error());
  const uint64_t size = info->size;
  HandleReader reader(file);

  auto layout = pe::imageLayout(reader, size);
  if (!layout.ok()) return status(kTrustESubjectFormUnknown);
  const pe::DataDirectory dir = layout->certificates;
  if (dir.address == 0 || dir.size == 0) return status(kTrustENoSignature);
  if (dir.size > kMaxTable || dir.address > size || dir.size > size - dir.address)
    return status(kTrustENoSignature);
  std::vector<uint8_t> table(dir.size);
  if (auto err = reader.readAt(dir.address, table.data(), table.size())) return fromWin32(err);
  auto entries = pe::certificateEntries(table);
  if (!entries.ok()) return status(kTrustENoSignature);
  const pe::CertificateEntry* entry = nullptr;
  for (const auto& e : *entries) {
    if (e.revision == pe::kCertificateRevision2 && e.type == pe::kCertificateTypePkcsSignedData) {
      entry = &e;
      break;
    }
  }
  if (!entry) return status(kTrustENoSignature);

  auto sd = pe::parseSignedData(entry->body);
  if (!sd.ok() || sd->signerInfos.empty() || !sd->content ||
      !der::oidEquals(sd->contentType.content, kOidIndirectData))
    return status(kTrustENoSignature);

  // SpcIndirectDataContent: the image's data description, then its digest.
  const der::Element& indirect = *sd->content;
  if (indirect.tag != der::kSequence) return status(kTrustENoSignature);
  der::Reader ir(indirect.content);
  auto data = ir.expect(der::kSequence);
  auto digestInfo = ir.expect(der::kSequence);
  if (!data.ok() || !digestInfo.ok()) return status(kTrustENoSignature);
  der::Reader dr(digestInfo->content);
  auto algId = dr.expect(der::kSequence);
  auto claimed = dr.expect(der::kOctetString);
  if (!algId.ok() || !claimed.ok()) return status(kTrustENoSignature);
  auto algOid = der::Reader(algId->content).expect(der::kObjectIdentifier);
  if (!algOid.ok()) return status(kTrustENoSignature);
  auto imageAlg = hashOf(algOid->content);
  if (!imageAlg) return status(kNteBadAlgId);
  auto actual = imageDigest(reader, size, *layout, *imageAlg);
  if (!actual.ok()) return fromWin32(actual.error());
  if (!sameBytes(*actual, claimed->content)) return status(kTrustEBadDigest);

  auto signer = pe::readSignerInfo(sd->signerInfos.front());
  if (!signer.ok() || !signer->authenticatedAttributes) return status(kTrustENoSignature);
  auto index = pe::selectSignerCertificate(sd->certificates, signer->identity);
  if (!index.ok()) return status(kTrustENoSignerCert);
  der::Bytes signerDer = sd->certificates[*index];
  auto signerCert = x509::parseCertificate(signerDer);
  X509Ptr signerX509 = parseX509(signerDer);
  if (!signerCert.ok() || !signerX509) return status(kTrustENoSignerCert);

  auto attrAlg = hashOf(signer->digestAlgorithm);
  if (!attrAlg || !rsaSignature(signer->signatureAlgorithm)) return status(kNteBadAlgId);
  auto attributes = pe::readAttributes(*signer->authenticatedAttributes);
  if (!attributes.ok()) return status(kTrustENoSignature);
  // The content's digest covers its value octets, without the SEQUENCE's
  // own tag and length.
  auto contentDigest = digest(*attrAlg, indirect.content);
  if (!contentDigest.ok()) return status(kTrustEFail);
  bool typeOk = false, digestOk = false;
  for (const auto& a : *attributes) {
    if (a.values.size() != 1) continue;
    const der::Element& v = a.values.front();
    if (der::oidEquals(a.type, kOidContentType))
      typeOk = v.tag == der::kObjectIdentifier && der::oidEquals(v.content, kOidIndirectData);
    if (der::oidEquals(a.type, kOidMessageDigest))
      digestOk = v.tag == der::kOctetString && sameBytes(v.content, *contentDigest);
  }
  if (!typeOk || !digestOk) return status(kTrustEBadDigest);

  // The signature covers the attributes encoded as a SET, not with their
  // [0] IMPLICIT tag.
  std::vector<uint8_t> signedBytes(signer->authenticatedAttributes->whole.begin(),
                                   signer->authenticatedAttributes->whole.end());
  signedBytes[0] = der::kSet;
  auto attrsDigest = digest(*attrAlg, signedBytes);
  if (!attrsDigest.ok()) return status(kTrustEFail);
  if (verifyRsaSignature(signerCert->spkiDer, *attrAlg, SignaturePadding{}, *attrsDigest,
                         signer->signature))
    return status(kTrustEBadDigest);

  return verifyChain(signerX509.get(), sd->certificates, at);
}

}  // namespace

TrustVerdict verifyFileTrust(const std::string& path, File* file, uint32_t providerFlags,
                             WallTime at) {
  TrustVerdict verdict;
  auto abs = sim::absoluteWindowsPath(path);
  std::string object = abs.ok() ? *abs : path;
  if (auto fault = sim::checkFault(sim::kOpTrustVerify, object)) {
    verdict.verify = faultStatus(fault);
  } else if (!abs.ok()) {
    verdict.verify = fromWin32(abs.error());
  } else if (file && file->isOpen()) {
    verdict.verify = verifyImage(*file, at);
  } else {
    OpenOptions o;
    o.access = kAccessRead;
    o.share = kShareRead;
    auto own = openFile(*abs, o);
    verdict.verify = own.ok() ? verifyImage(*own, at) : fromWin32(own.error());
  }
  // The provider flags only steer network retrieval, which the simulated
  // host never does.
  (void)providerFlags;
  if (auto fault = sim::checkFault(sim::kOpTrustClose, object)) verdict.close = faultStatus(fault);
  return verdict;
}

}  // namespace platform
