// The live model's objects and what they read from the façade. Sector
// access, volumes and labels are in da1_sectors.cpp, the iterators in
// da1_iterators.cpp.
#include "core/da_api/zarn/zarn_da/da1_model.h"

#include <algorithm>
#include <cctype>

#include "core/common/fs_kind_traits.h"
#include "core/da_api/context.h"
#include "core/da_api/context_disk.h"
#include "core/da_api/engine.h"
#include "core/da_api/journal.h"
#include "core/da_api/zarn/zarn_da/da1_facade.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/vollocat.h"
#include "core/include/zarn/disk_slice_iterator.h"

namespace zarn {

using namespace DaProp;
using da1::Get;
using da1::Set;

// ---------------------------------------------------------------- creator

da1_object_creator& da1_object_creator::Instance() {
  // A function-local static is built on the first call, and C++ guarantees that happens once even
  // with several threads. The methods below keep numbers rather than pointers to each other and
  // come back here whenever they need another object.
  static da1_object_creator creator;
  return creator;
}

std::shared_ptr<da1_partition_identifier> da1_object_creator::CreatePartitionIdentifier(std::uint64_t partition) {
  return std::make_shared<da1_partition_identifier>(partition);
}

std::shared_ptr<da1_disk_identifier> da1_object_creator::CreateDiskIdentifier(std::uint64_t disk) {
  return std::make_shared<da1_disk_identifier>(disk);
}

std::shared_ptr<da1_computer_identifier> da1_object_creator::CreateComputerIdentifier(std::uint64_t computer) {
  return std::make_shared<da1_computer_identifier>(computer);
}

std::shared_ptr<da1_pit_identifier> da1_object_creator::CreatePitIdentifier(std::uint64_t computer,
                                                                             std::uint64_t pit) {
  return std::make_shared<da1_pit_identifier>(computer, pit);
}

std::shared_ptr<volume_location> da1_object_creator::CreateVolumeLocation(std::uint64_t disk, std::uint64_t start,
                                                                          std::uint64_t length) {
  return std::make_shared<da1_volume_location>(disk, start, length);
}

std::shared_ptr<partition_info> da1_object_creator::CreatePartitionInfo(std::uint64_t partition) {
  // The partition has to be selected first, because kEasyVolDisk answers for whatever disk the
  // façade has current. The selection stays on this partition after the return, so a caller that
  // needs its earlier selection has to set it again. The set's answer is not looked at, so an
  // object is made for an unknown id too; IsPresent tells the two apart.
  Set(kId, partition);
  if (Get(kEasyVolDisk) != 0) return std::make_shared<da1_dynamic_partition_info>(partition);
  return std::make_shared<da1_partition_info>(partition);
}

std::shared_ptr<disk_info> da1_object_creator::CreateDiskInfo(std::uint64_t disk) {
  // Same order as for partitions: the disk becomes current, then its kind picks the class. The
  // dynamic class matters to callers because it overrides how a sector is matched to a location.
  // The façade's current disk has moved when this returns.
  Set(kCurDisk, disk);
  if (Get(kEasyVolDisk) != 0) return std::make_shared<da1_dynamic_disk_info>(disk);
  return std::make_shared<da1_disk_info>(disk);
}

std::shared_ptr<computer_info> da1_object_creator::CreateComputerInfo(std::uint64_t computer) {
  Set(kComputer, computer);
  return std::make_shared<da1_computer_info>(computer);
}

std::shared_ptr<computers_workspace> da1_object_creator::CreateComputersWorkspace() {
  return std::make_shared<da1_computers_workspace>();
}

std::shared_ptr<computers_workspace> CreateDa1ComputersWorkspace() {
  return da1_object_creator::Instance().CreateComputersWorkspace();
}

// ---------------------------------------------------------------- workspace

std::shared_ptr<computer_info> da1_computers_workspace::GetLocalComputer() {
  // Here the property works as a command that makes the local computer current, so its id can be
  // read from kComputer on the next line. IsLocal reads the same property as a flag.
  Set(kComputerLocal, 0);
  const std::uint64_t id = Get(kComputer);
  if (id == 0) return nullptr;
  return da1_object_creator::Instance().CreateComputerInfo(id);
}

std::shared_ptr<computer_iterator> da1_computers_workspace::GetComputers() {
  return da1_object_creator::Instance().CreateComputerIterator();
}

bool da1_computers_workspace::HasPendingChanges() { return !DaJournal().CanUndoRedo(false); }

// Saves form a stack: each call adds one list to saved_ and each RestoreSelection takes the newest
// one off, so pairs may be nested but must be balanced.
void da1_computers_workspace::SaveSelection() {
  // "tmp" is saved first and then raised, so that the saves and the
  // selections after them are not journalled. The partition is saved as its
  // first sector and found again inside the disk that is current when it is
  // given back, so the disk and the computer go back before it: the pushes
  // run partition, disk, computer, sort settings, and the pops the reverse.
  // A value the façade cannot give (no partition selected) is not pushed,
  // and its pop is left out, so that every pop meets its own push.
  std::vector<std::uint32_t> pushed;
  if (da1::SetChecked(kPush, kTmp)) pushed.push_back(kTmp);
  Set(kTmp, 1);
  // With a partition selected and every push taken, the list ends up as tmp, begin, disk,
  // computer, sort numbers, sort letters. Without one, begin is missing and the other five remain.
  for (std::uint32_t property : {kBegin, kCurDisk, kComputer, kSortNumbers, kSortLetters}) {
    if (property == kBegin && Get(kHolder) == 0) continue;
    if (da1::SetChecked(kPush, property)) pushed.push_back(property);
  }
  // The list is stored even when no push was taken, so that the matching RestoreSelection does not
  // consume the list of an outer save.
  saved_.push_back(std::move(pushed));
}

void da1_computers_workspace::RestoreSelection() {
  // A restore without a save does nothing and leaves tmp as it is.
  if (saved_.empty()) return;
  const std::vector<std::uint32_t> pushed = std::move(saved_.back());
  saved_.pop_back();
  // Code run since the save may have lowered tmp, so it is raised again before the pops. The saved
  // tmp was pushed first and is therefore popped last, which keeps the other pops under tmp mode
  // until the old value returns.
  Set(kTmp, 1);
  for (auto it = pushed.rbegin(); it != pushed.rend(); ++it) {
    // The first sector goes to find_interior, which selects the holder that
    // holds it on the current disk.
    Set(kPop, *it == kBegin ? kFindInterior : *it);
  }
}

// Raises tmp and leaves it raised. An enclosing SaveSelection and RestoreSelection pair is what
// brings the earlier value back.
void da1_computers_workspace::SetTmpMode() { Set(kTmp, 1); }

void da1_computers_workspace::SuspendNotifications(bool suspend) { NotifySuspend(suspend); }

void da1_computers_workspace::Rescan() {
  DaContext& ctx = DaCtx();
  // Every level of suspended notifications is lifted for the rescan and put
  // back after it; a negative level is one of allowed refreshes.
  const auto level = static_cast<std::int64_t>(Get(kRefreshPrevent));
  // The level was read once, before these sets change it, so the second half can undo exactly what
  // the first half did. At level 2, kRefreshPrevent is set to 0 twice, the rescan runs, and it is
  // set to 1 twice; at level 0 neither loop runs.
  if (level < 0) {
    Set(kRefreshAllow, 1);
  } else {
    for (std::int64_t i = 0; i < level; ++i) Set(kRefreshPrevent, 0);
  }
  (void)DaRescanComputers(ctx);  // its change bits are for the façade's own callers
  if (level < 0) {
    Set(kRefreshAllow, 0);
  } else {
    for (std::int64_t i = 0; i < level; ++i) Set(kRefreshPrevent, 1);
  }
}

bool da1_computers_workspace::IsBareMetal() { return Get(kUseBareMetal) != 0; }

// ---------------------------------------------------------------- computer

void da1_computer_info::Select() { Set(kComputer, computer_); }

// Without a filter the walk covers all the computer's disks, on an archive those of each point in
// time. GetPit answers null for a disk outside an archive, so its result can be passed here
// directly and then means no filtering.
std::shared_ptr<disk_iterator> da1_computer_info::GetDisks(const std::shared_ptr<pit_identifier>& filter) {
  std::shared_ptr<disk_iterator> disks = da1_object_creator::Instance().CreateDiskIterator(computer_);
  if (!filter) return disks;
  return std::make_shared<DiskSliceIterator>(std::move(disks), filter);
}

// The façade has one selection shared by all the model's objects, and almost any call may move it.
// That is why the getters select their own object right before reading; a read without it would
// answer for whatever was selected last.
bool da1_computer_info::IsLocal() {
  Select();
  return Get(kComputerLocal) != 0;
}

bool da1_computer_info::IsArchive() {
  Select();
  return Get(kComputerArchive) != 0;
}

bool da1_computer_info::IsEmulated() {
  Select();
  return Get(kComputerEmulated) != 0;
}

Common::Error da1_computer_info::GetFirmwareType(std::uint32_t& type) {
  Select();
  // The value is cut to 32 bits, and the result is success whatever the façade gave.
  type = static_cast<std::uint32_t>(Get(kComputerFirmwareType));
  return {};
}

Common::Error da1_computer_info::GetPartitionByDir(const std::u16string& path,
                                                   std::shared_ptr<partition_info>& partition) {
  Select();
  // A refused search leaves the façade's earlier selection in place, whose
  // id must not be taken for the partition found.
  if (!da1::SetChecked(kFindDir, da1::AddressOf(path.c_str()))) return NotFoundError(CORVANE_HERE);
  // A search can be accepted and still leave no partition selected, which shows as id 0. On both
  // failure paths the caller's partition pointer is left unchanged.
  const std::uint64_t id = Get(kId);
  if (id == 0) return NotFoundError(CORVANE_HERE);
  partition = da1_object_creator::Instance().CreatePartitionInfo(id);
  return {};
}

Common::Error da1_computer_info::GetPartitionByLetter(const std::shared_ptr<pit_identifier>&, char letter,
                                                      std::uint32_t letterMode,
                                                      std::shared_ptr<partition_info>& partition) {
  // The engine's own walk over every holder with a volume on this computer's
  // disks; mode 8 is the volume's letter, another mode the letter that
  // numbering scheme gives.
  da_computer* computer = da_computer::FindById(static_cast<std::uint32_t>(computer_));
  // FindById takes 32 bits, so a larger id would be cut and could match another computer:
  // 0x100000001 would find computer 1. The range check discards such a match.
  if (computer && computer_ <= UINT32_MAX) {
    for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
      for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
        // A holder without a volume handler has no letter to compare, so it is passed over.
        if (!h->VolHandler()) continue;
        const std::uint8_t own = letterMode == 8 ? h->GetLetter() : h->GetSchemeLetter(letterMode);
        // Both sides are compared as unsigned bytes, since plain char may be signed. Upper and
        // lower case count as different, and the first holder that matches ends the search.
        if (own != static_cast<std::uint8_t>(letter)) continue;
        // The walk goes over engine objects and leaves the façade's selection alone; this call is
        // what moves it, to the partition found.
        partition = da1_object_creator::Instance().CreatePartitionInfo(h->GetId());
        return {};
      }
    }
  }
  return NotFoundError(CORVANE_HERE);
}

