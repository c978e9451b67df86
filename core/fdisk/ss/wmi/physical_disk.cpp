/*
 * Answers the physical disk questions that take more than one plain property read, building on the
 * typed readers of StorageObjectImpl.
 */
#include "core/fdisk/ss/wmi/physical_disk.h"

namespace Fdisk::StorageSpaces::Wmi {

Common::Error PhysicalDiskImpl::GetCannotPoolReasons(std::set<std::uint16_t>& reasons,
                                                     std::u16string& otherDescription) const {
  otherDescription.clear();
  if (Common::Error e = GetUInt16SetProperty(u"CannotPoolReason", reasons); e.HasError()) {
    reasons.clear();
    return e;
  }
  // The description only adds to the reasons: a failed read leaves it empty.
  if (reasons.count(1) && GetStringProperty(u"OtherCannotPoolReasonDescription", otherDescription).HasError())
    otherDescription.clear();
  return {};
}

Common::Error PhysicalDiskImpl::IsUsageSupported(std::uint16_t usage, bool& out) const {
  out = false;
  std::set<std::uint16_t> usages;
  // The array reader refuses a NULL list, so that case ends here as an error, with `out` already
  // false, and not as an empty set of usages.
  if (Common::Error e = GetSupportedUsages(usages); e.HasError()) return e;
  out = usages.count(usage) != 0;
  return {};
}

}  // namespace Fdisk::StorageSpaces::Wmi
