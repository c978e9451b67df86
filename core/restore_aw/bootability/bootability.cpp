#include "core/restore_aw/bootability/bootability.h"

#include <utility>
#include <vector>

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "core/products/zarn/os_enum/partition_helper.h"
#include "core/products/zarn/os_enum/partition_set.h"
#include "core/restore_aw/bootability/linux_bootability.h"
#include "core/restore_aw/bootability/mac/mac_bootability.h"
#include "core/restore_aw/bootability/part_map.h"
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

void LogProgress(Common::WideMessage text) {
  Common::Trace::Log(2, kBootabilityTraceCategory, 0, Common::LocalizeText(text));
}

// The disk of the first mapped partition names the failed Linux restore.
std::u16string FirstMappedDiskName(const PartitionMap& partitions) {
  if (partitions.empty() || !partitions.front().first) return {};
  std::shared_ptr<zarn::disk_info> disk = partitions.front().first->GetDisk();
  return disk ? disk->GetStrid() : std::u16string();
}

}  // namespace

Common::Error RestoreBootability(const DiskMap& disks, const PartitionMap& partitions,
                                 const std::shared_ptr<zarn::computer_info>& computer, SystemKind kind) {
  return RestoreBootability(disks, partitions, computer, kind,
                            KindRestores{RestoreLinuxBootability, RestoreMacBootability});
}

Common::Error RestoreBootability(const DiskMap& disks, const PartitionMap& partitions,
                                 const std::shared_ptr<zarn::computer_info>& computer, SystemKind kind,
                                 const KindRestores& restores) {
  try {
    LogProgress(Msg::BootabFixing);
    Common::Error result;
    if (kind == kSystemLinux && restores.linuxRestore) {
      result = restores.linuxRestore(disks, partitions, computer);
    } else if (kind == kSystemMac && restores.macRestore) {
      result = restores.macRestore(disks, partitions, computer);
    }
    // A record with message id 0 is no failure.
    if (result.HasError()) throw result;
    LogProgress(Msg::BootabFixed);
    return {};
  } catch (const Common::Error& raised) {
    Common::Error failed(CORVANE_HERE, Msg::Id::BootabRestoreFailed, Msg::BootabLoaderHalfGiven);
    failed.AddError(raised);
    return failed;
  }
}

std::shared_ptr<zarn::computer_info> GetDispatchedComputer(PartitionsDispatcher& dispatcher) {
  std::shared_ptr<zarn::computer_iterator> computers = dispatcher.GetComputers();
  if (computers && computers->IsValid()) {
    std::shared_ptr<zarn::computer_info> computer = computers->Get();
    computers->Next();
    if (computer && !computers->IsValid()) return computer;
  }
  throw Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::BootabNotOneComputer);
}

Common::Error RestoreLinuxBootability(const DiskMap& disks, const PartitionMap& partitions,
                                      const std::shared_ptr<zarn::computer_info>&) {
  try {
    std::shared_ptr<PartitionsDispatcher> dispatcher = CreatePartitionsDispatcher();
    // The loader pass sees only the partitions the operation moved and their
    // disks: a loader on a disk it did not touch is left as it is (its
    // activation would rewrite its files with nothing to change). When none
    // moved, every restored partition is looked at.
    bool anyMoved = false;
    for (const auto& [current, former] : partitions) {
      if (!PartitionMoved(current, former)) continue;
      dispatcher->AddPartition(current);
      anyMoved = true;
    }
    if (!anyMoved) {
      for (const auto& [current, former] : partitions) dispatcher->AddPartition(current);
    }
    MappedObjectsFinder finder(disks, partitions);
    std::shared_ptr<PartitionMapping> mapping = PartitionMapping::Create(partitions);

    {
      GrubActivator loaderPass(&finder, mapping.get());
      VisitDiskSubsystem(GetDispatchedComputer(*dispatcher), loaderPass);
    }

    // A loader on a disk the operation did not touch may still start a
    // system on a moved partition: the collection sees every disk.
    dispatcher->AddRestDisks();
    OSActivator collector(&finder, mapping.get(), zarn::CreatePartitionSet(zarn::RWPartitionMounter::Instance()));
    VisitDiskSubsystem(GetDispatchedComputer(*dispatcher), collector);
    for (const std::shared_ptr<zarn::GrubLoader>& loader : collector.Loaders()) collector.FixFstabOfLoader(loader);
    return {};
  } catch (const Common::Error& raised) {
    Fdisk::FormatMessage text(Common::LocalizeText(Msg::BootabPatchingLinux));
    text.AddArgumentW(FirstMappedDiskName(partitions));
    Common::Error failed(CORVANE_HERE, Msg::Id::BootabPatchingLinux, text.Text().c_str());
    failed.AddError(raised);
    return failed;
  }
}

}  // namespace RestoreAnywhere
