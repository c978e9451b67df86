// A non-resident attribute with the encrypted flag: its clusters hold the
// data encrypted with the file's key, 512-byte unit by unit in CBC mode, each
// unit with an IV made of the algorithm's fixed seed plus the unit's byte
// position. Reads decrypt on the way (the key comes from the file's $EFS on
// the first read); writes and physical locations are refused, so nothing is
// ever written in the clear where ciphertext belongs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/file/filesys/ntfs/efs/efs_data.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"

namespace ntfs {

// The unit the file-encryption format encrypts with one IV.
inline constexpr std::uint32_t kEfsUnitBytes = 512;
// IV seeds of the format: 3DES and DESX use the first half only.
inline constexpr std::uint64_t kDesIvSeed = 0x169119629891ad13ull;
inline constexpr std::array<std::uint64_t, 2> kAesIvSeed = {0x5816657be9161312ull, 0x1989adbe44918961ull};

class EncryptedAttribute : public NonresAttribute {
 public:
  EncryptedAttribute(NTFSDriver& driver, BaseFileRecord& record, std::span<std::uint8_t> attribute);
  ~EncryptedAttribute() override;

  // Plaintext up to `length` bytes at `offset`, cut at Size.
  std::uint64_t Read(std::uint64_t offset, std::uint64_t length, void* buffer) override;
  // As Read, for sector-aligned offsets and lengths (0x40001 otherwise).
  std::uint64_t ReadNoCache(std::uint64_t offset, std::uint64_t length, void* buffer) override;
  // Ciphertext has no plaintext sectors: 0x4000E.
  void GetPhysLocation(std::uint64_t offset, std::uint64_t& firstSector, std::uint64_t& count) override;
  // Writing encrypted data is not supported: 0x4000E, nothing written.
  std::uint64_t Write(std::uint64_t offset, std::uint64_t length, const void* buffer) override;
  std::uint64_t WriteNoCache(std::uint64_t offset, std::uint64_t length, const void* buffer) override;
  // A new size would write plain zeros where ciphertext belongs or cut a
  // unit of it: only the present size is accepted, anything else is 0x4000E.
  std::uint64_t SetSize(std::uint64_t size, bool makeRoom = true) override;

  // The stored ciphertext of the sector-aligned range [offset, offset +
  // length): the sector that holds the end of the initialized data comes
  // whole from the device (a plain read gives zeros past that end).
  std::uint64_t ReadSectors(std::uint64_t offset, std::uint64_t length, std::uint8_t* buffer, bool uncached);
  // Decrypts `length` bytes in place, the data's bytes from `position` on
  // (both multiples of the unit).
  void DecryptData(std::uint64_t position, std::uint8_t* buffer, std::uint64_t length);
  // Makes the provider and imports the key; true once both exist.
  bool LazyInitFek(const efs::Fek& fek);

 private:
  std::uint64_t ReadDecrypted(std::uint64_t offset, std::uint64_t length, std::uint8_t* buffer, bool uncached);
  // Reads and decrypts the whole sectors [position, position + bytes) into
  // `out`; plaintext past the initialized data is zeros.
  void ReadPlainSectors(std::uint64_t position, std::uint64_t bytes, std::uint8_t* out, bool uncached);
  std::uint64_t PhysicalSector(std::uint64_t offset);

  std::unique_ptr<EFSData> efsData_;
  bool keyReady_ = false;
  std::array<std::uint64_t, 2> ivSeed_{};
  Platform::Crypto::ProviderHandle provider_ = 0;
  Platform::Crypto::KeyHandle key_ = 0;
};

}  // namespace ntfs
