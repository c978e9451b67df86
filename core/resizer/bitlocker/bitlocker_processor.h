// resizer::BitlockerProcessor: BitLocker volumes are recognised by their signature, never changed.
#pragma once

#include "core/resizer/generic/copy_only.h"

namespace resizer {

class BitlockerProcessor : public UnsupportedFSProcessor {
 public:
  std::uint32_t GetType() const override { return kFSBitLocker; }
  void ReadSuperblock() override;
};

}  // namespace resizer