Guid da1_computer_info::GetPrimaryGroupGuid() {
  Select();
  // This buffer is handed out as new, unlike the GUIDs read through CopyGuid alone, so it must be
  // freed here with delete[] after the copy. A null address gives a zero GUID, and delete[] on
  // null does nothing.
  std::uint8_t* bytes = da1::Pointer<std::uint8_t>(Get(kPrimaryGroupGuid));
  Guid guid = da1::CopyGuid(da1::AddressOf(bytes));
  delete[] bytes;
  return guid;
}

std::string da1_computer_info::GetPrimaryGroupName() {
  Select();
  return da1::TakeNarrow(Get(kPrimaryGroupName));
}

Common::Error da1_computer_info::ResolveStrid(const std::u16string& strid, std::shared_ptr<partition_info>& partition,
                                              std::shared_ptr<disk_info>& disk) {
  Select();
  // Disk and holder are cleared before the text is resolved. Otherwise a text that matches nothing
  // would leave the earlier selection standing, and its id or disk would be returned as the
  // answer.
  Set(kCurDisk, 0);
  Set(kHolder, 0);
  Set(kStrid, da1::AddressOf(strid.c_str()));
  const std::uint64_t id = Get(kId);
  const std::uint64_t diskNumber = Get(kCurDisk);
  // Nothing selected after the set means the text did not resolve. The outputs have not been
  // touched yet, so the caller keeps its old values on this error.
  if (id == 0 && diskNumber == 0) return StridNotResolvedError(CORVANE_HERE, strid);
  partition.reset();
  disk.reset();
  // A non-zero id wins even when a disk is current as well, because a selected partition has a
  // current disk too. On success exactly one of the two outputs is set and the other is null.
  if (id != 0) {
    partition = da1_object_creator::Instance().CreatePartitionInfo(id);
  } else {
    disk = da1_object_creator::Instance().CreateDiskInfo(diskNumber);
  }
  return {};
}

