/*
 * Makes an RSA key whose private operation is performed by a callback rather than by key material
 * in the process, by registering a built-in OpenSSL 3 provider. makeExtsignKey loads that provider
 * once, reads n and e from a SubjectPublicKeyInfo, and imports them along with a shared
 * ExtsignSigner through the key management functions, which yields an EVP_PKEY bound to this
 * provider. When OpenSSL signs with such a key, the signature functions collect the hash, padding
 * and salt settings in a SigCtx, hash the data when asked, and pass the digest to the signer. The
 * signer records the outcome of each attempt for ExtsignKey::lastSignerError. Only the public half
 * can be exported.
 */
#include "platform/sim/extsign_provider.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace platform::sim {

// ---------------------------------------------------------------------------
// The signer shared by a key and its copies.

class ExtsignSigner {
 public:
  // fn_ may be empty; sign then fails with "no signer" and never calls it.
  explicit ExtsignSigner(DigestSigner fn) : fn_(std::move(fn)) {}

  base::Result<std::vector<uint8_t>> sign(HashAlgorithm alg, std::span<const uint8_t> digest,
                                          const SignaturePadding& padding) {
    // Starts as an error, so an empty fn_ still returns and records a failure.
    base::Result<std::vector<uint8_t>> result = base::Error::New("no signer");
    if (fn_) {
      // The callback runs inside OpenSSL's C code: nothing may unwind through it.
      try {
        result = fn_(alg, digest, padding);
      } catch (const std::exception& e) {
        result = base::Error::New(std::string("signer failed: ") + e.what());
      } catch (...) {
        result = base::Error::New("signer failed");
      }
    }
    // Every call records its outcome; a success stores an empty error and so clears the earlier
    // one.
    record(result.error());
    return result;
  }

  // signDigest also calls this, to record refusals found before the callback runs. lastSignerError
  // can then explain failures that OpenSSL reports only as a failed operation.
  void record(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = std::move(err);
  }

  base::Error last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  DigestSigner fn_;
  // mu_ guards last_, because the copies of a key share one signer and may sign from several
  // threads.
  mutable std::mutex mu_;
  base::Error last_;
};

// A key made without a signer has nothing to report and returns an empty error.
base::Error ExtsignKey::lastSignerError() const { return signer ? signer->last() : base::Error(); }

namespace {

using DispatchFn = void (*)(void);

// The import parameter that hands a key its signer: the address of a
// std::shared_ptr<ExtsignSigner>, copied during the import call.
constexpr const char* kSignerParam = "extsign-signer";
// makeExtsignKey fetches the key management with the property "provider=extsign", which matches
// this name.
constexpr const char* kProviderName = "extsign";
constexpr const char* kSignatureName = "EXTSIGN-RSA";

// Puts the text on OpenSSL's error queue, so callers of EVP functions can see why the provider
// returned 0.
void raise(const char* text) { ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "%s", text); }

// The provider signs only what the machine key signs.
std::optional<HashAlgorithm> signableHash(const char* name) {
  // The name is resolved through OpenSSL, so any alias of SHA-256, SHA-384 or SHA-512 is accepted.
  // SHA-1 and unknown names give nullopt, with the fetch error cleared.
  if (name == nullptr || *name == '\0') return std::nullopt;
  EvpMdPtr md(EVP_MD_fetch(nullptr, name, nullptr));
  if (!md) {
    ERR_clear_error();
    return std::nullopt;
  }
  if (EVP_MD_is_a(md.get(), "SHA2-256")) return HashAlgorithm::Sha256;
  if (EVP_MD_is_a(md.get(), "SHA2-384")) return HashAlgorithm::Sha384;
  if (EVP_MD_is_a(md.get(), "SHA2-512")) return HashAlgorithm::Sha512;
  return std::nullopt;
}

// Maps back to OpenSSL names for sigGetCtxParams; a value outside the enum falls back to SHA2-256.
const char* opensslHashName(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::Sha1:
      return "SHA1";
    case HashAlgorithm::Sha256:
      return "SHA2-256";
    case HashAlgorithm::Sha384:
      return "SHA2-384";
    case HashAlgorithm::Sha512:
      return "SHA2-512";
  }
  return "SHA2-256";
}

