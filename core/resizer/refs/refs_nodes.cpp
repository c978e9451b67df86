// The ReFS processors' shared checks: boot sector, node index areas, and the
// backup boot sector.
#include "core/resizer/refs/refs_nodes.h"

#include <cstring>
#include <optional>

#include "core/codec/refs/refs_codec.h"
#include "core/codec/refs/refs_tree.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer::refs {

namespace R = Codec::Refs;

namespace {

// Both ReFS versions rely on these steps: the boot sector is turned into a geometry before
// anything else is read, and the index area of every tree node is turned into bounded rows. The
// sector and cluster counts fixed in the first step are what the processors' later range checks
// compare with. The backup write belongs to the end of a move. Nothing is kept between calls, and
// input that fails a check ends in a thrown error.
constexpr std::uint64_t kBandBytes = 64ull << 20;
constexpr std::uint64_t kVersion1ClusterBytes = 65536;

[[noreturn]] void Corrupt(const Common::ErrorLocation& where) { throw CorruptNode(where); }

}  // namespace

BootGeometry CheckBootSector(FSProcessor& processor, std::uint8_t version, std::uint8_t (&serial)[8]) {
  const std::uint32_t sectorSize = processor.SectorSize();
  // The boot sector view spans kSize bytes, so a smaller sector is refused before the view is laid
  // over the buffer.
  if (sectorSize < R::BootSectorView::kSize) throw InvalidFileSystem(CORVANE_HERE);
  AlignedBuffer buffer(sectorSize, sectorSize);
  processor.Read(0, 1, buffer.Span());
  const std::span<const std::uint8_t> sector(buffer.Data(), sectorSize);
  const auto boot = Codec::ViewOver<R::ConstBootSectorView>(buffer.Data());
  const std::uint64_t sectors = boot.SectorCount();
  const std::uint64_t clusterBytes = std::uint64_t{sectorSize} * boot.SectorsPerCluster();
  const std::uint16_t headerLength = boot.FsrsLength();
  const std::optional<std::uint16_t> checksum = R::BootSectorChecksum(sector, headerLength);
  const bool clusterOk = version == 1 ? clusterBytes == kVersion1ClusterBytes : R::IsValidClusterSize(clusterBytes);
  // The volume must hold at least 512 MiB in whole 64 MiB bands: with 512-byte sectors, 1048576
  // sectors or more in steps of 131072. The checksum is tested for a value before it is compared.
  if (std::memcmp(boot.OemName().data(), R::kOemName, 8) != 0 ||
      std::memcmp(boot.Signature().data(), R::kFsrsSignature, 4) != 0 || boot.MajorVersion() != version ||
      boot.BytesPerSector() != sectorSize || sectors < (512ull << 20) / sectorSize ||
      sectors % (kBandBytes / sectorSize) != 0 || !clusterOk || headerLength < 88 || headerLength > sectorSize ||
      !checksum || *checksum != boot.Checksum())
    throw InvalidFileSystem(CORVANE_HERE);
  if (sectors > processor.PartitionSectors()) throw LargerThanPartition(CORVANE_HERE);
  // The cluster size has passed its check, so the divisor is not zero.
  const std::uint64_t clusters = sectors / boot.SectorsPerCluster();
  // BootGeometry holds 32 bits; a larger count is refused here instead of being cut off by the
  // cast.
  if (clusters > 0xFFFFFFFFu)
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerLimitOf32Bit, Msg::ResizerLimitOf32Bit);
  std::memcpy(serial, buffer.Data() + R::BootSectorView::kSerialNumberOffset, sizeof serial);
  return {boot.SectorsPerCluster(), static_cast<std::uint32_t>(clusters)};
}

std::vector<NodeRow> ParseIndexArea(std::span<const std::uint8_t> area, bool version1) {
  const std::uint64_t length = area.size();
  const std::uint64_t headerMinimum = version1 ? R::IndexHeaderV1View::kSize : R::IndexHeaderView::kSize;
  // Leaves room for the 8 bytes before the lowest header offset and for the header, and keeps the
  // subtraction in the next check from wrapping.
  if (length < headerMinimum + 8) Corrupt(CORVANE_HERE);
  const std::uint64_t d = Codec::ViewOver<R::ConstNodeBodyView>(area.data()).IndexHeaderOffset();
  if (d < 8 || d > length - headerMinimum) Corrupt(CORVANE_HERE);
  const std::uint8_t* base = area.data() + d;
  // The version-1 header is the shorter one; the fields both have lie at
  // the same places.
  const auto header = Codec::ViewOver<R::ConstIndexHeaderV1View>(base);
  const std::uint64_t headerSize = header.RowStart(), rowEnd = header.RowEnd();
  const std::uint64_t keyStart = header.KeyStart(), keyCount = header.KeyCount();
  const std::uint64_t keyEnd = version1 ? header.KeyEnd() : Codec::ViewOver<R::ConstIndexHeaderView>(base).KeyEnd();
  // Passing these puts the parts in the order header, rows, key index, end of area. The division
  // limits keyCount to the 4-byte entries that fit, and so the reserve below: a 40-byte key index
  // allows 10 rows.
  if (headerSize < headerMinimum || keyEnd > length - d || keyStart > keyEnd || keyCount > (keyEnd - keyStart) / 4 ||
      rowEnd > keyStart || rowEnd < headerSize)
    Corrupt(CORVANE_HERE);
  std::vector<NodeRow> rows;
  rows.reserve(keyCount);
  for (std::uint64_t i = 0; i < keyCount; ++i) {
    std::uint64_t at = Codec::ViewOver<R::ConstKeyIndexEntryView>(base + keyStart + 4 * i).RowOffset();
    if (!version1) at &= 0xFFFF;  // the high bits carry flags
    // rowEnd is compared with 16 first because the unsigned subtraction would wrap.
    if (at < headerSize || rowEnd < 16 || at > rowEnd - 16) Corrupt(CORVANE_HERE);
    const auto row = Codec::ViewOver<R::ConstRowHeaderView>(base + at);
    const std::uint64_t size = row.Size();
    if (size < 16 || size > rowEnd - at) Corrupt(CORVANE_HERE);
    const std::uint64_t keyAt = row.KeyOffset(), keySize = row.KeySize();
    const std::uint64_t valueAt = row.ValueOffset(), valueSize = row.ValueSize();
    // Each offset is compared with size before it is subtracted from it. Key and value may share
    // bytes: the allocator walks even require equal offsets.
    if (keyAt < 16 || keyAt > size || keySize > size - keyAt || valueAt < 16 || valueAt > size ||
        valueSize > size - valueAt)
      Corrupt(CORVANE_HERE);
    // The spans point into area, so its buffer must outlive the rows.
    rows.push_back({std::span<const std::uint8_t>(base + at + keyAt, keySize),
                    std::span<const std::uint8_t>(base + at + valueAt, valueSize), static_cast<std::uint32_t>(keyAt),
                    static_cast<std::uint32_t>(valueAt), row.Flags()});
  }
  return rows;
}

// Reads sector 0 through the same processor it writes to, so it must run after the copy has put
// the boot sector there. Both Resize methods call it last.
void WriteBackupBootSector(FSProcessor& processor) {
  const std::uint32_t sectorSize = processor.SectorSize();
  AlignedBuffer sector(sectorSize, sectorSize);
  processor.Read(0, 1, sector.Span());
  processor.Write(processor.FsSectors() - 1, 1, sector.Span());
}

}  // namespace resizer::refs
