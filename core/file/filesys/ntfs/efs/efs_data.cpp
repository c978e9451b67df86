/*
 * Recovers a file's encryption key from its $EFS attribute with the user's certificates. The
 * constructor takes hold of the attribute and of crypt32 for the object's lifetime; GetUserFek
 * then reads and parses the stream and walks its arrays, handing each usable entry to the
 * certificate step. An entry that cannot be decrypted only moves the search on, while damaged data
 * raises. The certificate store is opened on first need and stays in store_ for later entries.
 */
#include "core/file/filesys/ntfs/efs/efs_data.h"

#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace crypto = Platform::Crypto;

namespace {

// Wipes a buffer that held key material when the scope ends, however it ends.
class WipeOnExit {
 public:
  // Only a reference is kept, so the guard must be declared after its vector, to be destroyed
  // before it.
  explicit WipeOnExit(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  ~WipeOnExit() { crypto::WipeSecret(bytes_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<std::uint8_t>& bytes_;
};

}  // namespace

EFSDataImpl::EFSDataImpl(BaseFileRecord& record) : record_(record) {
  efs_ = record_.FindAttribute(efs::kLoggedUtilityStream, efs::kEfsStreamName);
  if (!efs_) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  crypt32_ = Platform::LoadLibrary(u"crypt32.dll");
  if (!crypt32_) {
    // The destructor does not run when a constructor throws, so the attribute has to be given back
    // by hand.
    record_.ReleaseAttribute(efs_);
    filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  }
}

EFSDataImpl::~EFSDataImpl() {
  // The store goes first, because the function that closes it lives in crypt32, which is freed
  // next.
  if (store_) {
    if (auto close = Lookup<crypto::CertCloseStoreFn>("CertCloseStore")) (void)close(store_, 0);
  }
  (void)Platform::FreeLibrary(crypt32_);  // only fails for an unknown handle
  record_.ReleaseAttribute(efs_);
}

efs::Fek EFSDataImpl::GetUserFek() {
  // The value is read whole, so its size (from disk) is bounded first.
  const std::uint64_t size = efs_->Size();
  if (size > efs::kMaxEfsStreamBytes) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
  if (efs_->Read(0, size, value.data()) < size) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  // The parsed entries are spans into `value`, which must therefore stay alive and unchanged until
  // both arrays have been tried.
  const efs::EfsStream stream = efs::ParseEfsStream(value);
  efs::Fek fek;
  if (stream.hasDdf && GetUserFekFromDfArray(stream.ddf, fek)) return fek;
  if (stream.hasDrf && GetUserFekFromDfArray(stream.drf, fek)) return fek;
  filesys::Raise(CORVANE_HERE, Msg::Id::FileAccessDenied);
}

bool EFSDataImpl::GetUserFekFromDfArray(const std::vector<efs::KeyEntry>& entries, efs::Fek& fek) {
  for (const efs::KeyEntry& entry : entries) {
    if (entry.credentialType != efs::kCredentialCertThumbprint) continue;
    // Decryption overwrites and shortens its buffer, so it gets a copy and the stream's bytes stay
    // as read.
    std::vector<std::uint8_t> blob(entry.encryptedFek.begin(), entry.encryptedFek.end());
    WipeOnExit wipe(blob);
    if (!DecryptFekWithCertificate(blob, entry.thumbprint)) continue;
    const efs::FekView view = efs::ParseFekBlob(blob);
    fek = efs::Fek(view.algorithm, view.key);
    return true;
  }
  return false;
}

bool EFSDataImpl::DecryptFekWithCertificate(std::vector<std::uint8_t>& fek, std::span<const std::uint8_t> thumbprint) {
  // A failed open leaves store_ null, so the next entry tries to open it again.
  if (!store_) {
    auto open = Lookup<crypto::CertOpenSystemStoreAFn>("CertOpenSystemStoreA");
    if (open) store_ = open(0, "MY");
    if (!store_) return false;
  }
  auto find = Lookup<crypto::CertFindCertificateInStoreFn>("CertFindCertificateInStore");
  if (!find) return false;
  const crypto::HashBlob hash{static_cast<std::uint32_t>(thumbprint.size()), thumbprint.data()};
  const crypto::CertContext* certificate = find(store_, crypto::kX509AsnEncoding | crypto::kPkcs7AsnEncoding, 0,
                                                crypto::kCertFindSha1Hash, &hash, nullptr);
  if (!certificate) return false;
  crypto::ProviderHandle provider = 0;
  std::uint32_t keyKind = 0;
  crypto::Bool callerMustFree = 0;
  if (auto acquire = Lookup<crypto::CryptAcquireCertificatePrivateKeyFn>("CryptAcquireCertificatePrivateKey")) {
    if (!acquire(certificate, crypto::kCryptAcquireCompareKeyFlag, nullptr, &provider, &keyKind, &callerMustFree))
      provider = 0;
  }
  bool decrypted = false;
  if (provider) {
    crypto::KeyHandle key = 0;
    if (crypto::CryptGetUserKey(provider, keyKind, &key)) {
      // Goes in as the ciphertext size and comes back as the plaintext size: if 256 bytes decrypt
      // to 48, the 208 behind them are wiped and the vector is cut to 48.
      std::uint32_t length = static_cast<std::uint32_t>(fek.size());
      if (fek.size() <= UINT32_MAX && crypto::CryptDecrypt(key, 0, 1, 0, fek.data(), &length)) {
        // The tail past the result held padding of the ciphertext: wipe it too.
        crypto::WipeSecret(std::span<std::uint8_t>(fek).subspan(length));
        // Has to follow the wipe: once cut off, the tail is outside the vector's size, where the
        // caller's WipeOnExit no longer reaches it.
        fek.resize(length);
        decrypted = true;
      }
      (void)crypto::CryptDestroyKey(key);  // a handle just made: nothing to report
    }
    if (callerMustFree) (void)crypto::CryptReleaseContext(provider, 0);  // likewise
  }
  if (auto release = Lookup<crypto::CertFreeCertificateContextFn>("CertFreeCertificateContext"))
    (void)release(certificate);
  return decrypted;
}

}  // namespace ntfs
