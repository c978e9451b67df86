/*
 * Holds the shared parts of the partition-scheme drivers: error helpers, default answers for
 * optional operations, the factory that owns a computer's drivers, and a driver that copies the
 * layer below. A refresh replaces the drivers in two steps. Reset retires the upper drivers and
 * renews the raw one, then CreateDrivers builds the new upper drivers and lets them take over
 * known tables from the retired ones. The set given to KeepKnownTables has to be in place before
 * Reset, because both steps use it.
 */
#include "core/fdisk/ver2c/ps_driver.h"

#include <array>

#include "core/fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "core/fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

namespace {
Common::Error NotImplemented(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented);
}

// One table shared by the factories of all computers. A slot starts empty, and CreateDrivers then
// uses its built-in choice.
std::array<PSDriverFactory::DriverMaker, 3>& Makers() {
  static std::array<PSDriverFactory::DriverMaker, 3> makers;
  return makers;
}
}  // namespace

// Searches the whole chain of causes, because the read failure may sit behind a more general
// error. An error without records gives false.
bool IsUnreadable(const Common::Error& e) {
  for (const Common::ErrorRecord* r = e.Head(); r; r = r->cause) {
    const Common::MessageId id = r->messageId;
    if (id == Msg::Id::MbrReadFailed || id == Msg::Id::MbrTableReadFailed || id == Msg::Id::PsDriveNotReachable)
      return true;
  }
  return false;
}

Common::Error NotReachable(const Common::ErrorLocation& where, const Common::Error& cause) {
  Common::Error e(where, Msg::Id::PsDriveNotReachable, Msg::PsDriveNotReachable);
  e.AddError(cause);
  return e;
}

// The defaults refuse instead of doing nothing, so a caller can tell an unsupported operation from
// a finished one. ClearDisk relies on this code to pass over drivers that have no such removal.
std::unique_ptr<PSDriver> PSDriver::Clone() const { throw Fdisk::Error(NotImplemented(CORVANE_HERE)); }
Common::Error PSDriver::ProcessDisks(const DiskMap&, const PortionMap&) { return NotImplemented(CORVANE_HERE); }
Common::Error PSDriver::ProcessDisks(const PortionMap&, const PortionMap&) { return NotImplemented(CORVANE_HERE); }
Common::Error PSDriver::SiftRefresh(const PortionMap&) { return NotImplemented(CORVANE_HERE); }
Common::Error PSDriver::Deploy(PSDriverFactory*, const PortionMap&, const PortionMap&, const NamedVars::Bag&) {
  return NotImplemented(CORVANE_HERE);
}
Common::Error PSDriver::Deploy(PSDriverFactory*, const DiskMap&, const PortionMap&, const NamedVars::Bag&) {
  return NotImplemented(CORVANE_HERE);
}
Common::Error PSDriver::Remove(PSDriverFactory*, const PortionMap&, const PortionMap&, const NamedVars::Bag&) {
  return NotImplemented(CORVANE_HERE);
}
Common::Error PSDriver::Remove(PSDriverFactory*, const DiskMap&, const PortionMap&, const NamedVars::Bag&) {
  return NotImplemented(CORVANE_HERE);
}

PSDriverFactory::PSDriverFactory(ObjectId stageId, ObjectId computerId) : stageId_(stageId), computerId_(computerId) {
  Reset();
}

PSDriverFactory::~PSDriverFactory() {
  // Left to themselves, members are destroyed in reverse order of declaration, which would drop
  // raw_ before drivers_. Clearing here makes the upper drivers go first.
  drivers_.clear();
  raw_.reset();
}

// Follow each call with CreateDrivers. A second Reset in a row would move an empty drivers_ over
// retired_ and lose the tables waiting there.
void PSDriverFactory::Reset() {
  retired_ = std::move(drivers_);
  drivers_.clear();
  auto fresh = std::make_unique<PSRawDriver>();
  // The old raw driver must still exist here, so it is replaced only afterwards. keep_ is not
  // cleared, since CreateDrivers needs it for the upper drivers.
  if (raw_) fresh->TakeKnownTables(*raw_, keep_);
  raw_ = std::move(fresh);
}

PSDriver& PSDriverFactory::GetDriver(ObjectId id) {
  if (raw_ && raw_->GetId() == id) return *raw_;
  auto it = drivers_.find(id);
  if (it == drivers_.end())
    throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsDriverNotFound, Msg::PsDriverNotFound));
  return *it->second;
}

// The returned pointers are borrowed: the factory owns the drivers, and the pointers end with the
// next CreateDrivers after a Reset, or earlier if DropEmptyDrivers removes one.
std::list<PSDriver*> PSDriverFactory::CreateDrivers() {
  std::list<PSDriver*> made;
  for (int slot = kMbrSlot; slot <= kLdmSlot; ++slot) {
    const DriverMaker& maker = Makers()[slot];
    std::unique_ptr<PSDriver> driver;
    // An installed maker takes precedence over the built-in driver of its slot.
    if (maker)
      driver = maker();
    else if (slot == kMbrSlot)
      driver = std::make_unique<PSMbrDriver>();
    else if (slot == kGptSlot)
      driver = std::make_unique<PSGptDriver>();
    else
      driver = std::make_unique<PSPassThroughDriver>();
    ThrowIfError(driver->Properties().Set(Keys::kStageID, NamedVars::ULong(stageId_)));
    ThrowIfError(driver->Properties().Set(Keys::kComputerID, NamedVars::ULong(computerId_)));
    // Each retired driver is offered to each new one, and a driver passes over those of another
    // kind, so no matching by slot is needed.
    for (auto& [id, before] : retired_) driver->TakeKnownTables(*before, keep_);
    // The plain pointer is taken before the move, because the id is still needed as the map key.
    PSDriver* raw = driver.get();
    drivers_[raw->GetId()] = std::move(driver);
    made.push_back(raw);
  }
  retired_.clear();
  // Tables are carried over once only; the next refresh has to name its disks again.
  keep_.clear();
  return made;
}

void PSDriverFactory::DropEmptyDrivers() {
  for (auto it = drivers_.begin(); it != drivers_.end();) {
    // A driver that reports no location is kept, as the pass-through driver is. Only one that has
    // a location with an empty portion list is dropped.
    PSDriver::Location* where = it->second->GetLocation();
    if (where && where->GetStoredPortions().empty()) {
      it = drivers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes effect at the next CreateDrivers, not on existing drivers. A slot outside 0 to 2 throws
// std::out_of_range, and an empty maker brings back the built-in choice.
void PSDriverFactory::SetMaker(int slot, DriverMaker maker) { Makers().at(slot) = std::move(maker); }
PSDriverFactory::DriverMaker PSDriverFactory::GetMaker(int slot) { return Makers().at(slot); }

Common::Error PSPassThroughDriver::ProcessDisks(const PortionMap&, const PortionMap& lower) {
  // The caller may pass this driver's own map as the lower layer, and then there is nothing to
  // copy. The raw layer is ignored.
  if (&lower != &portions_) portions_ = lower;
  return Common::Error();
}

Common::Result PSPassThroughDriver::CreatePortion(const NamedVars::Bag&) {
  return Common::MakeErrorResult(NotImplemented(CORVANE_HERE));
}
Common::Error PSPassThroughDriver::DeletePortion(const NamedVars::Bag&) { return NotImplemented(CORVANE_HERE); }
Common::Error PSPassThroughDriver::ChangePortion(const NamedVars::Bag&) { return NotImplemented(CORVANE_HERE); }

}  // namespace Fdisk
