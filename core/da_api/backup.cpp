/*
 * Keeps the marks that say what a backup takes, shows them as planned operations, and at commit
 * hands the marked disks and partitions to a builder. One state object holds the host's
 * parameters, the partition marks and the volume locks between calls; disk marks sit in the
 * context. BackupLoop decides which disks and partitions are passed, and its subclasses decide
 * what happens to them: answer a question, queue operations or feed the builder. Marks and
 * parameters must be set before DaCommitBackup, which ends by discarding them, on failure too.
 */
#include "core/da_api/backup.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/common/checksum.h"
#include "core/common/trace.h"
#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/kind_map.h"
#include "core/da_api/layout.h"
#include "core/da_api/planned_ops.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/holder_bootvars.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"
#include "properties/property_ids.h"

namespace {

using namespace DaProp;

// The lock the backup takes on a volume it passes whole.
constexpr std::uint32_t kBackupLock = 1;
// What the builder's commit callback announces, and the numbers it becomes.
constexpr std::uint32_t kCallbackDisk = 0, kCallbackPartition = 1, kCallbackFiles = 2;
// The host's parameter block: its leading size word and a bound on it.
constexpr std::size_t kBlockSizeBytes = 4;
// 16u << 20 is 16,777,216 bytes. The size word is read from the host's memory and decides how much
// is copied, so it needs an upper limit.
constexpr std::uint32_t kMaxBlockBytes = 16u << 20;
constexpr std::size_t kMaxSnapshotParamUnits = 32768;
// Letters of the descriptor: 127 marks none.
constexpr std::uint8_t kDescriptorNoLetter = 127;
// Index of the last letter slot that is filled, so the slots run from 0 to 8; this one uses 0 for
// no letter, not 127.
constexpr std::uint32_t kCurrentLetterScheme = 8;

// Outlasts single backups: DaDiscardBackup clears parameters, marks and locks, while opMode,
// snapshotParameters and autoClose survive it and go back to their defaults in DaResetBackup.
struct BackupState {
  bool opMode = false;
  std::vector<std::uint8_t> parameters;  // empty: none
  std::optional<std::u16string> snapshotParameters;
  bool autoClose = true;
  std::map<std::uint32_t, std::uint32_t> partitionModes;  // by holder id
  std::set<std::uint32_t> locked;                          // holder ids the backup locked
};

BackupState& State() {
  static BackupState state;
  return state;
}

std::uint32_t DiskMode(stddisk* disk) { return disk ? DaDiskStateOf(disk->GetDiskNumber()).backupMode : 0; }

// Gives the mode that counts for a partition once its disk's mark is weighed in. Id 0 is taken as
// unmarked, in line with DaSetPartitionBackupMode, which stores nothing for it.
std::uint32_t HolderMode(holder* h) {
  const auto& modes = State().partitionModes;
  const auto it = modes.find(h->GetId());
  return DaEffectiveBackupMode(DiskMode(h->Disk()), it != modes.end() && h->GetId() != 0 ? it->second : 0);
}

bool IsWholeDiskRegion(stddisk* disk) {
  return !DaSchemeHasPartitions(disk->GetSchemeCode()) || DiskMode(disk) == kBackupModeDisk;
}

// A partition that lies as one extent on a disk whose partitions the model
// also shows on a dynamic disk: it is passed from its physical disk only.
stddisk* SingleExtentOwnedDisk(holder* h) {
  const auto locations = h->GetLocations();
  if (locations.size() != 1) return nullptr;
  stddisk* disk = FindDiskByNumber(locations[0].diskNumber);
  return disk && disk->GetSchemeCode() == kDaSchemeGptOwned ? disk : nullptr;
}

// One walk over the model; visits answer true to stop it.
class BackupLoop {
 public:
  virtual ~BackupLoop() = default;
  virtual bool VisitDisk(stddisk*) { return false; }
  virtual bool VisitPartition(holder* h) = 0;
  virtual bool Skipped(holder*) { return false; }

  // Every disk in model order: the disk visit rule, then the partition rule.
  void Run(bool disks) {
    // A disk is visited before its partitions, so a builder has been told of the disk when they
    // arrive. The partition part runs even if the disk itself was not visited.
    for (stddisk* d = NextDisk(nullptr); d; d = NextDisk(d)) {
      if (disks && DiskVisited(d) && VisitDisk(d)) return;
      for (holder* h : Partitions(d)) {
        if (VisitPartition(h)) return;
      }
    }
  }

