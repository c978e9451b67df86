#include "core/da_api/archive_computer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>

#include "core/codec/mbr_codec.h"
#include "core/common/guid.h"
#include "core/common/text_convert.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/holder_data.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/walker.h"
#include "messages/core_da_api.h"

namespace {

// Scheme codes that the members of a dynamic volume give their disks.
constexpr std::uint32_t kSchemeGptMember = 0xEE;
constexpr std::uint32_t kSchemeLdmMember = 0x42;

// The identifier text of a kind-16 group: the GUID's text form (its first
// three fields read little-endian).
std::string GroupGuidText(const GuidBytes& g) { return Common::GuidToString(Common::Guid::FromBytes(g.data())); }

}  // namespace

// ---- Building the model ----

// Walks the reader's items once, in order, and builds the disks of every
// point in time. Disks stay ordered by point in time, then drive number.
class ArchiveModelBuilder {
 public:
  explicit ArchiveModelBuilder(archive_computer& computer) : computer_(computer), reader_(*computer.reader_) {}

  void Run() {
    const std::uint32_t count = reader_.GetItemCount();
    for (std::uint32_t item = 0; item < count; ++item) {
      switch (reader_.GetItemKind(item)) {
        case kArchiveItemPit:
          FinishPit();
          group_ = nullptr;
          carrier_ = nullptr;
          pit_ = item;
          computer_.lastPit_ = static_cast<std::int32_t>(item);
          break;
        case kArchiveItemDisk:
          group_ = nullptr;
          carrier_ = nullptr;
          AddDisk(item);
          break;
        case kArchiveItemGroupDisk:
          carrier_ = nullptr;
          AddGroupDisk(item);
          break;
        case kArchiveItemPartition:
          AddPartition(item);
          break;
        default:
          break;  // an item this system does not know is left out
      }
    }
    FinishPit();
  }

 private:
  // The pending partition-only disk joins after the other disks of its point
  // in time; the running numbers start again.
  void FinishPit() {
    if (pending_) {
      pending_->driveNumber_ = NextNumber();
      Join(pending_, true);
      pending_ = nullptr;
    }
    highest_ = 0;
  }

  std::uint32_t NextNumber() { return ++highest_; }

  // Links the disk into the order: behind the last disk of its point in time
  // whose drive number is not greater, or at the end.
  void Join(archive_disk* disk, bool atEnd) {
    auto at = order_.end();
    if (!atEnd) {
      for (auto it = order_.begin(); it != order_.end(); ++it) {
        if ((*it)->pit_ == disk->pit_ && (*it)->driveNumber_ <= disk->driveNumber_) at = it + 1;
      }
      if (at == order_.end()) {
        // The first of its number: before the first later disk of its PIT.
        for (auto it = order_.begin(); it != order_.end(); ++it) {
          if ((*it)->pit_ == disk->pit_ && (*it)->driveNumber_ > disk->driveNumber_) {
            at = it;
            break;
          }
        }
      }
    }
    order_.insert(at, disk);
    for (archive_disk* d : order_) computer_.UnlinkDisk(d);
    for (archive_disk* d : order_) computer_.AppendDisk(d);
  }

  void AddDisk(std::uint32_t item) {
    auto* disk = new (std::nothrow) archive_disk(item, pit_);
    if (!disk) return;
    std::array<std::uint8_t, kDaDiskRecordBytes> bytes{};
    DaDiskRecord record;
    Common::Error error = reader_.GetDiskInfo(item, bytes);
    if (error.IsOk()) error = DecodeDaDiskRecord(bytes, record);
    if (error.HasError()) {
      // The disk is still shown, with nothing the record would have said.
      computer_.AddToErrorRecord(error);
      record = DaDiskRecord{};
      record.driveNumber = NextNumber();
    }
    Fill(*disk, record);
    highest_ = std::max(highest_, disk->driveNumber_);
    Join(disk, false);
    if (disk->ownLayout_ && disk->LoadPlainDisk() && !disk->plainPresent_) {
      // The recorded table and outside areas without the partitions' data:
      // the partition items that follow are the partitions it carries.
      disk->carriesOutside_ = true;
      carrier_ = disk;
    }
  }

