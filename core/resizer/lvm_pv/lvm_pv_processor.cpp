/*
 * Recognises an LVM2 physical volume by its label and takes the UUID and device size from the PV
 * header that the label points to. Everything comes from the one sector holding byte 512, so each
 * position is worked out relative to that sector.
 */
#include "core/resizer/lvm_pv/lvm_pv_processor.h"

#include <cstring>

#include "core/codec/lvm_codec.h"
#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {
constexpr std::uint64_t kLabelOffset = 512;  // the label header lies at byte 512
}  // namespace

void RegisterLVMPVProcessor() { RegisterProcessorClass<LvmPvProcessor>(kFSLVMPhysicalVolume); }

void LvmPvProcessor::ReadSuperblock() {
  if (sectorSize_ == 0) throw InvalidFileSystem(CORVANE_HERE);
  // The one sector that holds the label.
  const std::uint64_t sector = kLabelOffset / sectorSize_;
  const HeaderBytes read = ReadHeaderBytes(*this, sector * sectorSize_, sectorSize_);
  namespace lvm = Codec::Lvm;
  // With 512-byte sectors the label starts sector 1; with 4096-byte sectors it lies 512 bytes into
  // sector 0.
  const std::uint8_t* label = read.at + (kLabelOffset - sector * sectorSize_);
  const auto header = Codec::ViewOver<lvm::ConstLabelHeaderView>(label);
  if (std::memcmp(header.Id().data(), "LABELONE", 8) != 0 || std::memcmp(header.Type().data(), "LVM2 001", 8) != 0)
    throw InvalidFileSystem(CORVANE_HERE);
  // The PV header comes from the disk: its offset must keep it inside the
  // sector read.
  const std::uint64_t offset = header.ContentsOffset();
  const std::uint64_t sectorEnd = (sector + 1) * sectorSize_;
  // With 512-byte sectors the header must end by byte 1024; beyond that the view below would reach
  // past the bytes read.
  if (kLabelOffset + offset + lvm::PvHeaderView::kSize > sectorEnd) throw InvalidFileSystem(CORVANE_HERE);
  const auto pv = Codec::ViewOver<lvm::ConstPvHeaderView>(label + offset);
  std::memcpy(volumeId_, pv.Uuid().data(), sizeof volumeId_);
  fsSectors_ = pv.DeviceSize() / sectorSize_;
  // Caps the count at the 32-bit limit where a plain cast would drop the high bits; fsSectors_
  // keeps the full size.
  blockCount_ = SaturateTo32(fsSectors_);
  if (fsSectors_ > partitionSectors_)
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerInvalidPartitionSize, Msg::ResizerInvalidPartitionSize);
}

}  // namespace resizer
