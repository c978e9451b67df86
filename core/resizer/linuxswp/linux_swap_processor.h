// resizer::LinuxSwapProcessor, kind 17. A swap area holds nothing that must
// survive a move, so it is never copied: the processor recognises both header
// versions, describes the area, and resizes or copies one by writing a fresh
// version-1 "SWAPSPACE2" header for the new size at the new place, carrying
// the UUID and the label over. One block is one 4096-byte page.
#pragma once

#include "core/resizer/generic/fs_processor.h"

namespace resizer {

class LinuxSwapProcessor : public FSProcessor {
 public:
  LinuxSwapProcessor();
  std::uint32_t GetType() const override { return kFSLinuxSwap; }
  void ReadSuperblock() override;
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void SetVolumeLabel(const TargetParameters& target) override;
  void GetBitmap(Bitmap& bitmap) override;

 private:
  void ReadNewHeader(const std::uint8_t* page);
  void ReadOldHeader(const std::uint8_t* page);
};

}  // namespace resizer