// ---------------------------------------------------------------------------
// Key management.

struct KeyData {
  // n and e are the public numbers. signer takes the place of the private half and is shared with
  // every copy of the key.
  BignumPtr n;
  BignumPtr e;
  std::shared_ptr<ExtsignSigner> signer;

  // Both return 0 for a key that has no modulus yet.
  int bytes() const { return n ? BN_num_bytes(n.get()) : 0; }
  int bits() const { return n ? BN_num_bits(n.get()) : 0; }
};

void* kmNew(void*) { return new (std::nothrow) KeyData(); }

void kmFree(void* kd) { delete static_cast<KeyData*>(kd); }

// A key has its public half when it holds n and e, and its private half when it carries a signer.
int kmHas(const void* kd, int selection) {
  auto* k = static_cast<const KeyData*>(kd);
  if (k == nullptr) return 0;
  int ok = 1;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) ok = ok && k->n && k->e;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) ok = ok && k->signer != nullptr;
  return ok;
}

int kmMatch(const void* kd1, const void* kd2, int selection) {
  auto* a = static_cast<const KeyData*>(kd1);
  auto* b = static_cast<const KeyData*>(kd2);
  // A selection that asks for neither half always matches.
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
  if (!a->n || !a->e || !b->n || !b->e) return 0;
  return BN_cmp(a->n.get(), b->n.get()) == 0 && BN_cmp(a->e.get(), b->e.get()) == 0;
}

// Imports whatever public parts are given (a key from another provider is
// imported this way to be compared with ours), plus the signer when the
// parameters carry one.
int kmImport(void* kd, int selection, const OSSL_PARAM params[]) {
  auto* k = static_cast<KeyData*>(kd);
  if (k == nullptr) return 0;
  // Only public or private selections import anything; other selections succeed without reading a
  // parameter.
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
  const OSSL_PARAM* pn = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_N);
  const OSSL_PARAM* pe = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_E);
  if (pn == nullptr || pe == nullptr) return 0;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Both numbers are wrapped before the check, so one that was read is freed when the other fails.
  const bool read = OSSL_PARAM_get_BN(pn, &n) && OSSL_PARAM_get_BN(pe, &e);
  BignumPtr nOwned(n), eOwned(e);
  if (!read) return 0;
  k->n = std::move(nOwned);
  k->e = std::move(eOwned);
  const OSSL_PARAM* ps = OSSL_PARAM_locate_const(params, kSignerParam);
  if (ps != nullptr) {
    // The parameter must be exactly a pointer's bytes: the address of a std::shared_ptr that the
    // caller keeps alive for this call. The shared_ptr is copied, so the key then shares ownership
    // of the signer.
    if (ps->data_type != OSSL_PARAM_OCTET_STRING || ps->data_size != sizeof(void*)) return 0;
    void* holder = nullptr;
    std::memcpy(&holder, ps->data, sizeof(holder));
    k->signer = *static_cast<std::shared_ptr<ExtsignSigner>*>(holder);
  }
  return 1;
}

const OSSL_PARAM* kmImportTypes(int selection) {
  static const OSSL_PARAM types[] = {
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
      OSSL_PARAM_octet_string(kSignerParam, nullptr, 0),
      OSSL_PARAM_END,
  };
  // One list serves either half, because the signer parameter travels with the key pair.
  return (selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0 ? types : nullptr;
}

// Only the public half can leave: any request that includes the private key
// (which is how OpenSSL moves a key to another provider to operate on it)
// is refused, so signing always comes back to this provider.
int kmExport(void* kd, int selection, OSSL_CALLBACK* cb, void* cbarg) {
  auto* k = static_cast<KeyData*>(kd);
  // A key without public numbers cannot be exported at all.
  if (k == nullptr || !k->n || !k->e) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) return 0;
  // A request for no public part is refused as well, so export only ever hands out n and e.
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return 0;
  OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, k->n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, k->e.get())) {
    return 0;
  }
  OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  // The callback's result becomes the export's result; the parameters are freed after it returns.
  return params ? cb(params.get(), cbarg) : 0;
}

