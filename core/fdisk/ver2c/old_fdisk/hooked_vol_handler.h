// The volume handler through which the classic model reaches a dynamic
// volume that the dynamic-disk layer describes: it passes transfers to an
// attached device (a composed volume's DMStdDisk or a disk of the model),
// counts the writes, keeps the volume GUID, and attaches and detaches its
// device under its own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "core/fdisk/volume.h"

namespace Fdisk::Old {

// Refuses a read or write that does not lie wholly inside a volume of
// `lastSector` + 1 sectors (an all-ones last sector is an empty volume):
// 0x100172 with 0x860019 as the cause, so that the sector-by-sector
// recovery never moves the sectors that do lie inside. Other operations
// pass.
Common::Error CheckTransferInside(std::uint32_t op, std::uint64_t lastSector, std::uint64_t firstSector,
                                  std::uint64_t count);

}  // namespace Fdisk::Old

class HookedVolHandler : public vol_handler {
 public:
  // A dynamic volume's handler: nothing attached, zero GUID and write
  // counter. Like every handler a computer makes, it starts holding lock
  // bit 1 (lock state 2), which its maker releases once it is opened.
  HookedVolHandler();
  ~HookedVolHandler() override;

  // A read or write outside the volume attached last is refused before
  // anything moves or counts; a write (operation 3) counts once per call;
  // the transfer goes to the attached device at the volume's first sector.
  // Without a device the transfer fails. Bounds, offset and device are read
  // under the lock that attaches them.
  Common::Error OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  // Detaches the present device first, then builds and attaches the
  // composed volume of the record (vol_handler::CreateMapped).
  Common::Error CreateMapped(std::span<const std::uint8_t> layoutRecord) override;
  Common::Error CreateCompositeDisk(std::span<const std::uint8_t> layoutRecord) { return CreateMapped(layoutRecord); }
  // Detaches the device.
  Common::Error VolDelete() override;
  Common::Error VolGetFlags(std::uint32_t& flags) override {
    flags = 4;
    return {};
  }
  Common::Error VolSetGuid(const GuidBytes& guid) override;
  Common::Error SetVolumeGuid(const GuidBytes& guid) { return VolSetGuid(guid); }
  Common::Error GetVolumeGuid(GuidBytes& guid);
  Common::Error VolGetGuid(GuidBytes& guid) override { return GetVolumeGuid(guid); }
  Common::Error VolGetWriteCounter(std::uint64_t& counter) override;
  // Detaches the present device and attaches `disk` over [firstSector,
  // firstSector + count), in one step under the lock: the bounds that
  // transfers are checked against change with the device.
  Common::Error VolCreateInt(stddisk* disk, std::uint64_t firstSector, std::uint64_t count,
                             std::uint8_t letter) override;

  // The handler itself while a device is attached, else null.
  vol_handler* AttachedDevice();
  std::uint8_t HandlerState() const { return state_; }
  std::uint32_t HandlerKind() const { return 2; }

 private:
  std::mutex lock_;
  smart_op_disk* device_ = nullptr;
  std::uint64_t writes_ = 0;
  // The attached volume's place on the device and its last sector (all ones:
  // no sectors).
  std::uint64_t attachedFirst_ = 0;
  std::uint64_t attachedLast_ = ~std::uint64_t{0};
  GuidBytes guid_{};
  std::uint8_t state_ = 0xFE;
};
