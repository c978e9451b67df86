// The engine's disk: a sector device with the properties every disk carries.
#pragma once

#include <cstdint>

#include "core/fdisk/ver2c/engine_object.h"
#include "core/include/fdisk/ver2/simpdisk.h"

namespace Fdisk {

// Bus type of a disk.
enum class HDInterfaceType : std::int32_t {
  Unknown = 0,
  Ide = 1,
  Scsi = 2,
  Usb = 3,
  Sata = 4,
  Nvme = 5,
  Other = 6,
};

class DiskVisitor {
 public:
  virtual ~DiskVisitor() = default;
};

class Disk : public IdObject, public PropertyObject {
 public:
  // Draws an id and sets the default properties (sizes 0, texts empty).
  Disk();
  ~Disk() override = default;

  virtual void Accept(DiskVisitor& visitor) = 0;
  virtual SimpleDisk* GetSimpleDisk() = 0;
  virtual Common::Error Lock() = 0;
  virtual Common::Error Unlock() = 0;
  // Tells the disk that its partition layout has changed.
  virtual Common::Error Invalidate() { return Common::Error(); }
};

}  // namespace Fdisk
