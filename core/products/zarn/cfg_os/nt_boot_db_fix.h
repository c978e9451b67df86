// Re-pointing the entries of one Windows boot store (boot.ini or a BCD
// store) after a commit moved or copied partitions.
//
// Each entry names the partitions it starts from by device elements (role
// 0: the system, 1: the loader's application device, 2: the SDI device of a
// ramdisk). For every element the fix finds the partition it named in the
// layout from before the commit (the source model), maps it to the current
// layout and rewrites the element; it also makes the loader kind (.exe or
// .efi) match the firmware of the disk that holds the store. An entry that
// cannot be repaired is replaced by a fresh "Windows" entry when the
// system's partition is known.
//
// Changes go into the store entry by entry as they are made, each written
// before it answers; nothing is rolled back when a later element fails. An
// element whose partition cannot be found, or a store with nothing to
// change, answers an outcome code (kNoPartitionNamed, kNothingToChange),
// found anywhere in the chain; those are not failures.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/cfg_os/nt_boot.h"
#include "messages/core_products_zarn.h"

namespace zarn {

class boot_restore_impl;

// The ids the steps exchange (messages.txt).
namespace NtBootFixError {
inline constexpr Common::MessageId kNoStore = Msg::Id::ZarnStoreFixNoStore;
inline constexpr Common::MessageId kNoPartitionNamed = Msg::Id::ZarnStoreFixNoPartition;  // outcome
inline constexpr Common::MessageId kEntryNotFixed = Msg::Id::ZarnStoreFixEntryNotFixed;
inline constexpr Common::MessageId kOtherLoader = Msg::Id::ZarnStoreFixOtherLoader;  // outcome
inline constexpr Common::MessageId kNothingToChange = Msg::Id::ZarnStoreFixNothingToChange;  // outcome
inline constexpr Common::MessageId kEntryNotMade = Msg::Id::ZarnStoreFixEntryNotMade;
inline constexpr Common::MessageId kNoCurrentPartition = Msg::Id::ZarnStoreFixNoCurrent;
inline constexpr Common::MessageId kNotOneCounterpart = Msg::Id::ZarnStoreFixNotOneCopy;
inline constexpr Common::MessageId kEntryNotReplaced = Msg::Id::ZarnStoreFixNotReplaced;
}  // namespace NtBootFixError

// How a source partition is mapped to the current model.
inline constexpr std::uint32_t kMapSingle = 0;  // the partition itself, moved
inline constexpr std::uint32_t kMapOnlyCopy = 1;  // the only partition restored from it

// What a store's fix answered is no failure of the store: nothing to
// change, no partition named, or only entries that name no partition of
// the layout (0x390019 whose cause is 0x390018).
bool IsStoreFixOutcome(const Common::Error& e);

class NtBootDBFix {
 public:
  NtBootDBFix(boot_restore_impl& driver, std::shared_ptr<nt_boot_parser> store,
              std::shared_ptr<partition_info> storePartition);

  // Where entries are resolved, and the system as it was (source model).
  void SetSourceDisk(std::shared_ptr<disk_info> disk) { sourceDisk_ = std::move(disk); }
  void SetSystemPartition(std::shared_ptr<partition_info> partition) { systemPartition_ = std::move(partition); }

  // Every entry of the store.
  Common::Error FixEntries();
  // The walk over the entries, resolved on `disk` (source model): every
  // entry is visited; an entry that could not be fixed is answered wrapped
  // (0x390019), before one that names no partition of the layout.
  Common::Error FixEntiesFromComputerInternal(const std::shared_ptr<disk_info>& disk, std::uint32_t mapping);
  // The three device roles of one entry.
  Common::Error FixOs(const std::shared_ptr<nt_boot_entry>& entry, const std::shared_ptr<disk_info>& disk,
                      std::uint32_t mapping);
  // One device element, resolved on `disk` and mapped to the current model.
  Common::Error FixEntry(const std::shared_ptr<nt_boot_entry>& entry, const std::shared_ptr<disk_info>& disk,
                         std::uint32_t mapping, std::uint32_t role);
  // One device element, set to a current partition.
  Common::Error FixEntry(const std::shared_ptr<nt_boot_entry>& entry, const std::shared_ptr<partition_info>& partition,
                         std::uint32_t role);
  Common::Error GetAfterSystemPartition(const std::shared_ptr<partition_info>& source, std::uint32_t mapping,
                                        std::shared_ptr<partition_info>& current);
  // A new "Windows" entry for a current partition.
  Common::Error AddEntry(const std::shared_ptr<partition_info>& partition, std::shared_ptr<nt_boot_entry>& entry);
  Common::Error AddNewOSEntry(std::uint32_t mapping);
  // A new entry for the system, then the old one deleted.
  Common::Error ReplaceOSEntry(const std::shared_ptr<nt_boot_entry>& entry, std::uint32_t mapping);

 private:
  boot_restore_impl& driver_;
  std::shared_ptr<nt_boot_parser> store_;
  std::shared_ptr<partition_info> storePartition_;
  std::shared_ptr<disk_info> sourceDisk_;
  std::shared_ptr<partition_info> systemPartition_;
  // Set when the last FixEntry wrote a device element.
  bool rewroteDevice_ = false;
};

// Points the device element of `role` at `partition` (current model) in the
// form its disk needs (GUIDs on GPT; signature, start and number on MBR and
// Boot Camp disks), numbers in loader generation `generation`, and sets the
// loader kind to `uefi` (1: .efi, 0: .exe). kNothingToChange when nothing
// needed a change. `rewroteDevice`, when given, tells whether the element
// itself was written.
Common::Error SetIdentification(nt_boot_entry& entry, const std::shared_ptr<partition_info>& partition,
                                std::uint32_t generation, std::uint32_t role, std::uint32_t uefi,
                                bool* rewroteDevice = nullptr);

}  // namespace zarn
