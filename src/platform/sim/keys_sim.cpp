// The simulated Microsoft Software Key Storage Provider: persisted RSA keys
// in the machine root (keys_testing.h describes the store), generated and
// used with OpenSSL. Several processes share the store: a key file is
// written whole and only under the store lock, after checking under that
// lock that no other process persisted the name first.
#include <errno.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/crypto.h"
#include "platform/keys.h"
#include "platform/sim/internal.h"
#include "platform/sim/keys_testing.h"
#include "platform/sim/openssl_util.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"

namespace platform {

namespace {

// Pairs a provider status with its fixed English text. ncryptStatusText searches kStatusTexts from
// the top, so if a status appeared twice the first entry would win.
struct StatusText {
  uint32_t status;
  const char* text;
};

// FormatMessageW's English texts (without the trailing line break).
constexpr StatusText kStatusTexts[] = {
    {kNteBadData, "Bad Data."},
    {0x80090006, "Invalid Signature."},
    {kNteBadAlgId, "Invalid algorithm specified."},
    {kNteBadFlags, "Invalid flags specified."},
    {kNteBadType, "Invalid type specified."},
    {kNteBadKeyState, "Key not valid for use in specified state."},
    {0x8009000D, "Key does not exist."},
    {kNteNoMemory, "Insufficient memory available for the operation."},
    {kNteExists, "Object already exists."},
    {kNtePerm, "Access denied."},
    {kNteNotFound, "Object was not found."},
    {kNteBadProvider, "Invalid provider specified."},
    {kNteBadKeyset, "Keyset does not exist"},
    {kNteFail, "An internal error occurred."},
    {0x80090022, "Provider could not perform the action since the context was acquired as silent."},
    {kNteInvalidHandle, "The supplied handle is invalid."},
    {kNteInvalidParameter, "The parameter is incorrect."},
    {kNteBufferTooSmall, "The buffer supplied to a function was too small."},
    {kNteNotSupported, "The requested operation is not supported."},
};

}  // namespace

// Looks the status up in the table and, for any status the table does not list, defers to
// systemMessage, so every status still gets some text.
std::string ncryptStatusText(uint32_t status) {
  for (const auto& s : kStatusTexts)
    if (s.status == status) return s.text;
  return systemMessage(status);
}

// Provider failures in this file go through here, so each error carries the numeric status as its
// code and the matching text; fault() and storeFailure() build on it.
base::Error ncryptError(uint32_t status) {
  return base::Error::System(status, ncryptStatusText(status));
}

// Holds only the machine root captured when the provider opened. Keys opened or created through
// the provider copy it, so they keep using the root that was current at open.
struct ProviderHandle::State {
  std::string root;
};

// Per-key state. mu serializes setKeyProperty, getKeyProperty, finalizeKey, exportKey and signHash
// on one handle. finalized splits the key's life: before it, only properties change; after it,
// pkey is set and export and signing work.
struct KeyHandle::State {
  std::mutex mu;
  std::string root;
  std::string name;  // as the caller spelled it
  bool machine = true;
  bool overwrite = false;
  bool finalized = false;
  uint32_t length = 2048;  // the provider's default RSA size
  uint32_t exportPolicy = 0;
  uint32_t keyUsage = kNcryptAllowAllUsages;
  // Empty on a handle from createPersistedKey until finalizeKey succeeds; openKey fills it from
  // the stored PEM.
  sim::EvpPkeyPtr pkey;
  // When non-empty, exportKey returns these bytes instead of a blob built from pkey. It is only
  // ever set from a stored document or a planted key.
  std::vector<uint8_t> publicBlobOverride;
  // Added to the size exportKey reports after a successful copy, so the returned count can exceed
  // the bytes written; zero keeps the report exact.
  uint32_t exportOverreport = 0;
};

ProviderHandle::ProviderHandle() = default;
ProviderHandle::ProviderHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProviderHandle::ProviderHandle(ProviderHandle&&) noexcept = default;
ProviderHandle& ProviderHandle::operator=(ProviderHandle&&) noexcept = default;
ProviderHandle::~ProviderHandle() = default;

KeyHandle::KeyHandle() = default;
KeyHandle::KeyHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
KeyHandle::KeyHandle(KeyHandle&&) noexcept = default;
KeyHandle& KeyHandle::operator=(KeyHandle&&) noexcept = default;
KeyHandle::~KeyHandle() = default;

namespace {

using Json = nlohmann::json;

// The lock name persist takes, so every key-file write and creation-count update happens under it.
constexpr const char* kStoreLock = "keys";
// validName refuses longer names, which the callers report as an invalid parameter.
constexpr std::size_t kMaxKeyName = 255;

// A fault rule's code read as a provider status, with the provider's text.
base::Error fault(std::string_view op, std::string_view object) {
  // With no matching rule, checkFault's empty error passes through unchanged. A rule with a code
  // becomes a provider status with that code's text; a rule without a code keeps its own error.
  base::Error err = sim::checkFault(op, object);
  if (!err) return err;
  if (auto code = err.code()) return ncryptError(*code);
  return err;
}

// A failure of the host files under the store.
base::Error storeFailure(const base::Error& cause) {
  // Reports host file trouble as kNteFail, with the cause in parentheses after the provider text.
  // Callers see a provider status, and the message still names the host reason.
  return base::Error::System(kNteFail, ncryptStatusText(kNteFail) + " (" + cause.text() + ")");
}

// Lower-case hex, two digits per byte, high nibble first: bytes {0x0A, 0xFF} give "0aff". unhex
// reverses it.
std::string hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Accepts only even-length lower-case hex. An odd length, an upper-case digit or any other
// character gives nullopt, which loadDocument treats as a damaged document.
std::optional<std::vector<uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // For "3c", hi is 3 and lo is 12, giving byte 0x3C.
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Key names compare ignoring ASCII case, so the file name is the lower-case
// name with everything outside [a-z0-9_-] (and a leading '.') escaped.
std::string fileNameOf(std::string_view keyName) {
  // ASCII bytes are lowered, then kept if in [a-z0-9_-] or if a dot not in first place; every
  // other byte becomes %xx. "My Key" gives "my%20key.json" and ".k" gives "%2ek.json". '%' itself
  // is escaped, so two different lowered names never share a file. Bytes of 0x80 and above are
  // escaped unlowered, so only ASCII letters ignore case.
  std::string out;
  for (std::size_t i = 0; i < keyName.size(); i++) {
    unsigned char c = static_cast<unsigned char>(keyName[i]);
    if (c < 0x80) c = static_cast<unsigned char>(std::tolower(c));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        (c == '.' && i > 0)) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      // The buffer holds '%', two hex digits and the terminator; c is at most 0xFF, so the text
      // always fits in four bytes.
      std::snprintf(buf, sizeof buf, "%%%02x", c);
      out += buf;
    }
  }
  return out + ".json";
}

