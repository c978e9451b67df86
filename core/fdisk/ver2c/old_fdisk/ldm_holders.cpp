/*
 * Keeps a classic disk's holder list in step with its dynamic volumes, GPT easy volumes and the
 * free space of each disk group. AddEasyVolumeHolder opens a volume handler, then reuses a
 * matching holder or appends a new one, while AddLdmFreeSpaceHolder collects a group's free
 * extents in one holder. Deleting a volume runs from LdmHolder::Remove, through the engine's LDM
 * driver when asked, to UpdateLdmFreeSpace, which returns the sectors to the group. Free-space
 * holders are replaced rather than edited, so a pointer to one does not outlive these calls.
 */
#include "core/fdisk/ver2c/old_fdisk/ldm_holders.h"

#include <algorithm>
#include <utility>

#include "core/common/trace.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2c/classic_model.h"
#include "core/fdisk/ver2c/computer.h"
#include "core/fdisk/ver2c/old_fdisk/create_partition.h"
#include "core/fdisk/ver2c/old_fdisk/hooked_vol_handler.h"
#include "core/fdisk/ver2c/ps_driver.h"
#include "core/fdisk/ver2c/ps_manager.h"
#include "core/fdisk/volrefresh.h"
#include "core/fdisk/volume.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk.h"

