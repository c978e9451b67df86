// resizer::OracleASMProcessor: Oracle ASM disks are recognised by their signature, never changed.
#pragma once

#include "core/resizer/generic/copy_only.h"

namespace resizer {

class OracleASMProcessor : public UnsupportedFSProcessor {
 public:
  std::uint32_t GetType() const override { return kFSOracleASM; }
  void ReadSuperblock() override;
};

}  // namespace resizer