// Machine and user keys live in sibling directories, so one name can exist once in each scope.
std::string scopeDirectory(const std::string& root, bool machine) {
  return root + "/keys/" + (machine ? "machine" : "user");
}

std::string keyPath(const std::string& root, bool machine, std::string_view keyName) {
  return scopeDirectory(root, machine) + "/" + fileNameOf(keyName);
}

// A single JSON object for the whole store, counting creations per scope and escaped name;
// keyCreations reads it.
std::string creationsPath(const std::string& root) { return root + "/keys/creations.json"; }

// Uses the file-name escaping, so names differing only in ASCII case share one counter. For
// example, "Foo" in machine scope counts under "machine/foo.json".
std::string creationsKey(bool machine, std::string_view keyName) {
  return std::string(machine ? "machine/" : "user/") + fileNameOf(keyName);
}

// Creates the store directory before the scope directory, because mkdir makes one level at a time.
// EEXIST counts as success, so processes creating the same directories at once do not fail.
base::Error makeDirectories(const std::string& root, bool machine) {
  for (const std::string& dir : {root + "/keys", scopeDirectory(root, machine)}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Error::New("simulated machine: cannot create " + dir + ": " +
                              std::strerror(errno));
    }
  }
  return {};
}

// Refuses an empty name, one over 255 bytes, or one holding a NUL. Length is counted in the
// caller's bytes, before escaping.
bool validName(std::string_view keyName) {
  return !keyName.empty() && keyName.size() <= kMaxKeyName &&
         keyName.find('\0') == std::string_view::npos;
}