VolumeLocations da1_computer_info::GetActivatableLocations(i_dir* dir) {
  std::vector<PhysLocation> extents;
  VolumeLocations locations;
  // An error gives the same empty list as a volume without extents, so callers cannot tell the two
  // apart.
  if (GetVolActivatablePhysLocations(dir, extents).HasError()) return locations;
  for (const PhysLocation& extent : extents) {
    // An extent without a disk is left out, as a location needs a disk number; the result can be
    // shorter than the engine's list.
    if (!extent.disk) continue;
    locations.push_back(da1_object_creator::Instance().CreateVolumeLocation(extent.disk->GetDiskNumber(),
                                                                            extent.firstSector, extent.sectorCount));
  }
  return locations;
}

std::shared_ptr<computer_identifier> da1_computer_info::GetIdentifier() {
  return da1_object_creator::Instance().CreateComputerIdentifier(computer_);
}

std::uint64_t da1_computer_info::GetArchiveReader() {
  Select();
  return Get(kArchiveComputerReader);
}

// ---------------------------------------------------------------- disk

void da1_disk_info::Select() { Set(kCurDisk, disk_); }

std::uint64_t da1_disk_info::GetSize() {
  Select();
  // The façade's figure is one less than the size: 2047 gives 2048 sectors.
  return Get(kDiskSize1) + 1;
}

