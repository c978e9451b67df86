/*
 * Opens the way into Windows Storage Management and lists or creates the objects behind it. Create
 * comes first: it joins COM, connects to the storage namespace and wraps the first subsystem,
 * whose services and instance the other methods then use. Pools are reached by association from
 * that subsystem, while physical disks, disks and partitions are read as all instances of their
 * class. A Common::Error thrown during iteration is turned into a returned one.
 */
#include "core/fdisk/ss/wmi/storage_subsystem_impl.h"

#include "core/platform/system/security.h"
#include "messages/core_fdisk_windows.h"

namespace Fdisk::StorageSpaces::Wmi {

namespace {

// Every instance of `className`, wrapped as Impl and appended in order.
template <class Interface, class Impl>
Common::Error AllInstances(const WmiServices& services, const std::u16string& className,
                           std::vector<std::shared_ptr<Interface>>& out) {
  try {
    Windows::WMIClass cls(services, className);
    std::unique_ptr<Windows::WmiIterator> it = cls.GetInstances();
    WmiObject o;
    while (it->Next(o)) out.push_back(std::make_shared<Impl>(services, std::move(o)));
  } catch (const Common::Error& e) {
    return e;  // the objects appended before the failure stay
  }
  return {};
}

}  // namespace

Common::Error StorageSubsystemImpl::Create(std::shared_ptr<StorageSubsystem>& out) {
  out.reset();
  const std::int32_t hr = Platform::CoInitializeEx(Platform::kCoInitMultithreaded);
  // S_OK (0) and S_FALSE (1, COM already initialised on this thread) both pass. A thread already
  // in a single-threaded apartment gives RPC_E_CHANGED_MODE, 0x80010106, which is negative as a
  // signed 32-bit value and fails here.
  if (hr < 0) {
    Common::Error e = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::SsComInit);
    e.AddHResult(static_cast<std::uint32_t>(hr));
    return e;
  }
  WmiServices services;
  if (Common::Error e = Windows::InitializeWMIServiceProvider(u"", u"", u"", kStorageNamespace, services); e.HasError())
    return e;
  WmiObject first;
  try {
    Windows::WMIClass cls(services, u"MSFT_StorageSubSystem");
    // Further instances are not looked at. Finding none is an error of its own, so success means
    // that `out` holds a subsystem.
    if (!cls.GetInstances()->Next(first))
      return Common::Error(CORVANE_HERE, Msg::Id::SsNoSubsystem, Msg::SsNoSubsystem);
  } catch (const Common::Error& e) {
    return e;
  }
  out = std::make_shared<StorageSubsystemImpl>(std::move(services), std::move(first));
  return {};
}

Common::Error StorageSubsystemImpl::GetStoragePools(std::vector<std::shared_ptr<StoragePool>>& out) {
  std::unique_ptr<Windows::WmiIterator> it;
  if (Common::Error e = GetAssociators(u"MSFT_StoragePool", it); e.HasError()) return e;
  try {
    WmiObject o;
    while (it->Next(o)) {
      // The pool is wrapped before it is judged because the flag is read through StoragePoolImpl;
      // a rejected one is dropped at the end of the round.
      auto pool = std::make_shared<StoragePoolImpl>(services_, std::move(o));
      bool primordial = true;
      // The primordial pool (all unpooled disks) is no pool to show; neither is
      // one whose flag cannot be read.
      if (pool->IsPrimordial(primordial).IsOk() && !primordial) out.push_back(std::move(pool));
    }
  } catch (const Common::Error& e) {
    return e;
  }
  return {};
}

Common::Error StorageSubsystemImpl::GetPhysicalDisks(std::vector<std::shared_ptr<PhysicalDisk>>& out) {
  return AllInstances<PhysicalDisk, PhysicalDiskImpl>(services_, u"MSFT_PhysicalDisk", out);
}

Common::Error StorageSubsystemImpl::GetDisks(std::vector<std::shared_ptr<Disk>>& out) {
  return AllInstances<Disk, DiskImpl>(services_, u"MSFT_Disk", out);
}

Common::Error StorageSubsystemImpl::GetPartitions(std::vector<std::shared_ptr<Partition>>& out) {
  return AllInstances<Partition, PartitionImpl>(services_, u"MSFT_Partition", out);
}

// Filters a list of its own, so `out` gains nothing if reading the disks fails, and entries
// already in it are not tested. A disk whose CanPool read fails is left out without an error.
Common::Error StorageSubsystemImpl::GetPoolablePhysicalDisks(std::vector<std::shared_ptr<PhysicalDisk>>& out) {
  std::vector<std::shared_ptr<PhysicalDisk>> all;
  if (Common::Error e = GetPhysicalDisks(all); e.HasError()) return e;
  for (auto& disk : all) {
    bool canPool = false;
    if (disk->CanPool(canPool).IsOk() && canPool) out.push_back(disk);
  }
  return {};
}

Common::Error StorageSubsystemImpl::CreateStoragePool(const std::u16string& friendlyName,
                                                      const std::u16string& otherUsageDescription,
                                                      const std::vector<std::shared_ptr<PhysicalDisk>>& disks,
                                                      std::uint64_t logicalSectorSizeDefault,
                                                      std::shared_ptr<StoragePool>& created) {
  // Cleared first so that an old pool in `created` cannot pass for the new one after a failure.
  created.reset();
  WmiParameters p{{u"FriendlyName", TextValue(friendlyName)},
                  {u"OtherUsageDescription", TextValue(otherUsageDescription)},
                  {u"PhysicalDisks", MakeObjectArray(disks)},
                  {u"LogicalSectorSizeDefault", UInt64Value(logicalSectorSizeDefault)}};
  WmiObject result;
  if (Common::Error e = CallWmiMethod(u"CreateStoragePool", p, &result); e.HasError()) return e;
  WmiObject pool;
  // The new pool is taken from the method's output; if that fails, the caller gets an error though
  // the creating call itself succeeded.
  if (Common::Error e = GetCreatedObject(result, u"CreatedStoragePool", pool); e.HasError()) return e;
  created = std::make_shared<StoragePoolImpl>(services_, std::move(pool));
  return {};
}

Common::Error StorageSubsystemImpl::DeleteObject(const std::shared_ptr<StoragePool>& pool) {
  // No pool: there is no object whose path the call could name.
  if (!pool) return MakeWmiPropertyError(CORVANE_HERE, u"MSFT_StoragePool", u"__RELPATH", Platform::Wmi::kEInvalidArg);
  // The call runs on the pool's own instance; this subsystem's instance takes no part.
  return pool->DeleteObject();
}

}  // namespace Fdisk::StorageSpaces::Wmi