  void Fill(archive_disk& disk, const DaDiskRecord& r) {
    disk.recorded_ = true;
    disk.driveNumber_ = r.driveNumber;
    if (r.sectorSize != 0) {
      // The decoder took only sizes that are powers of two.
      (void)disk.SetSectorSize(r.sectorSize);
      disk.SetLastSector(r.sectors ? r.sectors - 1 : 0);
    }
    disk.SetCHSGeometry(r.sectorsPerTrack, r.highestHead);
    if (r.biosNumberPresent) disk.SetReportedBiosNumber(r.biosNumber);
    disk.SetIdentity(r.busType, r.address[0], r.address[1], r.address[2]);
    disk.SetModelName(r.model.data(), r.model.size());
    computer_.osKind_ = r.computerOs;
    computer_.firmwareType_ = r.firmwareType;
    disk.deviceNamePresent_ = r.deviceNamePresent;
    if (r.deviceNamePresent) disk.deviceName_ = r.deviceName;
    disk.ntSignature_ = r.ntSignature;
    if (!IsZeroGuid(r.gptDiskGuid)) {
      disk.gptGuid_ = r.gptDiskGuid;
      disk.tableKind_ = kTableGpt;
    } else if (r.tableBytes != 0) {
      disk.tableKind_ = kTableMbr;
    }
    disk.ownLayout_ = r.tableBytes != 0 && !r.noTable;
    disk.plainPresent_ = !r.plainSectorsMissing;
    disk.plainAllowed_ = true;
    if (!IsZeroGuid(r.secondGuid)) disk.secondGuid_ = r.secondGuid;
  }

  void AddGroupDisk(std::uint32_t item) {
    auto* disk = new (std::nothrow) archive_disk(item, pit_);
    if (!disk) return;
    disk->driveNumber_ = NextNumber();
    disk->dynamic_ = true;
    disk->plainAllowed_ = true;
    std::array<std::uint8_t, kDaGroupRecordBytes> bytes{};
    DaGroupRecord record;
    Common::Error error = reader_.GetGroupInfo(item, bytes);
    if (error.IsOk()) error = DecodeDaGroupRecord(bytes, record);
    if (error.IsOk()) {
      computer_.osKind_ = record.computerOs;
      disk->tableKind_ = record.tableKind;
      disk->tableKindOverride_ = record.tableKind;
      switch (record.tableKind) {
        case kDaGroupKindGuid:
          disk->groupId_ = GroupGuidText(record.groupGuid);
          disk->groupName_ = Common::WideToUtf8(record.wideName);
          break;
        case 32:
        case 64:
          disk->groupId_ = record.groupId;
          disk->groupName_ = record.narrowName;
          break;
        case 256:
          disk->groupId_ = record.groupId;
          break;
        default:
          break;
      }
    } else {
      computer_.AddToErrorRecord(error);
    }
    order_.push_back(disk);
    computer_.AppendDisk(disk);
    // The volumes that follow lie on the group.
    group_ = disk;
  }

  // A partition that a disk with a recorded table carries: kept with the
  // disk, not in its list, which shows the recorded table.
  void AddCarriedPartition(std::uint32_t item) {
    archive_disk& disk = *carrier_;
    auto h = std::make_unique<archive_partition_holder>(&disk, &reader_, item);
    if (h->LoadError().HasError()) computer_.AddToErrorRecord(h->LoadError());
    SetHolderUserData(h.get(), NewPartitionData(disk, *h, item));
    disk.partitions_.push_back(std::move(h));
  }

