// resizer::VinumVmProcessor, kind 21: Vinum drives are recognised by one of
// their three header layouts and described (drive name, an identity made from
// the header), never changed.
#pragma once

#include "core/resizer/generic/copy_only.h"

namespace resizer {

class VinumVmProcessor : public UnsupportedFSProcessor {
 public:
  VinumVmProcessor() { directoryCount_ = 0; }
  std::uint32_t GetType() const override { return kFSVinum; }
  void ReadSuperblock() override;
};

}  // namespace resizer
