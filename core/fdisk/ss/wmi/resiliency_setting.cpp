/*
 * Reads the three groups of resiliency values through one shared reader, told apart by the word
 * passed to it, and sends new defaults in a single method call.
 */
#include "core/fdisk/ss/wmi/resiliency_setting.h"

#include "core/fdisk/ss/wmi/virtual_disk.h"

namespace Fdisk::StorageSpaces::Wmi {

Common::Error ResiliencySettingImpl::GetMin(ResiliencyParameters& out) const {
  return ReadResiliencyParameters(*this, u"Min", out);
}
Common::Error ResiliencySettingImpl::GetDefault(ResiliencyParameters& out) const {
  return ReadResiliencyParameters(*this, u"Default", out);
}
Common::Error ResiliencySettingImpl::GetMax(ResiliencyParameters& out) const {
  return ReadResiliencyParameters(*this, u"Max", out);
}

Common::Error ResiliencySettingImpl::SetDefaults(const ResiliencyParameters& values, bool autoNumberOfColumns) {
  WmiParameters p{{u"NumberOfDataCopiesDefault", UInt16Value(values.NumberOfDataCopies)},
                  {u"PhysicalDiskRedundancyDefault", UInt16Value(values.PhysicalDiskRedundancy)},
                  {u"AutoNumberOfColumns", BoolValue(autoNumberOfColumns)},
                  {u"InterleaveDefault", UInt64Value(values.Interleave)}};
  // With false and 4 columns, NumberOfColumnsDefault = 4 joins the four parameters above. With
  // true, values.NumberOfColumns is ignored, whatever it holds.
  if (!autoNumberOfColumns) p.emplace(u"NumberOfColumnsDefault", UInt16Value(values.NumberOfColumns));
  return CallWmiMethod(u"SetDefaults", p);
}

}  // namespace Fdisk::StorageSpaces::Wmi
