/*
 * Converts NTFS structures between their little-endian bytes and plain structs, and checks their
 * layout. Many decoders read fixed offsets without a length check, so callers validate first. For
 * a file record the order is RemoveFixups, CheckFileRecordLayout, then AttributeWalker, which
 * steps by the lengths that the check accepted. Each attribute's bytes then go to AttributeName,
 * ResidentValue or MappingPairs, whose result feeds MappingPairsDecoder. ApplyFixups comes last,
 * before a changed block is written. Only the walker and the mapping pairs decoder keep a position
 * between calls; the other functions work on their arguments alone.
 */
#include "core/codec/ntfs/ntfs_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/codec/le.h"

namespace Codec::Ntfs {

namespace {

// A little-endian field of 1, 2, 4 or 8 bytes.
std::uint64_t Load(const std::uint8_t* p, std::size_t width) {
  // Every width other than 1, 2 or 4 reads eight bytes, so callers must pass one of the four
  // widths.
  switch (width) {
    case 1:
      return *p;
    case 2:
      return LoadLe16(p);
    case 4:
      return LoadLe32(p);
    default:
      return LoadLe64(p);
  }
}

// Reads a field only when it lies inside the span; zero otherwise.
std::uint64_t Field(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  // Comparing the offset first keeps the subtraction from wrapping.
  if (at > b.size() || width > b.size() - at) return 0;
  return Load(b.data() + at, width);
}

// Does no bounds check: callers first make sure that at + 2 * units lies inside the span. Units
// are copied as they are, so unpaired surrogates survive.
std::u16string ReadUtf16(std::span<const std::uint8_t> b, std::size_t at, std::size_t units) {
  std::u16string out(units, u'\0');
  for (std::size_t i = 0; i < units; ++i) out[i] = static_cast<char16_t>(LoadLe16(b.data() + at + 2 * i));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Boot sector

BootSector DecodeBootSector(std::span<const std::uint8_t> s) {
  // The view gets only a pointer, so the caller must supply a whole boot sector. Nothing is judged
  // here; CheckBootSector does that on the result.
  const auto v = ViewOver<ConstBootSectorView>(s.data());
  BootSector b;
  std::copy_n(v.Jump().begin(), b.jump.size(), b.jump.begin());
  std::copy_n(v.OemId().begin(), b.oemId.size(), b.oemId.begin());
  b.bytesPerSector = v.BytesPerSector();
  b.sectorsPerClusterCode = v.SectorsPerClusterCode();
  b.mediaDescriptor = v.MediaDescriptor();
  b.sectorsPerTrack = v.SectorsPerTrack();
  b.heads = v.Heads();
  b.hiddenSectors = v.HiddenSectors();
  b.driveNumber = v.DriveNumber();
  b.extendedSignature = v.ExtendedSignature();
  b.totalSectors = v.TotalSectors();
  b.mftLcn = v.MftLcn();
  b.mftMirrLcn = v.MftMirrLcn();
  b.fileRecordCode = v.FileRecordCode();
  b.indexBlockCode = v.IndexBlockCode();
  b.serialNumber = v.SerialNumber();
  b.signature = v.Signature();
  return b;
}

// Writes only the decoded fields. The rest of the sector, such as the boot code, keeps what the
// caller had in the buffer, so to change a field, decode and encode over the same sector.
void EncodeBootSector(const BootSector& b, std::span<std::uint8_t> s) {
  const auto v = ViewOver<BootSectorView>(s.data());
  std::copy(b.jump.begin(), b.jump.end(), v.Jump().begin());
  std::copy(b.oemId.begin(), b.oemId.end(), v.OemId().begin());
  v.SetBytesPerSector(b.bytesPerSector);
  v.SetSectorsPerClusterCode(b.sectorsPerClusterCode);
  v.SetMediaDescriptor(b.mediaDescriptor);
  v.SetSectorsPerTrack(b.sectorsPerTrack);
  v.SetHeads(b.heads);
  v.SetHiddenSectors(b.hiddenSectors);
  v.SetDriveNumber(b.driveNumber);
  v.SetExtendedSignature(b.extendedSignature);
  v.SetTotalSectors(b.totalSectors);
  v.SetMftLcn(b.mftLcn);
  v.SetMftMirrLcn(b.mftMirrLcn);
  v.SetFileRecordCode(b.fileRecordCode);
  v.SetIndexBlockCode(b.indexBlockCode);
  v.SetSerialNumber(b.serialNumber);
  v.SetSignature(b.signature);
}

// Codes above 0xE0 are negated powers of two: 0xF8 gives 1 << (256 - 248) = 256 sectors, and 0xE1
// gives the largest shift, 31. Other codes are the count itself, including zero and counts that
// are no power of two, which IsValidClusterFactor refuses.
std::uint32_t DecodeClusterFactor(std::uint8_t code) {
  if (code > 0xE0) return std::uint32_t{1} << (256 - code);
  return code;
}

// The inverse of DecodeClusterFactor for powers of two: 128 is stored as it is, while 256 has 8
// trailing zero bits and becomes 256 - 8 = 0xF8.
std::uint8_t EncodeClusterFactor(std::uint32_t spc) {
  if (spc <= 128) return static_cast<std::uint8_t>(spc);
  return static_cast<std::uint8_t>(256 - std::countr_zero(spc));
}

bool IsValidClusterFactor(std::uint32_t spc, std::uint32_t sectorSize) {
  if (spc == 0 || !std::has_single_bit(spc) || sectorSize == 0) return false;
  // Dividing the limit instead of multiplying the factor avoids overflow; the zero test above
  // protects the division.
  return std::uint64_t{spc} <= kMaxClusterBytes / sectorSize;
}

std::optional<std::uint32_t> DecodeStructSize(std::uint8_t code, std::uint32_t clusterBytes) {
  // The sign of the code selects the unit: positive values count clusters, negative ones are the
  // negated base-2 logarithm of a byte count.
  const int value = static_cast<std::int8_t>(code);
  if (value >= 1 && value <= 64) {
    if (!std::has_single_bit(static_cast<unsigned>(value))) return std::nullopt;
    // The product is formed in 64 bits so that a size beyond 32 bits is refused instead of
    // wrapping.
    const std::uint64_t bytes = std::uint64_t{clusterBytes} * static_cast<unsigned>(value);
    if (bytes > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(bytes);
  }
  if (value >= -31 && value <= -9) {
    // Code 0xF6 is -10 and gives 1 << 10 = 1024 bytes. The range starts at 512 bytes, and the
    // result may not exceed 128 clusters.
    const std::uint32_t bytes = std::uint32_t{1} << (-value);
    if (std::uint64_t{bytes} > std::uint64_t{128} * clusterBytes) return std::nullopt;
    return bytes;
  }
  // Zero, 65 to 127, -8 to -1 and values below -31 end here.
  return std::nullopt;
}

// Prefers a count of clusters. A size below one cluster counts as zero clusters and is stored as a
// logarithm: 1024 bytes with 4096-byte clusters gives 31 - 21 = 10, stored as -10 or 0xF6. The
// size should be a power of two, since the logarithm rounds down.
std::uint8_t EncodeStructSize(std::uint32_t bytes, std::uint32_t clusterBytes) {
  const std::uint32_t clusters = clusterBytes ? bytes / clusterBytes : 0;
  if ((clusters & 0xFF) != 0) return static_cast<std::uint8_t>(clusters);
  const int log = bytes ? 31 - std::countl_zero(bytes) : 0;
  return static_cast<std::uint8_t>(-log);
}

// The order of the checks decides which problem is reported when there are several. The caller's
// geometry is written only on success, so after a failure it still holds its earlier contents.
BootProblem CheckBootSector(const BootSector& boot, std::uint32_t sectorSize, BootGeometry& geometry) {
  if (!boot.HasNtfsOemId()) return BootProblem::NotNtfs;
  // From here on the sector size is known to be at least 512, which the divisions below rely on.
  if (boot.bytesPerSector != sectorSize || sectorSize < 512) return BootProblem::SectorSizeMismatch;
  if (boot.mftLcn == 0 || boot.mftMirrLcn == 0 || boot.mftLcn == boot.mftMirrLcn) return BootProblem::BadMftLocation;
  const std::uint32_t spc = DecodeClusterFactor(boot.sectorsPerClusterCode);
  if (!IsValidClusterFactor(spc, sectorSize)) return BootProblem::BadClusterFactor;
  BootGeometry g;
  g.sectorsPerCluster = spc;
  // IsValidClusterFactor has bounded this product by kMaxClusterBytes.
  g.clusterBytes = spc * sectorSize;
  // Sectors at the end that do not fill a cluster are not counted.
  g.clusterCount = boot.totalSectors / spc;
  const auto record = DecodeStructSize(boot.fileRecordCode, g.clusterBytes);
  if (!record || *record < kMinimumFileRecordSize) return BootProblem::BadRecordSize;
  g.fileRecordSize = *record;
  const auto index = DecodeStructSize(boot.indexBlockCode, g.clusterBytes);
  // The index block must be a power-of-two number of whole sectors, within the same byte limit as
  // a cluster, so the cluster factor check serves here too.
  if (!index || *index % sectorSize != 0 || !IsValidClusterFactor(*index / sectorSize, sectorSize)) {
    return BootProblem::BadIndexBlockSize;
  }
  g.indexBlockSize = *index;
  // The whole first file record must fit behind the MFT's start. With 4096-byte records and
  // 1024-byte clusters the right side is 4095 / 1024 = 3, so at least 4 clusters must remain. The
  // first comparison keeps the subtraction from wrapping.
  if (boot.mftLcn >= g.clusterCount || g.clusterCount - boot.mftLcn <= (g.fileRecordSize - 1) / g.clusterBytes) {
    return BootProblem::MftOutside;
  }
  // For the mirror only the starting cluster is checked.
  if (boot.mftMirrLcn >= g.clusterCount) return BootProblem::MirrorOutside;
  geometry = g;
  return BootProblem::None;
}

// ---------------------------------------------------------------------------
// Update sequence

bool RemoveFixups(std::span<std::uint8_t> block, std::uint16_t minimumOffset) {
  // Undoes the protection of a block read from disk: each stride's last two bytes hold the update
  // sequence number, and the bytes that belong there are in the array.
  const std::size_t n = block.size() / kFixupStride;
  // The limit on n also keeps 508 - 2 * n below from going negative.
  if (n == 0 || block.size() % kFixupStride != 0 || 2 * n > 508) return false;
  const std::uint16_t offset = LoadLe16(block.data() + 4);
  const std::uint16_t count = LoadLe16(block.data() + 6);
  // The array holds the number and one saved entry per stride, and must end before the first tail.
  // For 1024 bytes, n is 2 and the highest offset is 504: three entries fill bytes 504 to 509,
  // just before the tail at 510.
  if (count != n + 1 || offset < minimumOffset || offset > 508 - 2 * n) return false;
  const std::uint16_t number = LoadLe16(block.data() + offset);
  for (std::size_t i = 1; i <= n; ++i) {
    std::uint8_t* tail = block.data() + i * kFixupStride - 2;
    // A different number means this stride was not written together with the others. Earlier tails
    // have already been restored by then, so after a failure the block must be read again or
    // dropped.
    if (LoadLe16(tail) != number) return false;
    std::memcpy(tail, block.data() + offset + 2 * i, 2);
  }
  return true;
}

// The reverse of RemoveFixups, run just before a block is written. All checks come before the
// first store, so a block that is refused stays unchanged.
bool ApplyFixups(std::span<std::uint8_t> block) {
  const std::size_t n = block.size() / kFixupStride;
  if (n == 0 || block.size() % kFixupStride != 0 || 2 * n > 508) return false;
  const std::uint16_t offset = LoadLe16(block.data() + 4);
  const std::uint16_t count = LoadLe16(block.data() + 6);
  if (count != n + 1 || offset > 508 - 2 * n) return false;
  std::uint16_t number = static_cast<std::uint16_t>(LoadLe16(block.data() + offset) + 1);
  // After 0xFFFF the number wraps to zero and is moved on to 1, so zero is not used.
  if (number == 0) number = 1;
  StoreLe16(block.data() + offset, number);
  for (std::size_t i = 1; i <= n; ++i) {
    std::uint8_t* tail = block.data() + i * kFixupStride - 2;
    // The real bytes must be saved before the number overwrites them.
    std::memcpy(block.data() + offset + 2 * i, tail, 2);
    StoreLe16(tail, number);
  }
  return true;
}

// ---------------------------------------------------------------------------
// File records

FileRecordHeader DecodeFileRecordHeader(std::span<const std::uint8_t> r) {
  // Reads up to byte 0x2F without checking the length. In the older layout described in
  // EncodeFileRecordHeader, recordNumber picks up update sequence entries and is no record number.
  FileRecordHeader h;
  h.magic = LoadLe32(r.data());
  h.usaOffset = LoadLe16(r.data() + 4);
  h.usaCount = LoadLe16(r.data() + 6);
  h.lsn = LoadLe64(r.data() + 8);
  h.sequenceNumber = LoadLe16(r.data() + 0x10);
  h.linkCount = LoadLe16(r.data() + 0x12);
  h.firstAttributeOffset = LoadLe16(r.data() + 0x14);
  h.flags = LoadLe16(r.data() + 0x16);
  h.bytesInUse = LoadLe32(r.data() + 0x18);
  h.bytesAllocated = LoadLe32(r.data() + 0x1C);
  h.baseReference = LoadLe64(r.data() + 0x20);
  h.nextAttributeId = LoadLe16(r.data() + 0x28);
  h.recordNumber = LoadLe32(r.data() + 0x2C);
  return h;
}

// Bytes 0x2A and 0x2B are not written, so whatever the record holds there stays.
void EncodeFileRecordHeader(const FileRecordHeader& h, std::span<std::uint8_t> r) {
  StoreLe32(r.data(), h.magic);
  StoreLe16(r.data() + 4, h.usaOffset);
  StoreLe16(r.data() + 6, h.usaCount);
  StoreLe64(r.data() + 8, h.lsn);
  StoreLe16(r.data() + 0x10, h.sequenceNumber);
  StoreLe16(r.data() + 0x12, h.linkCount);
  StoreLe16(r.data() + 0x14, h.firstAttributeOffset);
  StoreLe16(r.data() + 0x16, h.flags);
  StoreLe32(r.data() + 0x18, h.bytesInUse);
  StoreLe32(r.data() + 0x1C, h.bytesAllocated);
  StoreLe64(r.data() + 0x20, h.baseReference);
  StoreLe16(r.data() + 0x28, h.nextAttributeId);
  // Bytes 0x2C–0x2F hold the record number only in the layout whose update
  // sequence array starts at 0x30 or later; in the older layout (array at 42)
  // they are entries of that array and must keep the sectors' saved bytes.
  if (h.firstAttributeOffset >= kFileRecordHeaderSize && h.usaOffset >= kFileRecordHeaderSize)
    StoreLe32(r.data() + 0x2C, h.recordNumber);
}

// ---------------------------------------------------------------------------
// Attributes

namespace {

// The header's fields, each read only when it lies inside the span
// (`kChecked`), or all of them straight (the span holds the longest form).
template <bool kChecked>
AttributeHeader DecodeAttributeHeaderFields(std::span<const std::uint8_t> a) {
  using Head = AttributeHeadView;
  using Res = ResidentAttributeView;
  using Non = NonResidentAttributeView;
  const auto field = [a](std::size_t at, std::size_t width) -> std::uint64_t {
    if constexpr (kChecked) {
      return Field(a, at, width);
    } else {
      return Load(a.data() + at, width);
    }
  };
  AttributeHeader h;
  h.type = static_cast<std::uint32_t>(field(Head::kTypeOffset, 4));
  h.length = static_cast<std::uint32_t>(field(Head::kLengthOffset, 4));
  h.nonResident = static_cast<std::uint8_t>(field(Head::kNonResidentOffset, 1));
  h.nameLength = static_cast<std::uint8_t>(field(Head::kNameLengthOffset, 1));
  h.nameOffset = static_cast<std::uint16_t>(field(Head::kNameOffsetOffset, 2));
  h.flags = static_cast<std::uint16_t>(field(Head::kFlagsOffset, 2));
  h.id = static_cast<std::uint16_t>(field(Head::kIdOffset, 2));
  // The two forms give the same bytes different meanings, so only the fields of the form in use
  // are read; the others keep their initial values.
  if (h.nonResident == 0) {
    h.valueLength = static_cast<std::uint32_t>(field(Res::kValueLengthOffset, 4));
    h.valueOffset = static_cast<std::uint16_t>(field(Res::kValueOffsetOffset, 2));
    h.residentFlags = static_cast<std::uint8_t>(field(Res::kResidentFlagsOffset, 1));
  } else {
    h.startVcn = field(Non::kStartVcnOffset, 8);
    h.lastVcn = field(Non::kLastVcnOffset, 8);
    h.mappingPairsOffset = static_cast<std::uint16_t>(field(Non::kMappingPairsOffsetOffset, 2));
    h.compressionUnit = static_cast<std::uint8_t>(field(Non::kCompressionUnitOffset, 1));
    h.allocatedSize = field(Non::kAllocatedSizeOffset, 8);
    h.dataSize = field(Non::kDataSizeOffset, 8);
    h.initializedSize = field(Non::kInitializedSizeOffset, 8);
    // The field exists only with these flags. Without them its bytes may already belong to the
    // name or the mapping pairs.
    if (h.flags & kAttributeCompressedSizeFlags)
      h.compressedSize = field(CompressedAttributeView::kCompressedSizeOffset, 8);
  }
  return h;
}

}  // namespace

// A span that covers the longest header form takes the unchecked path; a shorter one has each
// field tested, and fields outside it read as zero. Short input therefore gives a header that
// still needs checking, not a read past the end.
AttributeHeader DecodeAttributeHeader(std::span<const std::uint8_t> a) {
  return a.size() >= CompressedAttributeView::kCompressedSizeOffset + 8 ? DecodeAttributeHeaderFields<false>(a)
                                                                        : DecodeAttributeHeaderFields<true>(a);
}

// The buffer must hold the form being written: the resident one, the non-resident one, or the
// longer one with a compressed size. Name, value and mapping pairs are left to the caller.
void EncodeAttributeHeader(const AttributeHeader& h, std::span<std::uint8_t> a) {
  const auto head = ViewOver<AttributeHeadView>(a.data());
  head.SetType(h.type);
  head.SetLength(h.length);
  head.SetNonResident(h.nonResident);
  head.SetNameLength(h.nameLength);
  head.SetNameOffset(h.nameOffset);
  head.SetFlags(h.flags);
  head.SetId(h.id);
  if (h.nonResident == 0) {
    const auto resident = ViewOver<ResidentAttributeView>(a.data());
    resident.SetValueLength(h.valueLength);
    resident.SetValueOffset(h.valueOffset);
    resident.SetResidentFlags(h.residentFlags);
    // Reserved bytes are cleared so that no old contents of the buffer reach the disk.
    resident.SetReserved(0);
    return;
  }
  const auto runs = ViewOver<NonResidentAttributeView>(a.data());
  runs.SetStartVcn(h.startVcn);
  runs.SetLastVcn(h.lastVcn);
  runs.SetMappingPairsOffset(h.mappingPairsOffset);
  runs.SetCompressionUnit(h.compressionUnit);
  std::fill(runs.Reserved().begin(), runs.Reserved().end(), std::uint8_t{0});
  runs.SetAllocatedSize(h.allocatedSize);
  runs.SetDataSize(h.dataSize);
  runs.SetInitializedSize(h.initializedSize);
  if (h.flags & kAttributeCompressedSizeFlags) ViewOver<CompressedAttributeView>(a.data()).SetCompressedSize(h.compressedSize);
}

// Tells whether the header, the name and the value or mapping pairs lie in that order inside the
// attribute's own length. CheckFileRecordLayout depends on it for every attribute it accepts.
bool CheckAttributeHeader(std::span<const std::uint8_t> a) {
  if (a.size() < kResidentHeaderSize) return false;
  const AttributeHeader h = DecodeAttributeHeader(a);
  if (h.length > a.size()) return false;
  std::size_t header = kResidentHeaderSize;
  std::uint64_t needed = 0;
  std::uint64_t offset = 0;
  if (h.nonResident) {
    if (h.length < kNonResidentHeaderSize) return false;
    if (h.startVcn > h.lastVcn) return false;
    header = kNonResidentHeaderSize;
    // The sizes are checked only in the piece that starts at VCN 0; for later pieces of a split
    // attribute they are not looked at.
    if (h.startVcn == 0) {
      if (h.initializedSize > h.allocatedSize) return false;
      if (h.flags & kAttributeCompressedSizeFlags) {
        if (h.length < kCompressedHeaderSize || h.compressedSize > h.allocatedSize) return false;
        header = kCompressedHeaderSize;
      }
    }
    // Mapping pairs need at least one byte, the terminator.
    needed = 1;
    offset = h.mappingPairsOffset;
  } else {
    needed = h.valueLength;
    offset = h.valueOffset;
  }
  // The sum is 64 bits wide, so a value length near 4 GiB cannot wrap and pass. A value at offset
  // 24 with 8 bytes needs a length of 32 or more.
  if (offset < header || std::uint64_t{h.length} < offset + needed) return false;
  if (h.nameLength != 0) {
    // The name must lie between the header and the value or mapping pairs.
    if (h.nameOffset < header || std::uint64_t{h.nameOffset} + 2u * h.nameLength > offset) return false;
  }
  return true;
}

// An empty result stands both for an attribute without a name and for a name that reaches outside
// the span.
std::u16string AttributeName(std::span<const std::uint8_t> a) {
  const AttributeHeader h = DecodeAttributeHeader(a);
  if (h.nameLength == 0 || std::size_t{h.nameOffset} + 2u * h.nameLength > a.size()) return {};
  return ReadUtf16(a, h.nameOffset, h.nameLength);
}

// Gives a view into the caller's bytes, not a copy. A non-resident attribute, a value outside the
// span and a value of no bytes all give an empty span.
std::span<const std::uint8_t> ResidentValue(std::span<const std::uint8_t> a) {
  const AttributeHeader h = DecodeAttributeHeader(a);
  if (h.nonResident || std::size_t{h.valueOffset} + h.valueLength > a.size()) return {};
  return a.subspan(h.valueOffset, h.valueLength);
}

// The same lookup on writable bytes, for changing a value in place.
std::span<std::uint8_t> ResidentValue(std::span<std::uint8_t> a) {
  const AttributeHeader h = DecodeAttributeHeader(a);
  if (h.nonResident || std::size_t{h.valueOffset} + h.valueLength > a.size()) return {};
  return a.subspan(h.valueOffset, h.valueLength);
}

std::span<const std::uint8_t> MappingPairs(std::span<const std::uint8_t> a) {
  const AttributeHeader h = DecodeAttributeHeader(a);
  // Ends at the attribute's own length, so the bytes of a following attribute are not taken for
  // mapping pairs.
  const std::size_t end = std::min<std::size_t>(h.length, a.size());
  if (!h.nonResident || h.mappingPairsOffset >= end) return {};
  return a.subspan(h.mappingPairsOffset, end - h.mappingPairsOffset);
}

// Ignores case for ASCII letters only; other units must be identical.
bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const char16_t x = a[i];
    // Flipping bit 0x20 changes case only for letters. Without this test '[' (0x5B) would equal
    // '{' (0x7B).
    const bool letter = (x >= u'A' && x <= u'Z') || (x >= u'a' && x <= u'z');
    if (!letter || (x ^ 0x20) != b[i]) return false;
  }
  return true;
}

// Walks the attributes once and accepts the record only if they lead exactly to the end marker.
// AttributeWalker does no such checks, so this must succeed before a record is walked.
RecordProblem CheckFileRecordLayout(std::span<const std::uint8_t> record) {
  if (record.size() < kFileRecordHeaderSize) return RecordProblem::BadHeader;
  const FileRecordHeader h = DecodeFileRecordHeader(record);
  // The first attribute must start after the update sequence array, and the bytes in use must
  // leave room for at least the 4-byte end marker.
  if (h.bytesInUse > h.bytesAllocated || h.bytesInUse > record.size() ||
      h.firstAttributeOffset < std::uint32_t{h.usaOffset} + 2u * h.usaCount ||
      h.bytesInUse < std::uint32_t{h.firstAttributeOffset} + 4) {
    return RecordProblem::BadHeader;
  }
  std::size_t offset = h.firstAttributeOffset;
  std::uint32_t previousType = 0;
  while (true) {
    // Never negative: every step keeps 4 bytes for the end marker.
    const std::size_t remaining = h.bytesInUse - offset - 4;
    const std::uint32_t type = LoadLe32(record.data() + offset);
    // At most 4 bytes may follow the end marker. With 8 bytes left in use, remaining is 4 and the
    // record passes; with 9 it does not.
    if (type == kEndOfAttributes) return remaining < 5 ? RecordProblem::None : RecordProblem::BadAttribute;
    // At least 24 bytes must be left before the length field is read.
    if (remaining <= 23) return RecordProblem::BadAttribute;
    const std::uint32_t length = LoadLe32(record.data() + offset + 4);
    // Types may repeat but not decrease. Keeping the length within remaining is what leaves room
    // for the end marker after the step.
    if (length > remaining || type < previousType) return RecordProblem::BadAttribute;
    // The header check gets a span of exactly the stated length, so a length too small for a
    // header, zero included, is refused and the loop moves forward on every pass.
    if (!CheckAttributeHeader(record.subspan(offset, length))) return RecordProblem::BadAttribute;
    previousType = type;
    offset += length;
  }
}

// Takes the start and end from the header as they stand; the record must have its fixups removed
// and have passed CheckFileRecordLayout.
AttributeWalker::AttributeWalker(std::span<const std::uint8_t> record) : record_(record) {
  const FileRecordHeader h = DecodeFileRecordHeader(record);
  offset_ = h.firstAttributeOffset;
  end_ = h.bytesInUse;
}

std::optional<std::size_t> AttributeWalker::Next() {
  // The step over the previous attribute is taken only now, using the length its bytes hold at
  // this call. The first call skips it and returns the first attribute.
  if (started_) offset_ += LoadLe32(record_.data() + offset_ + 4);
  started_ = true;
  // Type and length need 8 bytes inside the used part; fewer can only be the end marker and what
  // follows it.
  if (offset_ + 8 > end_ || LoadLe32(record_.data() + offset_) == kEndOfAttributes) {
    offset_ = end_;
    return std::nullopt;
  }
  return offset_;
}

// ---------------------------------------------------------------------------
// Attribute lists

AttributeListEntry DecodeAttributeListEntry(std::span<const std::uint8_t> e) {
  // The caller must make sure that the fixed part, 0x1A bytes, is present.
  AttributeListEntry entry;
  entry.type = LoadLe32(e.data());
  entry.length = LoadLe16(e.data() + 4);
  entry.nameLength = e[6];
  entry.nameOffset = e[7];
  entry.startVcn = LoadLe64(e.data() + 8);
  entry.reference = LoadLe64(e.data() + 0x10);
  entry.id = LoadLe16(e.data() + 0x18);
  return entry;
}

// Writes the fixed part only; the name has to be stored separately at nameOffset.
void EncodeAttributeListEntry(const AttributeListEntry& entry, std::span<std::uint8_t> e) {
  StoreLe32(e.data(), entry.type);
  StoreLe16(e.data() + 4, entry.length);
  e[6] = entry.nameLength;
  e[7] = entry.nameOffset;
  StoreLe64(e.data() + 8, entry.startVcn);
  StoreLe64(e.data() + 0x10, entry.reference);
  StoreLe16(e.data() + 0x18, entry.id);
}

// The offset counts from the start of the entry. The name is bounded by the span and not by the
// entry's own length, so pass a span cut to the entry where that matters.
std::u16string AttributeListEntryName(std::span<const std::uint8_t> e) {
  const AttributeListEntry entry = DecodeAttributeListEntry(e);
  if (entry.nameLength == 0 || std::size_t{entry.nameOffset} + 2u * entry.nameLength > e.size()) return {};
  return ReadUtf16(e, entry.nameOffset, entry.nameLength);
}

// ---------------------------------------------------------------------------
// Mapping pairs

std::int64_t DecodeSigned(std::span<const std::uint8_t> bytes) {
  // Takes 1 to 8 little-endian bytes; Next handles zero-length fields itself. The top bit of the
  // last byte is the sign: 00 FF gives 0xFF00, and filling the upper bits makes it -256.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  const std::size_t bits = 8 * bytes.size();
  // Eight bytes already fill the value, and a shift by 64 would be undefined.
  if (bits < 64 && (value >> (bits - 1)) & 1) value |= ~std::uint64_t{0} << bits;
  return static_cast<std::int64_t>(value);
}

// The smallest width whose signed range holds the value: 127 fits in one byte, 128 needs two.
// Seven is not used; what does not fit in 6 bytes takes 8.
std::uint32_t SignedByteCount(std::int64_t value) {
  for (std::uint32_t n = 1; n <= 6; ++n) {
    const std::int64_t low = -(std::int64_t{1} << (8 * n - 1));
    const std::int64_t high = (std::int64_t{1} << (8 * n - 1)) - 1;
    if (value >= low && value <= high) return n;
  }
  return 8;
}

// Writes one run and returns its size, or returns 0 and writes nothing when it does not fit.
// Length 200 with delta -5 becomes 12 C8 00 FB: two length bytes, because 0xC8 alone would read as
// negative, and one delta byte. The terminating zero is left to the caller.
std::size_t EncodeRun(std::span<std::uint8_t> out, std::uint64_t length, std::int64_t delta, bool sparse) {
  const std::uint32_t l = SignedByteCount(static_cast<std::int64_t>(length));
  // A sparse run has no offset bytes, and its delta is ignored.
  const std::uint32_t o = sparse ? 0 : SignedByteCount(delta);
  const std::size_t size = 1 + l + o;
  if (size > out.size()) return 0;
  out[0] = static_cast<std::uint8_t>(l | (o << 4));
  for (std::uint32_t i = 0; i < l; ++i) out[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  const auto d = static_cast<std::uint64_t>(delta);
  for (std::uint32_t i = 0; i < o; ++i) out[1 + l + i] = static_cast<std::uint8_t>(d >> (8 * i));
  return size;
}

MappingPairsDecoder::MappingPairsDecoder(std::span<const std::uint8_t> pairs, std::uint64_t clusterCount,
                                         EmptyRuns emptyRuns)
    : pairs_(pairs), clusterCount_(clusterCount), emptyRuns_(emptyRuns) {}

// Returns the next run that has clusters. Empty runs, where allowed, are passed over inside the
// loop, but their deltas still count.
MappingPairsDecoder::Step MappingPairsDecoder::Next(Run& run) {
  for (;;) {
    if (cursor_ >= pairs_.size()) return Step::Corrupt;  // no terminator
    const std::uint8_t header = pairs_[cursor_];
    // The cursor stays on the terminator, so another call gives End again.
    if (header == 0) return Step::End;
    const std::size_t l = header & 0x0F;
    const std::size_t o = header >> 4;
    const std::size_t size = 1 + l + o;
    if (size >= pairs_.size() - cursor_) return Step::Corrupt;  // room for the terminator is required
    if (l > 8 || o > 8) return Step::Corrupt;
    const std::int64_t length = l == 0 ? 0 : DecodeSigned(pairs_.subspan(cursor_ + 1, l));
    // Lengths are signed on disk. A negative one is corrupt in either mode; zero is refused only
    // under kRefuse.
    if (length < 0 || (length == 0 && emptyRuns_ == EmptyRuns::kRefuse)) return Step::Corrupt;
    run.length = static_cast<std::uint64_t>(length);
    // Without offset bytes the run is a hole, and currentLcn_ is kept as the base for the next
    // delta.
    if (o == 0) {
      run.lcn = kSparseLcn;
    } else {
      const std::int64_t delta = DecodeSigned(pairs_.subspan(cursor_ + 1 + l, o));
      // Offsets are relative to the previous one: after cluster 100, a delta of -20 means 80.
      // Adding as unsigned lets hostile sums wrap instead of overflowing a signed integer, which
      // would be undefined.
      currentLcn_ =
          static_cast<std::int64_t>(static_cast<std::uint64_t>(currentLcn_) + static_cast<std::uint64_t>(delta));
      // A position of -1 also marks a hole, although offset bytes are present; the next delta then
      // counts from -1.
      if (currentLcn_ == -1) {
        run.lcn = kSparseLcn;
      } else {
        if (currentLcn_ < 0) return Step::Corrupt;
        // The run's end is tested by subtraction so that a huge length cannot wrap. In a volume of
        // 1000 clusters, a run at 990 may have 10 clusters but not 11.
        const auto lcn = static_cast<std::uint64_t>(currentLcn_);
        // An empty run may name the cluster just past the volume's end.
        if (lcn > clusterCount_ || (run.length > 0 && (lcn == clusterCount_ || run.length > clusterCount_ - lcn)))
          return Step::Corrupt;
        run.lcn = lcn;
      }
    }
    cursor_ += size;
    if (run.length > 0) return Step::Run;
  }
}

// ---------------------------------------------------------------------------
// Values

std::optional<FileNameValue> DecodeFileName(std::span<const std::uint8_t> v) {
  // The fixed part must be present before the name length at 0x40 can be read.
  if (v.size() < kFileNameValueMinimum) return std::nullopt;
  FileNameValue f;
  const std::uint8_t length = v[0x40];
  // The length counts UTF-16 units, two bytes each. Bytes after the name are allowed and ignored.
  if (v.size() < kFileNameValueMinimum + 2u * length) return std::nullopt;
  f.parent = LoadLe64(v.data());
  f.creationTime = LoadLe64(v.data() + 0x08);
  f.modificationTime = LoadLe64(v.data() + 0x10);
  f.recordChangeTime = LoadLe64(v.data() + 0x18);
  f.accessTime = LoadLe64(v.data() + 0x20);
  f.allocatedSize = LoadLe64(v.data() + 0x28);
  f.dataSize = LoadLe64(v.data() + 0x30);
  f.fileAttributes = LoadLe32(v.data() + 0x38);
  f.reparseTag = LoadLe32(v.data() + 0x3C);
  f.nameSpace = v[0x41];
  f.name = ReadUtf16(v, 0x42, length);
  return f;
}

// The bytes EncodeFileName needs; size the buffer with this first.
std::size_t FileNameValueLength(const FileNameValue& f) { return kFileNameValueMinimum + 2 * f.name.size(); }

// The name length is stored in a single byte, so the name may have at most 255 units.
void EncodeFileName(const FileNameValue& f, std::span<std::uint8_t> v) {
  StoreLe64(v.data(), f.parent);
  StoreLe64(v.data() + 0x08, f.creationTime);
  StoreLe64(v.data() + 0x10, f.modificationTime);
  StoreLe64(v.data() + 0x18, f.recordChangeTime);
  StoreLe64(v.data() + 0x20, f.accessTime);
  StoreLe64(v.data() + 0x28, f.allocatedSize);
  StoreLe64(v.data() + 0x30, f.dataSize);
  StoreLe32(v.data() + 0x38, f.fileAttributes);
  StoreLe32(v.data() + 0x3C, f.reparseTag);
  v[0x40] = static_cast<std::uint8_t>(f.name.size());
  v[0x41] = f.nameSpace;
  for (std::size_t i = 0; i < f.name.size(); ++i) StoreLe16(v.data() + 0x42 + 2 * i, f.name[i]);
}

// ---------------------------------------------------------------------------
// Directory indexes

IndexNodeHeader DecodeIndexNodeHeader(std::span<const std::uint8_t> n) {
  const auto v = ViewOver<ConstIndexNodeHeaderView>(n.data());
  // The values are matched to the struct's members by position, so this order must follow its
  // declaration.
  return {v.FirstEntryOffset(), v.BytesInUse(), v.BytesAllocated(), v.Flags()};
}

void EncodeIndexNodeHeader(const IndexNodeHeader& h, std::span<std::uint8_t> n) {
  const auto v = ViewOver<IndexNodeHeaderView>(n.data());
  v.SetFirstEntryOffset(h.firstEntryOffset);
  v.SetBytesInUse(h.bytesInUse);
  v.SetBytesAllocated(h.bytesAllocated);
  v.SetFlags(h.flags);
  // Clears the reserved bytes so that an old node's contents do not remain in them.
  std::fill(v.Reserved().begin(), v.Reserved().end(), std::uint8_t{0});
}

// The value must reach through the node header that follows the root's own fields; the caller
// checks the size.
IndexRootValue DecodeIndexRoot(std::span<const std::uint8_t> v) {
  const auto root = ViewOver<ConstIndexRootView>(v.data());
  IndexRootValue r;
  r.indexedType = root.IndexedType();
  r.collationRule = root.CollationRule();
  r.blockSize = root.BlockSize();
  r.clustersPerBlock = root.ClustersPerBlock();
  r.node = DecodeIndexNodeHeader(v.subspan(kIndexRootHeaderOffset));
  return r;
}

// Expects a block whose fixups were removed. The magic is returned without being compared, so the
// caller decides whether this is an index block.
IndexBlockHeader DecodeIndexBlockHeader(std::span<const std::uint8_t> b) {
  const auto head = ViewOver<ConstIndexBlockHeadView>(b.data());
  IndexBlockHeader h;
  h.magic = head.Magic();
  h.usaOffset = head.UsaOffset();
  h.usaCount = head.UsaCount();
  h.lsn = head.Lsn();
  h.vcn = head.Vcn();
  h.node = DecodeIndexNodeHeader(b.subspan(kIndexBlockHeaderOffset));
  return h;
}

// Decodes the fixed header only; the key stays in the caller's bytes.
IndexEntry DecodeIndexEntry(std::span<const std::uint8_t> e) {
  const auto head = ViewOver<ConstIndexEntryHeaderView>(e.data());
  IndexEntry entry;
  entry.reference = head.Reference();
  entry.length = head.Length();
  entry.keyLength = head.KeyLength();
  entry.flags = head.Flags();
  // An entry with a subnode keeps its VCN in its last 8 bytes: with a length of 0x58 it is at
  // 0x50. The length must leave room for it after the header and stay inside the span; otherwise
  // subnodeVcn keeps its initial value while the flag remains set.
  if ((entry.flags & kIndexEntrySubnode) && entry.length >= kIndexEntryHeaderSize + 8 && entry.length <= e.size()) {
    entry.subnodeVcn = LoadField<std::uint64_t, ByteOrder::kLittle>(e.data() + entry.length - 8);
  }
  return entry;
}

// Blocks smaller than a cluster are numbered in 512-byte units: 4096 bytes with 65536-byte
// clusters gives 8. Otherwise the unit is the cluster, so 4096 with 1024 gives 4. A cluster size
// of zero gives 0.
std::uint32_t IndexVcnsPerBlock(std::uint32_t blockSize, std::uint32_t clusterBytes) {
  if (blockSize < clusterBytes) return blockSize / 512;
  return clusterBytes ? blockSize / clusterBytes : 0;
}

// Rotates the hash left by 3 bits and adds the next little-endian word, modulo 2^32. One to three
// bytes left at the end are not hashed, and an empty descriptor gives 0.
std::uint32_t SecurityDescriptorHash(std::span<const std::uint8_t> descriptor) {
  std::uint32_t hash = 0;
  for (std::size_t at = 0; at + 4 <= descriptor.size(); at += 4) {
    hash = ((hash << 3) | (hash >> 29)) + LoadLe32(descriptor.data() + at);
  }
  return hash;
}

// Builds a binary SID of revision 1: authority 5 with sub-authorities 32 and 544 is S-1-5-32-544.
// The count goes into one byte.
std::vector<std::uint8_t> EncodeSid(std::uint8_t authority, std::span<const std::uint32_t> subAuthorities) {
  std::vector<std::uint8_t> out(SidHeadView::kSize + 4 * subAuthorities.size());
  const auto head = ViewOver<SidHeadView>(out.data());
  head.SetRevision(1);
  head.SetSubAuthorityCount(static_cast<std::uint8_t>(subAuthorities.size()));
  // The authority is big-endian, unlike the sub-authorities, so a small value goes into its last
  // byte; the vector starts zeroed, which covers the others.
  head.Authority()[SidHeadView::kAuthoritySize - 1] = authority;
  for (std::size_t i = 0; i < subAuthorities.size(); ++i) StoreLe32(out.data() + SidHeadView::kSize + 4 * i, subAuthorities[i]);
  return out;
}

}  // namespace Codec::Ntfs
