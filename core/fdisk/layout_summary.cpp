/*
 * Reads the first two sectors of a disk into an aligned buffer, blanks the fields that do not
 * count and sums the rest; only the copy in memory is changed.
 */
#include "core/fdisk/layout_summary.h"

#include <zlib.h>

#include <cstring>

#include "core/codec/mbr_codec.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2/alignbuf.h"

std::uint32_t ComputeMbrLayoutChecksum(stddisk* disk) {
  if (!disk) return 0;
  const std::uint32_t sectorSize = disk->GetSectorSize();
  Fdisk::AlignedBuffer buffer(2 * sectorSize, sectorSize);
  if (disk->IoOp(Fdisk::kIoRead, 0, buffer.Data(), 2).HasError()) return 0;
  std::uint8_t* s = buffer.Data();
  // Boot flags, CHS triples and the signature do not count.
  for (std::size_t i = 0; i < Codec::kMbrEntryCount; ++i) {
    const auto entry = Codec::MbrEntryAt(s + Codec::kMbrEntriesOffset, i);
    entry.SetStatus(0);
    std::fill(entry.ChsFirst().begin(), entry.ChsFirst().end(), 0);
    std::fill(entry.ChsLast().begin(), entry.ChsLast().end(), 0);
  }
  ::Codec::ViewOver<Codec::MbrSectorView>(s).SetSignature(0);
  // Adler-32 starts from 1; with 512-byte sectors the sum covers 1024 bytes, the second sector
  // unmodified.
  return static_cast<std::uint32_t>(adler32(1, s, 2 * sectorSize));
}
