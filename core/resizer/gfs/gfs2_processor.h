// resizer::GFS2Processor: GFS2 file systems are recognised by their signature, never changed.
#pragma once

#include "core/resizer/generic/copy_only.h"

namespace resizer {

class GFS2Processor : public UnsupportedFSProcessor {
 public:
  std::uint32_t GetType() const override { return kFSGFS2; }
  void ReadSuperblock() override;
};

}  // namespace resizer