std::uint64_t da1_disk_info::GetNumber() {
  Select();
  return Get(kDiskNum);
}

std::uint32_t da1_disk_info::GetBiosNumber() {
  Select();
  // The flag is asked first so that a disk without a BIOS number answers a plain 0.
  if (Get(kDiskHasBiosNum) == 0) return 0;
  return static_cast<std::uint32_t>(Get(kDiskBiosNum));
}

Guid da1_disk_info::GetGptGuid() {
  Select();
  return da1::CopyGuid(Get(kDiskGptGuid));
}

std::uint32_t da1_disk_info::GetNtSignature() {
  Select();
  (void)Get(kDiskObject);  // the façade reads the engine disk before its signature
  return static_cast<std::uint32_t>(Get(kDiskNtSerial));
}

std::shared_ptr<computer_info> da1_disk_info::GetComputer() {
  Select();
  // Selecting the disk also decides which computer is current, so kComputer now names the disk's
  // owner.
  return da1_object_creator::Instance().CreateComputerInfo(Get(kComputer));
}

std::shared_ptr<partition_iterator> da1_disk_info::GetPartitions() {
  return da1_object_creator::Instance().CreatePartitionIterator(disk_);
}

std::uint32_t da1_disk_info::GetSectorSize() {
  Select();
  return static_cast<std::uint32_t>(Get(kSectorSize));
}

void da1_disk_info::GetGeometry(DiskGeometry& geometry) {
  Select();
  // Sectors and heads are cut to one byte each, while cylinders keep the full 64 bits.
  geometry.sectorsPerTrack = static_cast<std::uint8_t>(Get(kMaxSect));
  geometry.highestHead = static_cast<std::uint8_t>(Get(kMaxHead));
  geometry.cylinders = Get(kMaxCyl);
}