  bool Counts(holder* h) { return h->OccupiesSpace() && !Skipped(h) && HolderMode(h) != 0; }

  // Says whether the disk's own record is needed: because the disk is marked, or because something
  // that is passed lies on it. A dynamic disk is judged by its volumes alone, where its own mark
  // enters through HolderMode.
  bool DiskVisited(stddisk* d) {
    if (d->IsDynamic()) {
      for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
        if (Counts(h) && !SingleExtentOwnedDisk(h)) return true;
      }
      return false;
    }
    // The partition tests cannot stand in for this one: under kBackupModeDisk the effective mode
    // of the partitions is 0, so they would not report the disk.
    if (DiskMode(d) != 0) return true;
    if (d->GetSchemeCode() == kDaSchemeMbr) {
      for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
        const bool space = h->OccupiesSpace() || (h->IsTableHolder() && h->WantsTableVolume());
        if (space && !Skipped(h) && HolderMode(h) != 0) return true;
      }
    }
    // Volumes of dynamic disks lie on physical disks. A marked volume over disks 1 and 2 makes
    // both of them visited, though neither is marked itself.
    for (stddisk* other = d->GetComputer() ? d->GetComputer()->FirstDisk() : nullptr; other;
         other = other->NextDisk()) {
      if (!other->IsDynamic()) continue;
      for (holder* h = other->CurrentHolders().first; h; h = h->Next()) {
        if (!Counts(h)) continue;
        for (const HolderLocation& l : h->GetLocations()) {
          if (l.diskNumber == d->GetDiskNumber()) return true;
        }
      }
    }
    return false;
  }

  // The partitions of a disk that a backup passes, in list order.
  std::vector<holder*> Partitions(stddisk* d) {
    // The filters keep a volume from being passed twice. A dynamic disk gives only volumes without
    // a GPT type GUID; those with one are collected when the walk reaches the physical disk they
    // lie on. A scheme that none of the branches names gives an empty list.
    std::vector<holder*> out;
    const std::uint32_t scheme = d->GetSchemeCode();
    if (d->IsDynamic()) {
      for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
        if (Counts(h) && h->GetGptTypeGuid() == GuidBytes{} && !SingleExtentOwnedDisk(h)) out.push_back(h);
      }
    } else if (scheme == kDaSchemeMbr) {
      for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
        if (Counts(h)) out.push_back(h);
      }
    } else if (scheme == kDaSchemeDynamic || scheme == kDaSchemeGptOwned) {
      // GPT partitions the model shows on a dynamic GPT disk, passed once
      // from the physical disk they lie on.
      for (stddisk* other = d->GetComputer() ? d->GetComputer()->FirstDisk() : nullptr; other;
           other = other->NextDisk()) {
        if (!other->IsDynamic() || other->GetTableKind(kRecordCurrent) != kTableGpt) continue;
        for (holder* h = other->CurrentHolders().first; h; h = h->Next()) {
          const auto locations = h->GetLocations();
          if (Counts(h) && h->GetGptTypeGuid() != GuidBytes{} && locations.size() == 1 &&
              locations[0].diskNumber == d->GetDiskNumber()) {
            out.push_back(h);
          }
        }
      }
    }
    return out;
  }
};

// Stops at the first partition with a non-zero effective mode, so no full walk is needed once
// something is found.
class IsLoop : public BackupLoop {
 public:
  bool VisitPartition(holder*) override {
    answer = true;
    return true;
  }
  bool answer = false;
};

std::unique_ptr<DaHolderSnapshot> SnapshotOf(holder* h) { return std::make_unique<DaHolderSnapshot>(DaHolderSnapshot::Of(h)); }