  // The façade data of an archive partition: its extent and what the archive
  // recorded of its file system. The recorded figures are outside input:
  // figures that do not fit the partition are dropped.
  std::shared_ptr<virt_fs> NewPartitionData(archive_disk& disk, holder& h, std::uint32_t item) {
    auto data = std::make_shared<virt_fs>();
    data->params.disk = &disk;
    data->params.sectorSize = disk.GetSectorSize();
    data->params.startSector = h.FirstSector();
    data->params.partitionSectors = h.SectorCount();
    resizer::PartitionParameters fs;
    if (reader_.ReadItemFileSystem(item, fs).IsOk() && fs.fsSectors != 0 && fs.fsSectors <= h.SectorCount() &&
        fs.sectorsPerBlock != 0 && fs.freeBlocks <= fs.fsSectors / fs.sectorsPerBlock) {
      data->params.kind = fs.kind;
      data->params.fsSectors = fs.fsSectors;
      data->params.sectorsPerBlock = fs.sectorsPerBlock;
      data->params.freeBlocks = fs.freeBlocks;
    }
    return data;
  }

  void AddPartition(std::uint32_t item) {
    if (!group_ && carrier_) return AddCarriedPartition(item);
    if (!group_ && !pending_) {
      // A disk of partitions only: no item of the archive stands for it.
      pending_ = new (std::nothrow) archive_disk(kNoArchiveItem, pit_);
      if (!pending_) return;
      // Linked at once so that the holder finds its computer; it moves to
      // the end of its point in time when the PIT ends.
      computer_.AppendDisk(pending_);
    }
    archive_disk& disk = group_ ? *group_ : *pending_;
    auto h = std::make_unique<archive_partition_holder>(&disk, &reader_, item);
    if (h->LoadError().HasError()) computer_.AddToErrorRecord(h->LoadError());
    if (disk.dynamic_) {
      const std::uint32_t style = h->StoredDescriptor().styleWord;
      for (const HolderLocation& l : h->GetLocations()) {
        if (auto* member = AsArchiveDisk(FindDiskByNumber(l.diskNumber))) {
          member->SetSchemeCodeOverride(style == kTableGpt   ? kSchemeGptMember
                                        : style == 16 ? kSchemeLdmMember
                                                      : 0);
        }
      }
    } else if (h->FirstSector() != 0 || h->HasStoredType()) {
      const std::uint32_t style = h->StoredDescriptor().styleWord;
      if (style != 0 && style != kTableUnsupported && disk.tableKind_ == 0) disk.tableKind_ = style;
      disk.SetSchemeCodeOverride(0);
    } else {
      // One partition from sector 0 without a type: a raw disk image.
      disk.SetTableKindOverride(kArchiveRawTableKind);
      disk.SetSchemeCodeOverride(kArchiveRawSchemeCode);
    }
    if (disk.tableKindOverride_ == kArchiveRawTableKind) h->SetArchiveMark(1);
    const bool extentFits = h->SectorCount() != 0 && h->FirstSector() <= ~std::uint64_t{0} - h->SectorCount();
    if (!disk.recorded_ && extentFits) {
      // A disk without a record of its own spans its partitions.
      const std::uint64_t end = h->FirstSector() + h->SectorCount();
      if (end > disk.SectorCount()) disk.SetLastSector(end - 1);
    }
    SetHolderUserData(h.get(), NewPartitionData(disk, *h, item));
    // Ordered by first sector.
    HolderList& list = disk.CurrentHolders();
    holder* after = nullptr;
    for (holder* x = list.first; x && x->FirstSector() <= h->FirstSector(); x = x->Next()) after = x;
    if (after) {
      list.InsertAfter(after, h.get());
    } else {
      list.PushFront(h.get());
    }
    disk.partitions_.push_back(std::move(h));
  }

  archive_computer& computer_;
  DaArchiveReader& reader_;
  std::vector<archive_disk*> order_;
  archive_disk* pending_ = nullptr;
  archive_disk* group_ = nullptr;
  // The disk whose partitions the following partition items are.
  archive_disk* carrier_ = nullptr;
  std::uint32_t pit_ = 0;
  std::uint32_t highest_ = 0;
};

// ---- The computer ----

archive_computer::archive_computer(std::unique_ptr<DaArchiveReader> reader) : reader_(std::move(reader)) {}

archive_computer::~archive_computer() {
  while (stddisk* disk = FirstDisk()) {
    UnlinkDisk(disk);
    delete disk;
  }
}