// Looks for the extent on this disk that holds the sector. The three outputs are written only when
// it returns true. The walk moves the façade's disk and holder and does not put them back, so
// callers must select again before reading anything else.
bool da1_disk_info::FindLocation(std::uint64_t sector, bool ownHoldersOnly, std::uint64_t& id, std::uint64_t& start,
                                 std::uint64_t& length) {
  // Every disk's volumes are looked at (a volume of an easy-volume disk lies
  // on physical disks), unless only this disk's own holders count.
  const auto walkHolders = [&]() {
    // Holder 0 stands before the first one. Each set of kNextDisk moves to the next holder of the
    // current disk, and holder 0 after a step means the end.
    Set(kHolder, 0);
    for (Set(kNextDisk, 0); Get(kHolder) != 0; Set(kNextDisk, 0)) {
      const std::uint64_t holderId = Get(kId);
      if (holderId == 0) continue;
      for (const da1::LocationRecord& r : da1::SelectedLocations()) {
        // The distance from the start is compared instead of start + length, which could overflow.
        // The sector < start test must come first, or the unsigned subtraction would wrap. For
        // start 2048 and length 1000, sector 3047 is inside (999 < 1000) and 3048 is not.
        if (r.disk != disk_ || sector < r.start || sector - r.start >= r.length) continue;
        id = holderId;
        start = r.start;
        length = r.length;
        return true;
      }
    }
    return false;
  };
  if (ownHoldersOnly) {
    Select();
    return walkHolders();
  }
  Set(kCurDisk, 0);
  for (Set(kDiskNext, 0); Get(kCurDisk) != 0; Set(kDiskNext, 0)) {
    // The disk is remembered and selected again after the holder walk, so that kDiskNext steps on
    // from it wherever the walk left the selection.
    const std::uint64_t current = Get(kCurDisk);
    if (walkHolders()) return true;
    Set(kCurDisk, current);
  }
  return false;
}

std::shared_ptr<partition_info> da1_disk_info::GetPartitionBySector(std::uint64_t sector) {
  std::uint64_t id = 0, start = 0, length = 0;
  if (!FindLocation(sector, false, id, start, length)) return nullptr;
  return da1_object_creator::Instance().CreatePartitionInfo(id);
}

std::shared_ptr<volume_location> da1_disk_info::GetLocationBySector(std::uint64_t sector) {
  std::uint64_t id = 0, start = 0, length = 0;
  if (!FindLocation(sector, false, id, start, length)) return nullptr;
  // The search only accepts extents whose disk is disk_, so this disk's number belongs with the
  // start and length found.
  return da1_object_creator::Instance().CreateVolumeLocation(disk_, start, length);
}

std::shared_ptr<volume_location> da1_dynamic_disk_info::GetLocationBySector(std::uint64_t sector) {
  std::uint64_t id = 0, start = 0, length = 0;
  // Only this disk's own holders are searched here, where the base class goes through the holders
  // of every disk.
  if (!FindLocation(sector, true, id, start, length)) return nullptr;
  return da1_object_creator::Instance().CreateVolumeLocation(disk_, start, length);
}

std::shared_ptr<disk_identifier> da1_disk_info::GetIdentifier() {
  return da1_object_creator::Instance().CreateDiskIdentifier(disk_);
}

std::shared_ptr<disk_identifier> da1_disk_info::GetRestoredFrom() {
  Select();
  const std::uint64_t restored = Get(kDiskRestored);
  if (restored == 0) return nullptr;
  return da1_object_creator::Instance().CreateDiskIdentifier(restored);
}

std::shared_ptr<pit_identifier> da1_disk_info::GetPit() {
  Select();
  // Points in time exist only on archives. Null is returned for other computers and also for an
  // archive disk whose value is 0xFFFFFFFF, the mark for none.
  if (Get(kComputerArchive) == 0) return nullptr;
  const std::uint64_t pit = Get(kDiskArchivePit);
  if (pit == 0xFFFFFFFF) return nullptr;
  return da1_object_creator::Instance().CreatePitIdentifier(Get(kComputer), pit);
}

std::uint64_t da1_disk_info::IsUnsupported() {
  Select();
  return Get(kDiskUnsup);
}

std::uint64_t da1_disk_info::GetLdmUnderlayer() {
  Select();
  return Get(kDiskUnderlayerLdmPartStruc);
}

std::uint32_t da1_disk_info::GetPartitionStyle() {
  Select();
  return static_cast<std::uint32_t>(Get(kDiskPsType));
}

std::u16string da1_disk_info::GetStrid() {
  Select();
  return da1::TakeWide(Get(kStridDisk));
}

std::uint32_t da1_disk_info::GetBusType() {
  Select();
  return static_cast<std::uint32_t>(Get(kDiskIfaceType));
}

std::uint32_t da1_disk_info::GetInterfaceHost() {
  Select();
  return static_cast<std::uint32_t>(Get(kDiskIfaceHost));
}

std::uint32_t da1_disk_info::GetInterfaceBus() {
  Select();
  return static_cast<std::uint32_t>(Get(kDiskIfaceBus));
}

std::uint32_t da1_disk_info::GetInterfaceTarget() {
  Select();
  return static_cast<std::uint32_t>(Get(kDiskIfaceTarget));
}

