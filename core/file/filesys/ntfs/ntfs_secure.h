// The shared security descriptors of an NTFS 3.x volume, kept in $Secure
// (record 9): the descriptors in the "$SDS" stream, an index "$SII" from
// security id to the descriptor's place and an index "$SDH" from descriptor
// hash to the same. Files carry only the id.
//
// "$SDS" is a run of 256 KiB blocks in pairs: a primary block at an even
// multiple of 256 KiB and its byte-for-byte mirror right after it. Records
// start on 16-byte boundaries, never cross their block's end, and hold hash
// (4), id (4), their own stream offset (8), their length (4) = 20 + the
// descriptor's length, then the self-relative descriptor. Gaps are zero.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/file/filesys/ntfs/ntfs_index.h"

namespace ntfs {

class Attribute;
class BaseFileRecord;
class NTFSDriver;

inline constexpr std::uint64_t kSdsBlockBytes = 0x40000;
inline constexpr std::uint32_t kSdsRecordHeaderBytes = 20;
inline constexpr std::uint32_t kFirstSecurityId = 256;

// The hash the "$SDH" index is keyed by: over each complete little-endian
// 32-bit word, rotate left by 3 and add. Trailing bytes do not count.
std::uint32_t SecurityDescriptorHash(std::span<const std::uint8_t> descriptor);

class SecureStorage {
 public:
  // Opens $Secure, its "$SDS" stream and both indexes (0x4000D when any is
  // missing or of the wrong collation) and finds the next free id.
  explicit SecureStorage(NTFSDriver& driver);
  ~SecureStorage();
  SecureStorage(const SecureStorage&) = delete;
  SecureStorage& operator=(const SecureStorage&) = delete;

  // The descriptor of an id: 0x40011 when "$SII" has none, 0x4000D when its
  // record is out of shape or cannot be read in full.
  std::vector<std::uint8_t> ReadSecurityDescriptor(std::uint32_t id);
  // The id of a descriptor: an identical stored one is reused, otherwise it
  // is stored under a new id. An empty descriptor gives 0; one too long to
  // fit in a block is 0x4001F.
  std::uint32_t WriteSecurityDescriptor(std::span<const std::uint8_t> descriptor);

  std::uint32_t NextId() const { return nextId_; }

 private:
  void ReadSds(std::uint64_t offset, std::span<std::uint8_t> out);
  void WriteSds(std::uint64_t offset, std::uint64_t length, const void* source);

  NTFSDriver& driver_;
  BaseFileRecord* record_ = nullptr;
  Attribute* sds_ = nullptr;
  std::unique_ptr<ITreeT<NTFSSecurityIDData>> sii_;
  std::unique_ptr<ITreeT<NTFSSecurityHashData>> sdh_;
  std::uint32_t nextId_ = kFirstSecurityId;
};

}  // namespace ntfs

namespace ntfs {

// The descriptor a new file or folder takes from its parent's: the parent's
// owner and group, and a DACL of the parent's inheritable entries in order.
// A file takes the entries marked for objects; a folder those marked for
// containers, and those marked for objects only as inherit-only; "no
// propagate" clears the inheritance bits of what it passes on. Every entry
// passed on is marked inherited. The SACL is not passed on. When nothing is
// inherited from a present DACL, `fallbackDacl` stands in, so that the new
// file is not left with an empty DACL that denies everyone. None when the
// parent's descriptor is not a self-relative descriptor of revision 1.
std::optional<std::vector<std::uint8_t>> InheritedSecurityDescriptor(std::span<const std::uint8_t> parent,
                                                                     bool isDirectory,
                                                                     std::span<const std::uint8_t> fallbackDacl);

}  // namespace ntfs