const OSSL_PARAM* kmExportTypes(int selection) {
  static const OSSL_PARAM types[] = {
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
      OSSL_PARAM_END,
  };
  return (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ? types : nullptr;
}

// Only the requested parameters are filled in. The maximum size is the modulus length in bytes,
// which is also the signature length signDigest enforces.
int kmGetParams(void* kd, OSSL_PARAM params[]) {
  auto* k = static_cast<KeyData*>(kd);
  if (k == nullptr) return 0;
  OSSL_PARAM* p = nullptr;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, k->bits()))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, BN_security_bits(k->bits(), -1)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, k->bytes()))
    return 0;
  // SHA256 is reported as the default digest, which is also the digest sigDigestSignInit uses when
  // given no name.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, "SHA256"))
    return 0;
  // Asking for n or e of a key that has none fails the whole request.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_N)) != nullptr &&
      (!k->n || !OSSL_PARAM_set_BN(p, k->n.get())))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_E)) != nullptr &&
      (!k->e || !OSSL_PARAM_set_BN(p, k->e.get())))
    return 0;
  return 1;
}

const OSSL_PARAM* kmGettableParams(void*) {
  static const OSSL_PARAM types[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
      OSSL_PARAM_END,
  };
  return types;
}

// Signature operations on our keys are looked up under a name no other
// provider offers, so OpenSSL never pairs them with another provider's RSA
// signature (which would need the private key), and our signature never
// serves ordinary RSA keys.
const char* kmQueryOperationName(int operationId) {
  return operationId == OSSL_OP_SIGNATURE ? kSignatureName : nullptr;
}

// Copies only the selected halves: the numbers are duplicated and the signer is shared. A failed
// BN_dup frees the partial copy through the unique_ptr.
void* kmDup(const void* kd, int selection) {
  auto* from = static_cast<const KeyData*>(kd);
  std::unique_ptr<KeyData> k(new (std::nothrow) KeyData());
  if (!k) return nullptr;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && from->n && from->e) {
    k->n.reset(BN_dup(from->n.get()));
    k->e.reset(BN_dup(from->e.get()));
    if (!k->n || !k->e) return nullptr;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) k->signer = from->signer;
  return k.release();
}

const OSSL_DISPATCH kKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, reinterpret_cast<DispatchFn>(kmNew)},
    {OSSL_FUNC_KEYMGMT_FREE, reinterpret_cast<DispatchFn>(kmFree)},
    {OSSL_FUNC_KEYMGMT_HAS, reinterpret_cast<DispatchFn>(kmHas)},
    {OSSL_FUNC_KEYMGMT_MATCH, reinterpret_cast<DispatchFn>(kmMatch)},
    {OSSL_FUNC_KEYMGMT_IMPORT, reinterpret_cast<DispatchFn>(kmImport)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, reinterpret_cast<DispatchFn>(kmImportTypes)},
    {OSSL_FUNC_KEYMGMT_EXPORT, reinterpret_cast<DispatchFn>(kmExport)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, reinterpret_cast<DispatchFn>(kmExportTypes)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, reinterpret_cast<DispatchFn>(kmGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, reinterpret_cast<DispatchFn>(kmGettableParams)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, reinterpret_cast<DispatchFn>(kmQueryOperationName)},
    {OSSL_FUNC_KEYMGMT_DUP, reinterpret_cast<DispatchFn>(kmDup)},
    {0, nullptr},
};

// ---------------------------------------------------------------------------
// Signature.

struct SigCtx {
  // Points at KeyData owned by OpenSSL's key object, not by this context.
  const KeyData* key = nullptr;
  std::optional<HashAlgorithm> hash;
  std::optional<HashAlgorithm> mgf1;
  int pad = RSA_PKCS1_PADDING;
  // Means "salt length equals hash length"; initCommon resets it on every init.
  int32_t salt = kPssSaltEqualsHash;  // in SignaturePadding terms
  // Hash context used only by the digest-sign path; sigSignInit leaves it untouched.
  EvpMdCtxPtr md;
};

void* sigNewCtx(void*, const char*) { return new (std::nothrow) SigCtx(); }

void sigFreeCtx(void* vctx) { delete static_cast<SigCtx*>(vctx); }

