// A virtual disk (a storage space) of Windows Storage Management (MSFT_VirtualDisk).
#pragma once
#include "core/fdisk/ss/wmi/storage_object_impl.h"

namespace Fdisk::StorageSpaces::Wmi {

// The virtual disk operations as callers see them. Property reads are const; methods that change
// the disk or fetch its physical disks are not. As with pools, results come back through reference
// parameters and the returned Common::Error tells whether they count.
class VirtualDisk : public virtual StorageSpaceObject {
 public:
  virtual Common::Error SetFriendlyName(const std::u16string& name) = 0;
  // The usage; `otherDescription` only when it is 1 (its read failure is ignored).
  virtual Common::Error GetUsage(std::uint16_t& usage, std::u16string& otherDescription) const = 0;
  // "OtherUsageDescription" is sent only with usage 1.
  virtual Common::Error SetUsage(std::uint16_t usage, const std::u16string& otherDescription) = 0;
  // Access is carried as the raw 16-bit number in both directions. Nothing here checks its range,
  // so an unsupported value is left for WMI to judge.
  virtual Common::Error GetAccess(std::uint16_t& out) const = 0;
  virtual Common::Error SetAccess(std::uint16_t access) = 0;
  virtual Common::Error IsManualAttach(bool& out) const = 0;
  virtual Common::Error SetManualAttach(bool manualAttach) = 0;
  // Whether the operational status holds 0x8002.
  virtual Common::Error HasOperationalStatus8002(bool& out) const = 0;
  // Returned as a raw code and read without first checking whether the disk is detached.
  virtual Common::Error GetDetachedReason(std::uint16_t& out) const = 0;
  virtual Common::Error GetSize(std::uint64_t& out) const = 0;
  // Size, allocated size and footprint are separate properties; none is worked out from another
  // here.
  virtual Common::Error GetAllocatedSize(std::uint64_t& out) const = 0;
  virtual Common::Error GetFootprintOnPool(std::uint64_t& out) const = 0;
  virtual Common::Error GetLogicalSectorSize(std::uint64_t& out) const = 0;
  virtual Common::Error GetPhysicalSectorSize(std::uint64_t& out) const = 0;
  virtual Common::Error GetProvisioningType(std::uint16_t& out) const = 0;
  // The same kind of name that StoragePool::CreateVirtualDisk takes as `resiliencySettingName`.
  virtual Common::Error GetResiliencySettingName(std::u16string& out) const = 0;
  // Reads in order, stopping at the first failure (earlier fields keep their values).
  virtual Common::Error GetResiliencyParameters(ResiliencyParameters& out) const = 0;
  virtual Common::Error GetParityLayout(std::uint16_t& out) const = 0;
  virtual Common::Error GetRequestNoSinglePointOfFailure(bool& out) const = 0;
  virtual Common::Error GetPhysicalDisks(std::vector<std::shared_ptr<PhysicalDisk>>& out) = 0;
  // Only the call's own status counts: the method's "ReturnValue" is not examined.
  virtual Common::Error AddPhysicalDisk(const std::vector<std::shared_ptr<PhysicalDisk>>& disks,
                                        std::uint16_t usage) = 0;
  virtual Common::Error RemovePhysicalDisk(const std::vector<std::shared_ptr<PhysicalDisk>>& disks) = 0;
  virtual Common::Error Attach() = 0;
  virtual Common::Error Detach() = 0;
  virtual Common::Error Repair() = 0;
  // `size` is the whole new size in bytes, not the amount to add: to grow from 10 GiB to 15 GiB,
  // pass 16106127360.
  virtual Common::Error Resize(std::uint64_t size) = 0;
};

// Implements the interface over one MSFT_VirtualDisk instance. Most operations are a single
// property read or method call and stand inline; the ones that combine reads or share code with
// other WMI classes are in virtual_disk.cpp.
class VirtualDiskImpl : public VirtualDisk, public StorageSpaceObjectImpl {
 public:
  // The class name given to the base is fixed, so `instance` has to be an MSFT_VirtualDisk object;
  // CreateVirtualDisk passes the one taken from "CreatedVirtualDisk".
  VirtualDiskImpl(WmiServices services, WmiObject instance)
      : StorageSpaceObjectImpl(std::move(services), std::move(instance), u"MSFT_VirtualDisk") {}

