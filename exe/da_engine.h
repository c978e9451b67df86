// The program's engine: the disk-administrator façade and the operations
// processor behind the main function's narrow seam. Start-up installs the
// platform's local computer and the partition-scheme engine's classic model
// before the façade starts; holders and the increase operation are processor
// objects handed out with one reference each.
#pragma once

#include "exe/engine_seam.h"

namespace OmbrikSize {

class DaEngine final : public Engine {
 public:
  DaEngine() = default;
  // Closes the disk library (its notification thread ends) by releasing
  // every computer of the model.
  ~DaEngine() override;
  DaEngine(const DaEngine&) = delete;
  DaEngine& operator=(const DaEngine&) = delete;

  std::uint64_t DaGetProperty(std::uint32_t number) override;
  std::uint64_t DaSetProperty(std::uint32_t number, std::uint64_t value) override;
  void DaProcessStartup() override;
  SizeOperation* CreateIncreaseOperation() override;
  Holder* CreateHolderForSelection() override;
  void Release(SizeOperation* operation) override;
  void Release(Holder* holder) override;
  void RequestStop() noexcept override;
  std::vector<Common::Error> TakeFailedRepairs() override;
  Common::Error SelectedFileSystemFault() override;
  std::uint32_t MovesDone() override;

 private:
  bool started_ = false;
};

}  // namespace OmbrikSize