void archive_computer::Build() {
  if (!reader_) return;
  lastPit_ = -1;
  ArchiveModelBuilder(*this).Run();
}

namespace {
archive_partition_holder* ArchivePartitionOf(archive_computer& computer, holder* h) {
  auto* p = dynamic_cast<archive_partition_holder*>(h);
  if (!p || !p->Disk() || p->Disk()->GetComputer() != &computer) return nullptr;
  return p;
}
Common::Error NotAnArchivePartition(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::DaArchiveObjectNotFound, Msg::DaArchiveObjectNotFound);
}
}  // namespace

Common::Error DaArchiveReader::ReadSerializedOses(std::uint32_t, std::string& text) {
  text.clear();
  return NotAnArchivePartition(CORVANE_HERE);
}

Common::Error archive_computer::GetUefiBootVariables(holder* h, std::vector<BootEntryInformation>& out) {
  archive_partition_holder* p = ArchivePartitionOf(*this, h);
  if (!p) return NotAnArchivePartition(CORVANE_HERE);
  out = p->BootEntries();
  return {};
}

Common::Error archive_computer::SetUefiBootVariables(holder* h, const std::vector<BootEntryInformation>& entries) {
  archive_partition_holder* p = ArchivePartitionOf(*this, h);
  if (!p) return NotAnArchivePartition(CORVANE_HERE);
  p->SetBootEntries(entries);
  return {};
}

// ---- Its disks ----

archive_disk::archive_disk(std::uint32_t item, std::uint32_t pit) : item_(item), pit_(pit) {}

archive_disk::~archive_disk() {
  // The archive's partitions leave the lists before the tables go.
  partitions_.clear();
}

bool archive_disk::LoadPlainDisk() {
  if (plain_) return true;
  if (!plainAllowed_ || plainFailed_) return false;
  auto* computer = AsArchiveComputer(GetComputer());
  if (!computer || !computer->Reader()) return false;
  std::unique_ptr<Fdisk::SimpleDisk> device;
  Common::Error error = computer->Reader()->OpenPlainDisk(item_, device);
  if (error.HasError() || !device) {
    plainFailed_ = true;
    return false;
  }
  // The device must be the disk the record described: another sector size
  // would make every offset wrong.
  if (device->GetSectorSize() != GetSectorSize() || device->SectorCount() < SectorCount()) {
    computer->AddToErrorRecord(
        Common::Error(CORVANE_HERE, Msg::Id::DaArchivePlainAccess, Msg::DaArchivePlainAccess));
    plainFailed_ = true;
    return false;
  }
  plain_ = std::move(device);
  if (ownLayout_) {
    // The stored table gives the disk its partitions.
    (void)WalkDisk(this, kWalkBuildList | kWalkUpdateRecord);
  }
  return true;
}

Common::Error archive_disk::OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  if (!LoadPlainDisk()) {
    if (op == Fdisk::kIoInvalidate) return {};
    return Common::Error(CORVANE_HERE, Msg::Id::DaArchiveNoPlainSectors, Msg::DaArchiveNoPlainSectors);
  }
  if (carriesOutside_ && (op == Fdisk::kIoRead || op == Fdisk::kIoWrite) && InsidePartition(firstSector, count)) {
    // The stored sectors hold the table and the areas around the
    // partitions only: what lies inside a partition is not there to read.
    return Common::Error(CORVANE_HERE, Msg::Id::DaArchiveNoPlainSectors, Msg::DaArchiveNoPlainSectors);
  }
  Common::Error error = plain_->IoOp(op, firstSector, buffer, count);
  if (error.HasError()) {
    return Common::Error(CORVANE_HERE, Msg::Id::DaArchivePlainAccess, Msg::DaArchivePlainAccess).AddError(error);
  }
  return {};
}

Common::Error archive_disk::GetAltName(const char16_t*& out) {
  if (!deviceNamePresent_) return plain_disk::GetAltName(out);
  out = deviceName_.c_str();
  return {};
}

