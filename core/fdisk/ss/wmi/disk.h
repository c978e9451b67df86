// A disk as Windows Storage Management sees it (MSFT_Disk); read only. Its
// sector sizes are 32-bit values here, unlike those of pools and spaces.
#pragma once
#include "core/fdisk/ss/wmi/storage_object_impl.h"

namespace Fdisk::StorageSpaces::Wmi {

// Reads the properties of one MSFT_Disk object through typed getters. Callers work with the
// abstract Disk, while DiskImpl answers each getter with one property lookup by name in
// StorageObjectImpl. The value comes back through the out parameter and the outcome as a
// Common::Error, so check the error before using the value. The virtual base lets an
// implementation that also reaches StorageObject virtually by another path hold a single copy of
// it.
class Disk : public virtual StorageObject {
 public:
  virtual Common::Error GetPath(std::u16string& out) const = 0;
  virtual Common::Error GetLocation(std::u16string& out) const = 0;
  virtual Common::Error GetFriendlyName(std::u16string& out) const = 0;
  virtual Common::Error GetNumber(std::uint32_t& out) const = 0;
  virtual Common::Error GetSerialNumber(std::u16string& out) const = 0;
  virtual Common::Error GetFirmwareVersion(std::u16string& out) const = 0;
  virtual Common::Error GetManufacturer(std::u16string& out) const = 0;
  virtual Common::Error GetModel(std::u16string& out) const = 0;
  virtual Common::Error GetSize(std::uint64_t& out) const = 0;
  virtual Common::Error GetAllocatedSize(std::uint64_t& out) const = 0;
  virtual Common::Error GetLogicalSectorSize(std::uint32_t& out) const = 0;
  virtual Common::Error GetPhysicalSectorSize(std::uint32_t& out) const = 0;
  virtual Common::Error GetLargestFreeExtent(std::uint64_t& out) const = 0;
  virtual Common::Error GetNumberOfPartitions(std::uint32_t& out) const = 0;
  virtual Common::Error GetProvisioningType(std::uint16_t& out) const = 0;
  virtual Common::Error GetOperationalStatus(std::uint16_t& out) const = 0;
  virtual Common::Error GetHealthStatus(std::uint16_t& out) const = 0;
  virtual Common::Error GetBusType(std::uint16_t& out) const = 0;
  virtual Common::Error GetPartitionStyle(std::uint16_t& out) const = 0;
  virtual Common::Error GetSignature(std::uint32_t& out) const = 0;
  virtual Common::Error GetGuid(std::u16string& out) const = 0;
  virtual Common::Error IsOffline(bool& out) const = 0;
  virtual Common::Error GetOfflineReason(std::uint16_t& out) const = 0;
  virtual Common::Error IsReadOnly(bool& out) const = 0;
  virtual Common::Error IsSystem(bool& out) const = 0;
  virtual Common::Error IsClustered(bool& out) const = 0;
  virtual Common::Error IsBoot(bool& out) const = 0;
  virtual Common::Error IsBootFromDisk(bool& out) const = 0;
};

// Adds no state of its own. To add a property, declare it in Disk and override it here with the
// helper of the same width. The property names are plain strings which the compiler cannot check,
// so a misspelt one shows only at run time.
class DiskImpl : public Disk, public StorageObjectImpl {
 public:
  // Both arguments are taken by value and moved on into the base, which gets the WMI class name
  // along with them. StorageObject, as a virtual base, is constructed by the most derived class,
  // here with its default constructor.
  DiskImpl(WmiServices services, WmiObject instance)
      : StorageObjectImpl(std::move(services), std::move(instance), u"MSFT_Disk") {}

