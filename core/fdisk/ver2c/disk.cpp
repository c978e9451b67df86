/*
 * Fills the property bag that a disk inherits from PropertyObject, so that each key set here has a
 * value before a derived constructor runs. The interface type starts as Unknown. A Set that fails
 * throws out of the constructor, so no half-filled disk comes into being.
 */
#include "core/fdisk/ver2c/disk.h"

#include <string>

#include "core/include/fdisk/ver2c/advanced_locus.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"

namespace Fdisk {

Disk::Disk() {
  auto& p = Properties();
  ThrowIfError(p.Set(Keys::kSectorSize, 0u));
  ThrowIfError(p.Set(Keys::kBIOSNUMBER, 0));
  ThrowIfError(p.Set(Keys::kAdvancedLocus, AdvancedLocus{}));
  ThrowIfError(p.Set(Keys::kHDInterfaceType, HDInterfaceType::Unknown));
  ThrowIfError(p.Set(Keys::kHDInterfaceHost, 0u));
  ThrowIfError(p.Set(Keys::kHDInterfaceBus, 0u));
  ThrowIfError(p.Set(Keys::kHDInterfaceTarget, 0u));
  ThrowIfError(p.Set(Keys::kModel, std::string()));
  ThrowIfError(p.Set(Keys::kPhysicalName, std::u16string()));
  ThrowIfError(p.Set(Keys::kHWSerialNumber, std::u16string()));
  ThrowIfError(p.Set(Keys::kNtSerial, 0u));
  ThrowIfError(p.Set(Keys::kOrdinal, 0u));
}

}  // namespace Fdisk