void* sigDupCtx(void* vctx) {
  auto* from = static_cast<SigCtx*>(vctx);
  std::unique_ptr<SigCtx> c(new (std::nothrow) SigCtx());
  if (!c) return nullptr;
  c->key = from->key;
  c->hash = from->hash;
  c->mgf1 = from->mgf1;
  c->pad = from->pad;
  c->salt = from->salt;
  if (from->md) {
    c->md.reset(EVP_MD_CTX_new());
    // The running hash state is copied too, so a duplicated context can finish a digest-sign on
    // its own.
    if (!c->md || !EVP_MD_CTX_copy_ex(c->md.get(), from->md.get())) return nullptr;
  }
  return c.release();
}

// The pad mode may arrive as an integer or as a name; only the PKCS#1 v1.5 and PSS names are
// recognised.
bool readPadMode(const OSSL_PARAM* p, int* out) {
  if (p->data_type == OSSL_PARAM_INTEGER) return OSSL_PARAM_get_int(p, out) != 0;
  const char* s = nullptr;
  if (!OSSL_PARAM_get_utf8_string_ptr(p, &s)) return false;
  std::string_view v(s);
  if (v == OSSL_PKEY_RSA_PAD_MODE_PKCSV15) {
    *out = RSA_PKCS1_PADDING;
  } else if (v == OSSL_PKEY_RSA_PAD_MODE_PSS) {
    *out = RSA_PKCS1_PSS_PADDING;
  } else {
    return false;
  }
  return true;
}

// Translates OpenSSL's integer salt convention. Non-negative values are byte counts, the digest
// value maps to kPssSaltEqualsHash, the auto and max variants all become kPssSaltAuto, and other
// negative values are refused. out is written only on success.
bool saltFromInt(int v, int32_t* out) {
  if (v >= 0) {
    *out = v;
  } else if (v == RSA_PSS_SALTLEN_DIGEST) {
    *out = kPssSaltEqualsHash;
  } else if (v == RSA_PSS_SALTLEN_AUTO || v == RSA_PSS_SALTLEN_MAX || v == -4) {
    // -4 is "auto, at most the digest length" in newer releases.
    *out = kPssSaltAuto;
  } else {
    return false;
  }
  return true;
}

bool readSalt(const OSSL_PARAM* p, int32_t* out) {
  if (p->data_type == OSSL_PARAM_INTEGER) {
    int v = 0;
    return OSSL_PARAM_get_int(p, &v) && saltFromInt(v, out);
  }
  const char* s = nullptr;
  if (!OSSL_PARAM_get_utf8_string_ptr(p, &s)) return false;
  std::string_view v(s);
  if (v == "digest") {
    *out = kPssSaltEqualsHash;
    return true;
  }
  if (v == "max" || v == "auto" || v == "auto-digestmax") {
    *out = kPssSaltAuto;
    return true;
  }
  // Decimal text is limited to nine digits, so n cannot overflow an int; 999999999 still fits.
  if (v.empty() || v.size() > 9) return false;
  int n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + (ch - '0');
  }
  *out = n;
  return true;
}

int sigSetCtxParams(void* vctx, const OSSL_PARAM params[]) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (c == nullptr) return 0;
  // A null list sets nothing and succeeds.
  if (params == nullptr) return 1;
  const OSSL_PARAM* p = nullptr;
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST)) != nullptr) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
    auto h = signableHash(name);
    if (!h) {
      raise("digest not supported by the external signer");
      return 0;
    }
    c->hash = h;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) != nullptr) {
    int pad = 0;
    // Integer pad modes other than PKCS#1 v1.5 and PSS are refused here, even though readPadMode
    // accepted them.
    if (!readPadMode(p, &pad) || (pad != RSA_PKCS1_PADDING && pad != RSA_PKCS1_PSS_PADDING)) {
      raise("padding not supported by the external signer");
      return 0;
    }
    c->pad = pad;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN)) != nullptr) {
    // A salt that does not parse leaves the previous value in place and fails the call.
    if (!readSalt(p, &c->salt)) return 0;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST)) != nullptr) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
    auto h = signableHash(name);
    if (!h) {
      raise("MGF1 digest not supported by the external signer");
      return 0;
    }
    c->mgf1 = h;
  }
  return 1;
}