class OpLoop : public BackupLoop {
 public:
  bool VisitDisk(stddisk* d) override {
    holder* first = d->GetFirstHolder(kRecordCurrent);
    if (!first) return false;
    const std::uint32_t mode = DiskMode(d);
    // A disk can be visited with mode 0, just because a marked partition lies on it.
    // GetRegionsTotal learns this from its last argument, and the operation then carries 1 instead
    // of 0.
    const std::uint64_t amount = IsWholeDiskRegion(d) ? d->SectorCount()
                                                      : GetRegionsTotal(d, mode > kBackupModePlain, mode == 0);
    DaPlannedOperation& op = DaQueueOperation(kBackupDisk, SnapshotOf(first), SnapshotOf(first), amount,
                                              mode == 0 ? 1 : 0);
    SetWords(op, mode);
    return false;
  }
  bool VisitPartition(holder* h) override {
    const std::uint32_t mode = HolderMode(h);
    std::shared_ptr<virt_fs> data = GetHolderUserData(h);
    if (mode == kBackupModeFiles) {
      // Set even without file-system data, so the file operation is queued although its total may
      // stay 0.
      files = true;
      if (data) {
        const resizer::PartitionParameters& p = data->params;
        const std::uint64_t freeSectors = std::uint64_t{p.sectorsPerBlock} * p.freeBlocks;
        // Guards the unsigned subtraction against more free space than the file system has. With
        // 1,000,000 sectors, 8 per block and 100,000 free blocks, 800,000 are free and 200,000
        // used; at 512 bytes a sector that adds 2 * 200,000 * 512 = 204,800,000. This sum is in
        // bytes, while the amounts of whole disks and partitions are in sectors.
        const std::uint64_t used = p.fsSectors > freeSectors ? p.fsSectors - freeSectors : 0;
        total += 2 * used * p.sectorSize;
      }
      return false;
    }
    if (!data) return false;
    DaPlannedOperation& op = DaQueueOperation(kBackupPart, SnapshotOf(h), SnapshotOf(h),
                                              mode >= kBackupModeWhole ? h->SectorCount() : 0, 0);
    SetWords(op, mode);
    return false;
  }
  static void SetWords(DaPlannedOperation& op, std::uint32_t mode) {
    op.words[0] = mode;
    op.words[1] = 0;
    op.words[2] = mode;
    op.words[3] = 0;
  }
  bool files = false;
  std::uint64_t total = 0;
};

// The identity of a disk passed as one region: its GPT disk GUID, else the
// MD5 digest of its NT signature's bytes, else zeros.
GuidBytes WholeDiskIdentity(stddisk* disk) {
  GuidBytes id{};
  holder* first = disk->GetFirstHolder(kRecordCurrent);
  if (std::optional<GuidBytes> guid = first ? first->GetDiskGuid() : std::nullopt) return *guid;
  if (const std::uint32_t signature = disk->GetNtSignature(); signature != 0) {
    std::string bytes(4, '\0');
    // Low byte first whatever the machine's byte order: 0x12345678 is hashed as 78 56 34 12. The
    // digest's 16 bytes fill the GUID exactly.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(signature >> (8 * i));
    Common::ComputeStringMd5(bytes, id.data());
  }
  return id;
}

DaDiskRecord MakeDiskRecord(DaContext& ctx, stddisk* disk) {
  DaDiskRecord r;
  // The handle, not the disk number, identifies the drive in the record. AddGroup uses the same
  // value, so a group's members can be matched to the disk records.
  r.driveNumber = disk->GetHandle();
  r.sectors = disk->SectorCount();
  if (const DiskGeometry* g = disk->GetGeometry()) {
    r.sectorsPerTrack = g->sectorsPerTrack;
    r.highestHead = g->highestHead;
    r.cylinders = g->cylinders;
  }
  r.sectorSize = disk->GetSectorSize();
  r.biosNumberPresent = disk->IsBiosDisk();
  r.biosNumber = disk->BiosNumber();
  r.busType = disk->BusType();
  r.address = {disk->Address1(), disk->Address2(), disk->Address3()};
  // The builder receives the struct, not the encoded bytes, so the length limit has to be met here
  // already.
  r.model = disk->ModelName().substr(0, kDaModelTextUnits - 1);
  r.computerOs = ctx.computerOs;
  r.ntSignature = disk->GetNtSignature();
  if (holder* first = disk->GetFirstHolder(kRecordCurrent)) r.gptDiskGuid = first->GetDiskGuid().value_or(GuidBytes{});
  r.tableBytes = disk->GetTableHolder(kRecordCurrent) ? disk->GetSectorSize() : 0;
  r.noTable = disk->GetTableHolder(kRecordCurrent) == nullptr;
  const char16_t* name = nullptr;
  if (Common::Error error = disk->GetName(name); error.HasError()) {
    // The name only helps the host find the disk again; the record goes without.
    Common::Trace::LogError(3, error);
  } else if (name) {
    r.deviceNamePresent = true;
    std::u16string text(name);
    r.deviceName = text.substr(0, kDaDeviceNameUnits - 1);
  }
  return r;
}

