#include "core/resizer/lvm_pv/lvm_pv_processor.h"

#include <cstring>

#include "core/codec/le.h"
#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {
constexpr std::uint64_t kLabelOffset = 512;  // the label header lies at byte 512
constexpr std::size_t kHeaderOffsetField = 20;
constexpr std::size_t kTypeField = 24;
constexpr std::size_t kPvSizeField = 32;
constexpr std::size_t kPvBytesUsed = 40;  // UUID (32 characters) and device size
}  // namespace

void RegisterLVMPVProcessor() { RegisterProcessorClass<LvmPvProcessor>(kFSLVMPhysicalVolume); }

void LvmPvProcessor::ReadSuperblock() {
  if (sectorSize_ == 0) throw InvalidFileSystem(CORVANE_HERE);
  // The one sector that holds the label.
  const std::uint64_t sector = kLabelOffset / sectorSize_;
  const HeaderBytes read = ReadHeaderBytes(*this, sector * sectorSize_, sectorSize_);
  const std::uint8_t* label = read.at + (kLabelOffset - sector * sectorSize_);
  if (std::memcmp(label, "LABELONE", 8) != 0 || std::memcmp(label + kTypeField, "LVM2 001", 8) != 0)
    throw InvalidFileSystem(CORVANE_HERE);
  // The PV header comes from the disk: its offset must keep it inside the
  // sector read.
  const std::uint64_t offset = Codec::LoadLe32(label + kHeaderOffsetField);
  const std::uint64_t sectorEnd = (sector + 1) * sectorSize_;
  if (kLabelOffset + offset + kPvBytesUsed > sectorEnd) throw InvalidFileSystem(CORVANE_HERE);
  const std::uint8_t* pv = label + offset;
  std::memcpy(volumeId_, pv, sizeof volumeId_);
  fsSectors_ = Codec::LoadLe64(pv + kPvSizeField) / sectorSize_;
  blockCount_ = SaturateTo32(fsSectors_);
  if (fsSectors_ > partitionSectors_)
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerInvalidPartitionSize, Msg::ResizerInvalidPartitionSize);
}

}  // namespace resizer