const OSSL_PARAM* sigSettableCtxParams(void*, void*) {
  static const OSSL_PARAM types[] = {
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PROPERTIES, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_PROPERTIES, nullptr, 0),
      OSSL_PARAM_END,
  };
  return types;
}

int sigGetCtxParams(void* vctx, OSSL_PARAM params[]) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (c == nullptr) return 0;
  OSSL_PARAM* p = nullptr;
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID)) != nullptr) {
    // The algorithm identifier depends on the hash, so it cannot be reported before a hash is
    // chosen.
    if (!c->hash) return 0;
    const bool pss = c->pad == RSA_PKCS1_PSS_PADDING;
    // Either salt sentinel is reported as the hash length; for SHA-256 with the default salt, the
    // identifier states 32 bytes.
    const auto salt = static_cast<uint32_t>(c->salt >= 0 ? c->salt : hashSize(*c->hash));
    auto der = x509::signatureAlgorithmIdentifier(
        *c->hash, pss ? RsaPadding::Pss : RsaPadding::Pkcs1v15, salt);
    if (!OSSL_PARAM_set_octet_string(p, der.data(), der.size())) return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST)) != nullptr) {
    if (!c->hash || !OSSL_PARAM_set_utf8_string(p, opensslHashName(*c->hash))) return 0;
  }
  return 1;
}

const OSSL_PARAM* sigGettableCtxParams(void*, void*) {
  static const OSSL_PARAM types[] = {
      OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_END,
  };
  return types;
}

// Binds the key and clears the settings of any earlier operation on this context, so every init
// starts from PKCS#1 v1.5 with no hash chosen.
int initCommon(SigCtx* c, void* vkey) {
  c->key = static_cast<const KeyData*>(vkey);
  // A key without a signer, such as one imported only for comparison, cannot sign.
  if (c->key == nullptr || !c->key->n || c->key->signer == nullptr) {
    raise("external signer key has no signer");
    return 0;
  }
  c->hash.reset();
  c->mgf1.reset();
  c->pad = RSA_PKCS1_PADDING;
  c->salt = kPssSaltEqualsHash;
  return 1;
}

int sigSignInit(void* vctx, void* vkey, const OSSL_PARAM params[]) {
  auto* c = static_cast<SigCtx*>(vctx);
  // Parameters are applied after the reset, so they override the defaults.
  return c != nullptr && initCommon(c, vkey) && sigSetCtxParams(c, params);
}

int signDigest(SigCtx* c, unsigned char* sig, size_t* siglen, size_t sigsize,
               const unsigned char* tbs, size_t tbslen) {
  // The signature is always the modulus length; for a 2048-bit key that is 256 bytes.
  auto need = static_cast<size_t>(c->key->bytes());
  // A null buffer is OpenSSL's size query: the length is reported without calling the signer.
  if (sig == nullptr) {
    *siglen = need;
    return 1;
  }
  ExtsignSigner& signer = *c->key->signer;
  // Refusals found here are recorded on the signer and also raised on OpenSSL's queue, so both
  // lastSignerError and OpenSSL's callers see them.
  auto fail = [&](const char* text) {
    signer.record(base::Error::New(text));
    raise(text);
    return 0;
  };
  if (!c->hash) return fail("no digest chosen for the external signer");
  // tbs is already a digest here; with SHA-384 it must be exactly 48 bytes.
  if (tbslen != hashSize(*c->hash)) return fail("digest length does not match its algorithm");
  if (sigsize < need) return fail("signature buffer too small");
  SignaturePadding padding;
  if (c->pad == RSA_PKCS1_PSS_PADDING) {
    // An MGF1 hash is accepted only when it equals the signature hash; the signer is never given a
    // separate MGF1 choice.
    if (c->mgf1 && *c->mgf1 != *c->hash) return fail("MGF1 digest differs from the digest");
    padding.scheme = RsaPadding::Pss;
    padding.pssSaltLength = c->salt;
  }
  auto result = signer.sign(*c->hash, std::span<const uint8_t>(tbs, tbslen), padding);
  // sign has already recorded this error, so here it is only raised.
  if (!result.ok()) {
    raise(result.error().text().c_str());
    return 0;
  }
  // The callback must return exactly the modulus length; a shorter result is refused, not padded.
  if (result->size() != need) return fail("external signer returned a signature of the wrong size");
  std::memcpy(sig, result->data(), need);
  *siglen = need;
  return 1;
}