// Writes the private key as unencrypted PEM into a memory BIO, then copies the BIO's bytes into a
// string before the BIO is freed.
base::Result<std::string> privateKeyPem(EVP_PKEY* key) {
  sim::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return sim::opensslError("encode private key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Parses the PEM through OpenSSL's default provider and rejects any key that is not RSA, so a
// stored EC key reads as invalid.
base::Result<sim::EvpPkeyPtr> loadPrivateKey(const std::string& pem) {
  sim::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  sim::EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, nullptr, nullptr,
                                                       nullptr, "provider=default")
                          : nullptr);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return sim::opensslError("invalid stored private key");
  }
  return key;
}

// Checks no range here. setKeyProperty limits lengths to 512–16384 in steps of 64 before
// finalizeKey gets here, while plantKey passes whatever bits the test asks for.
base::Result<sim::EvpPkeyPtr> generateKey(uint32_t bits) {
  sim::EvpPkeyPtr key(
      EVP_PKEY_Q_keygen(nullptr, "provider=default", "RSA", static_cast<std::size_t>(bits)));
  if (!key) return sim::opensslError("generate RSA key");
  return key;
}

// The persisted form: the name as spelled, the three properties and the PEM. public_blob and
// export_overreport are written only when set, so ordinary keys omit them.
Json keyDocument(const KeyHandle::State& s, const std::string& pem) {
  Json j = {{"name", s.name},          {"algorithm", "RSA"},
            {"length", s.length},      {"export_policy", s.exportPolicy},
            {"key_usage", s.keyUsage}, {"private_key", pem}};
  if (!s.publicBlobOverride.empty()) j["public_blob"] = hex(s.publicBlobOverride);
  if (s.exportOverreport != 0) j["export_overreport"] = s.exportOverreport;
  return j;
}

// Fills a key state from its stored document. A damaged document reads as
// bad data, as a damaged key file does on Windows.
base::Error loadDocument(const Json& j, KeyHandle::State& s) {
  // A missing field, a wrong type or an out-of-range number throws inside at() or get() and lands
  // in the catch. That reads as kNteBadData, as does a non-RSA algorithm or an unparsable PEM.
  auto damaged = [] { return ncryptError(kNteBadData); };
  try {
    if (!j.is_object() || j.value("algorithm", "") != "RSA") return damaged();
    s.length = j.at("length").get<uint32_t>();
    s.exportPolicy = j.at("export_policy").get<uint32_t>();
    s.keyUsage = j.at("key_usage").get<uint32_t>();
    auto key = loadPrivateKey(j.at("private_key").get<std::string>());
    if (!key.ok()) return damaged();
    s.pkey = std::move(*key);
    if (j.contains("public_blob")) {
      auto blob = unhex(j.at("public_blob").get<std::string>());
      if (!blob) return damaged();
      s.publicBlobOverride = std::move(*blob);
    }
    // A document without export_overreport loads as zero.
    s.exportOverreport = j.value("export_overreport", 0u);
  } catch (const std::exception&) {
    return damaged();
  }
  return {};
}

// Writes a key document under the store lock. Without `replace`, a key that
// exists already (persisted by anyone, any time) is kNteExists. `count`
// records the write as a creation.
base::Error persist(const std::string& root, bool machine, std::string_view keyName,
                    const Json& doc, bool replace, bool count) {
  // The existence check and the write both happen under the store lock. So of two processes
  // persisting one name without replace, only the first succeeds; the second finds the file and
  // gets kNteExists.
  if (auto err = makeDirectories(root, machine)) return storeFailure(err);
  auto lock = sim::StoreLock::acquire(root, kStoreLock);
  if (!lock.ok()) return storeFailure(lock.error());
  std::string path = keyPath(root, machine, keyName);
  struct stat st;
  if (!replace && ::stat(path.c_str(), &st) == 0) return ncryptError(kNteExists);
  if (auto err = sim::replaceHostFile(path, doc.dump())) return storeFailure(err);
  // Only finalizeKey passes count; plantKey does not, so planted keys never count. Two overwriting
  // finalizes of one name leave its count at 2.
  if (count) {
    auto counts = sim::readJsonStore(creationsPath(root), Json::object());
    if (!counts.ok()) return storeFailure(counts.error());
    std::string k = creationsKey(machine, keyName);
    (*counts)[k] = counts->value(k, 0u) + 1;
    if (auto err = sim::writeJsonStore(creationsPath(root), *counts)) return storeFailure(err);
  }
  return {};
}