class PrepareLoop : public BackupLoop {
 public:
  // The partition to leave out is looked up once, before the walk. skipped_ stays 0 when the
  // builder does not ask for this or its location is on no known partition.
  PrepareLoop(DaContext& ctx, DaBackupImageBuilder& builder) : ctx_(ctx), builder_(builder) {
    if (builder_.ExcludesLocation()) {
      if (holder* h = LocationHolder()) skipped_ = h->GetId();
    }
  }

  bool Skipped(holder* h) override { return skipped_ != 0 && h->GetId() == skipped_; }

  bool VisitDisk(stddisk* d) override {
    if (d->IsDynamic()) {
      AddGroup(d);
    } else {
      AddDiskRecord(d);
    }
    return false;
  }

  bool VisitPartition(holder* h) override {
    std::shared_ptr<virt_fs> data = GetHolderUserData(h);
    DaFsRecord* record = data ? data->Description() : nullptr;
    if (!record) return false;
    // The changes below, to the extent and to informationValid, go into this copy and not into the
    // volume's own record.
    resizer::PartitionParameters params;
    DaCopyPartitionParameters(params, record->params);
    if (stddisk* owned = SingleExtentOwnedDisk(h)) {
      const HolderLocation& l = h->GetLocations()[0];
      params.disk = owned;
      params.startSector = l.firstSector;
      params.partitionSectors = l.sectorCount;
    }
    const std::uint32_t mode = HolderMode(h);
    // Files are taken one by one only on the local computer; elsewhere a partition marked for
    // files is passed by the calls in the other branch.
    const bool files = !Skipped(h) && mode == kBackupModeFiles && IsLocalComputer(h->GetComputer());
    if (files) {
      std::vector<std::u16string> paths;
      // Without a path nothing is passed for this partition, its boot entries included.
      if (h->GetVolumePaths(paths).HasError() || paths.empty()) return false;
    }
    PartitionDescriptor descriptor = FillDescriptor(h, mode);
    if (files) {
      builder_.AddPartitionFiles(h->GetId(), params, descriptor);
    } else {
      holder* location = LocationHolder();
      const bool here = location && location->GetId() == h->GetId();
      vol_handler* volume = h->VolHandler();
      // A volume that can make a snapshot is passed as the source itself and is not locked. A null
      // snapshot pointer tells the builder that the host set no parameters.
      if (volume && volume->CanSnapshot()) {
        const std::optional<std::u16string>& snapshot = State().snapshotParameters;
        builder_.AddPartitionFromSource(h->GetId(), volume, params, descriptor, here, snapshot ? &*snapshot : nullptr);
      } else {
        // Only locks that were granted are remembered, so DaDiscardBackup releases no others. A
        // refused lock does not stop the partition from being passed.
        if (h->LockVolume(kBackupLock, true)) State().locked.insert(h->GetId());
        // A volume written since its record was taken is read again by the builder.
        (void)DaPartitionDataIsModified(record, kFsCheckFull | kFsCheckTake);
        // params was copied before the check above, so its flag is stale if the check changed the
        // record; it has to be fetched again.
        params.informationValid = record->params.informationValid;
        builder_.AddPartition(h->GetId(), params, descriptor, here);
      }
    }
    // Releases the path list that FillDescriptor allocated, so a builder must not keep pointers
    // into the descriptor beyond its call.
    FreePartitionDescriptor(descriptor);
    // The boot entries that point at the partition, as its computer keeps
    // them: the firmware's entries on the local computer, the stored ones
    // of an archive's partitions. A computer that keeps none answers an
    // error, and nothing is passed.
    std::vector<BootEntryInformation> entries;
    if (::GetUefiBootVariables(h, entries).IsOk()) {
      Common::Error added = builder_.AddBootVariables(h->GetId(), entries);  // the builder reports through Commit
    }
    return false;
  }