  Common::Error GetPath(std::u16string& out) const override { return GetStringProperty(u"Path", out); }
  Common::Error GetLocation(std::u16string& out) const override { return GetStringProperty(u"Location", out); }
  Common::Error GetFriendlyName(std::u16string& out) const override { return GetStringProperty(u"FriendlyName", out); }
  // Windows numbers disks from 0, whereas the drive ids in RealStorageManager::MapPhysicalDisks
  // start at 1.
  Common::Error GetNumber(std::uint32_t& out) const override { return GetUInt32Property(u"Number", out); }
  Common::Error GetSerialNumber(std::u16string& out) const override { return GetStringProperty(u"SerialNumber", out); }
  Common::Error GetFirmwareVersion(std::u16string& out) const override { return GetStringProperty(u"FirmwareVersion", out); }
  Common::Error GetManufacturer(std::u16string& out) const override { return GetStringProperty(u"Manufacturer", out); }
  Common::Error GetModel(std::u16string& out) const override { return GetStringProperty(u"Model", out); }
  // In bytes, hence 64 bits wide: a 32-bit value would end just short of 4 GiB.
  Common::Error GetSize(std::uint64_t& out) const override { return GetUInt64Property(u"Size", out); }
  Common::Error GetAllocatedSize(std::uint64_t& out) const override { return GetUInt64Property(u"AllocatedSize", out); }
  // The out parameter is a 32-bit reference, so a 64-bit variable cannot be passed here; read into
  // a 32-bit one and widen it afterwards.
  Common::Error GetLogicalSectorSize(std::uint32_t& out) const override { return GetUInt32Property(u"LogicalSectorSize", out); }
  Common::Error GetPhysicalSectorSize(std::uint32_t& out) const override { return GetUInt32Property(u"PhysicalSectorSize", out); }
  Common::Error GetLargestFreeExtent(std::uint64_t& out) const override { return GetUInt64Property(u"LargestFreeExtent", out); }
  Common::Error GetNumberOfPartitions(std::uint32_t& out) const override { return GetUInt32Property(u"NumberOfPartitions", out); }
  Common::Error GetProvisioningType(std::uint16_t& out) const override { return GetUInt16Property(u"ProvisioningType", out); }
  Common::Error GetOperationalStatus(std::uint16_t& out) const override { return GetUInt16Property(u"OperationalStatus", out); }
  // Like the other 16-bit status and type getters, this hands out the bare WMI code; giving it a
  // meaning is up to the caller.
  Common::Error GetHealthStatus(std::uint16_t& out) const override { return GetUInt16Property(u"HealthStatus", out); }
  Common::Error GetBusType(std::uint16_t& out) const override { return GetUInt16Property(u"BusType", out); }
  Common::Error GetPartitionStyle(std::uint16_t& out) const override { return GetUInt16Property(u"PartitionStyle", out); }
  // Identifies a disk with an MBR; a GPT disk is identified by its GUID instead. Look at the
  // partition style before relying on either.
  Common::Error GetSignature(std::uint32_t& out) const override { return GetUInt32Property(u"Signature", out); }
  // The GUID comes as text, so it has to be parsed before it can be compared with a Common::Guid.
  Common::Error GetGuid(std::u16string& out) const override { return GetStringProperty(u"Guid", out); }
  Common::Error IsOffline(bool& out) const override { return GetBoolProperty(u"IsOffline", out); }
  // Has a meaning only while IsOffline gives true.
  Common::Error GetOfflineReason(std::uint16_t& out) const override { return GetUInt16Property(u"OfflineReason", out); }
  Common::Error IsReadOnly(bool& out) const override { return GetBoolProperty(u"IsReadOnly", out); }
  Common::Error IsSystem(bool& out) const override { return GetBoolProperty(u"IsSystem", out); }
  Common::Error IsClustered(bool& out) const override { return GetBoolProperty(u"IsClustered", out); }
  Common::Error IsBoot(bool& out) const override { return GetBoolProperty(u"IsBoot", out); }
  Common::Error IsBootFromDisk(bool& out) const override { return GetBoolProperty(u"IsBootFromDisk", out); }
};

}  // namespace Fdisk::StorageSpaces::Wmi
