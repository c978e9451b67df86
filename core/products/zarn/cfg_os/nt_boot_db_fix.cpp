/*
 * Rewrites the entries of a Windows boot store so that they name the partitions where the systems
 * lie now. FixEntries picks the disk on which the old references are looked up and a mapping;
 * FixOs then takes each entry that has a device through its roles: locate the old partition, map
 * it to the current one, write its identification. A Windows entry that fails can be replaced by a
 * new one. Results travel as nested error codes, where kNothingToChange and kNoPartitionNamed are
 * answers to sort, and rewroteDevice_ carries the last write from FixEntry to FixOs.
 */
#include "core/products/zarn/cfg_os/nt_boot_db_fix.h"

#include <limits>
#include <utility>
#include <vector>

#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/os_enum/nt_entry_location.h"
#include "core/products/zarn/zarn_da/lookups.h"

namespace zarn {

namespace {

using namespace NtBootFixError;

// Loader generations from this one on name nothing this fix understands.
constexpr std::uint32_t kFirstUnknownGeneration = 3;
constexpr std::uint32_t kRoles[] = {kOsDevice, kApplicationDevice, kSdiDevice};
constexpr char16_t kNewEntryDescription[] = u"Windows";

// The new code becomes the outer one, which GetCode answers, and the cause goes beneath it only
// when there is one. IsStoreFixOutcome depends on this nesting.
Common::Error Failure(const Common::ErrorLocation& where, Common::MessageId id, const Common::Error& cause = {}) {
  Common::Error e = Common::Error::ErrorNoText(where, id);
  if (!cause.IsEmpty()) e.AddError(cause);
  return e;
}

bool Holds(const Common::Error& e, Common::MessageId code) { return !e.FindCode(code).IsOk(); }

// A GPT disk that is not a Boot Camp disk: its stores name partitions by GUID
// and its firmware loads .efi loaders.
bool IsUefiStyleDisk(disk_info& disk) { return disk.GetPartitionStyle() == kStyleGpt && !disk.IsBootCamp(); }

// The partition's start in 512-byte units, as entries count it.
bool StartIn512Units(partition_info& partition, disk_info& disk, std::uint64_t& start512) {
  const std::uint32_t sectorSize = disk.GetSectorSize();
  const std::uint64_t start = partition.GetStart();
  // Zero needs its own test because 0 % 512 is 0, and the factor would be 0 too. With 4096-byte
  // sectors the factor is 8, so a start of 256 becomes 2048.
  if (sectorSize == 0 || sectorSize % 512 != 0) return false;
  const std::uint64_t factor = sectorSize / 512;
  if (start > std::numeric_limits<std::uint64_t>::max() / factor) return false;
  start512 = start * factor;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- SetIdentification

Common::Error SetIdentification(nt_boot_entry& entry, const std::shared_ptr<partition_info>& partition,
                                std::uint32_t generation, std::uint32_t role, std::uint32_t uefi,
                                bool* rewroteDevice) {
  if (rewroteDevice) *rewroteDevice = false;
  nt_boot_parameters r;
  entry.GetParameters(role, r);
  // A device without any identifying field has nothing to correct and counts as success; its
  // firmware kind is not looked at either.
  if (r.Empty()) return {};
  std::shared_ptr<disk_info> disk = partition ? partition->GetDisk() : nullptr;
  if (!disk) return Failure(CORVANE_HERE, kEntryNotFixed);

  bool changed = false;
  const std::uint32_t style = disk->GetPartitionStyle();
  if (style == kStyleGpt && !disk->IsBootCamp()) {
    // An entry without GUIDs is first reset to the GPT form and read again, because the presence
    // flags decide which fields are compared below. changed is set even if the GUIDs then match,
    // so the new form is still written back.
    if (!r.hasDiskGuid && !r.hasPartitionGuid) {
      if (!entry.ResetDevice(role, false)) return Failure(CORVANE_HERE, kEntryNotFixed);
      entry.GetParameters(role, r);
      changed = true;
    }
    const Common::Guid diskGuid = Common::Guid::FromBytes(disk->GetGptGuid().data());
    const Common::Guid partitionGuid = Common::Guid::FromBytes(partition->GetPartitionGuid().data());
    // A null GUID from the disk never replaces a stored one.
    if (r.hasDiskGuid && !diskGuid.IsNull() && diskGuid != r.diskGuid) {
      r.diskGuid = diskGuid;
      changed = true;
    }
    if (r.hasPartitionGuid && !partitionGuid.IsNull() && partitionGuid != r.partitionGuid) {
      r.partitionGuid = partitionGuid;
      changed = true;
    }
  } else if (style == kStyleMbr || style == kStyleGpt) {
    // Boot Camp disks come here despite their GPT style, so an entry that names GUIDs is reset to
    // the MBR form and read again.
    if (r.hasDiskGuid || r.hasPartitionGuid) {
      if (!entry.ResetDevice(role, true)) return Failure(CORVANE_HERE, kEntryNotFixed);
      entry.GetParameters(role, r);
      changed = true;
    }
    if (r.hasPartitionNumber) {
      const std::uint64_t number = partition->GetNumber(generation);
      // A number of 0 is taken as none and leaves the entry's own; the upper bound keeps the cast
      // to 32 bits from changing the value.
      if (number != 0 && number <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) &&
          static_cast<std::int32_t>(number) != r.partitionNumber) {
        r.partitionNumber = static_cast<std::int32_t>(number);
        changed = true;
      }
    }
    if (r.hasNtSignature) {
      const std::uint32_t signature = disk->GetNtSignature();
      if (signature != 0 && signature != r.ntSignature) {
        r.ntSignature = signature;
        changed = true;
      }
    }
    if (r.hasStartSector) {
      std::uint64_t start512 = 0;
      // A start that cannot be counted in 512-byte units fails before SetParameters, so no partly
      // updated set of parameters is written.
      if (!StartIn512Units(*partition, *disk, start512)) return Failure(CORVANE_HERE, kEntryNotFixed);
      if (start512 != r.startSector) {
        r.startSector = start512;
        changed = true;
      }
    }
    // The BIOS drive number stays: it names the disk by its place at boot.
  } else {
    return Failure(CORVANE_HERE, kEntryNotFixed);
  }

  if (changed) {
    if (Common::Error e = entry.SetParameters(role, r); !e.IsOk()) return Failure(CORVANE_HERE, kEntryNotFixed, e);
    if (rewroteDevice) *rewroteDevice = true;
  }
  std::uint32_t kind = 0;
  // A differing firmware kind is corrected even when the device was right: with matching GUIDs,
  // kind 0 and uefi 1 the answer is OK while rewroteDevice stays false. kNothingToChange means
  // that neither needed a write.
  if (entry.GetFirmwareKind(kind) && kind != uefi) {
    if (!entry.SetFirmwareKind(uefi)) return Failure(CORVANE_HERE, kEntryNotFixed);
  } else if (!changed) {
    return Failure(CORVANE_HERE, kNothingToChange);
  }
  return {};
}

// ---------------------------------------------------------------- NtBootDBFix

NtBootDBFix::NtBootDBFix(boot_restore_impl& driver, std::shared_ptr<nt_boot_parser> store,
                         std::shared_ptr<partition_info> storePartition)
    : driver_(driver), store_(std::move(store)), storePartition_(std::move(storePartition)) {}

Common::Error NtBootDBFix::FixEntries() {
  // For a store on a new partition the entries are looked up on the source partition's disk, and
  // each located partition must have exactly one counterpart. Otherwise they are looked up on the
  // disk of the partition's previous state, where a search by serial can stand in for a missing
  // counterpart.
  if (driver_.IsNewPartition(storePartition_)) {
    if (!sourceDisk_) {
      std::shared_ptr<partition_info> source = driver_.FindSourcePartition(storePartition_);
      if (!source) return Failure(CORVANE_HERE, kEntryNotFixed);
      sourceDisk_ = source->GetDisk();
      if (!sourceDisk_) return Failure(CORVANE_HERE, kEntryNotFixed);
    }
    return FixEntiesFromComputerInternal(sourceDisk_, kMapOnlyCopy);
  }
  std::shared_ptr<partition_info> previous = driver_.FindPreviousPartition(storePartition_);
  // IsStoreFixOutcome accepts this code, unlike the kEntryNotFixed answers above, which carry no
  // cause.
  if (!previous) return Failure(CORVANE_HERE, kNoPartitionNamed);
  return FixEntiesFromComputerInternal(previous->GetDisk(), kMapSingle);
}

Common::Error NtBootDBFix::FixEntiesFromComputerInternal(const std::shared_ptr<disk_info>& disk,
                                                        std::uint32_t mapping) {
  // The null test for store_ sits here; FixEntry and AddEntry use store_ without one.
  if (!store_ || store_->GetLoaderGeneration() >= kFirstUnknownGeneration) return Failure(CORVANE_HERE, kOtherLoader);
  std::unique_ptr<nt_boot_iterator> it(store_->CreateIterator());
  if (!it) return Failure(CORVANE_HERE, kOtherLoader);
  // The entries the store has now: an entry made in place of a failed one
  // below is already right and must not be walked (and replaced) again.
  std::vector<std::shared_ptr<nt_boot_entry>> entries;
  for (; it->IsValid(); it->Next()) {
    std::shared_ptr<nt_boot_entry> entry(it->Get());
    if (entry) entries.push_back(std::move(entry));
  }
  it.reset();
  // Every entry is visited. An entry that could not be fixed is answered
  // before one that only names no partition of the layout, so that a later
  // entry left alone never hides an earlier failure.
  Common::Error result;
  bool onlyNotNamed = false;
  for (const std::shared_ptr<nt_boot_entry>& entry : entries) {
    if (!entry->HasDevice()) continue;
    Common::Error e = FixOs(entry, disk, mapping);
    if (e.IsOk() || Holds(e, kNothingToChange)) continue;
    // Replacement overwrites e: success clears the failure, and a failed one answers
    // kEntryNotReplaced, which no longer counts as an unnamed partition below.
    if (entry->IsWindowsEntry() && systemPartition_) e = ReplaceOSEntry(entry, mapping);
    if (e.IsOk()) continue;
    const bool notNamed = e.GetCode() == kNoPartitionNamed;
    // If the first entry names no partition, the second fails to be written and the third names
    // none, result ends with the second entry's failure.
    if (result.IsEmpty() || (onlyNotNamed && !notNamed)) {
      result = Failure(CORVANE_HERE, kEntryNotFixed, e);
      onlyNotNamed = notNamed;
    }
  }
  return result;
}

// The last form accepted is the one FixEntiesFromComputerInternal builds: kEntryNotFixed with
// kNoPartitionNamed directly beneath it. The same code deeper down does not count.
bool IsStoreFixOutcome(const Common::Error& e) {
  const Common::MessageId code = e.GetCode();
  if (code == kNothingToChange || code == kNoPartitionNamed) return true;
  const Common::ErrorRecord* head = e.Head();
  return code == kEntryNotFixed && head && head->cause && head->cause->messageId == kNoPartitionNamed;
}

// Any other failure stops the walk and leaves the later roles untouched. If the first device is
// already right and the other two name no partition, located is true and changed false, so the
// answer is kNothingToChange; only when no role was located is it kNoPartitionNamed.
Common::Error NtBootDBFix::FixOs(const std::shared_ptr<nt_boot_entry>& entry, const std::shared_ptr<disk_info>& disk,
                                 std::uint32_t mapping) {
  bool located = false, changed = false, rewrote = false;
  bool lastChanged = false;
  Common::Error firstNotNamed;  // why the system's device named nothing
  for (std::uint32_t role : kRoles) {
    Common::Error e = FixEntry(entry, disk, mapping, role);
    if (firstNotNamed.IsEmpty() && Holds(e, kNoPartitionNamed)) firstNotNamed = e;
    // FixEntry overwrites rewroteDevice_ on every call, so it is gathered here before the next
    // role.
    rewrote = rewrote || rewroteDevice_;
    const bool noPartition = Holds(e, kNoPartitionNamed);
    const bool nothing = Holds(e, kNothingToChange);
    if (!e.IsOk() && !noPartition && !nothing) return Failure(CORVANE_HERE, kEntryNotFixed, e);
    lastChanged = !noPartition && !nothing;
    located = located || !noPartition;
    changed = changed || lastChanged;
  }
  // Only an entry whose devices were rewritten here starts in a new place;
  // the graphics choice of an entry left alone stays, and so do its bytes.
  if (rewrote && entry->GetGraphicsModeDisabled()) {
    // The flag only asks for the text-mode boot screen; a store that keeps
    // it boots all the same, so its failed write is no failure of the fix.
    (void)entry->SetGraphicsModeDisabled(0);
  }
  if (lastChanged) return {};
  if (located) return changed ? Common::Error() : Failure(CORVANE_HERE, kNothingToChange);
  return Failure(CORVANE_HERE, kNoPartitionNamed, firstNotNamed);
}

Common::Error NtBootDBFix::FixEntry(const std::shared_ptr<nt_boot_entry>& entry,
                                    const std::shared_ptr<disk_info>& disk, std::uint32_t mapping,
                                    std::uint32_t role) {
  // Cleared here as well as in the overload, since the returns before the last one never reach it
  // and would leave the previous role's value.
  rewroteDevice_ = false;
  const std::uint32_t generation = store_->GetLoaderGeneration();
  if (generation >= kFirstUnknownGeneration) return Failure(CORVANE_HERE, kOtherLoader);
  LocatedOsPartition located;
  LocateOsPartition(located, *entry, disk, generation, role);
  // The boot device and a search name no fixed partition: nothing to point.
  if (located.bootDevice || located.locate) return {};
  if (!located.partition) return Failure(CORVANE_HERE, kNoPartitionNamed);
  std::shared_ptr<partition_info> current;
  // A failed mapping is reported as an unnamed partition, so FixOs goes on to the next role
  // instead of stopping.
  if (Common::Error e = GetAfterSystemPartition(located.partition, mapping, current); !e.IsOk())
    return Failure(CORVANE_HERE, kNoPartitionNamed, e);
  return FixEntry(entry, current, role);
}

Common::Error NtBootDBFix::FixEntry(const std::shared_ptr<nt_boot_entry>& entry,
                                    const std::shared_ptr<partition_info>& partition, std::uint32_t role) {
  rewroteDevice_ = false;
  const std::uint32_t generation = store_->GetLoaderGeneration();
  if (generation >= kFirstUnknownGeneration) return Failure(CORVANE_HERE, kOtherLoader);
  std::shared_ptr<disk_info> storeDisk = storePartition_ ? storePartition_->GetDisk() : nullptr;
  // The firmware kind follows the disk that holds the store, not the disk of the partition the
  // entry names; without a store disk it is 0, BIOS.
  const std::uint32_t uefi = storeDisk && IsUefiStyleDisk(*storeDisk) ? 1 : 0;
  return SetIdentification(*entry, partition, generation, role, uefi, &rewroteDevice_);
}

Common::Error NtBootDBFix::GetAfterSystemPartition(const std::shared_ptr<partition_info>& source,
                                                   std::uint32_t mapping, std::shared_ptr<partition_info>& current) {
  current.reset();
  if (mapping == kMapSingle) {
    current = driver_.FindCurrentPartition(source);
    if (!current) {
      if (!storePartition_ || !systemPartition_) return Failure(CORVANE_HERE, kNoCurrentPartition);
      // Not found by identity: the file system that was the system's, by
      // its serial, anywhere on the store's computer.
      std::shared_ptr<disk_info> disk = storePartition_->GetDisk();
      const std::string serial = systemPartition_->GetFsSerial();
      if (disk && !serial.empty()) current = FindPartitionBySerial(disk->GetComputer(), serial);
    }
    return current ? Common::Error() : Failure(CORVANE_HERE, kNoCurrentPartition);
  }
  const std::vector<std::shared_ptr<partition_info>> copies = driver_.FindCurrentPartitions(source);
  // No copy or several leave no single answer: a source with two current copies gives a size of 2
  // and is refused.
  if (copies.size() != 1) return Failure(CORVANE_HERE, kNotOneCounterpart);
  current = copies.front();
  return {};
}

Common::Error NtBootDBFix::AddEntry(const std::shared_ptr<partition_info>& partition,
                                    std::shared_ptr<nt_boot_entry>& entry) {
  entry.reset();
  // OK without an entry counts as a failure too, because FixEntry dereferences it.
  if (Common::Error e = store_->CreateNewBootEntry(kNewEntryDescription, entry); !e.IsOk() || !entry)
    return Failure(CORVANE_HERE, kEntryNotMade, e);
  // A half-made entry stays in the store: it was written as it was made.
  for (std::uint32_t role : {kOsDevice, kApplicationDevice}) {
    if (Common::Error e = FixEntry(entry, partition, role); !e.IsOk())
      return Failure(CORVANE_HERE, kEntryNotMade, e);
  }
  return {};
}

// The new entry points at the current counterpart of systemPartition_, not at whatever a failed
// entry named. The local pointer is dropped at the end, while the entry stays in the store.
Common::Error NtBootDBFix::AddNewOSEntry(std::uint32_t mapping) {
  std::shared_ptr<partition_info> current;
  if (Common::Error e = GetAfterSystemPartition(systemPartition_, mapping, current); !e.IsOk())
    return Failure(CORVANE_HERE, kEntryNotMade, e);
  std::shared_ptr<nt_boot_entry> entry;
  if (Common::Error e = AddEntry(current, entry); !e.IsOk()) return Failure(CORVANE_HERE, kEntryNotMade, e);
  return {};
}

// The new entry comes first: if it cannot be made, the old one has not been deleted, and if the
// deletion fails the new one is already there. The other order could leave the system with no
// entry at all.
Common::Error NtBootDBFix::ReplaceOSEntry(const std::shared_ptr<nt_boot_entry>& entry, std::uint32_t mapping) {
  if (Common::Error e = AddNewOSEntry(mapping); !e.IsOk()) return Failure(CORVANE_HERE, kEntryNotReplaced, e);
  if (Common::Error e = store_->DeleteEntry(entry); !e.IsOk()) return Failure(CORVANE_HERE, kEntryNotReplaced, e);
  return {};
}

}  // namespace zarn
