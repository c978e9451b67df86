// The bases of the loaders and activators that live as files in a folder of
// the EFI system partition: a loader answers from its GRUB layout's disk and
// opens partitions for reading; the derived loaders tell their boot
// partition and configuration. The activator's own step changes nothing;
// derived activators run it first and then do their work.
#pragma once

#include <memory>

#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"

namespace zarn {

class CommonUefiLoader : public GrubLoader {
 public:
  explicit CommonUefiLoader(std::shared_ptr<GrubLayout> layout) : layout_(std::move(layout)) {}
  std::shared_ptr<disk_info> GetDisk() override { return layout_->GetDisk(); }
  bool HasBootPartition() override { return true; }
  PartitionMounter& GetPartitionMounter() override { return ROPartitionMounter::Instance(); }
  const std::shared_ptr<GrubLayout>& Layout() const { return layout_; }

 private:
  std::shared_ptr<GrubLayout> layout_;
};

class CommonUefiActivator : public DelegatedGrubActivator {
 public:
  explicit CommonUefiActivator(std::shared_ptr<CommonUefiLoader> loader);
  Common::Error Activate(const std::shared_ptr<partition_info>& target) override;
};

}  // namespace zarn
