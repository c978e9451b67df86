/*
 * Carries out the longer storage pool operations on the wrapped WMI instance. Queries read its
 * properties or associated objects; changes gather named parameters and invoke a method on it. A
 * Common::Error thrown while iterating is caught and becomes the return value, so callers check
 * one kind of result. Objects that are found or created are wrapped with the pool's own services_.
 */
#include "core/fdisk/ss/wmi/storage_pool.h"

#include "core/fdisk/ss/wmi/physical_disk.h"
#include "core/fdisk/ss/wmi/resiliency_setting.h"
#include "core/fdisk/ss/wmi/virtual_disk.h"

namespace Fdisk::StorageSpaces::Wmi {

Common::Error StoragePoolImpl::GetUsage(std::uint16_t& usage, std::u16string& otherDescription) const {
  return ReadUsage(*this, usage, otherDescription);
}

Common::Error StoragePoolImpl::SetUsage(std::uint16_t usage, const std::u16string& otherDescription) {
  return CallWmiMethod(u"SetUsage", UsageParameters(usage, otherDescription));
}

// `reason` is written only when the pool is read-only; otherwise it keeps the caller's value, so
// set it before the call. A failed read of the flag gives false along with the error.
Common::Error StoragePoolImpl::IsReadOnly(bool& out, std::uint32_t* reason) const {
  if (Common::Error e = GetBoolProperty(u"IsReadOnly", out); e.HasError()) {
    out = false;
    return e;
  }
  if (out && reason) {
    std::uint16_t value = 0;
    // The reason only adds to the answer: a failed read gives 0.
    *reason = GetUInt16Property(u"ReadOnlyReason", value).IsOk() ? value : 0;
  }
  return {};
}

Common::Error StoragePoolImpl::GetResiliencySettings(std::vector<std::shared_ptr<ResiliencySetting>>& out) {
  std::unique_ptr<Windows::WmiIterator> it;
  if (Common::Error e = GetAssociators(u"MSFT_ResiliencySetting", it); e.HasError()) return e;
  try {
    // One object serves the whole loop: its content is moved into each setting and Next fills it
    // again.
    WmiObject o;
    while (it->Next(o)) out.push_back(std::make_shared<ResiliencySettingImpl>(services_, std::move(o)));
  } catch (const Common::Error& e) {
    return e;  // the settings appended before the failure stay
  }
  return {};
}

// `out` is false on failure too, so the error must be checked first. With supported types {1, 2},
// type 2 gives true and type 3 gives false.
Common::Error StoragePoolImpl::IsProvisioningTypeSupported(std::uint16_t type, bool& out) const {
  out = false;
  std::set<std::uint16_t> types;
  if (Common::Error e = GetSupportedProvisioningTypes(types); e.HasError()) return e;
  out = types.count(type) != 0;
  return {};
}

Common::Error StoragePoolImpl::CreateVirtualDisk(const std::u16string& friendlyName, std::uint16_t provisioningType,
                                                 const std::u16string& resiliencySettingName, std::uint64_t size,
                                                 const std::u16string& otherUsageDescription,
                                                 const std::vector<std::shared_ptr<PhysicalDisk>>* disksToUse,
                                                 const ResiliencyParameters* resiliency, bool autoNumberOfColumns,
                                                 std::shared_ptr<VirtualDisk>& created) {
  created.reset();
  WmiParameters p{{u"FriendlyName", TextValue(friendlyName)},
                  {u"ProvisioningType", UInt16Value(provisioningType)},
                  {u"ResiliencySettingName", TextValue(resiliencySettingName)},
                  {u"OtherUsageDescription", TextValue(otherUsageDescription)},
                  {u"AutoNumberOfColumns", BoolValue(autoNumberOfColumns)},
                  {u"Size", UInt64Value(size)}};
  // Null and empty differ: a null pointer leaves the parameter out, while an empty list is still
  // sent.
  if (disksToUse) p.emplace(u"PhysicalDisksToUse", MakeObjectArray(*disksToUse));
  if (resiliency) {
    p.emplace(u"Interleave", UInt64Value(resiliency->Interleave));
    p.emplace(u"NumberOfDataCopies", UInt16Value(resiliency->NumberOfDataCopies));
    p.emplace(u"PhysicalDiskRedundancy", UInt16Value(resiliency->PhysicalDiskRedundancy));
    if (!autoNumberOfColumns) p.emplace(u"NumberOfColumns", UInt16Value(resiliency->NumberOfColumns));
  }
  WmiObject result;
  if (Common::Error e = CallWmiMethod(u"CreateVirtualDisk", p, &result); e.HasError()) return e;
  WmiObject disk;
  // The method itself has succeeded by now, so an error from here leaves `created` null although a
  // disk may exist.
  if (Common::Error e = GetCreatedObject(result, u"CreatedVirtualDisk", disk); e.HasError()) return e;
  created = std::make_shared<VirtualDiskImpl>(services_, std::move(disk));
  return {};
}

}  // namespace Fdisk::StorageSpaces::Wmi
