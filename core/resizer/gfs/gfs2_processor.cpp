/*
 * Accepts a volume as GFS2 only if the four bytes at offset 65536 equal the magic number, and
 * registers the processor class under that kind.
 */
#include "core/resizer/gfs/gfs2_processor.h"

#include <cstring>

#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"

namespace resizer {

namespace {
constexpr std::uint64_t kSuperblockOffset = 65536;
constexpr std::uint8_t kMagic[4] = {0x01, 0x16, 0x19, 0x70};  // big-endian 0x01161970
}  // namespace

void RegisterGFS2Processor() { RegisterProcessorClass<GFS2Processor>(kFSGFS2); }

void GFS2Processor::ReadSuperblock() {
  const HeaderBytes header = ReadHeaderBytes(*this, kSuperblockOffset, sizeof kMagic);
  // Nothing else in the superblock is looked at, so other damage there goes unnoticed.
  if (std::memcmp(header.at, kMagic, sizeof kMagic) != 0) throw InvalidFileSystem(CORVANE_HERE);
}

}  // namespace resizer