 private:
  holder* LocationHolder() {
    file_object* location = builder_.GetLocation();
    return location ? FindHolderByLocation(location) : nullptr;
  }

  void AddDiskRecord(stddisk* d) {
    const std::uint32_t mode = DiskMode(d);
    const DaDiskRecord record = MakeDiskRecord(ctx_, d);
    std::optional<std::vector<DiskRegion>> regions;
    // A null list reaches the builder in two cases: the disk is taken whole, or it has no current
    // table.
    if (mode != kBackupModeDisk && d->GetTableHolder(kRecordCurrent)) {
      regions = GetDiskRegions(d, mode > kBackupModePlain, mode == 0);
    }
    bool here = false;
    if (holder* location = LocationHolder()) {
      // A volume can span several disks; one extent on this disk is enough for the location to
      // count as here.
      for (const HolderLocation& l : location->GetLocations()) here = here || l.diskNumber == d->GetDiskNumber();
    }
    builder_.AddDisk(d->GetDiskNumber(), d, record, regions ? &*regions : nullptr, here);
    if (!IsWholeDiskRegion(d)) return;

    // The whole disk as one region.
    const std::uint64_t sectors = d->SectorCount();
    // The region is described like a file system of one-sector blocks that fills the disk: 1,000
    // sectors give 1,000 for partitionSectors, fsSectors and declaredSectors alike. The disk
    // number, not a holder id, identifies it in the calls below.
    resizer::PartitionParameters params;
    params.disk = d;
    params.sectorSize = d->GetSectorSize();
    params.startSector = 0;
    params.partitionSectors = sectors;
    params.fsSectors = sectors;
    params.declaredSectors = sectors;
    params.sectorsPerBlock = 1;
    PartitionDescriptor descriptor = MakeEmptyDescriptor();
    descriptor.styleFlag = 1;
    descriptor.partitionGuid = WholeDiskIdentity(d);
    if (d->CanSnapshot()) {
      // The disk's own snapshot: the host reads it while the disk stays usable.
      const std::optional<std::u16string>& snapshot = State().snapshotParameters;
      builder_.AddPartitionFromSource(d->GetDiskNumber(), d, params, descriptor, here, snapshot ? &*snapshot : nullptr);
    } else {
      builder_.AddPartition(d->GetDiskNumber(), params, descriptor, here);
    }
    FreePartitionDescriptor(descriptor);
  }

