// resizer::LvmPvProcessor, kind 19: LVM2 physical volumes are recognised by
// their label and described (UUID, device size), never changed.
#pragma once

#include "core/resizer/generic/copy_only.h"

namespace resizer {

class LvmPvProcessor : public UnsupportedFSProcessor {
 public:
  LvmPvProcessor() { directoryCount_ = 0; }
  std::uint32_t GetType() const override { return kFSLVMPhysicalVolume; }
  void ReadSuperblock() override;
};

}  // namespace resizer
