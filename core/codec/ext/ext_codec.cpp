/*
 * Turns raw ext on-disk bytes into values: a superblock decoder, metadata checksums and a
 * converter between two ACL layouts. The checksum functions are chains over two primitives,
 * ChecksumUpdate and Crc16Update, each taking the previous result as its starting register, so the
 * order of the calls is part of the result. Integers that are hashed but not read from the record
 * are first stored little-endian. For ACLs, AclXattrSize gives the output size from the input
 * length alone, and AclToXattr then checks and converts the entries. Apart from the constant
 * CRC-16 table, no state is kept between calls.
 */
#include "core/codec/ext/ext_codec.h"

#include <array>

#include "core/codec/crc32c.h"

namespace Codec::Ext {

// Copies fields as stored and validates none, not even the magic, so the caller judges them.
SuperBlock DecodeSuperBlock(std::span<const std::uint8_t> bytes) {
  const auto v = ViewOver<ConstSuperBlockView>(bytes.data());
  SuperBlock s;
  s.inodesCount = v.InodesCount();
  s.blocksCount = v.BlocksCountLo();
  s.reservedBlocksCount = v.ReservedBlocksCountLo();
  s.freeBlocksCount = v.FreeBlocksCountLo();
  s.freeInodesCount = v.FreeInodesCount();
  s.firstDataBlock = v.FirstDataBlock();
  s.logBlockSize = v.LogBlockSize();
  s.logClusterSize = v.LogClusterSize();
  s.blocksPerGroup = v.BlocksPerGroup();
  s.clustersPerGroup = v.ClustersPerGroup();
  s.inodesPerGroup = v.InodesPerGroup();
  s.magic = v.Magic();
  s.creatorOs = v.CreatorOs();
  s.revLevel = v.RevLevel();
  s.firstIno = v.FirstIno();
  s.inodeSize = v.InodeSize();
  s.featureCompat = v.FeatureCompat();
  s.featureIncompat = v.FeatureIncompat();
  s.featureRoCompat = v.FeatureRoCompat();
  // Like volumeName and hashSeed below, this points into the input, so the buffer must outlive the
  // result.
  s.uuid = v.Uuid().data();
  s.volumeName = v.VolumeName().data();
  s.reservedGdtBlocks = v.ReservedGdtBlocks();
  s.hashSeed = v.HashSeed().data();
  s.defHashVersion = v.DefHashVersion();
  s.descSize = v.DescSize();
  s.firstMetaBg = v.FirstMetaBg();
  s.flags = v.Flags();
  // Needs featureIncompat, set above. Without the bit the high words are ignored; with it, a low
  // word of 5 and a high word of 1 give 0x100000005.
  if (s.featureIncompat & Incompat::k64Bit) {
    s.blocksCount |= std::uint64_t{v.BlocksCountHi()} << 32;
    s.reservedBlocksCount |= std::uint64_t{v.ReservedBlocksCountHi()} << 32;
    s.freeBlocksCount |= std::uint64_t{v.FreeBlocksCountHi()} << 32;
  }
  s.minExtraIsize = v.MinExtraIsize();
  s.wantExtraIsize = v.WantExtraIsize();
  s.logGroupsPerFlex = v.LogGroupsPerFlex();
  s.checksumType = v.ChecksumType();
  s.checksum = v.Checksum();
  return s;
}

std::uint32_t ChecksumUpdate(std::uint32_t seed, const void* data, std::int32_t length) {
  // A negative length would become a huge size_t in the cast below.
  if (length <= 0) return seed;
  // The complements undo the inversions of Crc32cUpdate, leaving the bare register, so that one
  // call's result can seed the next.
  return ~Crc32cUpdate(data, static_cast<std::size_t>(length), ~seed);
}

std::uint16_t Crc16Update(std::uint16_t crc, const void* data, std::size_t length) {
  // Built once, on the first call. Entry i is byte i after eight shift steps, so entry 1 is
  // 0xC0C1.
  static const auto table = [] {
    std::array<std::uint16_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
      t[i] = static_cast<std::uint16_t>(c);
    }
    return t;
  }();
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ p[i]) & 0xFF]);
  return crc;
}