bool da1_disk_info::IsBootCamp() {
  // Read from the engine disk directly, without moving the selection.
  if (disk_ > UINT32_MAX || !FindDiskByNumber(static_cast<std::uint32_t>(disk_))) return false;
  // The check above guarantees that the number fits 32 bits, so the cast cannot turn it into
  // another disk's.
  return DaBootcampSetting(static_cast<std::uint32_t>(disk_)) != 0;
}

Guid da1_disk_info::GetCompositeDiskGuid() {
  Select();
  return da1::CopyGuid(Get(kDiskCompositeDiskGuid));
}

std::string da1_dynamic_disk_info::GetGroupName() {
  Select();
  return da1::TakeNarrow(Get(kDiskGroupName));
}

// ---------------------------------------------------------------- partition

void da1_partition_info::Select() { Set(kId, partition_); }

bool da1_partition_info::IsPresent() {
  // A refused set can leave an earlier selection in place, so the id is read back and compared
  // before kIsPartition is believed. The tests run left to right and stop at the first that fails.
  return da1::SetChecked(kId, partition_) && Get(kId) == partition_ && Get(kIsPartition) != 0;
}

// The pointer belongs to the engine, and a rebuild of the layout frees holders. Use it at once and
// do not keep it across calls that may change or rescan disks.
holder* da1_partition_info::SelectedHolder() {
  Select();
  return da1::Pointer<holder>(Get(kHolder));
}

std::uint64_t da1_partition_info::GetStart() {
  Select();
  return Get(kBegin);
}

// The start is that of the first extent. For a volume of the dynamic scheme, GetDisk answers the
// disk of the same extent, so the two belong together: with extents at sector 2048 of disk 1 and
// sector 4096 of disk 2, they give 2048 and disk 1. Without extents the façade's own start is
// used.
std::uint64_t da1_dynamic_partition_info::GetStart() {
  Select();
  const std::vector<da1::LocationRecord> records = da1::SelectedLocations();
  if (!records.empty()) return records.front().start;
  return Get(kBegin);
}

std::uint64_t da1_partition_info::GetLength() {
  Select();
  return Get(kSize);
}

std::uint64_t da1_partition_info::GetNumber(std::uint32_t scheme) {
  Select();
  // The numbering scheme is a façade-wide setting that must be in place before kNumber is read,
  // and it stays changed afterwards. SaveSelection includes both sort settings, so callers can get
  // the old ones back.
  Set(kSortNumbers, scheme);
  return Get(kNumber);
}

std::uint8_t da1_partition_info::GetSortedLetter(std::uint32_t letterMode) {
  Select();
  Set(kSortLetters, letterMode);
  return static_cast<std::uint8_t>(Get(kLetter));
}

// The letter comes from the holder itself and so does not depend on the sort setting that
// GetSortedLetter changes. 0 means no holder was selected.
std::uint8_t da1_partition_info::GetLetter() {
  holder* h = SelectedHolder();
  return h ? h->GetLetter() : 0;
}

std::shared_ptr<disk_info> da1_partition_info::GetDisk() {
  Select();
  // Selecting the partition made its disk the façade's current disk.
  return da1_object_creator::Instance().CreateDiskInfo(Get(kCurDisk));
}

std::shared_ptr<disk_info> da1_dynamic_partition_info::GetDisk() {
  Select();
  // The current disk is the easy-volume disk, so for a dynamic volume it is replaced by the
  // physical disk of the first extent. In the other cases the current disk stands.
  if (Get(kEasyVolDisk) != 0 && Get(kVolUnsupPs) == da1::kDynamicScheme) {
    const std::vector<da1::LocationRecord> records = da1::SelectedLocations();
    if (!records.empty()) Set(kCurDisk, records.front().disk);
  }
  return da1_object_creator::Instance().CreateDiskInfo(Get(kCurDisk));
}

std::uint64_t da1_partition_info::GetBlockSize() {
  Select();
  return Get(kBlock);
}

std::uint64_t da1_partition_info::GetFatSize() {
  Select();
  return Get(kFat);
}

std::uint64_t da1_partition_info::GetFatCount() {
  Select();
  return Get(kFats);
}

std::uint64_t da1_partition_info::GetRootEntries() {
  Select();
  return Get(kRootEntries);
}

