/*
 * Serves a subset of the Windows CryptoAPI on top of OpenSSL: it imports plain-text symmetric
 * keys, decrypts with them or with a certificate's RSA key, and finds certificates by SHA-1 in an
 * in-memory "MY" store. The store is filled from PKCS#12 or PEM data. From there a caller opens a
 * snapshot, finds a certificate, acquires its provider, gets the user key and decrypts. Symmetric
 * keys go from context to import, IV and decryption. Handles and pointers from callers are looked
 * up in process-wide tables before use, and one mutex guards the tables, the store and the keys'
 * chaining state.
 */
#include "core/platform/crypto/crypt32.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/codec/ntfs/efs_codec.h"
#include "core/platform/system/win_error.h"

namespace Platform::Crypto {

namespace {

// A plain-text key blob: the blob head, the key's length, then the key.
using KeyBlobHead = Codec::Ntfs::Efs::PlainKeyBlobHeadView;
using ConstKeyBlobHead = Codec::Ntfs::Efs::ConstPlainKeyBlobHeadView;
// Ties the codec's view of the blob to the API's header size. If the two drifted apart,
// CryptImportKey would read the key length from the wrong offset, so the build stops instead.
static_assert(KeyBlobHead::kKeyLengthOffset == kBlobHeaderBytes);

inline constexpr std::uint32_t kNteBadHash = 0x80090002;

// Bytes that hold key material: wiped before the memory is given back.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  SecretBytes(const std::uint8_t* data, std::size_t n) : bytes_(data, data + n) {}
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // Clearing the source leaves a single owner of the key bytes, and its destructor then has
  // nothing to wipe.
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      // The old key must be wiped before the assignment, because the vector would otherwise
      // release that buffer with the key still in it.
      Wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  void Wipe() {
    // Wiping has to come before clear(), which sets the size to 0. OPENSSL_cleanse is used because
    // a plain memset on memory about to be freed may be optimised away.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::shared_ptr<EVP_PKEY>;
// Takes over one reference to the key. Store entries, providers and key handles share the
// resulting pointer, so dropping one of them leaves the others usable.
PkeyPtr OwnPkey(EVP_PKEY* key) { return PkeyPtr(key, PkeyFree()); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// The stand-in's own library context: the default provider for AES, 3DES,
// MD5 and RSA, the legacy one for single DES (the core of DESX).
OSSL_LIB_CTX* Library() {
  // Built once, on first use, and kept until the process ends. It is null if OpenSSL can't create
  // a context.
  static OSSL_LIB_CTX* const ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c) {
      (void)OSSL_PROVIDER_load(c, "default");  // a missing provider shows as a failed fetch
      (void)OSSL_PROVIDER_load(c, "legacy");
    }
    return c;
  }();
  return ctx;
}

// Gives null when no loaded provider offers the cipher, so callers must check. The test on
// Library() matters because OpenSSL reads a null context as its default one.
std::unique_ptr<EVP_CIPHER, CipherFree> Fetch(const char* name) {
  return std::unique_ptr<EVP_CIPHER, CipherFree>(Library() ? EVP_CIPHER_fetch(Library(), name, nullptr) : nullptr);
}

Bool Fail(std::uint32_t code) {
  SetLastError(code);
  return 0;
}

// --- the "MY" store's contents -------------------------------------------
struct Entry {
  // Certificate contexts handed to callers point straight into this buffer, so an entry must not
  // change once it is in the store.
  std::vector<std::uint8_t> der;
  std::array<std::uint8_t, 20> sha1{};
  PkeyPtr publicKey;
  PkeyPtr privateKey;
};

// Guards the store, the handle tables, nextHandle and the state inside each Key. It is not
// recursive: the Find and Add helpers for providers and keys expect the caller to hold it, while
// AddEntry takes it itself.
std::mutex lock;

std::vector<std::shared_ptr<const Entry>>& MyStore() {
  static std::vector<std::shared_ptr<const Entry>> entries;
  return entries;
}

// Builds the whole entry before taking the lock, so a failure leaves the store as it was. The
// caller keeps its own references to both arguments and still has to free them.
bool AddEntry(X509* cert, EVP_PKEY* key) {
  if (!cert || !key) return false;
  EVP_PKEY* pub = X509_get_pubkey(cert);
  if (!pub) return false;
  auto entry = std::make_shared<Entry>();
  entry->publicKey = OwnPkey(pub);
  // The first call only measures the encoding. The second writes it and advances the pointer it is
  // given, hence the separate `out`.
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return false;
  entry->der.resize(static_cast<std::size_t>(n));
  std::uint8_t* out = entry->der.data();
  if (i2d_X509(cert, &out) != n) return false;
  unsigned int digestBytes = 0;
  // The hash covers the complete DER encoding; this is the value CertFindCertificateInStore
  // compares with.
  if (!EVP_Digest(entry->der.data(), entry->der.size(), entry->sha1.data(), &digestBytes, EVP_sha1(), nullptr) ||
      digestBytes != entry->sha1.size())
    return false;
  // The entry will free one reference and the caller another. Without the extra one, the key would
  // be released while still in use.
  if (EVP_PKEY_up_ref(key) != 1) return false;
  entry->privateKey = OwnPkey(key);
  std::lock_guard<std::mutex> hold(lock);
  MyStore().push_back(std::move(entry));
  return true;
}

// --- handles ---------------------------------------------------------------
struct Provider {
  // Read by CryptImportKey, which accepts AES-256 only under kProvRsaAes.
  std::uint32_t type = 0;
  PkeyPtr privateKey;  // a certificate's key provider
};

// Holds either an RSA key or a symmetric one. An RSA key leaves blockBytes at 0, which is how
// CryptSetKeyParam knows to refuse an IV for it.
struct Key {
  std::uint32_t algorithm = 0;
  PkeyPtr rsa;                 // key-exchange key
  SecretBytes secret;          // symmetric key (DESX: DES key, input and output whitening)
  std::size_t blockBytes = 0;  // symmetric block size
  std::array<std::uint8_t, 16> iv{};
  // The ciphertext block that the next block is chained to. It survives between CryptDecrypt
  // calls, so a long message can be decrypted in pieces.
  std::array<std::uint8_t, 16> chain{};
};

// Callers see only the CertContext base. Casting back is valid because the pointer is first found
// in Certificates(), which holds nothing but CertImpl objects. The entry reference keeps the DER
// bytes alive after the store is closed or cleared.
struct CertImpl : CertContext {
  std::shared_ptr<const Entry> entry;
  std::size_t index = 0;  // position in its store
};

}  // namespace

// A copy of the store's list made on opening. Later additions or ClearMyStore don't alter it, so a
// certificate's index stays valid while a search continues.
struct CertStore {
  std::vector<std::shared_ptr<const Entry>> entries;
};

namespace {

// Providers and keys draw from the same counter, so a provider handle passed as a key is simply
// not found. Starting above 0 leaves 0 free to mean "no handle".
std::uintptr_t nextHandle = 0x1000;
std::map<ProviderHandle, std::unique_ptr<Provider>>& Providers() {
  static std::map<ProviderHandle, std::unique_ptr<Provider>> providers;
  return providers;
}
std::map<KeyHandle, std::unique_ptr<Key>>& Keys() {
  static std::map<KeyHandle, std::unique_ptr<Key>> keys;
  return keys;
}
// The stores now open. Membership is tested before a pointer is dereferenced, so a closed or
// unknown one yields an error.
std::set<const CertStore*>& Stores() {
  static std::set<const CertStore*> stores;
  return stores;
}
std::set<const CertContext*>& Certificates() {
  static std::set<const CertContext*> certificates;
  return certificates;
}

// The returned pointer is good only while the lock is held, since another thread could release the
// provider afterwards.
Provider* FindProvider(ProviderHandle handle) {
  auto it = Providers().find(handle);
  return it == Providers().end() ? nullptr : it->second.get();
}
Key* FindKey(KeyHandle handle) {
  auto it = Keys().find(handle);
  return it == Keys().end() ? nullptr : it->second.get();
}
ProviderHandle AddProvider(std::unique_ptr<Provider> provider) {
  const ProviderHandle handle = nextHandle++;
  Providers().emplace(handle, std::move(provider));
  return handle;
}
KeyHandle AddKey(std::unique_ptr<Key> key) {
  const KeyHandle handle = nextHandle++;
  Keys().emplace(handle, std::move(key));
  return handle;
}

// A 128-bit DESX key as the file-encryption format stores it becomes the DES
// key and the two whitening values: MD5 over the key and a salt each, the
// first digest folded to 8 bytes, the second split into the output (first
// half) and input (second half) whitening.
bool ExpandDesxKey(const std::uint8_t* key, SecretBytes& out) {
  // The trailing zero byte is part of the salt: each MD5 runs over 16 + 12 = 28 bytes, and leaving
  // it out would give different keys.
  static constexpr std::array<std::uint8_t, 12> kSalt1 = {0x44, 0x61, 0x6e, 0x20, 0x53, 0x69,
                                                          0x6d, 0x6f, 0x6e, 0x20, 0x20, 0x00};
  static constexpr std::array<std::uint8_t, 12> kSalt2 = {0x53, 0x63, 0x6f, 0x74, 0x74, 0x20,
                                                          0x46, 0x69, 0x65, 0x6c, 0x64, 0x00};
  EVP_MD* md5 = EVP_MD_fetch(Library(), "MD5", nullptr);
  if (!md5) return false;
  SecretBytes input(16 + kSalt1.size());
  SecretBytes first(16), second(16);
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    std::memcpy(input.data(), key, 16);
    std::memcpy(input.data() + 16, (i == 0 ? kSalt1 : kSalt2).data(), kSalt1.size());
    unsigned int n = 0;
    ok = EVP_Digest(input.data(), input.size(), (i == 0 ? first : second).data(), &n, md5, nullptr) == 1 && n == 16;
  }
  EVP_MD_free(md5);
  if (!ok) return false;
  // Layout that DecryptBlocks relies on: DES key at 0, input whitening at 8, output whitening at
  // 16, 8 bytes each.
  out = SecretBytes(24);
  // Folding XORs neighbouring groups of four: digest bytes 0-3 with 4-7 give key bytes 0-3, and
  // 8-11 with 12-15 give key bytes 4-7.
  for (int i = 0; i < 4; ++i) {
    out.data()[i] = first.data()[i] ^ first.data()[4 + i];
    out.data()[4 + i] = first.data()[8 + i] ^ first.data()[12 + i];
  }
  std::memcpy(out.data() + 8, second.data() + 8, 8);  // input whitening
  std::memcpy(out.data() + 16, second.data(), 8);     // output whitening
  return true;
}

// CBC over the key's cipher, in place, from the key's chain value.
bool DecryptBlocks(Key& key, std::uint8_t* data, std::size_t length) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int n = 0;
  if (key.algorithm == kAlgDesx) {
    // Each block: input whitening ^ DES-encrypt(block ^ output whitening),
    // chained as CBC; the format runs the DES core in its encrypting direction.
    auto des = Fetch("DES-ECB");
    // ECB gives the bare DES core. The library's CBC mode can't serve here because the whitening
    // sits between the core and the chaining.
    if (!des || EVP_EncryptInit_ex2(ctx.get(), des.get(), key.secret.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
      return false;
    const std::uint8_t* in = key.secret.data() + 8;
    const std::uint8_t* outw = key.secret.data() + 16;
    std::array<std::uint8_t, 8> block{}, cipher{};
    for (std::size_t at = 0; at < length; at += 8) {
      // The ciphertext is saved first, because the block is overwritten in place and is still
      // needed as the next chain value.
      std::memcpy(cipher.data(), data + at, 8);
      for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(cipher[i] ^ outw[i]);
      if (EVP_EncryptUpdate(ctx.get(), data + at, &n, block.data(), 8) != 1 || n != 8) return false;
      // The buffer now holds the DES output; removing the input whitening and the previous
      // ciphertext block leaves the plain text.
      for (int i = 0; i < 8; ++i) data[at + i] ^= static_cast<std::uint8_t>(in[i] ^ key.chain[i]);
      std::memcpy(key.chain.data(), cipher.data(), 8);
    }
    OPENSSL_cleanse(block.data(), block.size());
    return true;
  }
  // CryptImportKey admits three algorithms, so what is neither DESX nor AES-256 is 3DES. Padding
  // is switched off because OpenSSL would otherwise hold back the last block, and the output would
  // be shorter than the input.
  auto cipher = Fetch(key.algorithm == kAlgAes256 ? "AES-256-CBC" : "DES-EDE3-CBC");
  if (!cipher || EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.secret.data(), key.chain.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return false;
  std::array<std::uint8_t, 16> last{};
  // Decrypting in place destroys the last ciphertext block, which the next call chains from. With
  // 48 bytes of AES data, bytes 32-47 are kept.
  std::memcpy(last.data(), data + length - key.blockBytes, key.blockBytes);
  if (EVP_DecryptUpdate(ctx.get(), data, &n, data, static_cast<int>(length)) != 1 ||
      static_cast<std::size_t>(n) != length)
    return false;
  key.chain = last;
  return true;
}

// Decrypts one PKCS#1 v1.5 block in place. The input must be exactly as long as the modulus, 256
// bytes for a 2048-bit key, and on success the length shrinks to that of the plain text. Working
// on copies leaves the caller's buffer and length untouched on failure.
bool DecryptRsa(Key& key, std::uint8_t* data, std::uint32_t* length) {
  const int modulus = EVP_PKEY_get_size(key.rsa.get());
  if (modulus <= 0 || *length != static_cast<std::uint32_t>(modulus)) return false;
  // The system stores the ciphertext least significant byte first.
  std::vector<std::uint8_t> reversed(data, data + *length);
  std::reverse(reversed.begin(), reversed.end());
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.rsa.get(), nullptr));
  SecretBytes plain(static_cast<std::size_t>(modulus));
  std::size_t n = plain.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, reversed.data(), reversed.size()) != 1 || n > *length)
    return false;
  std::memcpy(data, plain.data(), n);
  *length = static_cast<std::uint32_t>(n);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Providers and keys