int sigSign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize,
            const unsigned char* tbs, size_t tbslen) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (c == nullptr || c->key == nullptr) return 0;
  return signDigest(c, sig, siglen, sigsize, tbs, tbslen);
}

int sigDigestSignInit(void* vctx, const char* mdname, void* vkey, const OSSL_PARAM params[]) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (c == nullptr || !initCommon(c, vkey)) return 0;
  // Without a digest name, SHA256 is used, as kmGetParams advertises.
  auto h = signableHash(mdname != nullptr && *mdname != '\0' ? mdname : "SHA256");
  if (!h) {
    raise("digest not supported by the external signer");
    return 0;
  }
  c->hash = h;
  if (!c->md) c->md.reset(EVP_MD_CTX_new());
  // The hash context is kept across inits; EVP_DigestInit_ex2 restarts it for the new operation.
  if (!c->md || !EVP_DigestInit_ex2(c->md.get(), evpDigest(*h), nullptr)) return 0;
  return sigSetCtxParams(c, params);
}

int sigDigestSignUpdate(void* vctx, const unsigned char* data, size_t len) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (c == nullptr || !c->md) return 0;
  return EVP_DigestUpdate(c->md.get(), data, len);
}

int sigDigestSignFinal(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize) {
  auto* c = static_cast<SigCtx*>(vctx);
  if (c == nullptr || c->key == nullptr || !c->md) return 0;
  // A size query goes straight to signDigest without finishing the running hash, so the real call
  // can still finish it.
  if (sig == nullptr) return signDigest(c, nullptr, siglen, 0, nullptr, 0);
  unsigned char dgst[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (!EVP_DigestFinal_ex(c->md.get(), dgst, &dlen)) return 0;
  return signDigest(c, sig, siglen, sigsize, dgst, dlen);
}

int sigDigestSign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize,
                  const unsigned char* tbs, size_t tbslen) {
  auto* c = static_cast<SigCtx*>(vctx);
  // One-shot digest-sign needs the hash chosen by sigDigestSignInit.
  if (c == nullptr || c->key == nullptr || !c->hash) return 0;
  if (sig == nullptr) return signDigest(c, nullptr, siglen, 0, nullptr, 0);
  unsigned char dgst[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (!EVP_Digest(tbs, tbslen, dgst, &dlen, evpDigest(*c->hash), nullptr)) return 0;
  return signDigest(c, sig, siglen, sigsize, dgst, dlen);
}

const OSSL_DISPATCH kSignatureFunctions[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, reinterpret_cast<DispatchFn>(sigNewCtx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, reinterpret_cast<DispatchFn>(sigFreeCtx)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, reinterpret_cast<DispatchFn>(sigDupCtx)},
    {OSSL_FUNC_SIGNATURE_SIGN_INIT, reinterpret_cast<DispatchFn>(sigSignInit)},
    {OSSL_FUNC_SIGNATURE_SIGN, reinterpret_cast<DispatchFn>(sigSign)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, reinterpret_cast<DispatchFn>(sigDigestSignInit)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, reinterpret_cast<DispatchFn>(sigDigestSignUpdate)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, reinterpret_cast<DispatchFn>(sigDigestSignFinal)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, reinterpret_cast<DispatchFn>(sigDigestSign)},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, reinterpret_cast<DispatchFn>(sigGetCtxParams)},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, reinterpret_cast<DispatchFn>(sigGettableCtxParams)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, reinterpret_cast<DispatchFn>(sigSetCtxParams)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, reinterpret_cast<DispatchFn>(sigSettableCtxParams)},
    {0, nullptr},
};

// ---------------------------------------------------------------------------
// The provider.