std::uint32_t archive_disk::GetNtSignature() {
  if (ntSignature_ != 0) return ntSignature_;
  return plain_disk::GetNtSignature();
}

std::uint32_t archive_disk::GetTableKind(int which) {
  if (tableKindOverride_ != 0) return tableKindOverride_;
  if (ownLayout_ && plain_) return plain_disk::GetTableKind(which);
  return tableKind_;
}

std::uint32_t archive_disk::GetSchemeCode() {
  if (schemeCodeSet_) return schemeCode_;
  return plain_disk::GetSchemeCode();
}

void archive_disk::SetTableKindOverride(std::uint32_t kind) {
  if (tableKindOverride_ == 0) tableKindOverride_ = kind;
}

void archive_disk::SetSchemeCodeOverride(std::uint32_t code) {
  if (schemeCodeSet_) return;
  schemeCodeSet_ = true;
  schemeCode_ = code;
}

bool archive_disk::IsHybridMbr() {
  if (hybrid_) return *hybrid_;
  hybrid_ = false;
  if (GetTableKind(kRecordCurrent) != kTableGpt || !gptGuid_) return false;
  std::vector<std::uint8_t> sector(GetSectorSize());
  if (sector.size() < 512 || OpInt(Fdisk::kIoRead, 0, sector.data(), 1).HasError()) return false;
  // A GPT disk whose protective MBR fills its second entry is a hybrid.
  const Codec::ConstMbrEntryView second =
      Codec::MbrEntryAt(static_cast<const std::uint8_t*>(sector.data()) + Codec::kMbrEntriesOffset, 1);
  hybrid_ = second.FirstLba() != 0 && second.SectorCount() != 0;
  return *hybrid_;
}

bool archive_disk::InsidePartition(std::uint64_t first, std::uint64_t count) {
  for (holder* h = CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace() && !h->IsTableHolder() && ExtentsOverlap(*h, first, count)) return true;
  }
  return false;
}

archive_partition_holder* archive_disk::CarriedPartitionAt(std::uint64_t first, std::uint64_t count) const {
  if (!carriesOutside_) return nullptr;
  for (const auto& p : partitions_) {
    if (p->FirstSector() == first && p->SectorCount() <= count) return p.get();
  }
  return nullptr;
}

// ---- Façade helpers ----

archive_computer* AsArchiveComputer(da_computer* computer) { return dynamic_cast<archive_computer*>(computer); }
archive_disk* AsArchiveDisk(stddisk* disk) { return dynamic_cast<archive_disk*>(disk); }

std::uint32_t DaArchivePartitionItem(holder* h) {
  auto* p = dynamic_cast<archive_partition_holder*>(h);
  return p ? p->ItemIndex() : 0;
}

bool DaArchivePartitionStoredByData(holder* h) {
  auto* p = dynamic_cast<archive_partition_holder*>(h);
  return p && p->StoredDescriptor().styleFlag == 0;
}

bool DaArchivePartitionByte2Set(holder* h) {
  auto* p = dynamic_cast<archive_partition_holder*>(h);
  return p && p->StoredDescriptor().reserved[1] != 0;
}

archive_computer* DaOpenArchiveComputer(std::unique_ptr<DaArchiveReader> reader) {
  if (!reader) return nullptr;
  auto* computer = new (std::nothrow) archive_computer(std::move(reader));
  if (!computer) return nullptr;
  da_computer::Register(computer);
  computer->Build();
  return computer;
}

namespace ArchiveRestoreWalk {

// A stored partition of `computer` by its holder id: on a disk's list or
// among the partitions its disk carries.
archive_partition_holder* StoredPartitionById(archive_computer& computer, std::uint32_t id) {
  for (stddisk* d = computer.FirstDisk(); d; d = d->NextDisk()) {
    for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
      auto* stored = dynamic_cast<archive_partition_holder*>(h);
      if (stored && stored->GetId() == id) return stored;
    }
    if (archive_disk* disk = AsArchiveDisk(d)) {
      for (const auto& p : disk->Partitions()) {
        if (p->GetId() == id) return p.get();
      }
    }
  }
  return nullptr;
}