namespace Fdisk::Old {

namespace {

constexpr std::uint32_t kTraceCategory = 12;
// A computer of kind 3 gives its GPT easy volumes the type word 131; every
// other computer 0.
constexpr std::uint32_t kTypeWordComputerKind = 3;
constexpr std::uint32_t kGptEasyVolumeTypeWord = 131;

// Treats the all-zero GUID as "no GUID", so callers get an empty optional instead of a value that
// would compare equal between unrelated volumes.
std::optional<GuidBytes> NonZero(const GuidBytes& guid) {
  return guid != GuidBytes{} ? std::optional<GuidBytes>(guid) : std::nullopt;
}

// Finds the LDM driver among the engine's drivers.
class LdmFinder : public PSDriverVisitor {
 public:
  void VisitLdm(PSLdmDriver&) override { found = true; }
  bool found = false;
};

// Returns the first driver that accepts the finder as LDM, or null without a driver factory or a
// match. The factory keeps ownership of the driver. Each driver gets a fresh finder, so `found`
// speaks for that driver alone.
PSDriver* LdmFound(Computer& engine) {
  if (!engine.GetDriverFactory()) return nullptr;
  for (const auto& [id, driver] : engine.GetDriverFactory()->GetDrivers()) {
    LdmFinder finder;
    driver->Accept(finder);
    if (finder.found) return driver.get();
  }
  return nullptr;
}

// The id of the head layer's LDM volume portion of the volume `volumeGuid`
// that has an extent at the location's first sector on its disk. The place
// alone is not enough: a holder left from before a change could name
// another volume that now starts there. None for a zero GUID.
std::optional<ObjectId> FindLdmPortion(Computer& engine, const HolderLocation& key, const GuidBytes& volumeGuid) {
  if (!engine.GetPSManager() || volumeGuid == GuidBytes{}) return std::nullopt;
  for (auto& [id, portion] : engine.GetPSManager()->GetHeadLayer()) {
    if (portion.IsFree()) continue;
    const auto* location = dynamic_cast<const LdmLocation*>(&portion.GetLocation());
    if (!location || location->GetVolumeGuid().bytes != volumeGuid) continue;
    // The start must match exactly; lying inside the extent is not enough. With an extent at
    // sector 2048, a key of 2048 on the same disk matches and 2049 does not.
    for (const auto& [index, extent] : location->GetExtents())
      if (extent.start == key.firstSector && extent.diskId == key.diskNumber) return id;
  }
  return std::nullopt;
}

// A null or zero GUID acts as a wildcard and gives the first free space of whichever group comes
// first. Callers that need an exact match must compare the GUID of the result themselves.
LdmFreeSpace* FreeSpaceOfGroup(HolderList& list, const GuidBytes* groupGuid) {
  for (holder* h = list.first; h; h = h->Next()) {
    auto* free = dynamic_cast<LdmFreeSpace*>(h);
    if (free && (!groupGuid || *groupGuid == GuidBytes{} || free->GroupGuid() == *groupGuid)) return free;
  }
  return nullptr;
}

}  // namespace

// The handler is attached before its letter is asked for, so false after a failed letter query
// still leaves it on the holder. The caller must not release it on that result.
bool AttachVolumeHandler(holder& h, vol_handler* handler) {
  h.SetVolHandler(handler);
  if (!handler) return false;
  std::uint8_t letter = kNoLetter;
  if (Common::Error error = handler->VolGetLetter(letter); error.HasError()) {
    Common::Trace::LogError(3, error);
    return false;
  }
  // A handler that knows no letter (a hooked one keeps none) leaves the
  // letter the volume refresh gave the holder, so letters do not move.
  if (letter >= 'A' && letter <= 'Z') h.SetLetter(letter);
  return true;
}

Computer* EngineComputerOf(stddisk* disk) { return disk ? GetVer2cComputer(disk->GetComputer()) : nullptr; }

// --- LdmHolder -----------------------------------------------------------

LdmHolder::LdmHolder(stddisk* disk, std::vector<HolderLocation> extents, std::uint64_t sectorCount,
                     const PartitionDescriptor& descriptor, vol_handler* handler, const GuidBytes& volumeGuid,
                     std::uint32_t id)
    : holder(disk, 0, sectorCount),
      holder_easy_vol(disk, std::move(extents), sectorCount, volumeGuid, id),
      descriptor_(MakeEmptyDescriptor()),
      volumeGuid_(volumeGuid) {
  // The descriptor was made empty in the initializer list and is filled by copy here, so the
  // holder owns its member table and the caller's descriptor may go away afterwards.
  CopyPartitionDescriptor(descriptor_, descriptor);
  SetKind(kLdmHolderKind);
  if (handler) AttachVolumeHandler(*this, handler);
}

// `holder` is a virtual base, so this most derived constructor has to initialize it itself; the
// initializer inside holder_easy_vol is ignored for it. The descriptor is copied by
// CopyPartitionDescriptor because each holder's destructor frees its own; a shared member table
// would be freed twice.
LdmHolder::LdmHolder(const LdmHolder& source)
    : holder(source.Disk(), source.FirstSector(), source.SectorCount()),
      holder_easy_vol(source),
      descriptor_(MakeEmptyDescriptor()),
      volumeGuid_(source.volumeGuid_),
      groupGuid_(source.groupGuid_) {
  CopyPartitionDescriptor(descriptor_, source.descriptor_);
  SetKind(kLdmHolderKind);
}

LdmHolder::~LdmHolder() { FreePartitionDescriptor(descriptor_); }

holder* LdmHolder::Clone() { return FinishClone(new LdmHolder(*this)); }

// The caller receives a separate copy that stays valid after this holder is deleted. The previous
// content of `out` is overwritten, not released.
bool LdmHolder::FillDescriptor(PartitionDescriptor& out) {
  out = MakeEmptyDescriptor();
  CopyPartitionDescriptor(out, descriptor_);
  return true;
}

std::optional<GuidBytes> LdmHolder::GetExtraGuid() const { return NonZero(volumeGuid_); }

Common::Error LdmHolder::DirectPartitionRemove() {
  Computer* engine = EngineComputerOf(Disk());
  if (Locations().empty() || !engine)
    return Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound);
  std::optional<ObjectId> portion;
  try {
    // Only the first extent is looked up: together with the volume GUID it is enough to identify
    // the portion, even for a volume with several extents. An error thrown by the search is
    // attached to the not-found error, so its cause is kept.
    portion = FindLdmPortion(*engine, Locations().front(), volumeGuid_);
  } catch (const Common::Error& error) {
    return Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound).AddError(error);
  }
  if (!portion) return Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound);
  PSDriver* driver = LdmFound(*engine);
  if (!driver) return Common::Error(CORVANE_HERE, Msg::Id::PsDriverNotFound, Msg::PsDriverNotFound);
  NamedVars::Bag params;
  static_cast<void>(params.Set(Keys::kPortionID, NamedVars::ULong(static_cast<std::uint32_t>(*portion))));
  static_cast<void>(params.Set(Keys::kRealOperation, true));
  // The driver may report failure by return value or by exception; both leave here as a
  // Common::Error, so Remove has one result to test.
  try {
    return driver->DeletePortion(params);
  } catch (const Common::Error& error) {
    return error;
  }
}

bool LdmHolder::Remove(std::uint32_t flags, HolderInfoRecord* out) {
  if ((flags & 1) != 0) {
    if (Common::Error error = DirectPartitionRemove(); error.HasError()) {
      Common::Trace::LogError(1, error);
      return false;
    }
  }
  if (out) {
    out->id = GetId();
    out->number = GetNumber();
    if (VolHandler()) {
      // The record gets a reference of its own, because the holder gives up its handler just below
      // and is then deleted. Whoever receives the record has to release that reference.
      VolHandler()->AddRef();
      out->volume = VolHandler();
    }
  }
  SetVolHandler(nullptr);
  // This must come before the deletion: it reads the holder's extents and group, and it also takes
  // the holder out of the list, which would otherwise keep a dangling pointer.
  if (Disk()) UpdateLdmFreeSpace(Disk()->CurrentHolders(), this, true);
  delete this;
  return true;
}

