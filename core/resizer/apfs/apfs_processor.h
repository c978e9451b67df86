// resizer::APFSProcessor, kind 23: APFS containers are recognised by their
// superblock, never changed. A calculation without a source describes a
// container of the wanted block size with the target's roles and label.
#pragma once

#include "core/resizer/generic/copy_only.h"

namespace resizer {

class APFSProcessor : public UnsupportedFSProcessor {
 public:
  std::uint32_t GetType() const override { return kFSAPFS; }
  void ReadSuperblock() override;
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  void GetInformation(PartitionParameters& record) override;
  void LoadInformation(const PartitionParameters& record) override;
  std::uint32_t VolumeRoles() const { return volumeRoles_; }

 private:
  std::uint32_t volumeRoles_ = 0;
};

}  // namespace resizer
