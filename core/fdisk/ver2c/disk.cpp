#include "core/fdisk/ver2c/disk.h"

#include <string>

#include "core/include/fdisk/ver2c/advanced_locus.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"

namespace Fdisk {

Disk::Disk() {
  auto& p = Properties();
  p.Set(Keys::kSectorSize, 0u);
  p.Set(Keys::kBIOSNUMBER, 0);
  p.Set(Keys::kAdvancedLocus, AdvancedLocus{});
  p.Set(Keys::kHDInterfaceType, HDInterfaceType::Unknown);
  p.Set(Keys::kHDInterfaceHost, 0u);
  p.Set(Keys::kHDInterfaceBus, 0u);
  p.Set(Keys::kHDInterfaceTarget, 0u);
  p.Set(Keys::kModel, std::string());
  p.Set(Keys::kPhysicalName, std::u16string());
  p.Set(Keys::kHWSerialNumber, std::u16string());
  p.Set(Keys::kNtSerial, 0u);
  p.Set(Keys::kOrdinal, 0u);
}

}  // namespace Fdisk
