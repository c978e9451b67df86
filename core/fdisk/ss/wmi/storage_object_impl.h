// The Storage Spaces objects of Windows Storage Management (namespace
// "Root\Microsoft\Windows\Storage"): the interfaces every object offers and
// the implementation base that wraps one WMI instance with the services that
// delivered it. The base reads typed properties, calls methods and checks
// their "ReturnValue", and queries the objects associated with this one.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/winex/wmi_acc.h"

namespace Fdisk::StorageSpaces::Wmi {

using Windows::WmiObject;
using Windows::WmiParameters;
using Windows::WmiServices;
using Windows::WmiVariant;

// The resiliency values of a virtual disk or of a resiliency setting.
struct ResiliencyParameters {
  std::uint64_t Interleave = 0;  // bytes
  std::uint16_t NumberOfColumns = 0;
  std::uint16_t NumberOfDataCopies = 0;
  std::uint16_t PhysicalDiskRedundancy = 0;
};

class StorageObject {
 public:
  virtual ~StorageObject() = default;
  virtual Common::Error GetObjectId(std::u16string& out) const = 0;
  virtual Common::Error GetUniqueId(std::u16string& out) const = 0;
};

class StorageSpaceObject : public virtual StorageObject {
 public:
  virtual Common::Error GetHealthStatus(std::uint16_t& out) const = 0;
  virtual Common::Error GetOperationalStatus(std::set<std::uint16_t>& out) const = 0;
  virtual Common::Error GetFriendlyName(std::u16string& out) const = 0;
};

class PhysicalDisk;
class VirtualDisk;

class StorageObjectImpl : public virtual StorageObject {
 public:
  StorageObjectImpl(WmiServices services, WmiObject instance, std::u16string className);
  ~StorageObjectImpl() override;

  Common::Error GetObjectId(std::u16string& out) const override;
  Common::Error GetUniqueId(std::u16string& out) const override;
  // The wrapped instance, with a reference of the caller's own.
  virtual WmiObject GetWmiObject() const { return instance_; }

  const WmiServices& Services() const { return services_; }
  const std::u16string& WmiClassName() const { return className_; }

  // The property as WMI hands it out; a failure is a property error (0x104402)
  // naming the class and the property, with the HRESULT chained.
  Common::Error GetPropertyValue(const std::u16string& name, WmiVariant& out) const;
  // Typed readers. NULL reads as the empty value; a value that cannot be
  // converted is a property error with the conversion's HRESULT chained.
  Common::Error GetStringProperty(const std::u16string& name, std::u16string& out) const;
  Common::Error GetUInt16Property(const std::u16string& name, std::uint16_t& out) const;
  Common::Error GetUInt32Property(const std::u16string& name, std::uint32_t& out) const;
  // WMI hands 64-bit values out as decimal text.
  Common::Error GetUInt64Property(const std::u16string& name, std::uint64_t& out) const;
  Common::Error GetBoolProperty(const std::u16string& name, bool& out) const;
  // Replaces `out` with the values of a one-dimensional array of integers.
  Common::Error GetUInt16ArrayProperty(const std::u16string& name, std::vector<std::uint16_t>& out) const;
  Common::Error GetUInt16SetProperty(const std::u16string& name, std::set<std::uint16_t>& out) const;

  // Runs the method; a non-zero "ReturnValue" becomes the error of its code.
  // `result`, when given, receives the output object on success.
  Common::Error CallWmiMethod(const std::u16string& method, const WmiParameters& parameters,
                              WmiObject* result = nullptr);
  Common::Error CallWmiMethod(const std::u16string& method) { return CallWmiMethod(method, {}, nullptr); }

  // The instances of `resultClass` associated with this object.
  Common::Error GetAssociators(const std::u16string& resultClass, std::unique_ptr<Windows::WmiIterator>& out);
  // The same, wrapped and appended to `out` in enumeration order.
  Common::Error GetAssociatedPhysicalDisks(const std::u16string& resultClass,
                                           std::vector<std::shared_ptr<PhysicalDisk>>& out);
  Common::Error GetAssociatedVirtualDisks(const std::u16string& resultClass,
                                          std::vector<std::shared_ptr<VirtualDisk>>& out);

  // The created object a method hands out in its output property `name`.
  Common::Error GetCreatedObject(const WmiObject& result, const std::u16string& name, WmiObject& out) const;

 protected:
  WmiServices services_;
  WmiObject instance_;
  std::u16string className_;
  std::unique_ptr<Windows::WMIClass> class_;
};

class StorageSpaceObjectImpl : public virtual StorageSpaceObject, public StorageObjectImpl {
 public:
  using StorageObjectImpl::StorageObjectImpl;
  Common::Error GetHealthStatus(std::uint16_t& out) const override;
  Common::Error GetOperationalStatus(std::set<std::uint16_t>& out) const override;
  Common::Error GetFriendlyName(std::u16string& out) const override;
};

// Method parameter values.
WmiVariant TextValue(const std::u16string& text);
WmiVariant UInt16Value(std::uint16_t value);
WmiVariant BoolValue(bool value);
// Decimal digits, as WMI takes 64-bit values.
WmiVariant UInt64Value(std::uint64_t value);
// An array of the disks' instances, in list order.
WmiVariant MakeObjectArray(const std::vector<std::shared_ptr<PhysicalDisk>>& disks);

// The property error of a failed read (message id 0x104402, fields
// "wmiClassName" and "wmiPropertyName"); the HRESULT is chained when not 0.
Common::Error MakeWmiPropertyError(const Common::ErrorLocation& where, const std::u16string& className,
                                   const std::u16string& propertyName, std::int32_t hresult);

}  // namespace Fdisk::StorageSpaces::Wmi
