// A storage pool of Windows Storage Management (MSFT_StoragePool).
#pragma once
#include <optional>

#include "core/fdisk/ss/wmi/storage_object_impl.h"

namespace Fdisk::StorageSpaces::Wmi {

// Declaring the name is enough because this header only holds it in shared_ptr; code that builds
// settings needs resiliency_setting.h.
class ResiliencySetting;

// The pool operations as callers see them, free of WMI parameters. Each one reports through the
// returned Common::Error and hands results back through reference parameters. StorageSpaceObject
// is a virtual base, so an implementation that also inherits it virtually by another path holds it
// once.
class StoragePool : public virtual StorageSpaceObject {
 public:
  virtual Common::Error SetFriendlyName(const std::u16string& name) = 0;
  // The usage; `otherDescription` only when it is 1 (its read failure is ignored).
  virtual Common::Error GetUsage(std::uint16_t& usage, std::u16string& otherDescription) const = 0;
  // "OtherUsageDescription" is sent only with usage 1.
  virtual Common::Error SetUsage(std::uint16_t usage, const std::u16string& otherDescription) = 0;
  // With `reason` given and the pool read-only, also "ReadOnlyReason" (0 when it cannot be read).
  virtual Common::Error IsReadOnly(bool& out, std::uint32_t* reason) const = 0;
  virtual Common::Error SetReadOnly(bool readOnly) = 0;
  virtual Common::Error GetPhysicalDisks(std::vector<std::shared_ptr<PhysicalDisk>>& out) = 0;
  virtual Common::Error GetVirtualDisks(std::vector<std::shared_ptr<VirtualDisk>>& out) = 0;
  // The sizes are passed on as the property read gives them, with no rounding or conversion.
  virtual Common::Error GetSize(std::uint64_t& out) const = 0;
  virtual Common::Error GetAllocatedSize(std::uint64_t& out) const = 0;
  virtual Common::Error GetLogicalSectorSize(std::uint64_t& out) const = 0;
  virtual Common::Error GetPhysicalSectorSize(std::uint64_t& out) const = 0;
  // Appends without clearing, so a second call with the same vector adds the settings again.
  virtual Common::Error GetResiliencySettings(std::vector<std::shared_ptr<ResiliencySetting>>& out) = 0;
  virtual Common::Error GetSupportedProvisioningTypes(std::set<std::uint16_t>& out) const = 0;
  // Reads the whole set anew on each call; to test several types, fetch the set once with
  // GetSupportedProvisioningTypes.
  virtual Common::Error IsProvisioningTypeSupported(std::uint16_t type, bool& out) const = 0;
  // One `usage` is sent for the whole list, so disks that need different usages take separate
  // calls.
  virtual Common::Error AddPhysicalDisk(const std::vector<std::shared_ptr<PhysicalDisk>>& disks,
                                        std::uint16_t usage) = 0;
  virtual Common::Error RemovePhysicalDisk(const std::vector<std::shared_ptr<PhysicalDisk>>& disks) = 0;
  // `disksToUse` and `resiliency` are sent only when given; "NumberOfColumns"
  // only when the number of columns is not chosen automatically.
  virtual Common::Error CreateVirtualDisk(const std::u16string& friendlyName, std::uint16_t provisioningType,
                                          const std::u16string& resiliencySettingName, std::uint64_t size,
                                          const std::u16string& otherUsageDescription,
                                          const std::vector<std::shared_ptr<PhysicalDisk>>* disksToUse,
                                          const ResiliencyParameters* resiliency, bool autoNumberOfColumns,
                                          std::shared_ptr<VirtualDisk>& created) = 0;
  // Deletes the pool on the system, not this C++ object, which lives until its last shared_ptr
  // goes. StorageSubsystem::DeleteObject ends up here.
  virtual Common::Error DeleteObject() = 0;
};

// Maps the interface onto the MSFT_StoragePool instance handed to StorageSpaceObjectImpl. One-step
// operations stand inline: a getter names its property, a setter names a method and its
// parameters. These names are plain strings, so the compiler does not check them against the WMI
// class.
class StoragePoolImpl : public StoragePool, public StorageSpaceObjectImpl {
 public:
  // Both arguments are taken by value and moved on, so a caller that still needs its services
  // passes a copy, as GetStoragePools does with services_.
  StoragePoolImpl(WmiServices services, WmiObject instance)
      : StorageSpaceObjectImpl(std::move(services), std::move(instance), u"MSFT_StoragePool") {}

