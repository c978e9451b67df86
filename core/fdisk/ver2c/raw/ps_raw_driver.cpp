/*
 * Forms the bottom layer by reading sector 0 of each disk that has a device and making one
 * non-free portion per disk, tagged with the scheme kind found there. Kinds are remembered by disk
 * id across runs, and TakeKnownTables copies them from an earlier raw driver, so it has to run
 * before ProcessDisks to help with a disk that no longer reads. Edits and commits return an error.
 */
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"

#include "core/codec/mbr_codec.h"
#include "core/fdisk/ver2c/sector_buffer.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

RawLocation::RawLocation(ObjectId diskId, SimpleDisk* device) : diskId_(diskId), device_(device) {
  SectorBuffer sector(device_->GetSectorSize(), 1);
  Common::Error e = device_->IoOp(kIoRead, 0, sector.data(), 1);
  if (e.HasError()) throw e;
  kind_ = ProbeKind(sector.data());
}

// The first entry with a listed type decides, and the result is that type's position in kTypes
// counted from 1. Entries 0x07, 0x55, 0xEE give 4: the first is not listed, the second matches at
// k = 3, and 0xEE is not looked at. The "ER" test is reached only without an MBR signature.
std::int32_t RawLocation::ProbeKind(const std::uint8_t* s) {
  if (Codec::HasMbrSignature({s, Codec::kMbrSize})) {
    static constexpr std::uint8_t kTypes[] = {0x42, 0x44, 0x54, 0x55, 0xEE};
    for (int entry = 0; entry < 4; ++entry) {
      const std::uint8_t type = Codec::MbrEntryAt(s + Codec::kMbrEntriesOffset, entry).Type();
      for (int k = 0; k < 5; ++k)
        if (type == kTypes[k]) return k + 1;
    }
    return kNone;
  }
  if (s[0] == 'E' && s[1] == 'R') return kER;
  return kNone;
}

// The pointers lead into `layer` and last only as long as its entries. If two portions name one
// disk, the lower portion id wins.
std::map<ObjectId, const PSPortion*> RawPortionsByDisk(const PortionMap& layer) {
  std::map<ObjectId, const PSPortion*> byDisk;
  for (const auto& [id, portion] : layer) {
    GetRawLocationVisitor v;
    portion.GetLocation().Accept(v);
    if (v.found) byDisk.emplace(v.diskId, &portion);
  }
  return byDisk;
}

// Does nothing for another kind of driver; kinds of disks outside `disks` are left behind.
void PSRawDriver::TakeKnownTables(PSDriver& before, const std::set<ObjectId>& disks) {
  auto* same = dynamic_cast<PSRawDriver*>(&before);
  if (!same) return;
  for (const auto& [diskId, kind] : same->known_)
    if (disks.count(diskId)) known_[diskId] = kind;
}

// Returns no error even when reads fail: those disks end up in unread_, which covers this run
// only.
Common::Error PSRawDriver::ProcessDisks(const DiskMap& disks, const PortionMap& lower) {
  if (&lower != &portions_) portions_ = lower;
  unread_.clear();
  for (const auto& [diskId, disk] : disks) {
    SimpleDisk* device = nullptr;
    try {
      device = disk->GetSimpleDisk();
    } catch (const Common::Error&) {
      continue;  // a disk without a device has no raw portion
    }
    std::unique_ptr<RawLocation> location;
    try {
      location = std::make_unique<RawLocation>(diskId, device);
      // Reached only after a successful read, so a failed one leaves the older kind in place.
      known_[diskId] = location->GetSchemeKind();
    } catch (const Common::Error&) {
      // A disk whose first sector cannot be read keeps the kind read before,
      // so that the drivers above keep the tables they knew of it; without
      // one it has no raw portion. The other disks are still presented.
      unread_.insert(diskId);
      const auto known = known_.find(diskId);
      if (known == known_.end()) continue;
      location = std::make_unique<RawLocation>(diskId, device, known->second);
    }
    PSPortion portion(GetId(), std::move(location), false, SimpleDiskRestricted::Healthy);
    const ObjectId id = portion.GetId();
    // PSPortion has no move constructor, so the map gets a copy with the same id and its own
    // window.
    portions_.emplace(id, std::move(portion));
  }
  return Common::Error();
}

Common::Result PSRawDriver::CreatePortion(const NamedVars::Bag&) {
  return Common::MakeErrorResult(Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented));
}
Common::Error PSRawDriver::DeletePortion(const NamedVars::Bag&) {
  return Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented);
}
Common::Error PSRawDriver::ChangePortion(const NamedVars::Bag&) {
  return Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented);
}
Common::Error PSRawDriver::Commit() { return Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented); }

}  // namespace Fdisk
