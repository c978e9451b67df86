// The engine the program links until the disk-administrator façade and the
// operations processor exist: it starts, makes an increase operation, and
// fails to load disks, so the program ends with "Failed to load disks." and
// exit code 1. It never touches a disk.
#pragma once

#include "exe/engine_seam.h"

namespace OmbrikSize {

class PlaceholderEngine final : public Engine {
 public:
  std::uint64_t DaGetProperty(std::uint32_t number) override;
  std::uint64_t DaSetProperty(std::uint32_t number, std::uint64_t value) override;
  void DaProcessStartup() override;
  SizeOperation* CreateIncreaseOperation() override;
  Holder* CreateHolderForSelection() override;
  void Release(SizeOperation* operation) override;
  void Release(Holder* holder) override;
};

}  // namespace OmbrikSize