const OSSL_ALGORITHM kKeymgmtAlgorithms[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=extsign", kKeymgmtFunctions,
     "RSA key that signs through a callback"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Offered only under kSignatureName, the name kmQueryOperationName returns for this provider's
// keys.
const OSSL_ALGORITHM kSignatureAlgorithms[] = {
    {kSignatureName, "provider=extsign", kSignatureFunctions, "RSA signature through a callback"},
    {nullptr, nullptr, nullptr, nullptr},
};

// noCache = 0 lets OpenSSL cache the lookups, because these tables never change.
const OSSL_ALGORITHM* providerQuery(void*, int operationId, int* noCache) {
  *noCache = 0;
  switch (operationId) {
    case OSSL_OP_KEYMGMT:
      return kKeymgmtAlgorithms;
    case OSSL_OP_SIGNATURE:
      return kSignatureAlgorithms;
    default:
      return nullptr;
  }
}

void providerTeardown(void*) {}

int providerInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** provctx) {
  static const OSSL_DISPATCH functions[] = {
      {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<DispatchFn>(providerQuery)},
      {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<DispatchFn>(providerTeardown)},
      {0, nullptr},
  };
  // The provider keeps no state; provctx only needs to be a non-null address.
  static int context = 0;
  *out = functions;
  *provctx = &context;
  return 1;
}

}  // namespace

base::Error loadExtsignProvider() {
  // The outcome of the first load is kept and returned on every later call, failures included.
  static std::once_flag once;
  static base::Error outcome;
  // Both providers stay loaded for the life of the process; they are
  // unloaded at exit, before OpenSSL's own clean-up runs.
  static OSSL_PROVIDER* defaultProvider = nullptr;
  static OSSL_PROVIDER* extsignProvider = nullptr;
  std::call_once(once, [] {
    // OpenSSL registers its clean-up when it initializes; ours, registered
    // afterwards, runs first.
    OPENSSL_init_crypto(0, nullptr);
    // The callback unloads the extsign provider first, then the default one, the reverse of the
    // order they were loaded in.
    std::atexit([] {
      if (extsignProvider != nullptr) OSSL_PROVIDER_unload(extsignProvider);
      if (defaultProvider != nullptr) OSSL_PROVIDER_unload(defaultProvider);
    });
    // Loading any provider explicitly turns off the automatic loading of
    // the default one, so it is loaded first.
    defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    if (defaultProvider == nullptr) {
      outcome = opensslError("load the default OpenSSL provider");
      return;
    }
    // Registers providerInit under kProviderName in the default library context, then loads it
    // from there.
    if (!OSSL_PROVIDER_add_builtin(nullptr, kProviderName, providerInit) ||
        (extsignProvider = OSSL_PROVIDER_load(nullptr, kProviderName)) == nullptr) {
      outcome = opensslError("load the external signer provider");
    }
  });
  return outcome;
}

base::Result<ExtsignKey> makeExtsignKey(std::span<const uint8_t> spkiDer, DigestSigner signer) {
  if (auto err = loadExtsignProvider()) return err;
  auto pub = publicKeyFromSpki(spkiDer);
  if (!pub.ok()) return pub.error();
  // Only plain RSA keys are accepted; RSA-PSS keys are refused.
  if (EVP_PKEY_get_base_id(pub->get()) != EVP_PKEY_RSA) {
    return base::Error::New("external signer key: not an RSA public key");
  }
  auto numbers = rsaNumbers(pub->get(), "external signer key: read the public key");
  if (!numbers.ok()) return numbers.error();

  ExtsignKey key;
  key.signer = std::make_shared<ExtsignSigner>(std::move(signer));
  // The address of key.signer travels in the parameters; kmImport copies the shared_ptr during
  // EVP_PKEY_fromdata, while key still holds its own reference.
  void* holder = &key.signer;

  OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, numbers->n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, numbers->e.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), kSignerParam, &holder, sizeof(holder))) {
    return opensslError("external signer key: build parameters");
  }
  OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return opensslError("external signer key: build parameters");
  // Choosing this provider's RSA key management binds the key to it, so later signing with the key
  // comes back here.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", "provider=extsign"));
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    return opensslError("external signer key: make the key");
  }
  // From here on, key.pkey owns made.
  key.pkey.reset(made);
  return key;
}

}  // namespace platform::sim
