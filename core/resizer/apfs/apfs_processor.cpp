#include "core/resizer/apfs/apfs_processor.h"

#include <cstring>

#include "core/codec/le.h"
#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"

namespace resizer {

namespace {
constexpr std::size_t kTransactionField = 0x10;
constexpr std::size_t kObjectTypeField = 0x18;
constexpr std::size_t kMagicField = 0x20;
constexpr std::size_t kSuperblockBytes = 0x24;
constexpr std::uint16_t kContainerSuperblockType = 1;
}  // namespace

void RegisterAPFSProcessor() { RegisterProcessorClass<APFSProcessor>(kFSAPFS); }

void APFSProcessor::ReadSuperblock() {
  const HeaderBytes header = ReadHeaderBytes(*this, 0, kSuperblockBytes);
  const std::uint8_t* h = header.at;
  if (std::memcmp(h + kMagicField, "NXSB", 4) != 0 || Codec::LoadLe64(h + kTransactionField) < 2 ||
      Codec::LoadLe16(h + kObjectTypeField) != kContainerSuperblockType)
    throw InvalidFileSystem(CORVANE_HERE);
}

void APFSProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  if (source) UnsupportedFSProcessor::CalculateParameters(target, source);
  sectorsPerBlock_ = target.wantedClusterSectors ? target.wantedClusterSectors : 1;
  blockCount_ = SaturateTo32(fsSectors_ / sectorsPerBlock_);
  freeBlocks_ = blockCount_;
  volumeRoles_ = target.roleWord & target.roleMask;
  if (target.setLabel) std::memcpy(label_, target.label, sizeof label_);
}

void APFSProcessor::GetInformation(PartitionParameters& record) {
  FSProcessor::GetInformation(record);
  record.fatSectors = volumeRoles_;
}

void APFSProcessor::LoadInformation(const PartitionParameters& record) {
  FSProcessor::LoadInformation(record);
  volumeRoles_ = record.fatSectors;
}

}  // namespace resizer