Bool CryptAcquireContextA(ProviderHandle* provider, const char* container, const char* providerName,
                          std::uint32_t providerType, std::uint32_t flags) {
  if (!provider) return Fail(kErrorInvalidParameter);
  *provider = 0;
  // Only key-less contexts exist here: no container holds a key of its own.
  if (flags != kCryptVerifyContext || (container && *container)) return Fail(kNteBadFlags);
  // A provider can't be chosen by name; a null or empty name is accepted and the type alone
  // decides.
  if (providerName && *providerName) return Fail(kNteBadProvType);
  if (providerType != kProvRsaFull && providerType != kProvRsaAes) return Fail(kNteBadProvType);
  auto p = std::make_unique<Provider>();
  p->type = providerType;
  std::lock_guard<std::mutex> hold(lock);
  *provider = AddProvider(std::move(p));
  return 1;
}

// Keys imported or obtained through the provider own their material, so their handles keep working
// until CryptDestroyKey.
Bool CryptReleaseContext(ProviderHandle provider, std::uint32_t flags) {
  std::lock_guard<std::mutex> hold(lock);
  if (flags != 0) return Fail(kNteBadFlags);
  if (Providers().erase(provider) == 0) return Fail(kErrorInvalidHandle);
  return 1;
}

Bool CryptImportKey(ProviderHandle provider, const std::uint8_t* blob, std::uint32_t blobSize, KeyHandle publicKey,
                    std::uint32_t flags, KeyHandle* key) {
  if (!key || !blob) return Fail(kErrorInvalidParameter);
  *key = 0;
  std::lock_guard<std::mutex> hold(lock);
  const Provider* p = FindProvider(provider);
  if (!p) return Fail(kErrorInvalidHandle);
  if (flags != 0 || publicKey != 0) return Fail(kNteBadFlags);
  // Must precede the view, which reads the fixed head, and it keeps the subtraction below from
  // wrapping around.
  if (blobSize < KeyBlobHead::kSize) return Fail(kNteBadData);
  const auto head = Codec::ViewOver<ConstKeyBlobHead>(blob);
  if (head.BlobType() != kPlainTextKeyBlob) return Fail(kNteBadType);
  if (head.Version() != kCurBlobVersion) return Fail(kNteBadData);
  const std::uint32_t algorithm = head.Algorithm();
  const std::uint32_t keyBytes = head.KeyLength();
  // The stated length must cover exactly what follows the head; both truncated blobs and trailing
  // bytes are refused.
  if (keyBytes != blobSize - KeyBlobHead::kSize) return Fail(kNteBadData);
  const std::uint8_t* bytes = blob + KeyBlobHead::kSize;
  auto k = std::make_unique<Key>();
  k->algorithm = algorithm;
  switch (algorithm) {
    case kAlgAes256:
      if (p->type != kProvRsaAes) return Fail(kNteBadAlgId);
      if (keyBytes != 32) return Fail(kNteBadLen);
      k->secret = SecretBytes(bytes, keyBytes);
      k->blockBytes = 16;
      break;
    case kAlg3Des:
      if (keyBytes != 24) return Fail(kNteBadLen);
      k->secret = SecretBytes(bytes, keyBytes);
      k->blockBytes = 8;
      break;
    case kAlgDesx:
      if (keyBytes != 16) return Fail(kNteBadLen);
      // 16 bytes come in and 24 are stored, so the expansion is done once here and not on each
      // decryption.
      if (!ExpandDesxKey(bytes, k->secret)) return Fail(kNteFail);
      k->blockBytes = 8;
      break;
    default:
      return Fail(kNteBadAlgId);
  }
  *key = AddKey(std::move(k));
  return 1;
}

