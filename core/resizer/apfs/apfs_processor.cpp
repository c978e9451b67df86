/*
 * Recognises an APFS container by its superblock and otherwise handles it only as a description.
 * ReadSuperblock refuses a volume that fails the checks, while CalculateParameters fills in block
 * counts, roles and label. GetInformation and LoadInformation pass the roles to and from a
 * partition record.
 */
#include "core/resizer/apfs/apfs_processor.h"

#include <cstring>

#include "core/codec/apfs_codec.h"
#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"

namespace resizer {


void RegisterAPFSProcessor() { RegisterProcessorClass<APFSProcessor>(kFSAPFS); }

void APFSProcessor::ReadSuperblock() {
  namespace apfs = Codec::Apfs;
  const HeaderBytes header = ReadHeaderBytes(*this, 0, apfs::ContainerHeadView::kSize);
  const auto head = Codec::ViewOver<apfs::ConstContainerHeadView>(header.at);
  if (std::memcmp(head.Magic().data(), "NXSB", 4) != 0 || head.Transaction() < 2 ||
      head.ObjectType() != apfs::kContainerSuperblockType)
    throw InvalidFileSystem(CORVANE_HERE);
}

void APFSProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  if (source) UnsupportedFSProcessor::CalculateParameters(target, source);
  // A wanted size of zero becomes one sector per block, which also keeps the division below from
  // dividing by zero.
  sectorsPerBlock_ = target.wantedClusterSectors ? target.wantedClusterSectors : 1;
  blockCount_ = SaturateTo32(fsSectors_ / sectorsPerBlock_);
  freeBlocks_ = blockCount_;
  volumeRoles_ = target.roleWord & target.roleMask;
  if (target.setLabel) std::memcpy(label_, target.label, sizeof label_);
}

void APFSProcessor::GetInformation(PartitionParameters& record) {
  FSProcessor::GetInformation(record);
  // The role word travels in the record's fatSectors field; LoadInformation reads the same field,
  // so both must change together.
  record.fatSectors = volumeRoles_;
}

void APFSProcessor::LoadInformation(const PartitionParameters& record) {
  FSProcessor::LoadInformation(record);
  volumeRoles_ = record.fatSectors;
}

}  // namespace resizer
