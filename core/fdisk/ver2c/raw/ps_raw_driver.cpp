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

std::map<ObjectId, const PSPortion*> RawPortionsByDisk(const PortionMap& layer) {
  std::map<ObjectId, const PSPortion*> byDisk;
  for (const auto& [id, portion] : layer) {
    GetRawLocationVisitor v;
    portion.GetLocation().Accept(v);
    if (v.found) byDisk.emplace(v.diskId, &portion);
  }
  return byDisk;
}

Common::Error PSRawDriver::ProcessDisks(const DiskMap& disks, const PortionMap& lower) {
  if (&lower != &portions_) portions_ = lower;
  for (const auto& [diskId, disk] : disks) {
    try {
      SimpleDisk* device = disk->GetSimpleDisk();
      auto location = std::make_unique<RawLocation>(diskId, device);
      PSPortion portion(GetId(), std::move(location), false, SimpleDiskRestricted::Healthy);
      const ObjectId id = portion.GetId();
      portions_.emplace(id, std::move(portion));
    } catch (const Common::Error&) {
      // A disk whose first sector cannot be read has no raw portion; the
      // other disks are still presented.
    }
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
