// A partition as Windows Storage Management sees it (MSFT_Partition); read
// only. WMI matches property names without regard to case ("IsReadonly").
#pragma once
#include "core/fdisk/ss/wmi/storage_object_impl.h"

namespace Fdisk::StorageSpaces::Wmi {

// Reads the properties of one MSFT_Partition object, with the same split as Disk: an abstract
// interface for callers and an implementation that looks each property up by name through
// StorageObjectImpl. Every getter reports failure in its Common::Error and delivers the value
// through the out parameter.
class Partition : public virtual StorageObject {
 public:
  virtual Common::Error GetDiskNumber(std::uint32_t& out) const = 0;
  virtual Common::Error GetPartitionNumber(std::uint32_t& out) const = 0;
  virtual Common::Error GetDriveLetter(std::uint16_t& out) const = 0;
  virtual Common::Error GetDriveSize(std::uint64_t& out) const = 0;
  virtual Common::Error GetMbrType(std::uint16_t& out) const = 0;
  virtual Common::Error GetOperationalStatus(std::uint16_t& out) const = 0;
  virtual Common::Error GetTransitionState(std::uint16_t& out) const = 0;
  virtual Common::Error GetGuid(std::u16string& out) const = 0;
  virtual Common::Error IsReadOnly(bool& out) const = 0;
  virtual Common::Error IsOffline(bool& out) const = 0;
  virtual Common::Error IsSystem(bool& out) const = 0;
  virtual Common::Error IsBoot(bool& out) const = 0;
  virtual Common::Error IsActive(bool& out) const = 0;
  virtual Common::Error IsHidden(bool& out) const = 0;
  virtual Common::Error IsShadowCopy(bool& out) const = 0;
  virtual Common::Error GetNoDefaultDriveLetter(bool& out) const = 0;
};

// Each override must use the helper that matches the width of its out parameter, since the helpers
// take it by reference.
class PartitionImpl : public Partition, public StorageObjectImpl {
 public:
  // The class name given to the base is what sets this object apart from a DiskImpl; the rest of
  // the construction is the same.
  PartitionImpl(WmiServices services, WmiObject instance)
      : StorageObjectImpl(std::move(services), std::move(instance), u"MSFT_Partition") {}

  // Matches the number that Disk::GetNumber gives for the disk the partition lies on.
  Common::Error GetDiskNumber(std::uint32_t& out) const override { return GetUInt32Property(u"DiskNumber", out); }
  // Unique only within one disk, so it takes the disk number as well to identify a partition.
  Common::Error GetPartitionNumber(std::uint32_t& out) const override { return GetUInt32Property(u"PartitionNumber", out); }
  // The letter is delivered as a 16-bit character code and not as text: 68 stands for D.
  Common::Error GetDriveLetter(std::uint16_t& out) const override { return GetUInt16Property(u"DriveLetter", out); }
  Common::Error GetDriveSize(std::uint64_t& out) const override { return GetUInt64Property(u"DriveSize", out); }
  // Concerns partitions of MBR disks; those of GPT disks carry a GUID.
  Common::Error GetMbrType(std::uint16_t& out) const override { return GetUInt16Property(u"MbrType", out); }
  Common::Error GetOperationalStatus(std::uint16_t& out) const override { return GetUInt16Property(u"OperationalStatus", out); }
  Common::Error GetTransitionState(std::uint16_t& out) const override { return GetUInt16Property(u"TransitionState", out); }
  Common::Error GetGuid(std::u16string& out) const override { return GetStringProperty(u"Guid", out); }
  Common::Error IsReadOnly(bool& out) const override { return GetBoolProperty(u"IsReadonly", out); }
  Common::Error IsOffline(bool& out) const override { return GetBoolProperty(u"IsOffline", out); }
  Common::Error IsSystem(bool& out) const override { return GetBoolProperty(u"IsSystem", out); }
  Common::Error IsBoot(bool& out) const override { return GetBoolProperty(u"IsBoot", out); }
  Common::Error IsActive(bool& out) const override { return GetBoolProperty(u"IsActive", out); }
  Common::Error IsHidden(bool& out) const override { return GetBoolProperty(u"IsHidden", out); }
  Common::Error IsShadowCopy(bool& out) const override { return GetBoolProperty(u"IsShadowCopy", out); }
  // The sense is negative: true means that Windows gives the partition no drive letter by default.
  Common::Error GetNoDefaultDriveLetter(bool& out) const override { return GetBoolProperty(u"NoDefaultDriveLetter", out); }
};

}  // namespace Fdisk::StorageSpaces::Wmi