// Lays out a 24-byte header of six little-endian 32-bit words: magic, bit length, exponent bytes,
// modulus bytes and two zeros. The big-endian exponent and modulus follow. A 2048-bit key with
// exponent 65537 gives 3 + 256 bytes after the header, 283 in all.
base::Result<std::vector<uint8_t>> publicBlobOf(EVP_PKEY* key, uint32_t length) {
  auto numbers = sim::rsaNumbers(key, "read RSA public key");
  if (!numbers.ok()) return numbers.error();
  const BIGNUM* n = numbers->n.get();
  const BIGNUM* e = numbers->e.get();
  uint32_t expBytes = static_cast<uint32_t>(BN_num_bytes(e));
  // Rounds the stated length up to whole bytes, e.g. 2047 bits gives 256. BN_bn2binpad left-pads
  // the modulus with zeros to that width.
  uint32_t modBytes = (length + 7) / 8;
  std::vector<uint8_t> blob(kBcryptRsaKeyBlobHeaderSize + expBytes + modBytes);
  auto put = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) blob[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, kBcryptRsaPublicMagic);
  put(4, length);
  put(8, expBytes);
  put(12, modBytes);
  put(16, 0);
  put(20, 0);
  BN_bn2binpad(e, blob.data() + 24, static_cast<int>(expBytes));
  BN_bn2binpad(n, blob.data() + 24 + expBytes, static_cast<int>(modBytes));
  return blob;
}

// Only these three properties exist. nullopt makes both the setter and the getter answer
// kNteNotSupported.
std::optional<uint32_t> propertyValue(const KeyHandle::State& s, std::string_view property) {
  if (property == kNcryptLengthProperty) return s.length;
  if (property == kNcryptExportPolicyProperty) return s.exportPolicy;
  if (property == kNcryptKeyUsageProperty) return s.keyUsage;
  return std::nullopt;
}

// Each of these private blob names takes exportKey's refusal path rather than its bad-type path.
bool isPrivateBlob(std::string_view type) {
  return type == kBcryptRsaPrivateBlob || type == kBcryptRsaFullPrivateBlob ||
         type == kNcryptPkcs8PrivateKeyBlob || type == "PRIVATEBLOB" || type == "RSAPRIVATEKEYBLOB";
}

}  // namespace

// Checks run in this order: the fault rule, then the flags, then the provider name. So an injected
// fault wins over any argument error.
base::Result<ProviderHandle> openStorageProvider(std::string_view providerName, uint32_t flags) {
  if (auto err = fault(sim::kOpKeyProvider, providerName)) return err;
  if (flags != 0) return ncryptError(kNteBadFlags);
  if (providerName != kMsKeyStorageProvider) return ncryptError(kNteBadProvider);
  auto root = sim::machineRoot();
  if (!root.ok()) return root.error();
  auto state = std::make_unique<ProviderHandle::State>();
  state->root = *root;
  return ProviderHandle(std::move(state));
}

// Allows only the machine and silent flags. An absent key file reads as the null default and gives
// kNteBadKeyset; a store that cannot be read gives kNteBadData. The handle comes back finalized,
// so its properties can no longer be set.
base::Result<KeyHandle> openKey(const ProviderHandle& provider, std::string_view keyName,
                                uint32_t legacyKeySpec, uint32_t flags) {
  if (!provider.valid()) return ncryptError(kNteInvalidHandle);
  if (auto err = fault(sim::kOpKeyOpen, keyName)) return err;
  if ((flags & ~(kNcryptMachineKeyFlag | kNcryptSilentFlag)) != 0) return ncryptError(kNteBadFlags);
  if (legacyKeySpec > kAtSignature || !validName(keyName)) {
    return ncryptError(kNteInvalidParameter);
  }
  auto state = std::make_unique<KeyHandle::State>();
  state->root = provider.state()->root;
  state->name = std::string(keyName);
  state->machine = (flags & kNcryptMachineKeyFlag) != 0;
  auto doc = sim::readJsonStore(keyPath(state->root, state->machine, keyName), nullptr);
  if (!doc.ok()) return ncryptError(kNteBadData);
  if (doc->is_null()) return ncryptError(kNteBadKeyset);
  if (auto err = loadDocument(*doc, *state)) return err;
  state->finalized = true;
  return KeyHandle(std::move(state));
}

