#include "core/fdisk/ver2c/old_fdisk/hooked_vol_handler.h"

#include "core/fdisk/stddisk.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c_old_fdisk.h"

namespace Fdisk::Old {

Common::Error CheckTransferInside(std::uint32_t op, std::uint64_t lastSector, std::uint64_t firstSector,
                                  std::uint64_t count) {
  if (op != Fdisk::kIoRead && op != Fdisk::kIoWrite) return {};
  const std::uint64_t sectors = lastSector + 1;  // wraps to 0 for an empty volume
  if (firstSector < sectors && count <= sectors - firstSector) return {};
  return Common::Error(CORVANE_HERE, Msg::Id::OldTransferPastEnd, Msg::OldTransferPastEnd)
      .AddError(Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::FdiskTransferRefused));
}

}  // namespace Fdisk::Old

namespace {

// Lock bit 1, held by a handler until it is opened.
constexpr std::uint32_t kNewHandlerLockState = 2;

}  // namespace

HookedVolHandler::HookedVolHandler() : vol_handler(kNewHandlerLockState) {}

HookedVolHandler::~HookedVolHandler() { static_cast<void>(VolDelete()); }  // detaching cannot fail

Common::Error HookedVolHandler::OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer,
                                      std::uint64_t count) {
  // The bounds, the offset and the device are read together under the lock
  // that attaches them, so that a transfer racing a re-attach never pairs
  // one volume's size with another's device. A transfer past the volume's
  // end would reach the sectors behind it on the member disk: refused
  // whole, before the counter moves.
  std::lock_guard<std::mutex> guard(lock_);
  if (Common::Error error = Fdisk::Old::CheckTransferInside(op, attachedLast_, firstSector, count); error.HasError())
    return error;
  if (op == Fdisk::kIoWrite) ++writes_;
  if (!device_) return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseOpInt, Msg::FdiskBaseOpInt);
  return device_->OpInt(op, firstSector + attachedFirst_, buffer, count);
}

Common::Error HookedVolHandler::CreateMapped(std::span<const std::uint8_t> layoutRecord) {
  static_cast<void>(VolDelete());  // detaching cannot fail
  return vol_handler::CreateMapped(layoutRecord);
}

Common::Error HookedVolHandler::VolDelete() {
  std::lock_guard<std::mutex> guard(lock_);
  device_ = nullptr;
  return {};
}

Common::Error HookedVolHandler::VolSetGuid(const GuidBytes& guid) {
  guid_ = guid;
  return {};
}

Common::Error HookedVolHandler::GetVolumeGuid(GuidBytes& guid) {
  guid = guid_;
  return {};
}

Common::Error HookedVolHandler::VolGetWriteCounter(std::uint64_t& counter) {
  std::lock_guard<std::mutex> guard(lock_);
  counter = writes_;
  return {};
}

Common::Error HookedVolHandler::VolCreateInt(stddisk* disk, std::uint64_t firstSector, std::uint64_t count,
                                             std::uint8_t) {
  std::lock_guard<std::mutex> guard(lock_);
  device_ = disk;
  attachedFirst_ = firstSector;
  attachedLast_ = count - 1;  // a zero count wraps to the all-ones last sector of an empty volume
  return {};
}

vol_handler* HookedVolHandler::AttachedDevice() {
  std::lock_guard<std::mutex> guard(lock_);
  return device_ ? this : nullptr;
}
