/*
 * Groups the disks of a partition map by computer and settles one BIOS number for each, in two
 * passes. ProcessDisk registers a disk and takes over the number the disk library reports;
 * FillDiskNumbers then replaces every number below 0x80, which it can do only once all disks are
 * known. The lookups run over the same records and match disks and computers by identifier, not by
 * pointer, so another object for the same disk finds the same number.
 */
#include "core/restore_aw/bootability/disk_numbers.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

using zarn::computer_info;
using zarn::disk_info;

// Until FillDiskNumbers has run, biosNumber may lie below 0x80, which means that the disk has no
// usable number yet. uefiLocations stays null off UEFI and for a disk without partitions.
struct DiskNumberRecord {
  std::uint32_t biosNumber = 0;
  bool assigned = false;
  bool uefi = false;
  UefiLocationSet uefiLocations;
};

struct DiskEntry {
  std::shared_ptr<disk_info> disk;
  std::shared_ptr<zarn::disk_identifier> id;
  DiskNumberRecord record;
};

struct ComputerEntry {
  std::shared_ptr<computer_info> computer;
  std::shared_ptr<zarn::computer_identifier> id;
  std::vector<DiskEntry> disks;  // in the order they were first met
};

std::u16string Decimal(std::uint32_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// The lowest number from 0x80 up that no disk of the computer holds.
void AssignFreeBiosNumber(DiskNumberRecord& record, std::set<std::uint32_t>& used) {
  // With 0x80 and 0x82 in use the first call gives 0x81 and the next 0x83, because each number
  // handed out joins the set.
  std::uint32_t number = kFirstBiosNumber;
  while (used.count(number) != 0) ++number;
  record.biosNumber = number;
  record.assigned = true;
  used.insert(number);
}

class DiskNumbersMapperImpl : public DiskNumbersMapper {
 public:
  std::uint32_t GetBiosNumber(const std::shared_ptr<disk_info>& disk, bool& assigned) override {
    const DiskNumberRecord* record = Find(disk);
    if (!record) return 0;
    assigned = record->assigned;
    return record->biosNumber;
  }

  UefiLocationSet GetUefiLocations(const std::shared_ptr<disk_info>& disk) override {
    const DiskNumberRecord* record = Find(disk);
    return record ? record->uefiLocations : nullptr;
  }

  // An error means that nothing was registered. A disk met again succeeds without a change, so its
  // first record and its place in the order stay.
  Common::Error ProcessDisk(const std::shared_ptr<disk_info>& disk) {
    if (!disk) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::BootabNoDiskOrComputer);
    std::shared_ptr<computer_info> computer = disk->GetComputer();
    if (!computer) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::BootabNoDiskOrComputer);

    ComputerEntry* entry = FindComputer(computer->GetIdentifier());
    if (!entry) {
      computers_.push_back({computer, computer->GetIdentifier(), {}});
      // This pointer into the vector holds only until the next computer is added, so it is not
      // kept beyond the call.
      entry = &computers_.back();
    }
    std::shared_ptr<zarn::disk_identifier> diskId = disk->GetIdentifier();
    for (const DiskEntry& known : entry->disks) {
      if (zarn::IdentifierAccepts(known.id, diskId)) return {};
    }
    DiskNumberRecord record;
    record.uefi = computer->IsUefi();
    // On UEFI the reported number is dropped, and the 0 makes FillDiskNumbers treat the disk as
    // one without a number.
    record.biosNumber = record.uefi ? 0 : disk->GetBiosNumber();
    if (record.uefi) CollectUefiLocations(disk, record);
    entry->disks.push_back({disk, std::move(diskId), std::move(record)});
    return {};
  }

  void FillDiskNumbers() {
    for (ComputerEntry& computer : computers_) {
      // The set is built anew for each computer, so disks of different computers may share a
      // number.
      std::set<std::uint32_t> used;
      for (const DiskEntry& entry : computer.disks) {
        if (entry.record.biosNumber >= kFirstBiosNumber) used.insert(entry.record.biosNumber);
      }
      // A made-up number never repeats the BIOS number of a disk the map
      // does not name: "(hd1)" must not stand for two disks of the computer.
      if (!computer.computer->IsUefi()) {
        for (auto disks = computer.computer->GetDisks(); disks && disks->IsValid(); disks->Next()) {
          std::shared_ptr<disk_info> disk = disks->Get();
          const std::uint32_t number = disk ? disk->GetBiosNumber() : 0;
          if (number >= kFirstBiosNumber) used.insert(number);
        }
      }
      // Partitioned disks first: their numbers are the ones a configuration
      // is likely to name.
      for (DiskEntry& entry : computer.disks) {
        if (entry.record.biosNumber >= kFirstBiosNumber) continue;
        const std::uint32_t style = entry.disk->GetPartitionStyle();
        if (style != zarn::kStyleMbr && style != zarn::kStyleGpt) continue;
        // Kept for the log text, since the assignment overwrites it.
        const std::uint32_t old = entry.record.biosNumber;
        AssignFreeBiosNumber(entry.record, used);
        // A made-up number is the normal case on UEFI, so it is not logged as an error there.
        if (entry.record.uefi) continue;
        Common::Trace::LogError(
            2, MakeBootabilityError(CORVANE_HERE, Msg::Id::BootabBiosNumberFailed,
                                    Common::LocalizeText(Msg::BootabInvalidBiosNumber),
                                    {entry.disk->GetStrid(), Decimal(old), Decimal(entry.record.biosNumber)}));
      }
      // What is left here are disks that are neither MBR nor GPT. Those numbered above now hold at
      // least 0x80 and are passed over.
      for (DiskEntry& entry : computer.disks) {
        if (entry.record.biosNumber < kFirstBiosNumber) AssignFreeBiosNumber(entry.record, used);
      }
    }
  }

 private:
  static void CollectUefiLocations(const std::shared_ptr<disk_info>& disk, DiskNumberRecord& record) {
    auto locations = std::make_shared<std::set<UefiLocationParameters, UefiLocationParametersLess>>();
    for (auto parts = disk->GetPartitions(); parts && parts->IsValid(); parts->Next()) {
      std::shared_ptr<zarn::partition_info> partition = parts->Get();
      if (!partition) continue;
      const zarn::Guid guid = partition->GetPartitionGuid();
      locations->insert({static_cast<std::uint32_t>(partition->GetNumber(0)), partition->GetStart(),
                         partition->GetLength(), Common::Guid::FromBytes(guid.data())});
    }
    // An empty set is not stored, so callers see null both for a disk without partitions and for
    // an unknown one.
    if (!locations->empty()) record.uefiLocations = std::move(locations);
  }

  ComputerEntry* FindComputer(const std::shared_ptr<zarn::computer_identifier>& id) {
    for (ComputerEntry& entry : computers_) {
      if (zarn::IdentifierAccepts(entry.id, id)) return &entry;
    }
    return nullptr;
  }

  // Returns null as soon as the disk, its computer or either record is not found. The pointer
  // leads into the entry's vector and is meant for immediate reading.
  const DiskNumberRecord* Find(const std::shared_ptr<disk_info>& disk) {
    if (!disk) return nullptr;
    std::shared_ptr<computer_info> computer = disk->GetComputer();
    if (!computer) return nullptr;
    ComputerEntry* entry = FindComputer(computer->GetIdentifier());
    if (!entry) return nullptr;
    const std::shared_ptr<zarn::disk_identifier> id = disk->GetIdentifier();
    for (const DiskEntry& known : entry->disks) {
      if (zarn::IdentifierAccepts(known.id, id)) return &known.record;
    }
    return nullptr;
  }

  std::vector<ComputerEntry> computers_;
};

}  // namespace

std::shared_ptr<DiskNumbersMapper> CreateDiskNumbersMapper(const zarn::PartitionMap& partitions) {
  auto mapper = std::make_shared<DiskNumbersMapperImpl>();
  for (const auto& [current, former] : partitions) {
    // A partition that cannot be placed on a disk gets no BIOS location.
    (void)mapper->ProcessDisk(current ? current->GetDisk() : nullptr);
    (void)mapper->ProcessDisk(former ? former->GetDisk() : nullptr);
  }
  // Must follow the last pair: the free numbers are known only when every named disk has brought
  // in its own.
  mapper->FillDiskNumbers();
  return mapper;
}

}  // namespace RestoreAnywhere