// --- GptHolder -----------------------------------------------------------

GptHolder::GptHolder(stddisk* disk, std::vector<HolderLocation> extents, std::uint64_t sectorCount,
                     vol_handler* handler, const GuidBytes& uniqueGuid, std::uint32_t typeWord)
    : holder(disk, 0, sectorCount), holder_easy_vol(disk, std::move(extents), sectorCount, uniqueGuid, 0),
      typeWord_(typeWord) {
  if (handler) AttachVolumeHandler(*this, handler);
}

GptHolder::GptHolder(const GptHolder& source)
    : holder(source.Disk(), source.FirstSector(), source.SectorCount()), holder_easy_vol(source),
      typeWord_(source.typeWord_) {}

holder* GptHolder::Clone() { return FinishClone(new GptHolder(*this)); }

// Only the style and the GUID are filled in; the rest stays as in an empty descriptor. A partition
// without a GUID yields the zero GUID.
bool GptHolder::FillDescriptor(PartitionDescriptor& out) {
  out = MakeEmptyDescriptor();
  out.styleWord = kStyleGpt;
  out.partitionGuid = GetPartitionGuid().value_or(GuidBytes{});
  return true;
}

// --- LdmFreeSpace --------------------------------------------------------

LdmFreeSpace::LdmFreeSpace(stddisk* disk, const GuidBytes& groupGuid, std::vector<HolderLocation> extents,
                           std::uint64_t totalSectors)
    : holder(disk, 0, totalSectors), groupGuid_(groupGuid), extents_(std::move(extents)) {}

// The total is passed on rather than summed from the extents, since it also counts free extents
// too short to be listed.
holder* LdmFreeSpace::Clone() { return new LdmFreeSpace(Disk(), groupGuid_, extents_, SectorCount()); }

// The two start positions are ignored; only the sector count is handed on, together with this
// holder as the source.
holder* LdmFreeSpace::CreatePartition(std::uint64_t, std::uint64_t, std::uint64_t count, HolderInfoRecord& record,
                                      bool real) {
  CreateRecord request;
  request.holderId = record.id;
  // The handler is moved out of the record, so record and request never both hold the same
  // reference during the call.
  request.handler = std::exchange(record.volume, nullptr);
  // This holder may be deleted during the call, so the code after it touches only the local
  // request and the caller's record, no members.
  holder* made = Fdisk::Old::CreatePartition(real, this, request, count, Disk(), false);
  // A handler the volume did not take goes back to the record.
  if (request.handler) record.volume = request.handler;
  return made;
}

// --- Holder list work ----------------------------------------------------

void RemoveHolderByGuid(HolderList& list, const GuidBytes& groupGuid) {
  // The successor is read before the holder is deleted. `groupGuid` must not refer into a holder
  // of this list, since it is still compared after a deletion. Here a zero GUID matches only a
  // zero GUID.
  for (holder* h = list.first; h;) {
    holder* next = h->Next();
    auto* free = dynamic_cast<LdmFreeSpace*>(h);
    if (free && free->GroupGuid() == groupGuid) {
      list.Remove(h);
      delete h;
    }
    h = next;
  }
}

void AddLdmFreeSpaceHolder(stddisk* disk, const GuidBytes& groupGuid, const std::vector<HolderLocation>& extents,
                           std::uint64_t locationSectors) {
  if (!disk) return;
  HolderList& list = disk->CurrentHolders();
  std::vector<HolderLocation> kept;
  // The total takes in the whole location, including extents that are dropped below as too short.
  std::uint64_t total = locationSectors;
  // The second comparison is needed because a zero GUID makes the lookup return any group's free
  // space, which must not be merged into this one. The old extents are copied out before their
  // holder is deleted.
  if (LdmFreeSpace* old = FreeSpaceOfGroup(list, &groupGuid); old && old->GroupGuid() == groupGuid) {
    kept.assign(old->GetLocations().begin(), old->GetLocations().end());
    total += old->TotalSectors();
    RemoveHolderByGuid(list, groupGuid);
  }
  // Only extents longer than 1 MiB are worth offering for a new volume.
  const std::uint64_t oneMiB = 0x100000 / std::max<std::uint32_t>(disk->GetSectorSize(), 1);
  // With 512-byte sectors the limit is 2048: an extent of 2048 sectors is dropped and one of 2049
  // is kept. A sector size of 0 is taken as 1, which avoids a division by zero.
  for (const HolderLocation& e : extents)
    if (e.sectorCount > oneMiB) kept.push_back(e);
  // The holder is appended even when no extent was long enough, so the group's total stays
  // available.
  list.Append(new LdmFreeSpace(disk, groupGuid, std::move(kept), total));
}