  // Not part of StoragePool: GetStoragePools asks it of the concrete type, before the pool is
  // stored as an interface pointer.
  Common::Error IsPrimordial(bool& out) const { return GetBoolProperty(u"IsPrimordial", out); }

  Common::Error SetFriendlyName(const std::u16string& name) override {
    return CallWmiMethod(u"SetFriendlyName", {{u"FriendlyName", TextValue(name)}});
  }
  Common::Error GetUsage(std::uint16_t& usage, std::u16string& otherDescription) const override;
  Common::Error SetUsage(std::uint16_t usage, const std::u16string& otherDescription) override;
  Common::Error IsReadOnly(bool& out, std::uint32_t* reason) const override;
  // Goes through the general "SetAttributes" method with only IsReadOnly named, so no value is
  // passed for any other attribute.
  Common::Error SetReadOnly(bool readOnly) override {
    return CallWmiMethod(u"SetAttributes", {{u"IsReadOnly", BoolValue(readOnly)}});
  }
  // Follows associations from this pool, so the list holds its own disks, unlike
  // StorageSubsystem::GetPhysicalDisks, which takes every instance of the class.
  Common::Error GetPhysicalDisks(std::vector<std::shared_ptr<PhysicalDisk>>& out) override {
    return GetAssociatedPhysicalDisks(u"MSFT_PhysicalDisk", out);
  }
  Common::Error GetVirtualDisks(std::vector<std::shared_ptr<VirtualDisk>>& out) override {
    return GetAssociatedVirtualDisks(u"MSFT_VirtualDisk", out);
  }
  Common::Error GetSize(std::uint64_t& out) const override { return GetUInt64Property(u"Size", out); }
  Common::Error GetAllocatedSize(std::uint64_t& out) const override { return GetUInt64Property(u"AllocatedSize", out); }
  Common::Error GetLogicalSectorSize(std::uint64_t& out) const override {
    return GetUInt64Property(u"LogicalSectorSize", out);
  }
  Common::Error GetPhysicalSectorSize(std::uint64_t& out) const override {
    return GetUInt64Property(u"PhysicalSectorSize", out);
  }
  Common::Error GetResiliencySettings(std::vector<std::shared_ptr<ResiliencySetting>>& out) override;
  // The result is a set: duplicates in the property collapse and its order is lost.
  Common::Error GetSupportedProvisioningTypes(std::set<std::uint16_t>& out) const override {
    return GetUInt16SetProperty(u"SupportedProvisioningTypes", out);
  }
  Common::Error IsProvisioningTypeSupported(std::uint16_t type, bool& out) const override;
  Common::Error AddPhysicalDisk(const std::vector<std::shared_ptr<PhysicalDisk>>& disks, std::uint16_t usage) override {
    return CallWmiMethod(u"AddPhysicalDisk", {{u"PhysicalDisks", MakeObjectArray(disks)}, {u"Usage", UInt16Value(usage)}});
  }
  Common::Error RemovePhysicalDisk(const std::vector<std::shared_ptr<PhysicalDisk>>& disks) override {
    return CallWmiMethod(u"RemovePhysicalDisk", {{u"PhysicalDisks", MakeObjectArray(disks)}});
  }
  Common::Error CreateVirtualDisk(const std::u16string& friendlyName, std::uint16_t provisioningType,
                                  const std::u16string& resiliencySettingName, std::uint64_t size,
                                  const std::u16string& otherUsageDescription,
                                  const std::vector<std::shared_ptr<PhysicalDisk>>* disksToUse,
                                  const ResiliencyParameters* resiliency, bool autoNumberOfColumns,
                                  std::shared_ptr<VirtualDisk>& created) override;
  Common::Error DeleteObject() override { return CallWmiMethod(u"DeleteObject"); }
};

}  // namespace Fdisk::StorageSpaces::Wmi