Bool CryptSetKeyParam(KeyHandle key, std::uint32_t parameter, const std::uint8_t* data, std::uint32_t flags) {
  std::lock_guard<std::mutex> hold(lock);
  Key* k = FindKey(key);
  if (!k) return Fail(kErrorInvalidHandle);
  if (flags != 0) return Fail(kNteBadFlags);
  // A block size of 0 marks an RSA key, which has no IV.
  if (parameter != kKpIv || k->blockBytes == 0) return Fail(kNteBadType);
  if (!data) return Fail(kErrorInvalidParameter);
  // The caller must supply a full block: 16 bytes for AES, 8 for 3DES and DESX. Zeroing first
  // clears the half that an 8-byte cipher doesn't use.
  k->iv.fill(0);
  std::memcpy(k->iv.data(), data, k->blockBytes);
  // Setting an IV also restarts the chain, so the next decryption begins a new message.
  k->chain = k->iv;
  return 1;
}

// Decrypts in place. Symmetric data keeps its length and any padding it carries, even when `final`
// is set; only the RSA path changes the length.
Bool CryptDecrypt(KeyHandle key, HashHandle hash, Bool final, std::uint32_t flags, std::uint8_t* data,
                  std::uint32_t* length) {
  std::lock_guard<std::mutex> hold(lock);
  Key* k = FindKey(key);
  if (!k) return Fail(kErrorInvalidHandle);
  if (hash != 0) return Fail(kNteBadHash);
  if (flags != 0) return Fail(kNteBadFlags);
  if (!length || (!data && *length != 0)) return Fail(kErrorInvalidParameter);
  if (k->rsa) {
    if (!DecryptRsa(*k, data, length)) return Fail(kNteBadData);
    return 1;
  }
  // 24 bytes pass for 3DES or DESX (three blocks of 8) but not for AES, whose block is 16.
  if (*length % k->blockBytes != 0) return Fail(kNteBadData);
  // An empty piece skips the cipher, which would otherwise look for a last block before the start
  // of the buffer. With `final` set it still resets the chain.
  const bool ok = *length == 0 || DecryptBlocks(*k, data, *length);
  // The last piece of a message puts the chain back at the set IV.
  if (final) k->chain = k->iv;
  return ok ? 1 : Fail(kNteFail);
}