  void AddGroup(stddisk* d) {
    DaGroupRecord record;
    record.computerOs = ctx_.computerOs;
    record.tableKind = d->GetTableKind(kRecordCurrent);
    if (record.tableKind != kDaGroupKindGuid) {
      // The group's identifier and name, as far as the disk knows them.
      record.groupId = d->GetEasyVolumeText().substr(0, kDaGroupIdUnits - 1);
      record.narrowName = d->GetEasyVolumeName().substr(0, kDaGroupNarrowNameUnits - 1);
    }
    // The set drops repeats and sorts: volumes on drives 3, 1 and 1, 2 give 1, 2, 3. Volumes that
    // are skipped, unmarked or passed from their physical disk add no members, nor do disk numbers
    // the model does not know.
    std::set<std::uint32_t> drives;
    for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
      if (Skipped(h) || HolderMode(h) == 0 || SingleExtentOwnedDisk(h)) continue;
      for (const HolderLocation& l : h->GetLocations()) {
        if (stddisk* member = FindDiskByNumber(l.diskNumber)) drives.insert(member->GetHandle());
      }
    }
    record.driveNumbers.assign(drives.begin(), drives.end());
    builder_.AddGroupDisks(record);
  }

  PartitionDescriptor FillDescriptor(holder* h, std::uint32_t mode) {
    PartitionDescriptor d = MakeEmptyDescriptor();
    // Set before the holder fills in its part, so it is there for kinds that add nothing. The
    // fields assigned after that call override what it wrote.
    if (stddisk* disk = h->Disk()) d.styleWord = disk->GetTableKind(kRecordCurrent);
    (void)h->FillDescriptor(d);  // kinds without scheme fields leave it as it is
    d.styleFlag = mode == kBackupModeWhole ? 1 : 0;
    d.primary = h->IsPrimary() ? 1 : 0;
    d.active = h->IsActive() ? 1 : 0;
    d.hiddenState = h->GetHiddenState();
    std::shared_ptr<virt_fs> data = GetHolderUserData(h);
    d.partitionType = DaHolderMbrType(h, data ? data->params.kind : 0, data ? data->params.fatFlags : 0);
    for (std::uint32_t k = 0; k <= kCurrentLetterScheme; ++k) {
      const std::uint8_t letter = h->GetSchemeLetter(k);
      d.letters[k] = letter == 0 ? kDescriptorNoLetter : letter;
    }
    // The slot for the current letter is the exception to 127: a missing letter becomes 127 in the
    // loop, fails the A to Z test and ends as 0.
    if (d.letters[kCurrentLetterScheme] < 'A' || d.letters[kCurrentLetterScheme] > 'Z') d.letters[kCurrentLetterScheme] = 0;
    for (std::uint32_t k = 0; k < 3; ++k) d.numbers[k] = h->GetNumberInScheme(k);
    if (std::optional<GuidBytes> guid = h->GetPartitionGuid()) d.partitionGuid = *guid;
    std::memset(d.altName, 0, sizeof(d.altName));
    if (vol_handler* volume = h->VolHandler()) {
      const char16_t* name = nullptr;
      if (volume->GetAltName(name).IsOk() && name) {
        for (std::size_t i = 0; i + 1 < std::size(d.altName) && name[i] != 0; ++i) d.altName[i] = name[i];
      }
    }
    std::vector<std::u16string> paths;
    if (h->GetVolumePaths(paths).IsOk() && !paths.empty()) {
      // The descriptor owns one list, so a list already in it is freed before it is replaced.
      delete d.paths;
      d.paths = new std::vector<std::u16string>(std::move(paths));
    }
    return d;
  }

  DaContext& ctx_;
  DaBackupImageBuilder& builder_;
  std::uint32_t skipped_ = 0;
};

// Turns the builder's step codes into edit notifications and ignores codes it does not know.
class EditHookCallback : public DaBackupCommitCallback {
 public:
  void OnCommitStep(std::uint32_t type, std::uint32_t worker) override {
    switch (type) {
      case kCallbackDisk:
        DaNotifyEdit(kBackupDisk, worker);
        return;
      case kCallbackPartition:
        DaNotifyEdit(kBackupPart, worker);
        return;
      case kCallbackFiles:
        DaNotifyEdit(kBackupFiles, worker);
        return;
      default:
        return;
    }
  }
};

}  // namespace

std::uint32_t DaEffectiveBackupMode(std::uint32_t diskMode, std::uint32_t partitionMode) {
  // The order decides. A disk taken as one region already contains its partitions, so they give 0,
  // and kBackupModeGaps leaves a partition out even on a disk marked whole. After that whole wins
  // over files: disk whole with partition files gives whole, disk plain with partition files gives
  // files, disk plain with an unmarked partition gives plain.
  if (diskMode == kBackupModeDisk) return 0;
  if (partitionMode == kBackupModeGaps) return 0;
  if (diskMode == kBackupModeWhole) return kBackupModeWhole;
  if (partitionMode == kBackupModeWhole || partitionMode == kBackupModeDisk) return kBackupModeWhole;
  if (partitionMode == kBackupModeFiles) return kBackupModeFiles;
  if (diskMode == kBackupModePlain || partitionMode == kBackupModePlain) return kBackupModePlain;
  return 0;
}

void DaSetPartitionBackupMode(std::uint32_t holderId, std::uint32_t mode) {
  if (holderId == 0) return;
  if (mode == 0) {
    State().partitionModes.erase(holderId);
  } else {
    State().partitionModes[holderId] = mode;
  }
}

// Returns the partition's own mark, without the disk's influence that HolderMode adds.
std::uint32_t DaPartitionBackupMode(std::uint32_t holderId) {
  const auto& modes = State().partitionModes;
  const auto it = modes.find(holderId);
  return it != modes.end() ? it->second : 0;
}

bool DaBackupAnythingMarked() {
  IsLoop loop;
  loop.Run(false);
  return loop.answer;
}

