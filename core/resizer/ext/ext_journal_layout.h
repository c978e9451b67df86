// The journal of ext3 and ext4 volumes as it lies on disk: block kinds,
// journal superblock fields, tags and feature flags (every field
// big-endian), shared by the journal replay and the format, which writes a
// new empty journal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resizer::jbd {

inline constexpr std::uint32_t kMagic = 0xC03B3998;
inline constexpr std::uint32_t kDescriptorBlock = 1, kCommitBlock = 2, kSuperblockV1 = 3, kSuperblockV2 = 4,
                               kRevokeBlock = 5;
// Journal superblock fields.
inline constexpr std::size_t kSbBlockSize = 12, kSbMaxLen = 16, kSbFirst = 20, kSbSequence = 24, kSbStart = 28,
                             kSbErrno = 32, kSbCompat = 36, kSbIncompat = 40, kSbRoCompat = 44, kSbUuid = 48,
                             kSbUsers = 64, kSbChecksumType = 80, kSbChecksum = 252;
inline constexpr std::size_t kSuperblockBytes = 1024;
inline constexpr std::uint32_t kCompatChecksumV1 = 0x1;
inline constexpr std::uint32_t kIncompatRevoke = 0x1, kIncompat64Bit = 0x2, kIncompatAsyncCommit = 0x4,
                               kIncompatCsumV2 = 0x8, kIncompatCsumV3 = 0x10;
inline constexpr std::uint8_t kCrc32cType = 4;
// Block header (every block begins with the magic, its kind and its
// transaction sequence), tags, revoke and commit blocks.
inline constexpr std::size_t kBlockType = 4, kBlockSequence = 8;
inline constexpr std::size_t kHeaderBytes = 12, kTailBytes = 4;
inline constexpr std::uint32_t kTagEscaped = 0x1, kTagSameUuid = 0x2, kTagLast = 0x8;
inline constexpr std::size_t kRevokeCount = 12, kRevokeRecords = 16;
inline constexpr std::size_t kCommitType = 12, kCommitSize = 13, kCommitChecksum = 16;
inline constexpr std::uint8_t kCommitCrc32 = 1, kCommitCrc32Size = 4;

inline std::uint32_t LoadBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint16_t LoadBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline void StoreBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace resizer::jbd