Bool CryptDestroyKey(KeyHandle key) {
  std::lock_guard<std::mutex> hold(lock);
  if (Keys().erase(key) == 0) return Fail(kErrorInvalidHandle);
  return 1;
}

Bool CryptGetUserKey(ProviderHandle provider, std::uint32_t keyKind, KeyHandle* key) {
  if (!key) return Fail(kErrorInvalidParameter);
  *key = 0;
  std::lock_guard<std::mutex> hold(lock);
  const Provider* p = FindProvider(provider);
  if (!p) return Fail(kErrorInvalidHandle);
  // Only providers made by CryptAcquireCertificatePrivateKey carry a private key; one from
  // CryptAcquireContextA ends here.
  if (!p->privateKey || keyKind != kAtKeyExchange) return Fail(kNteNoKey);
  auto k = std::make_unique<Key>();
  k->rsa = p->privateKey;
  *key = AddKey(std::move(k));
  return 1;
}

// ---------------------------------------------------------------------------
// Certificates

StoreHandle CertOpenSystemStoreA(ProviderHandle provider, const char* storeName) {
  if (provider != 0 || !storeName) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::string name(storeName);
  // Only ASCII letters are folded, independent of the locale, so "my" and "My" open the store too.
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  if (name != "MY") {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(lock);
  auto* store = new CertStore{MyStore()};
  Stores().insert(store);
  return store;
}

Bool CertCloseStore(StoreHandle store, std::uint32_t flags) {
  (void)flags;  // certificates still handed out keep their own reference
  std::lock_guard<std::mutex> hold(lock);
  // The pointer leaves the set before it is deleted, so closing the same store twice gives an
  // error and not a second delete.
  if (!store || Stores().erase(store) == 0) return Fail(kErrorInvalidHandle);
  delete store;
  return 1;
}

// Finds the next certificate with the given SHA-1. `previous` is used up by the call even if a
// later check fails, so the caller must neither use nor free it afterwards.
const CertContext* CertFindCertificateInStore(StoreHandle store, std::uint32_t encodingType, std::uint32_t findFlags,
                                              std::uint32_t findType, const void* findParameter,
                                              const CertContext* previous) {
  std::lock_guard<std::mutex> hold(lock);
  std::size_t from = 0;
  if (previous) {
    // The previous certificate is freed, as the system does.
    if (Certificates().erase(previous) == 0) {
      SetLastError(kErrorInvalidHandle);
      return nullptr;
    }
    const auto* impl = static_cast<const CertImpl*>(previous);
    // The search resumes behind the last match: after a hit at index 2 it goes on at 3. A
    // certificate added twice is therefore found twice.
    from = impl->index + 1;
    delete impl;
  }
  if (!store || !Stores().count(store) || !findParameter) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  if (findType != kCertFindSha1Hash || findFlags != 0 || (encodingType & kX509AsnEncoding) == 0) {
    SetLastError(kNteBadFlags);
    return nullptr;
  }
  const auto* hash = static_cast<const HashBlob*>(findParameter);
  for (std::size_t i = from; i < store->entries.size(); ++i) {
    const auto& entry = store->entries[i];
    if (hash->data && hash->size == entry->sha1.size() &&
        std::memcmp(hash->data, entry->sha1.data(), entry->sha1.size()) == 0) {
      auto* cert = new CertImpl;
      cert->encodingType = kX509AsnEncoding;
      // Points into the entry's buffer without copying; the reference stored two lines below keeps
      // it valid until the context is freed.
      cert->encoded = entry->der.data();
      cert->encodedSize = static_cast<std::uint32_t>(entry->der.size());
      cert->entry = entry;
      cert->index = i;
      Certificates().insert(cert);
      return cert;
    }
  }
  // Also the normal end of a repeated search, once no further match is left.
  SetLastError(kCryptENotFound);
  return nullptr;
}

Bool CertFreeCertificateContext(const CertContext* certificate) {
  // A null certificate counts as success, so callers can free without testing.
  if (!certificate) return 1;
  std::lock_guard<std::mutex> hold(lock);
  if (Certificates().erase(certificate) == 0) return Fail(kErrorInvalidHandle);
  delete static_cast<const CertImpl*>(certificate);
  return 1;
}

Bool CryptAcquireCertificatePrivateKey(const CertContext* certificate, std::uint32_t flags, void* parameters,
                                       ProviderHandle* provider, std::uint32_t* keyKind, Bool* callerMustFree) {
  if (!provider || parameters) return Fail(kErrorInvalidParameter);
  *provider = 0;
  std::lock_guard<std::mutex> hold(lock);
  if (!certificate || !Certificates().count(certificate)) return Fail(kErrorInvalidHandle);
  const auto& entry = static_cast<const CertImpl*>(certificate)->entry;
  if (!entry->privateKey) return Fail(kCryptENotFound);
  // The match between certificate and private key is tested only when the caller asks for it;
  // AddEntry accepts the pair as given.
  if ((flags & kCryptAcquireCompareKeyFlag) && EVP_PKEY_eq(entry->publicKey.get(), entry->privateKey.get()) != 1)
    return Fail(kNteBadKey);
  auto p = std::make_unique<Provider>();
  p->type = kProvRsaFull;
  p->privateKey = entry->privateKey;
  *provider = AddProvider(std::move(p));
  if (keyKind) *keyKind = kAtKeyExchange;
  // Each call makes a new provider handle, so the caller has to give it back with
  // CryptReleaseContext.
  if (callerMustFree) *callerMustFree = 1;
  return 1;
}

// Pairs names with addresses for lookup by name. The cast drops the signature, so a caller must
// cast each entry back to the function's real type before calling it.
std::vector<std::pair<std::string, Proc>> Crypt32Procedures() {
  return {
      {"CertOpenSystemStoreA", reinterpret_cast<Proc>(&CertOpenSystemStoreA)},
      {"CertCloseStore", reinterpret_cast<Proc>(&CertCloseStore)},
      {"CertFindCertificateInStore", reinterpret_cast<Proc>(&CertFindCertificateInStore)},
      {"CertFreeCertificateContext", reinterpret_cast<Proc>(&CertFreeCertificateContext)},
      {"CryptAcquireCertificatePrivateKey", reinterpret_cast<Proc>(&CryptAcquireCertificatePrivateKey)},
  };
}

// ---------------------------------------------------------------------------
// The "MY" store

bool AddPkcs12ToMyStore(std::span<const std::uint8_t> pkcs12, std::string_view password) {
  // d2i_PKCS12 advances the pointer it is given, so it gets a local one.
  const unsigned char* in = pkcs12.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &in, static_cast<long>(pkcs12.size()));
  if (!p12) return false;
  // PKCS12_parse needs a terminated string, which a string_view doesn't guarantee.
  const std::string pass(password);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // The null last argument means any further certificates in the container are not returned; only
  // the one belonging to the key is used.
  const bool parsed = PKCS12_parse(p12, pass.c_str(), &key, &cert, nullptr) == 1;
  PKCS12_free(p12);
  const bool added = parsed && AddEntry(cert, key);
  // AddEntry took its own references, so these are released whether or not it succeeded. Both free
  // functions accept null.
  EVP_PKEY_free(key);
  X509_free(cert);
  return added;
}

// Keys are read only without a password: never ask on a terminal.
int NoPassword(char*, int, int, void*) { return 0; }

// Takes the first certificate and the first private key in the text. Each has its own reader
// because reading consumes the input, so the two may appear in either order.
bool AddPemToMyStore(std::string_view pem) {
  BIO* certBio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* keyBio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, NoPassword, nullptr) : nullptr;
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, NoPassword, nullptr) : nullptr;
  BIO_free(certBio);
  BIO_free(keyBio);
  // A missing or unreadable part arrives as null, which AddEntry turns into false.
  const bool added = AddEntry(cert, key);
  EVP_PKEY_free(key);
  X509_free(cert);
  return added;
}

void WipeSecret(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Drops only the store's own references: open store snapshots, certificates already found and keys
// already acquired go on working.
void ClearMyStore() {
  std::lock_guard<std::mutex> hold(lock);
  MyStore().clear();
}

}  // namespace Platform::Crypto
