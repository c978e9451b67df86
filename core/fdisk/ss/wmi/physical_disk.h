// A physical disk of Windows Storage Management (MSFT_PhysicalDisk).
#pragma once
#include "core/fdisk/ss/wmi/storage_object_impl.h"

namespace Fdisk::StorageSpaces::Wmi {

// Inherits StorageSpaceObject virtually so that an implementation can join this interface with
// StorageSpaceObjectImpl and still hold a single StorageObject base.
class PhysicalDisk : public virtual StorageSpaceObject {
 public:
  virtual Common::Error GetDeviceId(std::u16string& out) const = 0;
  virtual Common::Error GetBusType(std::uint16_t& out) const = 0;
  virtual Common::Error GetMediaType(std::uint16_t& out) const = 0;
  virtual Common::Error GetPhysicalLocation(std::u16string& out) const = 0;
  // A NULL property gives false without an error, so false alone does not prove that WMI supplied
  // a value.
  virtual Common::Error CanPool(bool& out) const = 0;
  // The reasons; `otherDescription` only when they hold 1 (its read failure is ignored).
  virtual Common::Error GetCannotPoolReasons(std::set<std::uint16_t>& reasons,
                                             std::u16string& otherDescription) const = 0;
  // A NULL size gives 0 and no error; callers that divide by a size or sector size must allow for
  // 0.
  virtual Common::Error GetSize(std::uint64_t& out) const = 0;
  virtual Common::Error GetAllocatedSize(std::uint64_t& out) const = 0;
  virtual Common::Error GetLogicalSectorSize(std::uint64_t& out) const = 0;
  virtual Common::Error GetManufacturer(std::u16string& out) const = 0;
  virtual Common::Error GetModel(std::u16string& out) const = 0;
  virtual Common::Error GetUsage(std::uint16_t& out) const = 0;
  // The usage goes to WMI as given, with no look at the supported ones; ask IsUsageSupported first
  // where that matters.
  virtual Common::Error SetUsage(std::uint16_t usage) = 0;
  // Duplicates collapse in the set. Unlike the single-value getters, this one reports a NULL
  // property as an error.
  virtual Common::Error GetSupportedUsages(std::set<std::uint16_t>& out) const = 0;
  // `out` is also false when the read fails, so test the returned error before trusting a false.
  virtual Common::Error IsUsageSupported(std::uint16_t usage, bool& out) const = 0;
  virtual Common::Error GetDescription(std::u16string& out) const = 0;
  virtual Common::Error SetDescription(const std::u16string& description) = 0;
  virtual Common::Error SetFriendlyName(const std::u16string& name) = 0;
  virtual Common::Error Maintenance(bool enableIndication) = 0;
  virtual Common::Error Reset() = 0;
};

// PhysicalDisk and StorageSpaceObjectImpl share one virtual StorageSpaceObject, so the base's
// GetHealthStatus, GetObjectId and the like fulfil the pure virtual methods of the interface
// without forwarding code. Dropping a `virtual` from that inheritance would split the base in two
// and leave this class abstract.
class PhysicalDiskImpl : public PhysicalDisk, public StorageSpaceObjectImpl {
 public:
  // The class name given here ends up in property errors, in method calls through `class_` and in
  // the object path of association queries.
  PhysicalDiskImpl(WmiServices services, WmiObject instance)
      : StorageSpaceObjectImpl(std::move(services), std::move(instance), u"MSFT_PhysicalDisk") {}

  Common::Error GetDeviceId(std::u16string& out) const override { return GetStringProperty(u"DeviceId", out); }
  // The reader keeps the low 16 bits of a 32-bit integer; NULL gives 0.
  Common::Error GetBusType(std::uint16_t& out) const override { return GetUInt16Property(u"BusType", out); }
  Common::Error GetMediaType(std::uint16_t& out) const override { return GetUInt16Property(u"MediaType", out); }
  Common::Error GetPhysicalLocation(std::u16string& out) const override {
    return GetStringProperty(u"PhysicalLocation", out);
  }
  Common::Error CanPool(bool& out) const override { return GetBoolProperty(u"CanPool", out); }
  Common::Error GetCannotPoolReasons(std::set<std::uint16_t>& reasons, std::u16string& otherDescription) const override;
  // The size arrives as decimal text: "4096" becomes 4096, while text that is not a number becomes
  // a property error.
  Common::Error GetSize(std::uint64_t& out) const override { return GetUInt64Property(u"Size", out); }
  Common::Error GetAllocatedSize(std::uint64_t& out) const override { return GetUInt64Property(u"AllocatedSize", out); }
  Common::Error GetLogicalSectorSize(std::uint64_t& out) const override {
    return GetUInt64Property(u"LogicalSectorSize", out);
  }
  Common::Error GetManufacturer(std::u16string& out) const override { return GetStringProperty(u"Manufacturer", out); }
  Common::Error GetModel(std::u16string& out) const override { return GetStringProperty(u"Model", out); }
  Common::Error GetUsage(std::uint16_t& out) const override { return GetUInt16Property(u"Usage", out); }
  Common::Error SetUsage(std::uint16_t usage) override {
    // The call does not replace the wrapped instance, so GetUsage afterwards still reads the
    // object this wrapper was built with.
    return CallWmiMethod(u"SetUsage", {{u"Usage", UInt16Value(usage)}});
  }
  Common::Error GetSupportedUsages(std::set<std::uint16_t>& out) const override {
    return GetUInt16SetProperty(u"SupportedUsages", out);
  }
  Common::Error IsUsageSupported(std::uint16_t usage, bool& out) const override;
  Common::Error GetDescription(std::u16string& out) const override { return GetStringProperty(u"Description", out); }
  Common::Error SetDescription(const std::u16string& description) override {
    return CallWmiMethod(u"SetDescription", {{u"Description", TextValue(description)}});
  }
  Common::Error SetFriendlyName(const std::u16string& name) override {
    return CallWmiMethod(u"SetFriendlyName", {{u"FriendlyName", TextValue(name)}});
  }
  Common::Error Maintenance(bool enableIndication) override {
    return CallWmiMethod(u"Maintenance", {{u"EnableIndication", BoolValue(enableIndication)}});
  }
  Common::Error Reset() override { return CallWmiMethod(u"Reset"); }
};

}  // namespace Fdisk::StorageSpaces::Wmi