  Common::Error SetFriendlyName(const std::u16string& name) override {
    return CallWmiMethod(u"SetFriendlyName", {{u"FriendlyName", TextValue(name)}});
  }
  Common::Error GetUsage(std::uint16_t& usage, std::u16string& otherDescription) const override;
  Common::Error SetUsage(std::uint16_t usage, const std::u16string& otherDescription) override;
  Common::Error GetAccess(std::uint16_t& out) const override { return GetUInt16Property(u"Access", out); }
  // Shares "SetAttributes" with SetManualAttach. Each sends only its own attribute, so changing
  // one passes no value for the other.
  Common::Error SetAccess(std::uint16_t access) override {
    return CallWmiMethod(u"SetAttributes", {{u"Access", UInt16Value(access)}});
  }
  Common::Error IsManualAttach(bool& out) const override { return GetBoolProperty(u"IsManualAttach", out); }
  // Changing both access and manual attach takes two calls, and the first change is not undone if
  // the second call fails.
  Common::Error SetManualAttach(bool manualAttach) override {
    return CallWmiMethod(u"SetAttributes", {{u"IsManualAttach", BoolValue(manualAttach)}});
  }
  Common::Error HasOperationalStatus8002(bool& out) const override;
  Common::Error GetDetachedReason(std::uint16_t& out) const override { return GetUInt16Property(u"DetachedReason", out); }
  Common::Error GetSize(std::uint64_t& out) const override { return GetUInt64Property(u"Size", out); }
  Common::Error GetAllocatedSize(std::uint64_t& out) const override { return GetUInt64Property(u"AllocatedSize", out); }
  Common::Error GetFootprintOnPool(std::uint64_t& out) const override {
    return GetUInt64Property(u"FootprintOnPool", out);
  }
  Common::Error GetLogicalSectorSize(std::uint64_t& out) const override {
    return GetUInt64Property(u"LogicalSectorSize", out);
  }
  Common::Error GetPhysicalSectorSize(std::uint64_t& out) const override {
    return GetUInt64Property(u"PhysicalSectorSize", out);
  }
  // Reads back the kind of number that CreateVirtualDisk sends as "ProvisioningType"; whether a
  // pool supports it is a question for StoragePool::IsProvisioningTypeSupported.
  Common::Error GetProvisioningType(std::uint16_t& out) const override {
    return GetUInt16Property(u"ProvisioningType", out);
  }
  Common::Error GetResiliencySettingName(std::u16string& out) const override {
    return GetStringProperty(u"ResiliencySettingName", out);
  }
  Common::Error GetResiliencyParameters(ResiliencyParameters& out) const override;
  Common::Error GetParityLayout(std::uint16_t& out) const override { return GetUInt16Property(u"ParityLayout", out); }
  // Can only be read through this class: it has no setter, and StoragePool::CreateVirtualDisk does
  // not send it.
  Common::Error GetRequestNoSinglePointOfFailure(bool& out) const override {
    return GetBoolProperty(u"RequestNoSinglePointOfFailure", out);
  }
  // Follows associations from this disk instead of reading a property, so the list holds only the
  // disks linked to it.
  Common::Error GetPhysicalDisks(std::vector<std::shared_ptr<PhysicalDisk>>& out) override {
    return GetAssociatedPhysicalDisks(u"MSFT_PhysicalDisk", out);
  }
  Common::Error AddPhysicalDisk(const std::vector<std::shared_ptr<PhysicalDisk>>& disks, std::uint16_t usage) override;
  // Unlike adding, removal sends no usage. The disks go as one array in one call, so there is one
  // error for the whole list and not one per disk.
  Common::Error RemovePhysicalDisk(const std::vector<std::shared_ptr<PhysicalDisk>>& disks) override {
    return CallWmiMethod(u"RemovePhysicalDisk", {{u"PhysicalDisks", MakeObjectArray(disks)}});
  }
  // Attach, Detach and Repair send no parameters and ask for no result object, so the caller
  // learns only whether the call succeeded.
  Common::Error Attach() override { return CallWmiMethod(u"Attach"); }
  Common::Error Detach() override { return CallWmiMethod(u"Detach"); }
  Common::Error Repair() override { return CallWmiMethod(u"Repair"); }
  Common::Error Resize(std::uint64_t size) override { return CallWmiMethod(u"Resize", {{u"Size", UInt64Value(size)}}); }
};

// The resiliency values under the four names, each followed by `suffix`
// ("" for a virtual disk; "Min", "Default" or "Max" for a resiliency setting).
Common::Error ReadResiliencyParameters(const StorageObjectImpl& object, const std::u16string& suffix,
                                       ResiliencyParameters& out);
// The usage and, with usage 1, the other-usage description (a failed read leaves it empty).
Common::Error ReadUsage(const StorageObjectImpl& object, std::uint16_t& usage, std::u16string& otherDescription);
// "Usage", and "OtherUsageDescription" only with usage 1.
WmiParameters UsageParameters(std::uint16_t usage, const std::u16string& otherDescription);

}  // namespace Fdisk::StorageSpaces::Wmi