// Builds only an in-memory, unfinalized handle; nothing is written until finalizeKey. The
// existence check here is just an early answer, since another process can persist the name before
// persist checks again under the lock.
base::Result<KeyHandle> createPersistedKey(const ProviderHandle& provider,
                                           std::string_view algorithm, std::string_view keyName,
                                           uint32_t legacyKeySpec, uint32_t flags) {
  if (!provider.valid()) return ncryptError(kNteInvalidHandle);
  if (auto err = fault(sim::kOpKeyCreate, keyName)) return err;
  if ((flags & ~(kNcryptMachineKeyFlag | kNcryptOverwriteKeyFlag | kNcryptSilentFlag)) != 0) {
    return ncryptError(kNteBadFlags);
  }
  if (legacyKeySpec > kAtSignature || !validName(keyName)) {
    return ncryptError(kNteInvalidParameter);
  }
  if (algorithm != kRsaAlgorithm) return ncryptError(kNteBadAlgId);
  auto state = std::make_unique<KeyHandle::State>();
  state->root = provider.state()->root;
  state->name = std::string(keyName);
  state->machine = (flags & kNcryptMachineKeyFlag) != 0;
  state->overwrite = (flags & kNcryptOverwriteKeyFlag) != 0;
  struct stat st;
  if (!state->overwrite &&
      ::stat(keyPath(state->root, state->machine, keyName).c_str(), &st) == 0) {
    return ncryptError(kNteExists);
  }
  return KeyHandle(std::move(state));
}

// Runs its checks in this order: fault, flags, known property, a four-byte value, not yet
// finalized. The value is little-endian, so {0x00, 0x10, 0, 0} sets 4096.
base::Error setKeyProperty(KeyHandle& key, std::string_view property,
                           std::span<const uint8_t> value, uint32_t flags) {
  if (!key.valid()) return ncryptError(kNteInvalidHandle);
  auto& s = *key.state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (auto err = fault(sim::kOpKeySetProperty, s.name)) return err;
  if ((flags & ~kNcryptSilentFlag) != 0) return ncryptError(kNteBadFlags);
  if (!propertyValue(s, property)) return ncryptError(kNteNotSupported);
  if (value.size() != 4) return ncryptError(kNteInvalidParameter);
  // Properties are fixed once the key is finalized.
  if (s.finalized) return ncryptError(kNtePerm);
  uint32_t v = static_cast<uint32_t>(value[0]) | (static_cast<uint32_t>(value[1]) << 8) |
               (static_cast<uint32_t>(value[2]) << 16) | (static_cast<uint32_t>(value[3]) << 24);
  if (property == kNcryptLengthProperty) {
    // 2048 passes; 1000 fails because it is not a multiple of 64; 20000 fails as too large.
    if (v < 512 || v > 16384 || v % 64 != 0) return ncryptError(kNteInvalidParameter);
    s.length = v;
  } else if (property == kNcryptExportPolicyProperty) {
    // Only the low four bits of an export policy may be set.
    if ((v & ~0xFu) != 0) return ncryptError(kNteInvalidParameter);
    s.exportPolicy = v;
  } else {
    // Key usage is stored as given, without checks.
    s.keyUsage = v;
  }
  return {};
}

// Encodes the value as four little-endian bytes and delegates, so the same checks apply.
base::Error setKeyProperty(KeyHandle& key, std::string_view property, uint32_t value,
                           uint32_t flags) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return setKeyProperty(key, property, std::span<const uint8_t>(bytes, 4), flags);
}

// An empty output is a size query: it returns 4 and writes nothing. One to three bytes is too
// small. A larger buffer gets only its first four bytes written.
base::Result<uint32_t> getKeyProperty(const KeyHandle& key, std::string_view property,
                                      std::span<uint8_t> output, uint32_t flags) {
  if (!key.valid()) return ncryptError(kNteInvalidHandle);
  auto& s = *key.state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (auto err = fault(sim::kOpKeyGetProperty, s.name)) return err;
  if ((flags & ~kNcryptSilentFlag) != 0) return ncryptError(kNteBadFlags);
  auto v = propertyValue(s, property);
  if (!v) return ncryptError(kNteNotSupported);
  if (output.empty()) return 4u;
  if (output.size() < 4) return ncryptError(kNteBufferTooSmall);
  for (int i = 0; i < 4; i++) output[i] = static_cast<uint8_t>(*v >> (8 * i));
  return 4u;
}