std::uint16_t GroupDescChecksum(const std::uint8_t* gd, std::uint32_t descSize, std::uint32_t group,
                                bool metadataCsum, std::uint32_t seed, const std::uint8_t* uuid) {
  std::uint8_t number[4];
  Codec::StoreLe32(number, group);
  constexpr std::size_t kField = Gd::kChecksum;
  // The checksum is the last field of a 32-byte descriptor, so kAfter is 32 and only wider ones
  // have bytes left to add.
  constexpr std::size_t kAfter = kField + 2;
  if (metadataCsum) {
    const std::uint8_t zero[2] = {0, 0};
    std::uint32_t c = ChecksumUpdate(seed, number, 4);
    c = ChecksumUpdate(c, gd, kField);
    // Two zero bytes stand in for the stored checksum here, whereas the CRC-16 below skips the
    // field. Swapping the two treatments would change the results.
    c = ChecksumUpdate(c, zero, 2);
    if (descSize > kAfter) c = ChecksumUpdate(c, gd + kAfter, static_cast<std::int32_t>(descSize - kAfter));
    return static_cast<std::uint16_t>(c & 0xFFFF);
  }
  std::uint16_t r = Crc16Update(0xFFFF, uuid, 16);
  r = Crc16Update(r, number, 4);
  r = Crc16Update(r, gd, kField);
  if (descSize > kAfter) r = Crc16Update(r, gd + kAfter, descSize - kAfter);
  return r;
}

std::uint32_t InodeChecksumSeed(std::uint32_t volumeSeed, std::uint32_t number, std::uint32_t generation) {
  std::uint8_t words[8];
  Codec::StoreLe32(words, number);
  Codec::StoreLe32(words + 4, generation);
  // Number first, then generation: an inode number reused with a new generation gets a different
  // seed.
  return ChecksumUpdate(ChecksumUpdate(volumeSeed, words, 4), words + 4, 4);
}

std::uint32_t XattrBlockChecksum(std::uint32_t volumeSeed, std::uint64_t block, std::span<const std::uint8_t> bytes) {
  std::uint8_t number[8];
  Codec::StoreLe64(number, block);
  const std::uint8_t zero[4] = {};
  constexpr std::size_t at = XattrBlockHeadView::kChecksumOffset;
  std::uint32_t c = ChecksumUpdate(volumeSeed, number, 8);
  c = ChecksumUpdate(c, bytes.data(), static_cast<std::int32_t>(at));
  c = ChecksumUpdate(c, zero, 4);
  // Resumes behind the checksum field, at byte 20; a 4096-byte block has 4076 bytes left.
  return ChecksumUpdate(c, bytes.data() + at + 4, static_cast<std::int32_t>(bytes.size() - at - 4));
}

std::optional<std::uint64_t> AclXattrSize(std::uint32_t extSize) {
  constexpr std::uint32_t head = AclHeadView::kSize, shortEntry = AclShortEntryView::kSize;
  constexpr std::uint32_t fullEntry = AclEntryView::kSize;
  if (extSize < head) return std::nullopt;
  // Up to four short entries alone; with more, the four short ones and full
  // ones.
  if (extSize < head + 4 * shortEntry) {
    if (extSize % shortEntry != 0) return std::nullopt;
    // With 16 bytes, three short entries follow the head, giving 3 * 8 + 4 = 28.
    return std::uint64_t{(extSize - head) / shortEntry} * fullEntry + head;
  }
  // Four short entries and the head take 20 bytes and each full entry adds 8, so the remainder by
  // 8 must be 4. An input of 28 bytes gives 28 + 16 = 44.
  if (extSize % fullEntry != head) return std::nullopt;
  return std::uint64_t{extSize} + 4 * (fullEntry - shortEntry);
}

// On false, `out` may already hold the head and some entries. A head without entries converts
// successfully.
bool AclToXattr(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const auto inHead = ViewAt<ConstAclHeadView>(in);
  if (!inHead || inHead->Version() != Acl::kExtVersion) return false;
  const auto outHead = ViewAt<AclHeadView>(out);
  if (!outHead) return false;
  outHead->SetVersion(Acl::kXattrVersion);
  std::size_t written = AclHeadView::kSize;
  for (std::size_t at = AclHeadView::kSize; at < in.size();) {
    // Only the short form is required at first, since the tag decides whether an id follows.
    const auto entry = ViewAt<ConstAclShortEntryView>(in, at);
    if (!entry) return false;
    std::uint32_t id = Acl::kNoId;
    switch (entry->Tag()) {
      case Acl::kUserObj:
      case Acl::kGroupObj:
      case Acl::kMask:
      case Acl::kOther:
        at += AclShortEntryView::kSize;
        break;
      case Acl::kUser:
      case Acl::kGroup: {
        const auto full = ViewAt<ConstAclEntryView>(in, at);
        if (!full) return false;
        id = full->Id();
        at += AclEntryView::kSize;
        break;
      }
      default:
        return false;
    }
    const auto converted = ViewAt<AclEntryView>(out, written);
    if (!converted) return false;
    // `entry` still views the source entry, although `at` has moved past it.
    converted->SetTag(entry->Tag());
    converted->SetPermissions(entry->Permissions());
    converted->SetId(id);
    written += AclEntryView::kSize;
  }
  return true;
}

}  // namespace Codec::Ext
