// The Windows boot stores behind one interface: boot.ini of the NT loader and
// the BCD store of the boot manager. A store (nt_boot_parser) hands out a walk
// over its boot entries (nt_boot_iterator) and the entries (nt_boot_entry);
// what a store cannot express answers false, an empty value or
// Msg::Id::ZarnBootNotSupported.
//
// Ownership: stores are held by shared pointer; CreateIterator returns an
// iterator the caller owns, nt_boot_iterator::Get an entry the caller owns.
// Entries must not outlive their store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/guid.h"
#include "messages/core_products_zarn_ids.h"  // the stores' error ids, Msg::Id::ZarnBoot…

class i_dir;

namespace zarn {

class partition_info;

// Where the system of an entry lives; every field has a presence flag.
struct nt_boot_parameters {
  bool hasBiosDisk = false;
  std::int32_t biosDisk = 0;  // 0x80 for the first disk
  bool hasPartitionNumber = false;
  std::int32_t partitionNumber = 0;  // 1-based, MBR
  bool hasNtSignature = false;
  std::uint32_t ntSignature = 0;
  bool hasStartSector = false;
  std::uint64_t startSector = 0;  // 512-byte units
  bool hasDiskGuid = false;
  Common::Guid diskGuid;
  bool hasPartitionGuid = false;
  Common::Guid partitionGuid;

  bool Empty() const {
    return !hasBiosDisk && !hasPartitionNumber && !hasNtSignature && !hasStartSector && !hasDiskGuid &&
           !hasPartitionGuid;
  }
};

// The forms of a device element (see Bcd::ElementDeviceData::GetKinds).
struct nt_boot_device_kinds {
  bool bootDevice = false;
  bool shortLocate = false;
  bool recovery = false;
  bool longLocate = false;
};

// Device selectors of the entry operations.
inline constexpr std::uint32_t kOsDevice = 0;
inline constexpr std::uint32_t kApplicationDevice = 1;
inline constexpr std::uint32_t kSdiDevice = 2;

class nt_boot_entry {
 public:
  virtual ~nt_boot_entry() = default;
  virtual std::u16string GetDescription() = 0;
  virtual bool ResetDevice(std::uint32_t selector, bool mbr) = 0;
  virtual std::uint32_t GetDeviceKinds(std::uint32_t selector, nt_boot_device_kinds& kinds) = 0;
  virtual std::uint32_t GetParameters(std::uint32_t selector, nt_boot_parameters& parameters) = 0;
  virtual Common::Error SetParameters(std::uint32_t selector, const nt_boot_parameters& parameters) = 0;
  // 0 BIOS, 1 UEFI.
  virtual bool GetFirmwareKind(std::uint32_t& kind) = 0;
  virtual bool SetFirmwareKind(std::uint32_t kind) = 0;
  // 0 normal, 1 minimal, 2 with networking, 3 directory-services repair.
  virtual bool GetSafeBootMode(std::uint32_t& mode) = 0;
  virtual bool SetSafeBootMode(std::uint32_t mode) = 0;
  virtual bool GetGraphicsModeDisabled() = 0;
  virtual bool SetGraphicsModeDisabled(std::uint8_t value) = 0;
  virtual std::string GetIdentity() = 0;
  virtual std::u16string GetSystemRoot() = 0;
  virtual std::u16string GetBootSectorFile() = 0;
  virtual bool IsWindowsEntry() = 0;
  virtual bool GetNtldrPath(std::u16string& path) = 0;
  virtual bool IsDosPathEntry() = 0;
  virtual bool HasDevice() = 0;
  virtual Common::Error MergeEntry(const std::shared_ptr<nt_boot_entry>& other) = 0;
};

class nt_boot_iterator {
 public:
  virtual ~nt_boot_iterator() = default;
  virtual void Reset() = 0;
  virtual void Next() = 0;
  virtual bool IsValid() = 0;
  // A new entry for the current position, null when not valid.
  virtual nt_boot_entry* Get() = 0;
};

class nt_boot_parser {
 public:
  virtual ~nt_boot_parser() = default;
  virtual std::shared_ptr<nt_boot_entry> GetDefaultEntry() = 0;
  virtual std::shared_ptr<nt_boot_entry> GetBootManagerEntry() = 0;
  virtual bool SetDefault(const std::shared_ptr<nt_boot_entry>& entry) = 0;
  // Keeps the current default aside (once: a saved copy already there stays)
  // and sets the entry as the default; RestoreDefault puts the saved one back.
  virtual bool SetOwnDefault(const std::shared_ptr<nt_boot_entry>& entry) = 0;
  virtual bool SetBootSequence(const std::shared_ptr<nt_boot_entry>& entry) = 0;
  virtual bool RestoreDefault() = 0;
  virtual bool SetTimeout(std::uint32_t seconds) = 0;
  virtual bool SetOwnTimeout(std::uint32_t seconds) = 0;
  virtual bool RestoreTimeout() = 0;
  // Null when the store has no root.
  virtual nt_boot_iterator* CreateIterator() = 0;
  virtual Common::Error CreateNewBootEntry(const std::u16string& description,
                                           std::shared_ptr<nt_boot_entry>& entry) = 0;
  virtual Common::Error DeleteEntry(const std::shared_ptr<nt_boot_entry>& entry) = 0;
  virtual Common::Error FindEntry(const std::shared_ptr<partition_info>& partition,
                                  std::shared_ptr<nt_boot_entry>& entry) = 0;
  // 1 NT 3.x loader, 2 NT 4.0/5.x loader or the boot manager, 3 other or none.
  virtual std::uint32_t GetLoaderGeneration() = 0;
};

}  // namespace zarn