// Generates, encodes and persists before touching the state. If persist fails (e.g. kNteExists),
// the handle stays unfinalized with no pkey. A second finalize after a success is kNteBadKeyState.
base::Error finalizeKey(KeyHandle& key, uint32_t flags) {
  if (!key.valid()) return ncryptError(kNteInvalidHandle);
  auto& s = *key.state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (auto err = fault(sim::kOpKeyFinalize, s.name)) return err;
  if ((flags & ~kNcryptSilentFlag) != 0) return ncryptError(kNteBadFlags);
  if (s.finalized) return ncryptError(kNteBadKeyState);
  // Any OpenSSL failure while generating or encoding becomes kNteFail.
  auto generated = generateKey(s.length);
  if (!generated.ok()) return ncryptError(kNteFail);
  auto pem = privateKeyPem(generated->get());
  if (!pem.ok()) return ncryptError(kNteFail);
  if (auto err = persist(s.root, s.machine, s.name, keyDocument(s, *pem), s.overwrite, true)) {
    return err;
  }
  s.pkey = std::move(*generated);
  s.finalized = true;
  return {};
}

// Private blob types never return bytes: kNtePerm when the policy allows neither kind of export,
// otherwise kNteNotSupported. Only the RSA public blob type is served; any other is kNteBadType.
base::Result<uint32_t> exportKey(const KeyHandle& key, std::string_view blobType,
                                 std::span<uint8_t> output, uint32_t flags) {
  if (!key.valid()) return ncryptError(kNteInvalidHandle);
  auto& s = *key.state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (auto err = fault(sim::kOpKeyExport, s.name)) return err;
  if ((flags & ~kNcryptSilentFlag) != 0) return ncryptError(kNteBadFlags);
  if (!s.finalized) return ncryptError(kNteBadKeyState);
  if (isPrivateBlob(blobType)) {
    // Private material is never handed out; a key whose policy forbids
    // export says so, as Windows does.
    if ((s.exportPolicy & (kNcryptAllowExportFlag | kNcryptAllowPlaintextExportFlag)) == 0) {
      return ncryptError(kNtePerm);
    }
    return ncryptError(kNteNotSupported);
  }
  if (blobType != kBcryptRsaPublicBlob) return ncryptError(kNteBadType);
  std::vector<uint8_t> blob = s.publicBlobOverride;
  if (blob.empty()) {
    auto real = publicBlobOf(s.pkey.get(), s.length);
    if (!real.ok()) return ncryptError(kNteFail);
    blob = std::move(*real);
  }
  auto size = static_cast<uint32_t>(blob.size());
  // A size query returns the true size. After a copy the result adds exportOverreport, so a
  // 283-byte blob with overreport 5 reports 288.
  if (output.empty()) return size;
  if (output.size() < blob.size()) return ncryptError(kNteBufferTooSmall);
  std::memcpy(output.data(), blob.data(), blob.size());
  return size + s.exportOverreport;
}

