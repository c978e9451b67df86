// resizer::HPFSProcessor, kind 13: HPFS volumes are recognised and described,
// never changed.
#pragma once

#include "core/resizer/generic/copy_only.h"

namespace resizer {

class HPFSProcessor : public UnsupportedFSProcessor {
 public:
  std::uint32_t GetType() const override { return kFSHPFS; }
  void ReadSuperblock() override;
};

}  // namespace resizer