void UpdateLdmFreeSpace(HolderList& list, holder* volume, bool removed) {
  if (!volume) return;
  const auto* ldm = dynamic_cast<const LdmHolder*>(volume);
  // A volume that is not an LdmHolder has no known group. Its zero GUID then matches the first
  // free space found.
  const GuidBytes group = ldm ? ldm->GroupGuid() : GuidBytes{};
  // The group's free space is shown on an easy-volume disk of its own: it
  // is looked for in the list first, then on the computer's other dynamic
  // disks.
  HolderList* freeList = &list;
  LdmFreeSpace* free = FreeSpaceOfGroup(list, &group);
  da_computer* computer = volume->Disk() ? volume->Disk()->GetComputer() : nullptr;
  // The loop ends as soon as a free space is found, so `freeList` is the list that contains it. If
  // none is found, `freeList` is not used.
  for (stddisk* d = computer ? computer->FirstDisk() : nullptr; d && !free; d = d->NextDisk()) {
    if (!d->IsDynamic()) continue;
    free = FreeSpaceOfGroup(d->CurrentHolders(), &group);
    freeList = &d->CurrentHolders();
  }
  const std::vector<HolderLocation> own(volume->GetLocations().begin(), volume->GetLocations().end());
  if (free) {
    std::vector<HolderLocation> extents(free->GetLocations().begin(), free->GetLocations().end());
    std::uint64_t total = free->TotalSectors();
    for (const HolderLocation& v : own) {
      if (removed) {
        // The volume's sectors are free again: one free extent with the free
        // extents that end where they begin and begin where they end on the
        // same disk.
        HolderLocation joined = v;
        // Example: with free extents 100+50 and 180+20 (start+count) and a volume at 150+30, the
        // first moves the start to 100 and the count to 80, the second raises the count to 100.
        // Both are erased and 100+100 is added in their place.
        std::erase_if(extents, [&](const HolderLocation& f) {
          if (f.diskNumber != v.diskNumber) return false;
          if (f.firstSector + f.sectorCount == v.firstSector) {
            joined.firstSector = f.firstSector;
          } else if (v.firstSector + v.sectorCount != f.firstSector) {
            return false;
          }
          joined.sectorCount += f.sectorCount;
          return true;
        });
        extents.push_back(joined);
        total += v.sectorCount;
      } else {
        // The volume takes its sectors from the free extent that holds them.
        auto holding = std::find_if(extents.begin(), extents.end(), [&](const HolderLocation& f) {
          // The comparisons subtract instead of adding start and count, so large values cannot
          // overflow. Their order matters: each one ensures that the next unsigned subtraction
          // does not wrap below zero.
          return f.diskNumber == v.diskNumber && v.firstSector >= f.firstSector &&
                 v.firstSector - f.firstSector <= f.sectorCount &&
                 v.sectorCount <= f.sectorCount - (v.firstSector - f.firstSector);
        });
        // An extent that no listed free extent holds, such as one in a gap too short to be listed,
        // changes neither the extents nor the total.
        if (holding == extents.end()) continue;
        // Copied because the erase invalidates the iterator, and the extent's values are still
        // needed for the remainders.
        const HolderLocation f = *holding;
        extents.erase(holding);
        if (v.firstSector > f.firstSector)
          extents.push_back({f.diskNumber, f.zero, f.firstSector, v.firstSector - f.firstSector});
        // Example: free 1000+500 and a volume at 1100+200 leave 1000+100 in front and 1300+200
        // behind. A volume that starts or ends flush with the free extent leaves no empty piece on
        // that side.
        const std::uint64_t end = f.firstSector + f.sectorCount, vEnd = v.firstSector + v.sectorCount;
        if (end > vEnd) extents.push_back({f.diskNumber, f.zero, vEnd, end - vEnd});
        total -= std::min(total, v.sectorCount);
      }
    }
    std::sort(extents.begin(), extents.end());
    stddisk* disk = free->Disk();
    // A copy, not a reference: RemoveHolderByGuid deletes the holder that owns this GUID, and the
    // GUID is needed again for the replacement.
    const GuidBytes freeGroup = free->GroupGuid();
    RemoveHolderByGuid(*freeList, freeGroup);
    freeList->Append(new LdmFreeSpace(disk, freeGroup, std::move(extents), total));
  }
  // List membership is updated even when no free space was found. A removed volume is only
  // unlinked; deleting it is left to the caller.
  if (removed) {
    list.Remove(volume);
  } else if (!list.Contains(volume)) {
    list.Append(volume);
  }
}

