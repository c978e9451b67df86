// The entry into Windows Storage Management: the first MSFT_StorageSubSystem
// of "Root\Microsoft\Windows\Storage", its pools and disks, and the creation
// and deletion of storage pools.
#pragma once
#include "core/common/noncopyable.h"
#include "core/fdisk/ss/wmi/disk.h"
#include "core/fdisk/ss/wmi/partition.h"
#include "core/fdisk/ss/wmi/physical_disk.h"
#include "core/fdisk/ss/wmi/storage_object_impl.h"
#include "core/fdisk/ss/wmi/storage_pool.h"

namespace Fdisk::StorageSpaces::Wmi {

inline constexpr const char16_t* kStorageNamespace = u"Root\\Microsoft\\Windows\\Storage";

// The lists are appended to, not cleared first.
class StorageSubsystem : public Common::NonCopyable, public virtual StorageSpaceObject {
 public:
  // Every pool but the primordial one (a pool whose flag cannot be read is left out).
  virtual Common::Error GetStoragePools(std::vector<std::shared_ptr<StoragePool>>& out) = 0;
  // Every physical disk of the namespace.
  virtual Common::Error GetPhysicalDisks(std::vector<std::shared_ptr<PhysicalDisk>>& out) = 0;
  virtual Common::Error GetDisks(std::vector<std::shared_ptr<Disk>>& out) = 0;
  virtual Common::Error GetPartitions(std::vector<std::shared_ptr<Partition>>& out) = 0;
  // The physical disks that can join a pool.
  virtual Common::Error GetPoolablePhysicalDisks(std::vector<std::shared_ptr<PhysicalDisk>>& out) = 0;
  virtual Common::Error CreateStoragePool(const std::u16string& friendlyName, const std::u16string& otherUsageDescription,
                                          const std::vector<std::shared_ptr<PhysicalDisk>>& disks,
                                          std::uint64_t logicalSectorSizeDefault,
                                          std::shared_ptr<StoragePool>& created) = 0;
  virtual Common::Error DeleteObject(const std::shared_ptr<StoragePool>& pool) = 0;
};

class StorageSubsystemImpl : public StorageSubsystem, public StorageSpaceObjectImpl {
 public:
  StorageSubsystemImpl(WmiServices services, WmiObject instance)
      : StorageSpaceObjectImpl(std::move(services), std::move(instance), u"MSFT_StorageSubSystem") {}

  // Joins the multithreaded apartment (for good), connects to the storage
  // namespace and wraps its first subsystem.
  static Common::Error Create(std::shared_ptr<StorageSubsystem>& out);

  Common::Error GetStoragePools(std::vector<std::shared_ptr<StoragePool>>& out) override;
  Common::Error GetPhysicalDisks(std::vector<std::shared_ptr<PhysicalDisk>>& out) override;
  Common::Error GetDisks(std::vector<std::shared_ptr<Disk>>& out) override;
  Common::Error GetPartitions(std::vector<std::shared_ptr<Partition>>& out) override;
  Common::Error GetPoolablePhysicalDisks(std::vector<std::shared_ptr<PhysicalDisk>>& out) override;
  Common::Error CreateStoragePool(const std::u16string& friendlyName, const std::u16string& otherUsageDescription,
                                  const std::vector<std::shared_ptr<PhysicalDisk>>& disks,
                                  std::uint64_t logicalSectorSizeDefault,
                                  std::shared_ptr<StoragePool>& created) override;
  Common::Error DeleteObject(const std::shared_ptr<StoragePool>& pool) override;
};

}  // namespace Fdisk::StorageSpaces::Wmi