std::uint64_t da1_partition_info::GetReservedSectors() {
  Select();
  // Only the low 32 bits decide whether figures are there, but the whole 64-bit value is returned.
  // A value of 0x100000000 would count as not read yet. After the check, the second read is
  // returned as it is, even if it is still 0.
  std::uint64_t boot = Get(kBoot);
  if ((boot & 0xFFFFFFFF) != 0) return boot;
  // No figures yet: the façade's check reads the file system once.
  if (Get(kCheck) == 0) Set(kCheck, 0);
  return Get(kBoot);
}

std::uint32_t da1_partition_info::GetKind() {
  Select();
  return static_cast<std::uint32_t>(Get(kFs));
}

std::uint8_t da1_partition_info::GetTypeByte() {
  Select();
  return static_cast<std::uint8_t>(Get(kType));
}

std::shared_ptr<partition_identifier> da1_partition_info::GetIdentifier() {
  return da1_object_creator::Instance().CreatePartitionIdentifier(partition_);
}

std::shared_ptr<partition_identifier> da1_partition_info::GetRestoredFrom() {
  Select();
  const std::uint64_t restored = Get(kRestored);
  if (restored == 0) return nullptr;
  return da1_object_creator::Instance().CreatePartitionIdentifier(restored);
}

Guid da1_partition_info::GetPartitionGuid() {
  Select();
  return da1::CopyGuid(Get(kPartVolGuid));
}

Guid da1_dynamic_partition_info::GetPartitionGuid() {
  Select();
  return da1::CopyGuid(Get(kLdmVolGuid));
}

Guid da1_partition_info::GetTypeGuid() {
  Select();
  return da1::CopyGuid(Get(kGptType));
}

namespace {

// Gives -1 for anything but a hex digit, which lets GetFsSerial skip dashes and other separators.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

}  // namespace