holder* AddEasyVolumeHolder(stddisk* disk, const std::vector<HolderLocation>& extents, std::uint64_t volumeSize,
                         std::uint32_t kind, const PartitionDescriptor& descriptor, const GuidBytes& guid,
                         const VolumeLayoutRecord& record) {
  if (!disk || extents.empty()) return nullptr;
  // Always the hooked handler: opening the platform's own handler over an
  // extent creates a volume through the disk access library, and a refresh
  // must never change the disks.
  vol_handler* handler = new HookedVolHandler;
  Common::Error opened;
  if (extents.size() == 1) {
    stddisk* member = FindDiskByNumber(extents.front().diskNumber);
    VolumeCreateRecord create;
    create.firstSector = extents.front().firstSector;
    create.sectorCount = extents.front().sectorCount;
    opened = member ? handler->CreateWith(member, 0, create)
                    : Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound);
    // Only the single-extent handler is given the GUID here; the composed one is opened from the
    // layout record. A failure here counts as a failed open, so the handler is dropped below.
    if (opened.IsOk()) opened = handler->VolSetGuid(guid);
  } else {
    opened = handler->CreateMapped(record);
  }
  // The opened handler gives up the lock bit it was made with.
  if (opened.IsOk())
    if (Common::Error released = handler->ReleaseLockFlags(2); released.HasError())
      Common::Trace::LogError(3, released);
  // A failed release of the lock bit was only logged and is not stored in `opened`, so it does not
  // cost the holder its volume.
  if (opened.HasError()) {
    // The holder is made without a volume.
    Common::Trace::LogError(3, opened);
    handler->ReleaseRef();
    handler = nullptr;
  }
  std::u16string name;
  if (handler) {
    const char16_t* text = nullptr;
    if (handler->GetName(text).IsOk() && text) name = text;
  }
  const std::uint64_t size = handler ? handler->GetSize() : 0;
  HolderList& list = disk->CurrentHolders();
  if (holder* found = FindHolderByIdentity(list, &guid, extents, disk->GetTableKind(kRecordCurrent), size, name)) {
    // A reused holder keeps its id and place in the list and takes over the new handler. If the
    // open failed, the null handler detaches the old one.
    if (dynamic_cast<LdmHolder*>(found) || dynamic_cast<GptHolder*>(found)) {
      AttachVolumeHandler(*found, handler);
      found->ClearStateBits(kHolderNotRead);
      Common::Trace::LogArgsA(1, kTraceCategory, 0, "Reuse easy_volume %d", found->GetId(), 0);
      return found;
    }
    Common::Trace::LogA(1, kTraceCategory, 0, "Delete holder_easy_vol and create LdmHolder or GptHolder instead");
    // A holder of another class cannot be converted, so it is unlinked and deleted, and the code
    // below makes its replacement.
    list.Remove(found);
    delete found;
  }
  holder* made = nullptr;
  if (kind == 8) {
    const da_computer* computer = disk->GetComputer();
    const std::uint32_t typeWord =
        computer && computer->KindWord() == kTypeWordComputerKind ? kGptEasyVolumeTypeWord : 0;
    made = new GptHolder(disk, extents, extents.front().sectorCount, handler, guid, typeWord);
  } else if (kind == 16) {
    // Example: a volume size of 0 with a first extent of 4096 sectors gives a holder of 4096
    // sectors; a nonzero size is used as it is.
    const std::uint64_t sectors = volumeSize != 0 ? volumeSize : extents.front().sectorCount;
    made = new LdmHolder(disk, extents, sectors, descriptor, handler, guid, 0);
  } else {
    Common::Trace::LogA(1, kTraceCategory, 0, "Volume Skipped");
    // No holder takes over the handler for other kinds, so its reference is released here and
    // would leak otherwise.
    if (handler) handler->ReleaseRef();
    return nullptr;
  }
  list.Append(made);
  Common::Trace::LogArgsA(1, kTraceCategory, 0, "Add easy_volume %d", made->GetId(), 0);
  return made;
}

}  // namespace Fdisk::Old
