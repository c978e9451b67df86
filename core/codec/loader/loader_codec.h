// Byte layout of the recovery loader's records: the activation header at the
// start of its activation file, the loader record in the MBR, the boot
// record's identification and patch record, and the head of the level-2
// table. All little-endian. Each record is a view over its bytes, read and
// written in place; what to trust and what to rewrite stays with the
// activator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/codec/record_view.h"

namespace Codec::Loader {

// The first bytes of the activation file: the geometry the loader was built
// for and where its areas lie inside the file.
CODEC_RECORD(ActivationHeader, 37, Little)
  CODEC_BYTES(Signature, 0, 4)
  CODEC_FIELD(Version, std::uint32_t, 4)
  CODEC_FIELD(SectorSize, std::uint32_t, 9)
  CODEC_FIELD(BlockSize, std::uint32_t, 13)
  CODEC_FIELD(ContentOffset, std::uint32_t, 17)
  CODEC_FIELD(ContentSize, std::uint32_t, 21)
  CODEC_FIELD(StageOffset, std::uint32_t, 25)
  CODEC_FIELD(StageSize, std::uint32_t, 29)
  CODEC_FIELD(Checksum, std::uint8_t, 36)
CODEC_END(ActivationHeader)
static_assert(ActivationHeaderView::kChecksumOffset + 1 == ActivationHeaderView::kSize);

inline constexpr std::uint8_t kHeaderSignature[4] = {'c', 'r', 'v', 'n'};
inline constexpr std::uint32_t kHeaderVersion = 0x20070353;

// The loader record of an MBR, bytes 426 to 439 of sector 0.
inline constexpr std::size_t kMbrRecordAt = 426;
CODEC_RECORD(MbrRecord, 14, Little)
  CODEC_FIELD(BootRecordSector, std::uint32_t, 0)
  CODEC_FIELD(Reserved, std::uint32_t, 4)
  CODEC_FIELD(BiosDrive, std::uint8_t, 8)
  CODEC_FIELD(Flags, std::uint8_t, 9)
  CODEC_FIELD(Spare, std::uint8_t, 10)
  CODEC_FIELD(Checksum, std::uint8_t, 11)
  CODEC_FIELD(Length, std::uint16_t, 12)
CODEC_END(MbrRecord)
static_assert(MbrRecordView::kLengthOffset + 2 == MbrRecordView::kSize);
inline constexpr std::uint16_t kMbrRecordLength = 0x000E;
inline constexpr std::uint8_t kMbrRecordFlagged = 0x02;  // bit 1 of the flags
inline constexpr std::size_t kMbrSignatureAt = 510;
inline constexpr std::uint16_t kMbrSignature = 0xAA55;

// The identification right after the boot record's near jump.
inline constexpr std::size_t kIdentificationAt = 3;
CODEC_RECORD(Identification, 4, Little)
  CODEC_FIELD(Type, std::uint8_t, 0)
  CODEC_FIELD(Version, std::uint16_t, 1)
  CODEC_FIELD(Check, std::uint8_t, 3)
CODEC_END(Identification)

// The boot record's patch record: further level-2 table and sector-list
// sectors (redundant copies), the first level-2 table and sector list, and
// the disk's CHS geometry. Dword i of the record is Dword(i).
CODEC_RECORD(PatchRecord, 84, Little)
  CODEC_ARRAY(Dword, std::uint32_t, 0, 21)
  CODEC_FIELD(Level2Sector, std::uint32_t, 72)
  CODEC_FIELD(SectorListSector, std::uint32_t, 76)
  CODEC_FIELD(Heads, std::uint16_t, 80)
  CODEC_FIELD(SectorsPerTrack, std::uint16_t, 82)
CODEC_END(PatchRecord)
static_assert(PatchRecordView::kSectorsPerTrackOffset + 2 == PatchRecordView::kSize);
inline constexpr std::size_t kLevel2Dword = 18;
inline constexpr std::size_t kSectorListDword = 19;
inline constexpr std::size_t kPatchFieldsBefore = 72;  // the record starts this far before its position
inline constexpr std::size_t kPatchFieldsAfter = 12;   // and ends this far after it

// The first 512 bytes of a level-2 table block.
CODEC_RECORD(Level2Table, 512, Little)
  CODEC_BYTES(Magic, 0, 4)
  CODEC_FIELD(ClusterAreaStart, std::uint32_t, 4)
  CODEC_FIELD(ClusterLimit, std::uint32_t, 8)
  CODEC_FIELD(BlockMapDwords, std::uint32_t, 12)
  CODEC_FIELD(DirFirstBlock, std::uint32_t, 16)
  CODEC_FIELD(SectorsPerBlock, std::uint16_t, 20)
  CODEC_FIELD(DirBlocks, std::uint16_t, 22)
  CODEC_ARRAY(MapIndexCluster, std::uint32_t, 24, 122)
CODEC_END(Level2Table)
static_assert(Level2TableView::kMapIndexClusterOffset + 4 * Level2TableView::kMapIndexClusterCount ==
              Level2TableView::kSize);
inline constexpr std::uint8_t kLevel2Magic[4] = {'K', 'F', 'N', '1'};
inline constexpr std::size_t kLevel2Entries = Level2TableView::kMapIndexClusterCount;

// The 8-bit sum of the bytes.
std::uint8_t ByteSum(std::span<const std::uint8_t> bytes);

// Signature, version and a zero 8-bit sum of all 37 bytes.
bool IsValidHeader(ConstActivationHeaderView header);
// Sets the checksum byte so that the 37 bytes sum to 0.
void SealHeader(ActivationHeaderView header);

// The MBR holds a loader record: 55 AA at 510, record length 14 and a zero
// sum of the record's bytes, and either (acceptFlagged and the flag bit) or
// a non-zero boot-record sector on a hard disk (drive bit 7). `mbr` holds at
// least 512 bytes.
bool IsLoaderMbr(std::span<const std::uint8_t> mbr, bool acceptFlagged);
// Sets the record's checksum byte (437 of the MBR, where our MBR loader
// keeps it) so that its 14 bytes sum to 0.
void SealMbrRecord(MbrRecordView record);

// The position p of a boot record's patch record, which lies at
// [p - 72, p + 12): the low byte of the near jump's displacement minus 15;
// 0 when the record is shorter than 2 bytes or that byte is not above 16.
std::size_t PatchFieldsPosition(std::span<const std::uint8_t> bootRecord);

}  // namespace Codec::Loader
