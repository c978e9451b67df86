/*
 * Implements the virtual disk operations and the helpers for usage and resiliency values. The
 * helpers read through a StorageObjectImpl instead of a virtual disk, so pools can use the same
 * usage code. Usage 1 is the one value that brings a description with it, on reading and on
 * writing alike.
 */
#include "core/fdisk/ss/wmi/virtual_disk.h"

#include "core/fdisk/ss/wmi/physical_disk.h"

namespace Fdisk::StorageSpaces::Wmi {

namespace {
constexpr std::uint16_t kUsageOther = 1;
// This is 32770, above the signed 16-bit limit of 32767, so the status values must stay unsigned
// to match it.
constexpr std::uint16_t kOperationalStatus8002 = 0x8002;
}  // namespace

// The suffix goes after each name: "Min" reads "InterleaveMin", "NumberOfDataCopiesMin" and so on,
// an empty one the bare names.
Common::Error ReadResiliencyParameters(const StorageObjectImpl& object, const std::u16string& suffix,
                                       ResiliencyParameters& out) {
  if (Common::Error e = object.GetUInt64Property(u"Interleave" + suffix, out.Interleave); e.HasError()) return e;
  if (Common::Error e = object.GetUInt16Property(u"NumberOfDataCopies" + suffix, out.NumberOfDataCopies); e.HasError())
    return e;
  if (Common::Error e = object.GetUInt16Property(u"NumberOfColumns" + suffix, out.NumberOfColumns); e.HasError())
    return e;
  return object.GetUInt16Property(u"PhysicalDiskRedundancy" + suffix, out.PhysicalDiskRedundancy);
}

Common::Error ReadUsage(const StorageObjectImpl& object, std::uint16_t& usage, std::u16string& otherDescription) {
  // Cleared before the read so that text from an earlier call does not remain beside a usage other
  // than 1 or after an error.
  otherDescription.clear();
  if (Common::Error e = object.GetUInt16Property(u"Usage", usage); e.HasError()) {
    usage = 0;
    return e;
  }
  if (usage == kUsageOther && object.GetStringProperty(u"OtherUsageDescription", otherDescription).HasError())
    otherDescription.clear();  // the description only adds to the usage
  return {};
}

// Usage 1 with the text "Backup" gives two parameters; usage 2 with the same text gives only
// "Usage", and the text is dropped without an error.
WmiParameters UsageParameters(std::uint16_t usage, const std::u16string& otherDescription) {
  WmiParameters p{{u"Usage", UInt16Value(usage)}};
  if (usage == kUsageOther) p.emplace(u"OtherUsageDescription", TextValue(otherDescription));
  return p;
}

Common::Error VirtualDiskImpl::GetUsage(std::uint16_t& usage, std::u16string& otherDescription) const {
  return ReadUsage(*this, usage, otherDescription);
}

Common::Error VirtualDiskImpl::SetUsage(std::uint16_t usage, const std::u16string& otherDescription) {
  return CallWmiMethod(u"SetUsage", UsageParameters(usage, otherDescription));
}

Common::Error VirtualDiskImpl::HasOperationalStatus8002(bool& out) const {
  out = false;
  std::set<std::uint16_t> status;
  // On a failed read `out` stays false, which then means unknown and not that the status is
  // absent.
  if (Common::Error e = GetOperationalStatus(status); e.HasError()) return e;
  out = status.count(kOperationalStatus8002) != 0;
  return {};
}

Common::Error VirtualDiskImpl::GetResiliencyParameters(ResiliencyParameters& out) const {
  return ReadResiliencyParameters(*this, u"", out);
}

Common::Error VirtualDiskImpl::AddPhysicalDisk(const std::vector<std::shared_ptr<PhysicalDisk>>& disks,
                                               std::uint16_t usage) {
  // A method that refuses (a disk already in use, 51002) says so in its
  // "ReturnValue", which fails the call as for every other method.
  return CallWmiMethod(u"AddPhysicalDisk",
                       {{u"PhysicalDisks", MakeObjectArray(disks)}, {u"Usage", UInt16Value(usage)}});
}

}  // namespace Fdisk::StorageSpaces::Wmi