std::string da1_partition_info::GetFsSerial() {
  // The façade gives the serial as text, in the form the kind's tools show
  // it: 4 bytes as "HHHH-LLLL" and 8 bytes as one number, both most
  // significant digit first, 16 bytes in stored order with dashes. Its bytes
  // come back in stored order.
  Select();
  const std::uint32_t kind = static_cast<std::uint32_t>(Get(kFs));
  const std::u16string text = da1::CopyWide(Get(kSernum));
  // The kind decides how many bytes the serial has; 0 leads to an empty result below.
  const std::uint32_t width = GetFsSerialSize(static_cast<std::int32_t>(kind));
  std::string bytes;
  // Holds the first digit of a pair until the second comes, with -1 for none waiting. A separator
  // does not reset it, and a single digit left at the end is dropped.
  int high = -1;
  for (char16_t c : text) {
    const int v = HexValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      // The shift binds tighter than the or, so 1 followed by A gives 0x1A.
      bytes.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  // A text too short for the kind gives an empty string, never a partly filled serial; a longer
  // one is cut to its first bytes.
  if (width == 0 || bytes.size() < width) return {};
  bytes.resize(width);
  // The text shows 4 and 8 byte serials most significant digit first, so they are turned round:
  // "1A2B-3C4D" is read as 1A 2B 3C 4D and returned as 4D 3C 2B 1A. A 16-byte serial is already in
  // stored order.
  if (width == 4 || width == 8) std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

std::u16string da1_partition_info::GetLabel() {
  // Once a label is set on this object it is answered from label_, without asking the façade and
  // without the length limit applied below.
  if (labelSet_) return label_;
  Select();
  const std::u16string label = da1::CopyWide(Get(kLabel));
  const std::uint32_t kind = static_cast<std::uint32_t>(Get(kFs));
  // The limit depends on the file system kind and counts UTF-16 units; a limit of 0 gives an empty
  // label.
  const std::size_t limit = GetFsMaxLabelLength(static_cast<std::int32_t>(kind));
  return label.substr(0, std::min(label.size(), limit));
}

std::u16string da1_partition_info::GetDeviceName() {
  Select();
  return da1::CopyWide(Get(kVolDevname));
}

std::u16string da1_partition_info::GetAlternativeName() {
  Select();
  return da1::CopyWide(Get(kVolSysname));
}

std::u16string da1_partition_info::GetStrid() {
  Select();
  return da1::TakeWide(Get(kStridPartition));
}

bool da1_partition_info::IsPrimary() {
  Select();
  return Get(kPrimary) != 0;
}

bool da1_partition_info::IsActive() {
  Select();
  return Get(kActive) != 0;
}

bool da1_partition_info::IsHidden() {
  Select();
  return Get(kHidden) != 0;
}

bool da1_partition_info::IsPartOfComposite() {
  Select();
  return Get(kPartOfComposite) != 0;
}

std::uint64_t da1_partition_info::GetIndex() {
  Select();
  return Get(kIndex);
}

VolumeLocations da1_partition_info::GetLocations() {
  Select();
  VolumeLocations locations;
  da1_object_creator& creator = da1_object_creator::Instance();
  // On an easy-volume disk there is one location per extent, possibly on several disks, and none
  // if the façade lists no extents. Any other partition gives exactly one, built from its disk,
  // start and size.
  if (Get(kEasyVolDisk) != 0) {
    for (const da1::LocationRecord& r : da1::SelectedLocations())
      locations.push_back(creator.CreateVolumeLocation(r.disk, r.start, r.length));
    return locations;
  }
  const std::uint64_t disk = Get(kCurDisk);
  const std::uint64_t begin = Get(kBegin);
  const std::uint64_t size = Get(kSize);
  locations.push_back(creator.CreateVolumeLocation(disk, begin, size));
  return locations;
}

std::uint32_t da1_partition_info::GetVolumeSectorSize() {
  // Three sources are tried in order: the opened device, the façade's figure for the volume, then
  // the disk's sector size. 0 is returned only when no disk is found either or the disk itself
  // reports 0.
  if (std::shared_ptr<Fdisk::SimpleDisk> device = GetSimpleDisk()) return device->GetSectorSize();
  // Selected only now, since getting the device may have moved the façade's selection.
  Select();
  if (const std::uint64_t size = Get(kVolSectorSize)) return static_cast<std::uint32_t>(size);
  // GetDisk is virtual, so a dynamic volume falls back to the disk of its first extent.
  std::shared_ptr<disk_info> disk = GetDisk();
  return disk ? disk->GetSectorSize() : 0;
}

std::uint32_t da1_partition_info::GetFsOptions() {
  // Bit n: the n-th option reads 2 (set); 1 means clear.
  static constexpr std::uint32_t kOptions[] = {
      kOptFat12,
      kOptExt2SparseSuper,
      kOptExt2Filetype,
      kOptExt2LargeFile,
      kOptExt2ExtAttr,
      kOptExt2DirPrealloc,
      kOptExt2DirIndex,
      kOptExt2MetaBg,
      kOptExt2ResizeInode,
      kOptReiserfs35,
      kOptXfs4,
      kOptExt4HugeFile,
      kOptExt4GdtCsum,
      kOptExt4DirNlink,
      kOptExt4Extents,
      kOptExt4Bit64,
      kOptExt4FlexBg,
      kOptExt4ExtraIsize,
      kOptExt4MetadataCsum,
      kOptApfsVolumeRolePreboot,
      kOptApfsVolumeRoleRecovery,
      kOptApfsVolumeRoleVm,
      kOptApfsVolumeRoleSystem,
      kOptApfsVolumeRoleData,
      kOptApfsVolumeRoleUpdate,
      kOptApfsVolumeRoleBackup,
      kOptApfsVolumeRoleXart,
      kOptApfsVolumeRoleHardware,
  };
  Select();
  std::uint32_t mask = 0;
  // The place in the table is the bit number, so reordering or inserting entries changes the
  // mask's meaning for callers; new options go at the end, and 32 is the most that fit. With only
  // kOptExt2Filetype (bit 2) and kOptExt4Extents (bit 14) set, the mask is 0x4004.
  for (std::uint32_t bit = 0; bit < std::size(kOptions); ++bit) {
    // Any value but 2 leaves the bit at 0, so an option that is clear and one the façade has no
    // answer for look alike in the mask.
    if (Get(kOptions[bit]) == 2) mask |= 1u << bit;
  }
  return mask;
}

Guid da1_partition_info::GetApfsGroupGuid() {
  Select();
  return da1::CopyGuid(Get(kApfsVolGroupUuid));
}

// ---------------------------------------------------------------- volume location

std::shared_ptr<disk_info> da1_volume_location::GetDisk() {
  // The location keeps only the disk's number and makes the disk object on demand, which moves the
  // façade's current disk to it.
  return da1_object_creator::Instance().CreateDiskInfo(disk_);
}

}  // namespace zarn