// Exactly one of PKCS1 and PSS must be set; both or neither is an invalid parameter. The padding
// info names the hash, and the hash length must equal hashSize of that algorithm.
base::Result<uint32_t> signHash(const KeyHandle& key, const PaddingInfo* padding,
                                std::span<const uint8_t> hash, std::span<uint8_t> signature,
                                uint32_t flags) {
  if (!key.valid()) return ncryptError(kNteInvalidHandle);
  auto& s = *key.state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (auto err = fault(sim::kOpKeySign, s.name)) return err;
  if ((flags & ~(kNcryptSilentFlag | kBcryptPadPkcs1 | kBcryptPadPss)) != 0) {
    return ncryptError(kNteBadFlags);
  }
  bool pss = (flags & kBcryptPadPss) != 0;
  if (pss == ((flags & kBcryptPadPkcs1) != 0)) return ncryptError(kNteInvalidParameter);
  if (!s.finalized) return ncryptError(kNteBadKeyState);
  if (padding == nullptr) return ncryptError(kNteInvalidParameter);
  auto alg = hashAlgorithmFromName(padding->algorithm);
  if (!alg) return ncryptError(kNteNotSupported);
  if (hash.size() != hashSize(*alg)) return ncryptError(kNteInvalidParameter);

  // The key size in bytes. An empty signature buffer is a size query and returns it.
  auto modBytes = static_cast<uint32_t>(EVP_PKEY_get_size(s.pkey.get()));
  if (signature.empty()) return modBytes;
  if (signature.size() < modBytes) return ncryptError(kNteBufferTooSmall);
  // For PSS, salt plus hash plus 2 bytes must fit the modulus. With a 256-byte key and a 32-byte
  // hash, salts up to 222 bytes pass.
  if (pss && padding->saltLength + hash.size() + 2 > modBytes) {
    return ncryptError(kNteInvalidParameter);
  }

  sim::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, s.pkey.get(), "provider=default"));
  const EVP_MD* md = sim::evpDigest(*alg);
  bool ok =
      ctx && EVP_PKEY_sign_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(padding->saltLength)) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) > 0;
  } else if (ok) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0;
  }
  std::size_t len = signature.size();
  ok = ok && EVP_PKEY_sign(ctx.get(), signature.data(), &len, hash.data(), hash.size()) > 0;
  // Clears OpenSSL's error queue whether or not signing worked, so no stale entries reach later
  // OpenSSL calls on this thread. Every failure above becomes kNteFail.
  ERR_clear_error();
  if (!ok) return ncryptError(kNteFail);
  // len was set by EVP_PKEY_sign to the number of signature bytes it wrote.
  return static_cast<uint32_t>(len);
}

// Moves the handle into a local destroyed on return, so the caller's handle is invalid afterwards
// even when a fault rule returns an error.
base::Error freeObject(ProviderHandle& provider) {
  if (!provider.valid()) return ncryptError(kNteInvalidHandle);
  ProviderHandle released = std::move(provider);
  return fault(sim::kOpKeyFree, kMsKeyStorageProvider);
}

base::Error freeObject(KeyHandle& key) {
  if (!key.valid()) return ncryptError(kNteInvalidHandle);
  // The handle is released whatever the outcome, so a failing free never
  // leaves a usable handle behind.
  KeyHandle released = std::move(key);
  return fault(sim::kOpKeyFree, released.state()->name);
}

// ---------------------------------------------------------------------------
// Test hooks.

namespace sim {

// Gives tests a fresh RSA key of the given size as PEM, made the same way finalizeKey makes keys.
base::Result<std::string> generateRsaPrivateKeyPem(uint32_t bits) {
  auto key = generateKey(bits);
  if (!key.ok()) return key.error();
  return privateKeyPem(key->get());
}

// Writes a key straight to the store with replace set and count clear. It overwrites any key of
// that name and leaves creation counts alone. With no PEM given it generates planted.bits;
// otherwise it loads the PEM and requires RSA.
base::Error plantKey(std::string_view keyName, const PlantedKey& planted) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  if (!validName(keyName)) return base::Error::New("plant key: invalid key name");
  EvpPkeyPtr key;
  if (planted.privateKeyPem.empty()) {
    auto made = generateKey(planted.bits);
    if (!made.ok()) return made.error();
    key = std::move(*made);
  } else {
    auto loaded = loadPrivateKey(planted.privateKeyPem);
    if (!loaded.ok()) return loaded.error();
    key = std::move(*loaded);
  }
  auto pem = privateKeyPem(key.get());
  if (!pem.ok()) return pem.error();
  KeyHandle::State s;
  s.name = std::string(keyName);
  // The stored length comes from the key's actual bits, so a planted PEM fixes the length whatever
  // planted.bits says.
  s.length = static_cast<uint32_t>(EVP_PKEY_get_bits(key.get()));
  s.exportPolicy = planted.exportPolicy;
  s.keyUsage = planted.keyUsage;
  s.publicBlobOverride = planted.publicBlob;
  s.exportOverreport = planted.exportOverreport;
  return persist(*root, planted.machineKey, keyName, keyDocument(s, *pem), true, false);
}

// Returns how many times finalizeKey created this name in this scope, or zero when the counts hold
// no entry for it.
base::Result<uint32_t> keyCreations(std::string_view keyName, bool machineKey) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  auto counts = readJsonStore(creationsPath(*root), Json::object());
  if (!counts.ok()) return counts.error();
  return counts->value(creationsKey(machineKey, keyName), 0u);
}

}  // namespace sim

}  // namespace platform
