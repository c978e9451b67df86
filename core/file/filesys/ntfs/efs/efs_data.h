// The key side of an encrypted file: the file's $EFS attribute and the
// current user's "MY" certificate store (through crypt32, loaded at run
// time). GetUserFek tries the data-decryption entries, then the recovery
// entries, with every certificate of the store whose thumbprint an entry
// names, and hands on the first file encryption key that decrypts. Neither
// the key nor the decrypted blob is ever traced or put in an error text.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/file/filesys/ntfs/efs/efs_stream.h"
#include "core/platform/crypto/crypt32.h"
#include "core/platform/system/modules.h"

namespace ntfs {

class Attribute;
class BaseFileRecord;

class EFSData {
 public:
  virtual ~EFSData() = default;
  // The file encryption key; 0x40014 when no certificate of the user (and
  // no recovery certificate) opens the file, 0x4000D for a damaged $EFS.
  virtual efs::Fek GetUserFek() = 0;
};

class EFSDataImpl : public EFSData {
 public:
  // Finds the file's $EFS attribute (0x4000D without one) and loads crypt32
  // (0x4000E when it is missing).
  explicit EFSDataImpl(BaseFileRecord& record);
  ~EFSDataImpl() override;
  EFSDataImpl(const EFSDataImpl&) = delete;
  EFSDataImpl& operator=(const EFSDataImpl&) = delete;

  efs::Fek GetUserFek() override;
  // Tries the entries of one array in order; true with `fek` filled at the
  // first that decrypts (0x4000D when its blob has the wrong length).
  bool GetUserFekFromDfArray(const std::vector<efs::KeyEntry>& entries, efs::Fek& fek);
  // Decrypts `fek` in place (cut to the result's length) with the private
  // key of the store's certificate of that thumbprint; false without a
  // store, a certificate or a key, or when the key does not decrypt it.
  bool DecryptFekWithCertificate(std::vector<std::uint8_t>& fek, std::span<const std::uint8_t> thumbprint);

 private:
  template <typename Fn>
  Fn Lookup(const char* name) const {
    return reinterpret_cast<Fn>(Platform::GetProcAddress(crypt32_, name));
  }

  BaseFileRecord& record_;
  Attribute* efs_ = nullptr;
  Platform::ModuleHandle crypt32_ = nullptr;
  Platform::Crypto::StoreHandle store_ = nullptr;
};

}  // namespace ntfs