// The reader's failure as the façade reports it: 0x2160008 with the cause,
// sent through the error hook.
Common::Error ReportedFailure(const Common::Error& cause, holder* target) {
  Common::Error error = DaMakeError(CORVANE_HERE, Msg::Id::DaFormatResizeError);
  error.AddError(cause);
  stddisk* disk = target ? target->Disk() : nullptr;
  DaReportError(disk ? disk->GetDiskNumber() : 0, target ? target->GetId() : 0, 0, error);
  return error;
}

}  // namespace ArchiveRestoreWalk

Common::Error archive_computer::FinishRestoredPartitions(ResizerCallback* progress) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending;
  pending.swap(pendingRestores_);
  std::vector<DaArchiveRestorePair> pairs;
  for (const auto& [sourceId, targetId] : pending) {
    archive_partition_holder* source = ArchiveRestoreWalk::StoredPartitionById(*this, sourceId);
    holder* target = FindHolderById(targetId);
    // A holder that a failed commit took back out of the model has nothing
    // left to finish.
    if (source && target) pairs.push_back({source, target});
  }
  if (pairs.empty() || !reader_) return {};
  if (Common::Error error = reader_->FinishPartitionRestores(pairs, progress); error.HasError()) {
    return ArchiveRestoreWalk::ReportedFailure(error, pairs.front().target);
  }
  return {};
}

Common::Error DaCompleteArchiveOperations(const std::uint8_t& cancel) {
  for (da_computer* c = da_computer::GetFirst(); c && !cancel; c = da_computer::NextComputer(c)) {
    archive_computer* archive = AsArchiveComputer(c);
    if (!archive || !archive->Reader()) continue;
    if (Common::Error error = archive->Reader()->CompleteOperation(); error.HasError()) {
      return ArchiveRestoreWalk::ReportedFailure(error, nullptr);
    }
  }
  return {};
}

Common::Error DaFinishArchiveRestores(const std::uint8_t& cancel, ResizerCallback* progress) {
  Common::Error result;
  for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) {
    archive_computer* archive = AsArchiveComputer(c);
    if (!archive) continue;
    // After a failure or a cancel the remaining pairs are dropped unapplied:
    // they must not wait for a later commit.
    if (result.HasError() || cancel) {
      archive->DropRestoredPartitions();
      continue;
    }
    result = archive->FinishRestoredPartitions(progress);
  }
  return result;
}

std::int32_t DaNextArchivePit(archive_computer* computer, std::int32_t current) {
  if (!computer) return -1;
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    const auto* disk = AsArchiveDisk(d);
    if (!disk) continue;
    const auto pit = static_cast<std::int32_t>(disk->GetArchivePitIndex());
    if (current == -1 || pit > current) return pit;
  }
  return -1;
}

std::int32_t DaArchivePitByGuid(archive_computer* computer, const GuidBytes& guid) {
  if (!computer || !computer->Reader()) return -1;
  for (std::int32_t pit = DaNextArchivePit(computer, -1); pit != -1; pit = DaNextArchivePit(computer, pit)) {
    const GuidBytes* own = computer->Reader()->GetPitGuid(static_cast<std::uint32_t>(pit));
    if (own && *own == guid) return pit;
  }
  return -1;
}

std::vector<stddisk*> DaArchiveRawDisks(archive_computer* computer, std::int32_t pit, bool withDynamic) {
  std::vector<stddisk*> raw;
  if (!computer) return raw;
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    archive_disk* disk = AsArchiveDisk(d);
    if (!disk) continue;
    if (pit != -1 && static_cast<std::int32_t>(disk->GetArchivePitIndex()) != pit) continue;
    if (disk->IsDynamic() && !withDynamic) continue;
    const HolderList& list = disk->CurrentHolders();
    if (disk->GetSchemeCode() != kArchiveRawSchemeCode || !list.first || list.first != list.last) return {};
    raw.push_back(disk);
  }
  return raw;
}