void DaDiscardBackup(DaContext& ctx) {
  BackupState& s = State();
  s.parameters.clear();
  for (std::uint32_t id : s.locked) {
    // The lock is remembered by id, not by pointer, so a holder that is gone by now is passed
    // over.
    if (holder* h = FindHolderById(id)) h->UnlockVolume(kBackupLock);
  }
  s.locked.clear();
  s.partitionModes.clear();
  for (auto& [number, disk] : ctx.disks) disk.backupMode = 0;
}

void DaSetBackupOpMode(bool on) {
  // Cleared before queueing, so switching the mode on twice does not double the operations;
  // switching it off only clears.
  FreeDaPlannedOperations();
  DaClearLayoutCurrent();
  if (on) {
    OpLoop loop;
    loop.Run(true);
    if (loop.files) {
      // The partitions taken by files share one operation, queued last and without snapshots, as
      // it belongs to no single holder.
      DaPlannedOperation& op = DaQueueOperation(kBackupFiles, nullptr, nullptr, loop.total, 0);
      (void)op;
    }
  }
  State().opMode = on;
}

bool DaBackupOpMode() { return State().opMode; }

bool DaSetBackupParameters(std::uint64_t address) {
  BackupState& s = State();
  // The old block goes first, so a refused new one leaves none. Address 0 is the way to clear it.
  s.parameters.clear();
  const auto* p = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
  if (!p) return true;
  std::uint32_t size = 0;
  std::memcpy(&size, p, kBlockSizeBytes);
  // The size counts its own 4 bytes: 4 is a block with nothing behind the size word, 3 is refused,
  // and exactly 16 MiB still passes.
  if (size < kBlockSizeBytes || size > kMaxBlockBytes) return false;
  s.parameters.assign(p, p + size);
  return true;
}

std::uint64_t DaBackupParameters() {
  const BackupState& s = State();
  // The address points into the stored copy and must not be used after the next set, discard or
  // commit.
  return s.parameters.empty() ? 0 : static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s.parameters.data()));
}

bool DaSetSnapshotParameters(std::uint64_t address) {
  BackupState& s = State();
  s.snapshotParameters.reset();
  const auto* p = reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(address));
  if (!p) return true;
  std::u16string text;
  for (std::size_t i = 0; p[i] != 0; ++i) {
    // 32,768 units pass if a zero follows them; one more makes the call fail with nothing stored.
    // An empty text is stored and differs from none, which is address 0.
    if (i >= kMaxSnapshotParamUnits) return false;
    text.push_back(p[i]);
  }
  s.snapshotParameters = std::move(text);
  return true;
}

void DaSetBackupAutoClose(bool on) { State().autoClose = on; }
bool DaBackupAutoClose() { return State().autoClose; }

void DaCommitBackup(DaContext& ctx, DaBackupImageBuilder* builder) {
  if (!builder) {
    ctx.lastError = DaMakeError(CORVANE_HERE, Msg::Id::DaNoImageBuilder);
    DaDiscardBackup(ctx);
    return;
  }
  ctx.lastError = Common::Error();
  BackupState& s = State();
  if (!s.parameters.empty()) builder->SetParameters(s.parameters);
  {
    PrepareLoop loop(ctx, *builder);
    loop.Run(true);
  }
  EditHookCallback callback;
  // The volume locks are still held during this call and are released by DaDiscardBackup below. An
  // error is both reported at once and wrapped into lastError.
  if (Common::Error error = builder->Commit(&ctx.cancel, callback, DaGetProgressCallback()); error.HasError()) {
    DaReportError(0, 0, kBackupCommit, error);
    Common::Error failed = DaMakeError(CORVANE_HERE, Msg::Id::DaBackupError);
    failed.AddError(error);
    ctx.lastError = failed;
  }
  // With autoClose off the caller keeps ownership of the builder; otherwise it is gone after this
  // line, whether or not the commit succeeded.
  if (s.autoClose) delete builder;
  DaDiscardBackup(ctx);
}

void DaResetBackup(DaContext& ctx) {
  DaDiscardBackup(ctx);
  BackupState& s = State();
  s.opMode = false;
  s.snapshotParameters.reset();
  s.autoClose = true;
}
