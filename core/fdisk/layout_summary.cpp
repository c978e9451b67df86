#include "core/fdisk/layout_summary.h"

#include <zlib.h>

#include <cstring>

#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2/alignbuf.h"

std::uint32_t ComputeMbrLayoutChecksum(stddisk* disk) {
  if (!disk) return 0;
  const std::uint32_t sectorSize = disk->GetSectorSize();
  Fdisk::AlignedBuffer buffer(2 * sectorSize, sectorSize);
  if (disk->IoOp(Fdisk::kIoRead, 0, buffer.Data(), 2).HasError()) return 0;
  std::uint8_t* s = buffer.Data();
  for (int i = 0; i < 4; ++i) {
    std::uint8_t* entry = s + 446 + 16 * i;
    std::memset(entry, 0, 4);      // boot flag and start CHS
    std::memset(entry + 5, 0, 3);  // end CHS
  }
  s[510] = 0;
  s[511] = 0;
  return static_cast<std::uint32_t>(adler32(1, s, 2 * sectorSize));
}
